/*
 * Runs the external sipp program as a SIP peer for the UDP tests, and supplies the scenarios,
 * ports and text helpers that go with it. Start writes the scenario into a temporary directory,
 * spawns sipp on a free loopback port and returns once the kernel lists that port as bound. Wait
 * then collects the exit code, or Kill ends the process; both set m_nPid to -1, which marks that
 * no child is left to signal or reap. The logs live in the temporary directory, so they must be
 * read before the destructor empties and removes it.
 */
#include "tests/sip_udp/SippPeer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

// /proc/net/udp shows "0100007F:13C4" for 127.0.0.1:5060.
bool PortListed(int port) {
  char szNeedle[32];
  snprintf(szNeedle, sizeof(szNeedle), "0100007F:%04X ", port);
  return ReadWholeFile("/proc/net/udp").find(szNeedle) != std::string::npos;
}

}  // namespace

// A file that cannot be opened gives an empty string, not an error. Reading to the end instead of
// asking for the size matters for /proc files, which report a size of 0.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The zeroed address leaves the port at 0, so bind picks a free one and getsockname reads it back.
// The caller owns the returned descriptor; on failure the result is -1 and *port is untouched.
int OpenUdpSocket(const char* ip, int* port) {
  const int nSocket = socket(AF_INET, SOCK_DGRAM, 0);
  if (nSocket < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &addr.sin_addr);
  socklen_t nLen = sizeof(addr);
  if (bind(nSocket, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(nSocket, reinterpret_cast<sockaddr*>(&addr), &nLen) != 0) {
    close(nSocket);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return nSocket;
}

// The socket is closed before returning, so the port is only likely to be free when it is used.
// Returns 0 if no socket could be bound.
int PickFreeUdpPort(const char* ip) {
  int nPort = 0;
  const int nSocket = OpenUdpSocket(ip, &nPort);
  if (nSocket < 0) return 0;
  close(nSocket);
  return nPort;
}

// The port is looked up before the clock, so even a timeout of 0 gets one look.
bool WaitUdpPortBound(int port, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!PortListed(port)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// sipp fills in the bracketed fields for each call, including the body length, and the call number
// in the To tag tells dialogs apart. statusLine is the code and phrase, such as "200 OK"; an empty
// body also drops the Content-Type header.
std::string SippUasScenario(const std::string& statusLine, const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n"
         "<scenario name=\"uas\">\n"
         "  <recv request=\"INFO\"/>\n"
         "  <send><![CDATA[\n"
         "      SIP/2.0 " + statusLine + "\n"
         "      [last_Via:]\n"
         "      [last_From:]\n"
         "      [last_To:];tag=[pid]SIPpTag01[call_number]\n"
         "      [last_Call-ID:]\n"
         "      [last_CSeq:]\n" +
         (body.empty() ? "" : "      Content-Type: text/xml\n") +
         "      Content-Length: [len]\n"
         "\n"
         "      " + body + "\n"
         "  ]]></send>\n"
         "</scenario>\n";
}

// The empty line before the body ends the headers and must stay. The call number in the branch
// gives each call its own transaction.
const char kSippInfoRequest[] = R"(
      INFO sip:conf@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=z9hG4bK-sipp-[call_number]
      From: <sip:server@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To: <sip:conf@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 INFO
      Max-Forwards: 70
      Content-Type: text/xml
      Content-Length: [len]

      <inf><cmd>2030</cmd><id>42</id></inf>
)";

// With retrans, sipp resends the INFO over UDP, first after 500 ms, until the 200 arrives.
std::string SippUacScenario() {
  return std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"uac\">\n"
                     "  <send retrans=\"500\"><![CDATA[") + kSippInfoRequest + "]]></send>\n"
         "  <recv response=\"200\"/>\n</scenario>\n";
}

// Builds an answer by copying the headers a response must repeat, in the order the request had
// them, and adding a tag to To. A non-empty sentBy replaces the host and port in the top Via.
std::string AnswerTo(const std::string& request, int status, const std::string& sentBy) {
  std::string strText = "SIP/2.0 " + std::to_string(status) + " OK\r\n";
  bool bTopVia = true;
  // Starts after the request line and stops at the empty line, so the body is never searched for
  // headers.
  for (size_t nLine = request.find("\r\n") + 2; nLine < request.size() && request.compare(nLine, 2, "\r\n") != 0;) {
    const size_t nEnd = request.find("\r\n", nLine);
    std::string strLine = request.substr(nLine, nEnd - nLine);
    nLine = nEnd + 2;
    const std::string strName = strLine.substr(0, strLine.find(':'));
    for (const char* pKeep : {"Via", "From", "To", "Call-ID", "CSeq"}) {
      if (strcasecmp(strName.c_str(), pKeep) != 0) continue;
      if (strName == "Via" && bTopVia && !sentBy.empty()) {
        const size_t nAt = strLine.find("UDP ") + 4;
        strLine.replace(nAt, strLine.find(';', nAt) - nAt, sentBy);
      }
      if (strName == "Via") bTopVia = false;
      if (strName == "To") strLine += ";tag=srv1";
      strText += strLine + "\r\n";
    }
  }
  return strText + "Content-Length: 0\r\n\r\n";
}

// Moves on one character after each hit, so overlapping matches count: "aa" occurs twice in "aaa".
int CountOf(const std::string& haystack, const std::string& needle) {
  int nCount = 0;
  for (size_t nAt = haystack.find(needle); nAt != std::string::npos; nAt = haystack.find(needle, nAt + 1)) ++nCount;
  return nCount;
}

SippPeer::SippPeer() = default;

SippPeer::~SippPeer() {
  // sipp must be gone before the directory is emptied, or it could write a new file and make rmdir
  // fail.
  Kill();
  if (m_strDir.empty()) return;
  // Whatever sipp wrote there, not only the files named on its command line.
  if (DIR* pDir = opendir(m_strDir.c_str())) {
    while (dirent* pEntry = readdir(pDir))
      if (pEntry->d_name[0] != '.') unlink((m_strDir + "/" + pEntry->d_name).c_str());
    closedir(pDir);
  }
  rmdir(m_strDir.c_str());
}

bool SippPeer::Start(const Options& options, std::string* error) {
  char szDir[] = "/tmp/sipp-peer-XXXXXX";
  // mkdtemp writes the final name over the X's, so szDir has to be a writable array.
  if (!mkdtemp(szDir)) {
    *error = "mkdtemp failed";
    return false;
  }
  m_strDir = szDir;
  // The temporary stream closes at the end of this statement, so the scenario is on disk before
  // sipp starts.
  std::ofstream(m_strDir + "/scenario.xml") << options.strScenario;
  const std::string strOutput = m_strDir + "/output.txt";

  // A free port can be taken by someone else before sipp binds it: try a few.
  for (int nAttempt = 0; nAttempt < 5; ++nAttempt) {
    m_nPort = PickFreeUdpPort();
    std::vector<std::string> vecArgs = {"sipp"};
    if (!options.strRemote.empty()) vecArgs.push_back(options.strRemote);
    for (const std::string& arg :
         {std::string("-sf"), m_strDir + "/scenario.xml", std::string("-i"), std::string("127.0.0.1"),
          std::string("-p"), std::to_string(m_nPort), std::string("-nostdin"), std::string("-timeout"),
          std::string("60s")})
      vecArgs.push_back(arg);
    if (options.bTrace) {
      for (const std::string& arg : {std::string("-trace_msg"), std::string("-message_file"), m_strDir + "/messages.log",
                                     std::string("-trace_err"), std::string("-error_file"), m_strDir + "/errors.log"})
        vecArgs.push_back(arg);
    }
    // With -m sipp exits by itself after that many calls, which lets Wait see an exit code.
    // Otherwise it runs until killed or until the 60 s timeout above.
    if (options.nCalls > 0) {
      vecArgs.push_back("-m");
      vecArgs.push_back(std::to_string(options.nCalls));
    }
    vecArgs.insert(vecArgs.end(), options.vecExtra.begin(), options.vecExtra.end());
    std::vector<char*> vecArgv;
    // These pointers refer into the strings of vecArgs, which must not change from here until the
    // spawn.
    for (std::string& arg : vecArgs) vecArgv.push_back(arg.data());
    vecArgv.push_back(nullptr);

    // posix_spawn, not fork: the test process has threads, and a forked child may only exec.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_TRUNC clears the output of an earlier attempt, so Output() shows the last one. Descriptor
    // 2 is then made a copy of 1, which puts both streams in one file.
    posix_spawn_file_actions_addopen(&actions, 1, strOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int nSpawn = posix_spawnp(&m_nPid, "sipp", &actions, nullptr, vecArgv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself. Another port would not help here, so there is
    // no retry.
    if (nSpawn != 0) {
      m_nPid = -1;
      *error = "cannot run sipp";
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      if (PortListed(m_nPort)) return true;
      int nStatus = 0;
      // WNOHANG gives 0 while sipp runs and its pid once it has ended. That call also reaps it, so
      // m_nPid is cleared to keep Kill from signalling a reused pid.
      if (waitpid(m_nPid, &nStatus, WNOHANG) == m_nPid) {
        m_nPid = -1;
        break;   // it could not bind or did not start; maybe another port will do
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Ends a sipp that ran for 5 s without binding; after the break above there is nothing left to
    // kill.
    Kill();
  }
  *error = "sipp did not start: " + Output();
  return false;
}

// Returns sipp's exit code, or -1 if none is running, a signal ended it or the time ran out. On
// timeout sipp is killed, so the peer is finished either way.
int SippPeer::Wait(int timeoutMs) {
  if (m_nPid < 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int nStatus = 0;
    if (waitpid(m_nPid, &nStatus, WNOHANG) == m_nPid) {
      m_nPid = -1;
      return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      Kill();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void SippPeer::Kill() {
  if (m_nPid < 0) return;
  kill(m_nPid, SIGKILL);
  // SIGKILL cannot be caught, so this blocking wait ends soon, and it leaves no zombie behind.
  waitpid(m_nPid, nullptr, 0);
  m_nPid = -1;
}

std::string SippPeer::MessageLog() const { return ReadWholeFile(m_strDir + "/messages.log"); }

// errors.log is requested only with bTrace; without it the second read adds nothing.
std::string SippPeer::Output() const {
  return ReadWholeFile(m_strDir + "/output.txt") + ReadWholeFile(m_strDir + "/errors.log");
}
