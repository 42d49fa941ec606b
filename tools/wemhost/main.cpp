// wemhost: plays the host application around the service library, on the socket SIP stack,
// driven one line at a time.
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/SipStack.h"
#include "platform/NetTransport.h"
#include "tools/toolkit/ToolKit.h"
#include "tools/toolkit/ToolNet.h"
#include "tools/wemhost/HostInput.h"
#include "tools/wemhost/HostLadder.h"
#include "tools/wemhost/HostLines.h"
#include "tools/wemhost/HostOutput.h"
#include "tools/wemhost/HostService.h"
#include "tools/wemhost/HostSession.h"
#include "tools/wemhost/HostTap.h"

namespace {

using toolkit::kExitFailed;
using toolkit::kExitOk;

enum class EReadable { Auto, On, Off };

struct HostOptions {
  toolkit::NetArgs m_net{5062};   // --listen, --t1, --tls-ca, --tls-cert, --tls-key
  std::string m_strScript;    // "" reads standard input
  std::string m_strService;   // "" loads the library built beside this program
  std::string m_strLadder;    // "" draws no ladder
  std::string m_strStateDir;  // "" leaves the folder of config.ini and log/ to ChooseServiceFolder
  SipProto m_eTransport = SipProto::Udp;   // for servers whose address names no transport
  std::vector<std::string> m_vecAllowedPeer;   // IPs besides the server's that may send requests
  EReadable m_eReadable = EReadable::Auto;
  toolkit::CommandLine m_command;   // --help or --version instead of a run
};

const char kUsage[] = R"(usage: wemhost [options]
Plays the host application: loads the service library, starts the SIP stack (UDP and TCP on one
port, TLS on demand) and carries out one command per input line, printing one line per result.

options:
  --listen HOST:PORT SIP address, HOST an address or a name (default 127.0.0.1:5062; port 0
                     picks a free one); a name binds its first address that can be bound, and
                     the server's name is resolved in the family of that address
  --transport udp|tcp|tls
                     the transport to the server when its address names none (default udp;
                     ";transport=tcp" or ";transport=tls" after the server's address choose too)
  --tls-ca FILE      the CA certificates (PEM) that the server's certificate must chain to;
                     TLS needs it. The server's name must be the address's host name or IP.
                     There is no TLS listener: the server's requests come on the connection
                     wemhost opened, and once it is reached over TLS, UDP and TCP requests get 403
  --allow-peer IP    an address besides the server's whose requests and connections are taken
                     (repeatable; each address keeps to the stack's per-address connection cap)
  --tls-cert FILE    our certificate (PEM), for a server that asks for one; with --tls-key
  --tls-key FILE     its private key (PEM)
  --t1 MS            SIP timer T1 of our transactions (default 500); Timer F is 64*T1, and so
                     is Timer J over UDP (zero over TCP and TLS).
                     Below 500 ms only the first retransmission comes sooner: later spacing
                     follows the SIP library's compiled constants
  --script FILE      read the lines from FILE instead of standard input
  --service PATH     the service library (default: the one built beside wemhost)
  --state-dir DIR    the folder of the service's config.ini and log/ (default: $WEM_SERVICE_DIR;
                     else, installed, $XDG_STATE_HOME/wemservice or ~/.local/state/wemservice;
                     in the build tree, the folder of wemhost)
  --readable         add sentences for a person (default when standard output is a terminal)
  --machine          machine lines only
  --ladder FILE      write the run as it goes as a ladder diagram: a self-contained HTML page
  --version          the version
  -h, --help         this text

Output lines: "sip-listen IP:PORT", "module N", "return CODE VALUE [REPLY]", "return CODE none",
"event CODE XML", "timeout CODE", "error REASON" ("FILE:LINE: error REASON" with --script);
sentences for a person are indented. At a terminal, lines are edited with history, and a wait
or a request to the server that lasts says on standard error how long, every few seconds.
Exit status: 0 success; 1 when the service or SIP cannot start, a wait ran out of time, or (not
at a terminal) a line failed; 2 bad usage; 130 on Ctrl-C (143 on SIGTERM).

commands:
)";

// False with *error set on a bad argument.
bool ParseOptions(int argc, char** argv, HostOptions* options, std::string* error) {
  toolkit::OptionTable table;
  table.vecFlags = {"--readable", "--machine"};
  table.vecValued = {"--listen", "--t1", "--script", "--service", "--ladder", "--state-dir",
                     "--transport", "--tls-ca", "--tls-cert", "--tls-key", "--allow-peer"};
  table.onFlag = [options](const std::string& name) {
    options->m_eReadable = name == "--readable" ? EReadable::On : EReadable::Off;
  };
  table.onValue = [options](const std::string& name, const std::string& value, std::string* why) {
    if (name == "--listen") return toolkit::ParseListen(value, &options->m_net, why);
    if (name == "--t1") {
      return wemhost::ParseCount(value, 60000, &options->m_net.m_lT1Ms) && options->m_net.m_lT1Ms > 0;
    }
    if (name == "--transport") {
      options->m_eTransport = value == "tcp" ? SipProto::Tcp : value == "tls" ? SipProto::Tls : SipProto::Udp;
      return value == "udp" || value == "tcp" || value == "tls";
    }
    if (name == "--allow-peer") {
      if (!toolkit::IsIpLiteral(value)) return false;
      options->m_vecAllowedPeer.push_back(value);
      return true;
    }
    std::string* pTarget = name == "--script"    ? &options->m_strScript
                           : name == "--service" ? &options->m_strService
                           : name == "--ladder"  ? &options->m_strLadder
                           : name == "--tls-ca"  ? &options->m_net.m_strTlsCa
                           : name == "--tls-cert" ? &options->m_net.m_strTlsCert
                           : name == "--tls-key" ? &options->m_net.m_strTlsKey
                                                 : &options->m_strStateDir;
    *pTarget = value;
    return true;
  };
  return toolkit::ParseOptions(argc, argv, table, &options->m_command, error);
}

void PrintUsage() {
  std::fputs(kUsage, stdout);
  for (const std::string& line : wemhost::CommandHelp()) std::printf("  %s\n", line.c_str());
}

// The lines a run reads: the script, the terminal with editing, or plain standard input.
std::unique_ptr<CLineSource> OpenInput(const HostOptions& options, bool terminal, int stopFd, CLineWriter* out,
                                       std::string* error) {
  if (!options.m_strScript.empty()) return OpenScriptInput(options.m_strScript, error);
  if (!terminal) return OpenPlainInput(stopFd);
  std::setlocale(LC_CTYPE, "");   // the editor reads the terminal's characters in its encoding
  return OpenTerminalInput(stopFd, "wemhost> ", out);
}

int Run(const HostOptions& options, toolkit::CStopSignal& stopSignal) {
  const bool bInputTerminal = options.m_strScript.empty() && isatty(STDIN_FILENO);
  const bool bReadable = options.m_eReadable == EReadable::Auto ? isatty(STDOUT_FILENO) != 0
                                                               : options.m_eReadable == EReadable::On;
  CLineWriter out(bReadable);
  std::string strError;
  std::unique_ptr<CLineSource> pInput = OpenInput(options, bInputTerminal, stopSignal.WakeFd(), &out, &strError);
  if (!pInput) {
    std::fprintf(stderr, "wemhost: %s\n", strError.c_str());
    return kExitFailed;
  }
  // Refused now rather than after the whole run it was meant to draw.
  if (!options.m_strLadder.empty() && !std::ofstream(options.m_strLadder, std::ios::app)) {
    std::fprintf(stderr, "wemhost: cannot write %s\n", options.m_strLadder.c_str());
    return kExitFailed;
  }
  // Before the library loads: it reads its folder as it does.
  std::string strFolder;
  if (!ChooseServiceFolder(options.m_strStateDir, &strFolder, &strError)) {
    std::fprintf(stderr, "wemhost: %s\n", strError.c_str());
    return kExitFailed;
  }
  if (!strFolder.empty() && access(strFolder.c_str(), W_OK) != 0)
    std::fprintf(stderr, "wemhost: %s is not writable: the service keeps no trace log (see --state-dir)\n",
                 strFolder.c_str());
  const std::string strService = options.m_strService.empty() ? DefaultServicePath() : options.m_strService;
  std::unique_ptr<CServiceLibrary> pService = CServiceLibrary::Open(strService, &strError);
  if (!pService) {
    std::fprintf(stderr, "wemhost: %s\n", strError.c_str());
    return kExitFailed;
  }
  NetOptions net = toolkit::ToolNetOptions(options.m_net, "wemhost");
  net.eTransport = options.m_eTransport;
  net.vecAllowedPeers = options.m_vecAllowedPeer;
  std::shared_ptr<NetTransport> pTransport = NetTransport::Start(net, &strError);
  if (!pTransport) {
    std::fprintf(stderr, "wemhost: %s\n", strError.c_str());
    return kExitFailed;
  }
  const std::string strListen = toolkit::JoinHostPort(pTransport->ListenIp(), pTransport->Port());
  std::unique_ptr<CLadder> pLadder;
  if (!options.m_strLadder.empty() && !(pLadder = CLadder::Open(options.m_strLadder, &strError))) {
    std::fprintf(stderr, "wemhost: %s\n", strError.c_str());
    return kExitFailed;
  }
  auto pTap = std::make_shared<CSipTap>(std::move(pTransport), pLadder.get());
  // Ahead of the service's sink, so that an answer is drawn before what it causes.
  SipStackRegisterSink(pTap.get());
  SipStackStart(pTap);

  out.Line("sip-listen " + strListen, "SIP on " + strListen + " (service " + strService + ")");
  SessionOptions sessionOptions;
  sessionOptions.bEcho = bReadable && !bInputTerminal;
  sessionOptions.strScript = options.m_strScript;
  sessionOptions.bProgress = isatty(STDERR_FILENO) != 0;
  sessionOptions.lT1Ms = options.m_net.m_lT1Ms;
  sessionOptions.pTap = pTap.get();
  sessionOptions.pLadder = pLadder.get();
  int nExit = kExitOk;
  {
    CHostSession session(*pService, out, sessionOptions);
    stopSignal.Watch([&session](int) { session.Interrupt(); });
    if (session.Start()) {
      if (bInputTerminal) out.Text("type help for the commands, Ctrl-D or quit to leave");
      for (std::string strLine; stopSignal.Received() == 0 && pInput->Next(&strLine);)
        if (!session.RunLine(strLine, pInput->LineNumber())) break;
    } else {
      nExit = kExitFailed;
    }
    stopSignal.StopWatching();   // the callback names the session, which ends with this block
    // The service goes before the stack, so that no event reaches a stopped service.
    session.Stop();
    // A person at a terminal reads each error as it comes; a script's caller learns it here.
    if (session.TimedOut() || (!bInputTerminal && session.FailedLines() > 0)) nExit = kExitFailed;
  }
  SipStackUnregisterSink(pTap.get());
  SipStackStop();
  if (pLadder && !pLadder->Finish(&strError)) {
    std::fprintf(stderr, "wemhost: %s\n", strError.c_str());
    nExit = kExitFailed;
  }
  // 130 for Ctrl-C, 143 for SIGTERM: what a shell reports for a program the signal ended.
  return stopSignal.Received() != 0 ? 128 + stopSignal.Received() : nExit;
}

}  // namespace

int main(int argc, char** argv) {
  HostOptions options;
  std::string strError;
  const bool bParsed = ParseOptions(argc, argv, &options, &strError);
  const int nStart = toolkit::StartCommandLine("wemhost", bParsed, strError, options.m_command, PrintUsage);
  if (nStart != toolkit::kRun) return nStart;
  try {
    // Before any thread starts, so that every thread leaves the signals to the watcher.
    toolkit::CStopSignal stopSignal;
    return Run(options, stopSignal);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wemhost: %s\n", e.what());
    return kExitFailed;
  }
}
