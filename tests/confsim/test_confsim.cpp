// confsim as its users see it: a separate process on loopback, answering a minimal client built
// on the platform's UDP stack, and steered through its control input.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pugixml.hpp>

#include "confsim/SimTestBody.h"
#include "platform/SipMessage.h"
#include "platform/SipStack.h"
#include "platform/NetTransport.h"
#include "tools/simcrypto/SimCrypto.h"
#include "tools/toolkit/ToolNet.h"

namespace {

constexpr int kWaitMs = 5000;
const char* const kNumber = "800";
const char* const kPassword = "secret";

std::string Attr(const std::string& body, const char* name, const char* attr) {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return "";
  return doc.child("inf").child(name).attribute(attr).value();
}

// The simulator as a child process: control lines in, log lines out.
class CSimProcess {
 public:
  explicit CSimProcess(std::vector<std::string> args) {
    // Built before the fork: the child of a threaded process may only exec.
    std::vector<char*> vecArgv{const_cast<char*>(CONFSIM_PATH)};
    for (std::string& arg : args) vecArgv.push_back(&arg[0]);
    vecArgv.push_back(nullptr);
    int inPipe[2];
    int outPipe[2];
    if (pipe(inPipe) != 0 || pipe(outPipe) != 0) return;
    m_pid = fork();
    if (m_pid == 0) {
      dup2(inPipe[0], STDIN_FILENO);
      dup2(outPipe[1], STDOUT_FILENO);
      close(inPipe[1]);
      close(outPipe[0]);
      execv(CONFSIM_PATH, vecArgv.data());
      _exit(127);
    }
    close(inPipe[0]);
    close(outPipe[1]);
    m_nIn = inPipe[1];
    m_thread = std::thread([this, nOut = outPipe[0]] { ReadLines(nOut); });
  }

  ~CSimProcess() {
    if (m_nIn >= 0) close(m_nIn);
    if (m_pid > 0 && ExitStatus(kWaitMs) < 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_thread.joinable()) m_thread.join();
  }

  void Control(const std::string& line) {
    const std::string strLine = line + "\n";
    ASSERT_EQ(write(m_nIn, strLine.data(), strLine.size()), static_cast<ssize_t>(strLine.size()));
  }

  // The first log line starting with prefix; "" when none comes in time.
  std::string WaitLine(const std::string& prefix, int timeoutMs = kWaitMs) {
    std::unique_lock<std::mutex> lock(m_csLock);
    std::string strFound;
    m_cvLine.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      for (const std::string& line : m_vecLines)
        if (line.compare(0, prefix.size(), prefix) == 0) strFound = line;
      return !strFound.empty() || m_bClosed;
    });
    return strFound;
  }

  std::string Log() {
    std::lock_guard<std::mutex> lock(m_csLock);
    std::string strLog;
    for (const std::string& line : m_vecLines) strLog += "  " + line + "\n";
    return strLog;
  }

  // Closes the control input and waits for the exit; the exit status, -1 when still running.
  int Finish() {
    close(m_nIn);
    m_nIn = -1;
    return ExitStatus(kWaitMs);
  }

 private:
  int ExitStatus(int timeoutMs) {
    for (int nWaited = 0; nWaited < timeoutMs; nWaited += 10) {
      int nStatus = 0;
      if (waitpid(m_pid, &nStatus, WNOHANG) == m_pid) {
        m_pid = -1;
        return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  void ReadLines(int fd) {
    std::string strPending;
    char szChunk[4096];
    ssize_t nRead;
    while ((nRead = read(fd, szChunk, sizeof(szChunk))) > 0) {
      strPending.append(szChunk, static_cast<size_t>(nRead));
      std::lock_guard<std::mutex> lock(m_csLock);
      for (size_t nEnd; (nEnd = strPending.find('\n')) != std::string::npos; strPending.erase(0, nEnd + 1))
        m_vecLines.push_back(strPending.substr(0, nEnd));
      m_cvLine.notify_all();
    }
    close(fd);
    std::lock_guard<std::mutex> lock(m_csLock);
    m_bClosed = true;
    m_cvLine.notify_all();
  }

  pid_t m_pid = -1;
  int m_nIn = -1;
  std::mutex m_csLock;
  std::condition_variable m_cvLine;
  std::vector<std::string> m_vecLines;   // guarded by m_csLock
  bool m_bClosed = false;                // guarded by m_csLock
  std::thread m_thread;
};

struct Seen {
  long lType;
  long lTransId;
  long lStatus;
  std::string strBody;
};

// The client side: records every event and answers the server's requests with 200.
class CClientSink : public SipStackSink {
 public:
  long OnSipStackEvent(SipEvent* pSipEvent) override {
    Seen seen{pSipEvent->lEventType, pSipEvent->lTransId, pSipEvent->pMessage->lStatusCode,
              toolkit::SipBodyText(pSipEvent->pMessage)};
    if (seen.lType == SIP_EVENT_REQUEST) {
      SipMessage* pRsp = nullptr;
      if (SipInfoBuildResponse(&pRsp, 200, seen.lTransId) == 0) SipInfoSendResponse(seen.lTransId, pRsp);
    }
    std::lock_guard<std::mutex> lock(m_csLock);
    m_vecSeen.push_back(seen);
    m_cvSeen.notify_all();
    return 0;
  }
  std::string GetServiceName() override { return "CONFSIM_TEST"; }

  // The first event that pred accepts; lType 0 when none comes in time.
  Seen Wait(const std::function<bool(const Seen&)>& pred) {
    std::unique_lock<std::mutex> lock(m_csLock);
    Seen found{0, 0, 0, ""};
    m_cvSeen.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] {
      for (const Seen& seen : m_vecSeen)
        if (pred(seen)) {
          found = seen;
          return true;
        }
      return false;
    });
    return found;
  }

 private:
  std::mutex m_csLock;
  std::condition_variable m_cvSeen;
  std::vector<Seen> m_vecSeen;   // guarded by m_csLock
};

class ConfsimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_pSim = std::make_unique<CSimProcess>(std::vector<std::string>{
        "--listen", "127.0.0.1:0", "--user", std::string(kNumber) + ":" + kPassword, "--t1", "100",
        "--join-delay", "50"});
    const std::string strListen = m_pSim->WaitLine("sip-listen ");
    ASSERT_FALSE(strListen.empty()) << "no sip-listen line; log:\n" << m_pSim->Log();
    m_nSimPort = std::stoi(strListen.substr(strListen.rfind(':') + 1));

    NetOptions options;
    // Timer F (64*T1) well inside the waits, for the request the simulator leaves unanswered.
    options.lT1Ms = 50;
    std::string strError;
    std::shared_ptr<NetTransport> pTransport = NetTransport::Start(options, &strError);
    ASSERT_TRUE(pTransport) << strError;
    SipStackRegisterSink(&m_sink);
    SipStackStart(pTransport);
  }

  void TearDown() override {
    SipStackUnregisterSink(&m_sink);
    SipStackStop();
    // A clean exit at the end of its input: no crash, and nothing for the sanitizers to report.
    if (m_pSim) {
      EXPECT_EQ(0, m_pSim->Finish()) << m_pSim->Log();
    }
  }

  // Sends body to the simulator and returns its final answer (lType 66 on a time-out).
  Seen Ask(const std::string& body) {
    const std::string strDest = "sip:conference@127.0.0.1:" + std::to_string(m_nSimPort);
    SipMessage* pMsg = nullptr;
    if (SipInfoBuild(&pMsg, strDest.c_str(), "sip:800@127.0.0.1") != 0) return Seen{0, 0, 0, ""};
    SipMsgSetContentType(pMsg, "text/xml");
    SipMsgSetBody(pMsg, body.data(), body.size());
    const long lTransId = SipInfoSend(pMsg);
    return m_sink.Wait([lTransId](const Seen& seen) {
      return seen.lTransId == lTransId && (seen.lType != SIP_EVENT_RESPONSE || seen.lStatus >= 200);
    });
  }

  std::string AskRdes() {
    const Seen answer = Ask("<inf><cmd>1023</cmd><uc>800</uc></inf>");
    EXPECT_EQ("1021", Elem(answer.strBody, "cmd")) << answer.strBody;
    return Elem(answer.strBody, "rdes");
  }

  // The envelope of an authenticated command, answered as a client computes it.
  static std::string Envelope(int cmd, const std::string& rdes, const std::string& password = kPassword) {
    const std::string strRandom = simcrypto::DecryptWithPairKey(kNumber, password, rdes);
    return "<inf><cmd>" + std::to_string(cmd) + "</cmd><uc>800</uc><pw>" +
           simcrypto::ExpectedPw(kNumber, password, strRandom) + "</pw><rdes>" + rdes + "</rdes>";
  }

  std::unique_ptr<CSimProcess> m_pSim;
  int m_nSimPort = 0;
  CClientSink m_sink;
};

TEST_F(ConfsimTest, ChallengeGivesAFreshRdesThatHidesWholeBlocks) {
  const std::string strFirst = AskRdes();
  const std::string strSecond = AskRdes();
  EXPECT_NE(strFirst, strSecond);
  // IV plus at least one block: a client decrypts it to a non-empty random string.
  std::string strBytes;
  ASSERT_TRUE(simcrypto::Base64Decode(strFirst, &strBytes)) << strFirst;
  EXPECT_GE(strBytes.size(), 16u);
  EXPECT_EQ(0u, strBytes.size() % 8);
}

TEST_F(ConfsimTest, RefusedAuthenticationNamesItsReason) {
  struct Case {
    const char* label;
    std::function<std::string()> makeBody;
    const char* pRes;
  };
  const Case cases[] = {
      {"unknown user asks for a random string", [] { return "<inf><cmd>1023</cmd><uc>999</uc></inf>"; }, "0"},
      {"wrong password", [this] { return Envelope(2041, AskRdes(), "wrong") + "</inf>"; }, "1"},
      {"rdes never issued", [] { return Envelope(2041, "AAAAAAAAAAAAAAAAAAAAAA==") + "</inf>"; }, "1"},
      {"rdes used twice",
       [this] {
         const std::string strRdes = AskRdes();
         Ask(Envelope(2041, strRdes) + "</inf>");
         return Envelope(2041, strRdes) + "</inf>";
       },
       "1"},
  };
  for (const Case& c : cases) {
    const Seen answer = Ask(c.makeBody());
    EXPECT_EQ("1022", Elem(answer.strBody, "cmd")) << c.label << ": " << answer.strBody;
    EXPECT_EQ(c.pRes, Elem(answer.strBody, "res")) << c.label << ": " << answer.strBody;
  }
}

TEST_F(ConfsimTest, CreateAnswersWithAnIdAndTheChairmanJoinsLater) {
  const Seen created = Ask(Envelope(2001, AskRdes()) +
                           "<nums>801|1|,</nums><opt sbj=\"s\" bg=\"0\" rec=\"0\" tp=\"1\" sz=\"8\" confirm=\"0\" "
                           "confpw=\"\"/></inf>");
  ASSERT_EQ("2002", Elem(created.strBody, "cmd")) << created.strBody;
  EXPECT_EQ("1", Elem(created.strBody, "res"));
  const std::string strId = Elem(created.strBody, "id");
  EXPECT_GE(std::stol("0" + strId), 1001) << created.strBody;

  const Seen join = m_sink.Wait([](const Seen& seen) { return seen.lType == SIP_EVENT_REQUEST; });
  EXPECT_EQ("2030", Elem(join.strBody, "cmd")) << join.strBody;
  EXPECT_EQ(strId, Elem(join.strBody, "id")) << "the client finds its conference by this id";
  EXPECT_EQ("0", Elem(join.strBody, "res"));
  EXPECT_EQ("8", Elem(join.strBody, "size"));
  EXPECT_EQ("801", Attr(join.strBody, "attendee", "num"));
  EXPECT_EQ("1", Attr(join.strBody, "attendee", "right"));
  EXPECT_EQ(14u, Attr(join.strBody, "attendee", "jointime").size()) << join.strBody;
  EXPECT_FALSE(m_pSim->WaitLine("answered 2030 conf " + strId).empty()) << m_pSim->Log();

  // Joined, the chairman is listed in the meeting (server state 1) with the right of the create.
  const Seen empty = Ask(Envelope(2045, AskRdes()) + "<id>" + strId + "</id></inf>");
  EXPECT_EQ(200, empty.lStatus);
  EXPECT_EQ("", empty.strBody);
  const Seen list = m_sink.Wait(
      [](const Seen& seen) { return seen.lType == SIP_EVENT_REQUEST && Elem(seen.strBody, "cmd") == "2046"; });
  EXPECT_EQ(strId, Elem(list.strBody, "id")) << list.strBody;
  EXPECT_EQ(0u, Elem(list.strBody, "nums").find("801|1|1|")) << list.strBody;
}

TEST_F(ConfsimTest, ControlInputMakesTheNextAnswerMisbehave) {
  m_pSim->Control("status 1023 486");
  ASSERT_FALSE(m_pSim->WaitLine("armed status 1023 486").empty()) << m_pSim->Log();
  EXPECT_EQ(486, Ask("<inf><cmd>1023</cmd><uc>800</uc></inf>").lStatus);
  // Only the next one: the one after is served again.
  EXPECT_FALSE(AskRdes().empty());

  m_pSim->Control("silent 1023");
  ASSERT_FALSE(m_pSim->WaitLine("armed silent 1023").empty()) << m_pSim->Log();
  EXPECT_EQ(SIP_EVENT_TIMEOUT, Ask("<inf><cmd>1023</cmd><uc>800</uc></inf>").lType);
}

TEST_F(ConfsimTest, GarbageFromTheNetworkIsRefusedAndServingGoesOn) {
  const char* const bodies[] = {"<inf><cmd>1023", "not xml at all", "<other><cmd>1023</cmd></other>",
                                "<inf><uc>800</uc></inf>", "<inf><cmd>2999</cmd><uc>800</uc></inf>"};
  for (const char* pBody : bodies) EXPECT_EQ(400, Ask(pBody).lStatus) << pBody;
  // Commands with their elements missing get an answer, not a crash.
  EXPECT_EQ("2008", Elem(Ask(Envelope(2007, AskRdes()) + "</inf>").strBody, "cmd"));
  EXPECT_EQ("2006", Elem(Ask(Envelope(2005, AskRdes()) + "<nums>|||,,</nums></inf>").strBody, "cmd"));
  EXPECT_FALSE(AskRdes().empty());
}

}  // namespace
