// confsim: a conference server on SIP/UDP, driven by a control input on stdin.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "platform/SipStack.h"
#include "platform/NetTransport.h"
#include "tools/confsim/SimControl.h"
#include "tools/confsim/SimLog.h"
#include "tools/confsim/SimOptions.h"
#include "tools/confsim/SimScheduler.h"
#include "tools/confsim/SimServer.h"
#include "tools/confsim/SimSipBinding.h"
#include "tools/toolkit/ToolKit.h"
#include "tools/toolkit/ToolNet.h"

namespace {

// Reads control lines until quit, a signal, or the end of stdin (unless stay); the signal that
// stopped it, or 0.
int ServeControlInput(CSimServer& server, int signalFd, bool stay) {
  std::string strPending;
  bool bInputOpen = true;
  for (;;) {
    pollfd fds[2] = {{signalFd, POLLIN, 0}, {bInputOpen ? STDIN_FILENO : -1, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      return read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo)
                                                                                     : SIGTERM;
    }
    if (!(fds[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char szChunk[4096];
    const ssize_t nRead = read(STDIN_FILENO, szChunk, sizeof(szChunk));
    if (nRead <= 0) {
      if (!strPending.empty() && !RunControlLine(server, strPending)) return 0;
      strPending.clear();
      if (!stay) return 0;
      bInputOpen = false;
      continue;
    }
    strPending.append(szChunk, static_cast<size_t>(nRead));
    for (size_t nEnd; (nEnd = strPending.find('\n')) != std::string::npos;) {
      std::string strLine = strPending.substr(0, nEnd);
      strPending.erase(0, nEnd + 1);
      if (!strLine.empty() && strLine.back() == '\r') strLine.pop_back();
      if (!RunControlLine(server, strLine)) return 0;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  SimOptions options;
  std::string strError;
  const bool bParsed = ParseSimOptions(argc, argv, &options, &strError);
  const int nStart = toolkit::StartCommandLine("confsim", bParsed, strError, options.m_command,
                                               [] { std::fputs(SimUsage(), stdout); });
  if (nStart != toolkit::kRun) return nStart;
  // Before any thread starts, so that every thread leaves the signals to this descriptor.
  toolkit::CStopSignal stopSignal;

  NetOptions net = toolkit::ToolNetOptions(options.m_net, "confsim");
  net.vecAllowedPeers = options.m_vecAllowedPeer;
  if (!options.m_net.m_strTlsCert.empty()) net.nTlsPort = static_cast<int>(options.m_lTlsPort);
  net.bTlsServeAnyClient = true;   // its clients connect to it; their requests are screened by IP
  net.bServeAnyPeer = true;        // and they connect from anywhere: the per-address cap holds a stranger
  // The simulator's silence (control line "silent") is on purpose: the host must see it time out.
  net.bAnswerLeftRequests = false;
  std::shared_ptr<NetTransport> pTransport = NetTransport::Start(net, &strError);
  if (!pTransport) {
    std::fprintf(stderr, "confsim: %s\n", strError.c_str());
    return toolkit::kExitFailed;
  }
  const std::string strIp = pTransport->ListenIp();
  const int nPort = pTransport->Port();
  const int nTlsPort = pTransport->TlsPort();

  CSimSipBinding binding;
  CSimScheduler scheduler;
  CSimServer server(options, &binding, &scheduler);
  binding.Attach(&server);
  SipStackRegisterSink(&binding);
  SipStackStart(std::move(pTransport));
  SimLogLine("sip-listen " + toolkit::JoinHostPort(strIp, nPort));
  if (nTlsPort >= 0) SimLogLine("tls-listen " + toolkit::JoinHostPort(strIp, nTlsPort));

  const int nSignal = ServeControlInput(server, stopSignal.SignalFd(), options.m_bStay);

  // Timers first: they send through the stack.
  scheduler.Stop();
  SipStackUnregisterSink(&binding);
  SipStackStop();
  // SIGTERM is the documented way to stop a server that stays: a clean end, not a failure.
  return nSignal == SIGINT ? toolkit::kExitInterrupted : toolkit::kExitOk;
}
