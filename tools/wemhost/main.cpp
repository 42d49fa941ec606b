// wemhost: plays the host application around the service library, on the socket SIP stack,
// driven one line at a time.
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "platform/SipStack.h"
#include "platform/NetTransport.h"
#include "tools/toolkit/ToolKit.h"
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
using toolkit::kExitUsage;

enum class EReadable { Auto, On, Off };

struct HostOptions {
  std::string strListenIp = "127.0.0.1";
  int nListenPort = 5062;
  long lT1Ms = 500;
  std::string strScript;    // "" reads standard input
  std::string strService;   // "" loads the library built beside this program
  std::string strLadder;    // "" draws no ladder
  SipProto eTransport = SipProto::Udp;   // for servers whose address names no transport
  std::string strTlsCa, strTlsCert, strTlsKey;
  EReadable eReadable = EReadable::Auto;
  bool bHelp = false;
  bool bVersion = false;
};

const char kUsage[] = R"(usage: wemhost [options]
Plays the host application: loads the service library, starts the SIP stack (UDP and TCP on one
port, TLS on demand) and carries out one command per input line, printing one line per result.

options:
  --listen HOST:PORT SIP address, HOST an address or a name (default 127.0.0.1:5062; port 0
                     picks a free one)
  --transport udp|tcp|tls
                     the transport to the server when its address names none (default udp;
                     ";transport=tcp" or ";transport=tls" after the server's address choose too)
  --tls-ca FILE      the CA certificates (PEM) that the server's certificate must chain to;
                     TLS needs it. The server's name must be the address's host name or IP
  --tls-cert FILE    our certificate (PEM), for a server that asks for one; with --tls-key
  --tls-key FILE     its private key (PEM)
  --t1 MS            SIP timer T1 of our transactions (default 500); Timer F and J are 64*T1.
                     Below 500 ms only the first retransmission comes sooner: later spacing
                     follows the SIP library's compiled constants
  --script FILE      read the lines from FILE instead of standard input
  --service PATH     the service library (default: the one built beside wemhost)
  --readable         add sentences for a person (default when standard output is a terminal)
  --machine          machine lines only
  --ladder FILE      at the end, write the run as a ladder diagram: a self-contained HTML page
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
  for (int i = 1; i < argc; ++i) {
    const std::string strArg = argv[i];
    if (strArg == "--help" || strArg == "-h" || strArg == "--version") {
      (strArg == "--version" ? options->bVersion : options->bHelp) = true;
      return true;
    }
    if (strArg == "--readable" || strArg == "--machine") {
      options->eReadable = strArg == "--readable" ? EReadable::On : EReadable::Off;
      continue;
    }
    const bool bTakesValue = strArg == "--listen" || strArg == "--t1" || strArg == "--script" ||
                             strArg == "--service" || strArg == "--ladder" || strArg == "--transport" ||
                             strArg == "--tls-ca" || strArg == "--tls-cert" || strArg == "--tls-key";
    if (!bTakesValue) {
      *error = "unknown option " + strArg;
      return false;
    }
    if (i + 1 >= argc) {
      *error = strArg + " needs a value";
      return false;
    }
    const std::string strValue = argv[++i];
    bool bOk = true;
    if (strArg == "--listen") {
      std::string strWhy;
      if (!toolkit::ParseHostPort(strValue, &options->strListenIp, &options->nListenPort, &strWhy)) {
        *error = "bad value for --listen: " + strWhy;
        return false;
      }
    }
    if (strArg == "--t1") bOk = wemhost::ParseCount(strValue, 60000, &options->lT1Ms) && options->lT1Ms > 0;
    if (strArg == "--script") options->strScript = strValue;
    if (strArg == "--service") options->strService = strValue;
    if (strArg == "--ladder") options->strLadder = strValue;
    if (strArg == "--transport") {
      const bool bTcp = strValue == "tcp", bTls = strValue == "tls";
      bOk = bTcp || bTls || strValue == "udp";
      options->eTransport = bTcp ? SipProto::Tcp : bTls ? SipProto::Tls : SipProto::Udp;
    }
    if (strArg == "--tls-ca") options->strTlsCa = strValue;
    if (strArg == "--tls-cert") options->strTlsCert = strValue;
    if (strArg == "--tls-key") options->strTlsKey = strValue;
    if (!bOk) {
      *error = "bad value for " + strArg + ": " + strValue;
      return false;
    }
  }
  return true;
}

void PrintUsage() {
  std::fputs(kUsage, stdout);
  for (const std::string& line : wemhost::CommandHelp()) std::printf("  %s\n", line.c_str());
}

// The lines a run reads: the script, the terminal with editing, or plain standard input.
std::unique_ptr<CLineSource> OpenInput(const HostOptions& options, bool terminal, int stopFd, CLineWriter* out,
                                       std::string* error) {
  if (!options.strScript.empty()) return OpenScriptInput(options.strScript, error);
  if (!terminal) return OpenPlainInput(stopFd);
  std::setlocale(LC_CTYPE, "");   // the editor reads the terminal's characters in its encoding
  return OpenTerminalInput(stopFd, "wemhost> ", out);
}

int Run(const HostOptions& options, toolkit::CStopSignal& stopSignal) {
  const bool bInputTerminal = options.strScript.empty() && isatty(STDIN_FILENO);
  const bool bReadable = options.eReadable == EReadable::Auto ? isatty(STDOUT_FILENO) != 0
                                                               : options.eReadable == EReadable::On;
  CLineWriter out(bReadable);
  std::string strError;
  std::unique_ptr<CLineSource> pInput = OpenInput(options, bInputTerminal, stopSignal.WakeFd(), &out, &strError);
  if (!pInput) {
    std::fprintf(stderr, "wemhost: %s\n", strError.c_str());
    return kExitFailed;
  }
  // Refused now rather than after the whole run it was meant to draw.
  if (!options.strLadder.empty() && !std::ofstream(options.strLadder, std::ios::app)) {
    std::fprintf(stderr, "wemhost: cannot write %s\n", options.strLadder.c_str());
    return kExitFailed;
  }
  const std::string strService = options.strService.empty() ? DefaultServicePath() : options.strService;
  std::unique_ptr<CServiceLibrary> pService = CServiceLibrary::Open(strService, &strError);
  if (!pService) {
    std::fprintf(stderr, "wemhost: %s\n", strError.c_str());
    return kExitFailed;
  }
  NetOptions udp;
  udp.strListenIp = options.strListenIp;
  udp.nListenPort = options.nListenPort;
  udp.lT1Ms = options.lT1Ms;
  udp.eTransport = options.eTransport;
  udp.strTlsCa = options.strTlsCa;
  udp.strTlsCert = options.strTlsCert;
  udp.strTlsKey = options.strTlsKey;
  std::shared_ptr<NetTransport> pTransport = NetTransport::Start(udp, &strError);
  if (!pTransport) {
    std::fprintf(stderr, "wemhost: %s\n", strError.c_str());
    return kExitFailed;
  }
  const bool bV6 = pTransport->ListenIp().find(':') != std::string::npos;
  const std::string strListen = (bV6 ? "[" + pTransport->ListenIp() + "]" : pTransport->ListenIp()) + ":" +
                                std::to_string(pTransport->Port());
  std::unique_ptr<CLadder> pLadder = options.strLadder.empty() ? nullptr : std::make_unique<CLadder>();
  auto pTap = std::make_shared<CSipTap>(std::move(pTransport), pLadder.get());
  // Ahead of the service's sink, so that an answer is drawn before what it causes.
  SipStackRegisterSink(pTap.get());
  SipStackStart(pTap);

  out.Line("sip-listen " + strListen, "SIP on " + strListen + " (service " + strService + ")");
  SessionOptions sessionOptions;
  sessionOptions.bEcho = bReadable && !bInputTerminal;
  sessionOptions.strScript = options.strScript;
  sessionOptions.bProgress = isatty(STDERR_FILENO) != 0;
  sessionOptions.lT1Ms = options.lT1Ms;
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
  if (pLadder && !pLadder->Write(options.strLadder, &strError)) {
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
  if (!ParseOptions(argc, argv, &options, &strError)) {
    std::fprintf(stderr, "wemhost: %s (see wemhost --help)\n", strError.c_str());
    return kExitUsage;
  }
  if (options.bHelp) {
    PrintUsage();
    return kExitOk;
  }
  if (options.bVersion) {
    std::puts(toolkit::VersionLine("wemhost").c_str());
    return kExitOk;
  }
  try {
    // Before any thread starts, so that every thread leaves the signals to the watcher.
    toolkit::CStopSignal stopSignal;
    return Run(options, stopSignal);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wemhost: %s\n", e.what());
    return kExitFailed;
  }
}
