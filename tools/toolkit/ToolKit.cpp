#include "tools/toolkit/ToolKit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/SipPeer.h"

#ifndef WEM_VERSION
#define WEM_VERSION "0"
#endif

namespace toolkit {

namespace {

bool ParsePort(const std::string& text, int* port) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const int nPort = std::stoi(text);
  if (nPort > 65535) return false;
  *port = nPort;
  return true;
}

void ClosePair(int* fds) {
  for (int i = 0; i < 2; ++i) {
    if (fds[i] >= 0) close(fds[i]);
    fds[i] = -1;
  }
}

}  // namespace

bool IsIpLiteral(const std::string& text) {
  in6_addr addr;
  return inet_pton(AF_INET, text.c_str(), &addr) == 1 || inet_pton(AF_INET6, text.c_str(), &addr) == 1;
}

std::vector<std::string> ResolveAll(const std::string& host, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* pList = nullptr;
  const int nResult = getaddrinfo(host.c_str(), nullptr, &hints, &pList);
  if (nResult != 0 || !pList) {
    *error = "cannot resolve " + host + ": " + gai_strerror(nResult);
    return {};
  }
  std::vector<std::string> vecIps;
  for (const addrinfo* pItem = pList; pItem; pItem = pItem->ai_next) {
    char szIp[INET6_ADDRSTRLEN] = {};
    const void* pAddr = pItem->ai_family == AF_INET6
                            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(pItem->ai_addr)->sin6_addr)
                            : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(pItem->ai_addr)->sin_addr);
    if ((pItem->ai_family == AF_INET || pItem->ai_family == AF_INET6) &&
        inet_ntop(pItem->ai_family, pAddr, szIp, sizeof szIp) &&
        std::find(vecIps.begin(), vecIps.end(), szIp) == vecIps.end())
      vecIps.emplace_back(szIp);
  }
  freeaddrinfo(pList);
  if (vecIps.empty()) *error = "cannot resolve " + host + ": no IPv4 or IPv6 address";
  return vecIps;
}

std::string FirstBindable(const std::vector<std::string>& ips) {
  for (const std::string& strIp : ips) {
    sockaddr_storage addr{};
    socklen_t nLen = 0;
    auto& v4 = reinterpret_cast<sockaddr_in&>(addr);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(addr);
    if (inet_pton(AF_INET, strIp.c_str(), &v4.sin_addr) == 1) {
      v4.sin_family = AF_INET;
      nLen = sizeof v4;
    } else if (inet_pton(AF_INET6, strIp.c_str(), &v6.sin6_addr) == 1) {
      v6.sin6_family = AF_INET6;
      nLen = sizeof v6;
    } else {
      continue;
    }
    const int nSocket = socket(addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (nSocket < 0) continue;
    const bool bBound = bind(nSocket, reinterpret_cast<sockaddr*>(&addr), nLen) == 0;
    close(nSocket);
    if (bBound) return strIp;
  }
  return "";
}

bool ParseHostPort(const std::string& text, std::string* ip, int* port, std::string* error, const Resolver& resolve) {
  const size_t nColon = text.rfind(':');
  if (nColon == std::string::npos || nColon == 0) {
    *error = "expected HOST:PORT, got " + text;
    return false;
  }
  const std::string strHost = SipUnbracketed(text.substr(0, nColon));
  int nPort = 0;
  if (!ParsePort(text.substr(nColon + 1), &nPort)) {
    *error = "bad port in " + text;
    return false;
  }
  if (IsIpLiteral(strHost)) {
    // Bound as given, so that an address this machine lacks fails as a start that failed.
    *ip = strHost;
  } else {
    const std::vector<std::string> vecIps = resolve ? resolve(strHost, error) : ResolveAll(strHost, error);
    if (vecIps.empty()) return false;
    *ip = FirstBindable(vecIps);
    if (ip->empty()) {
      *error = "no address of " + strHost + " can be bound here";
      return false;
    }
  }
  *port = nPort;
  return true;
}

bool ParseListen(const std::string& text, NetArgs* args, std::string* error) {
  if (ParseHostPort(text, &args->m_strListenIp, &args->m_nListenPort, error)) return true;
  *error = "bad value for --listen: " + *error;
  return false;
}

std::string JoinHostPort(const std::string& ip, int port) {
  const bool bV6 = ip.find(':') != std::string::npos;
  return (bV6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

std::string VersionLine(const char* tool) { return std::string(tool) + " " + WEM_VERSION; }

bool ParseOptions(int argc, char** argv, const OptionTable& table, CommandLine* line, std::string* error) {
  const auto named = [](const std::vector<std::string>& names, const std::string& arg) {
    return std::find(names.begin(), names.end(), arg) != names.end();
  };
  for (int i = 1; i < argc; ++i) {
    const std::string strArg = argv[i];
    if (strArg == "--help" || strArg == "-h" || strArg == "--version") {
      (strArg == "--version" ? line->m_bVersion : line->m_bHelp) = true;
      return true;
    }
    if (named(table.vecFlags, strArg)) {
      table.onFlag(strArg);
      continue;
    }
    if (!named(table.vecValued, strArg)) {
      *error = (strArg.compare(0, 1, "-") == 0 ? "unknown option " : "unexpected argument ") + strArg;
      return false;
    }
    if (i + 1 >= argc) {
      *error = strArg + " needs a value";
      return false;
    }
    const std::string strValue = argv[++i];
    error->clear();
    if (!table.onValue(strArg, strValue, error)) {
      if (error->empty()) *error = "bad value for " + strArg + ": " + strValue;
      return false;
    }
  }
  return true;
}

int StartCommandLine(const char* tool, bool parsed, const std::string& error, const CommandLine& line,
                     const std::function<void()>& printUsage) {
  if (!parsed) {
    std::fprintf(stderr, "%s: %s (see %s --help)\n", tool, error.c_str(), tool);
    return kExitUsage;
  }
  if (line.m_bHelp) {
    printUsage();
    return kExitOk;
  }
  if (line.m_bVersion) {
    std::puts(VersionLine(tool).c_str());
    return kExitOk;
  }
  return kRun;
}

CStopSignal::CStopSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  m_nSignalFd = signalfd(-1, &set, SFD_CLOEXEC);
  if (pipe2(m_nWake, O_CLOEXEC) != 0) m_nWake[0] = m_nWake[1] = -1;
  if (pipe2(m_nQuit, O_CLOEXEC) != 0) m_nQuit[0] = m_nQuit[1] = -1;
}

CStopSignal::~CStopSignal() {
  StopWatching();
  ClosePair(m_nWake);
  ClosePair(m_nQuit);
  if (m_nSignalFd >= 0) close(m_nSignalFd);
}

void CStopSignal::StopWatching() {
  if (!m_watcher.joinable()) return;
  const char c = 'q';
  if (write(m_nQuit[1], &c, 1) == 1) m_watcher.join();
  else m_watcher.detach();   // cannot tell it: leave it to end with the process
}

void CStopSignal::Watch(std::function<void(int)> onSignal) {
  m_watcher = std::thread([this, onSignal = std::move(onSignal)] {
    pollfd fds[2] = {{m_nSignalFd, POLLIN, 0}, {m_nQuit[0], POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      signalfd_siginfo info{};
      if (read(m_nSignalFd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      if (m_nSignal.exchange(static_cast<int>(info.ssi_signo)) != 0) _exit(kExitInterrupted);  // asked twice
      const char c = 's';
      if (write(m_nWake[1], &c, 1) < 0) {
        // The flag is set: pollers that miss the pipe still see it at their next turn.
      }
      onSignal(static_cast<int>(info.ssi_signo));
    }
  });
}

}  // namespace toolkit
