// Server INFO requests answered per second by the stack over TCP and TLS, and the cost of a TLS
// handshake, each beside its reference in the same run:
// - TCP: SIPp as a UAS over one TCP socket (-t t1), as people run it (no message trace), and a
//   raw TCP echo as the floor;
// - TLS: Debian's SIPp has no TLS, so the floor is a raw OpenSSL echo (one thread per connection,
//   no parsing) on the same certificate, and the peer that answers SIP over TLS is kamailio as a
//   stateless UAS (sl's 200, default workers, no logging), also measured over TCP;
// - handshakes: `openssl s_time -new` against the stack's TLS port and against `openssl
//   s_server` on the same certificate.
// The requests come from the generator the UDP benchmark uses (SipLoadGen), over stream links.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/sip/AnsweringSink.h"
#include "bench/sip/BenchRounds.h"
#include "bench/sip/SipLoadGen.h"
#include "platform/NetTransport.h"
#include "platform/SipMessage.h"
#include "platform/SipStack.h"
#include "tests/common/FindProgram.h"
#include "tests/sip_tcp/TestCerts.h"
#include "tests/sip_udp/SippPeer.h"

extern char** environ;

namespace {

constexpr long kRequests = 50000;
constexpr int kWindow = 500;
constexpr int kLinks = 2;

TestCerts g_certs;
std::vector<double> g_vecSippTcp, g_vecEchoTcp, g_vecStackTcp, g_vecEchoTls, g_vecStackTls;
std::vector<double> g_vecKamailioTcp, g_vecKamailioTls;
std::vector<double> g_vecHandshakeStack, g_vecHandshakeOpenssl;

// ---------------------------------------------------------------- stream links

int ConnectTcp(int port, std::string* error) {
  const int nFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (nFd < 0 || connect(nFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    *error = std::string("connect: ") + strerror(errno);
    if (nFd >= 0) close(nFd);
    return -1;
  }
  const int nOn = 1;
  setsockopt(nFd, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof(nOn));
  return nFd;
}

std::string LocalSentByOf(int fd) {
  sockaddr_in addr{};
  socklen_t nLen = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &nLen);
  return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

// TCP, or TLS when ctx is given (verifying nothing: the server under test is ours).
class CStreamLoadLink : public SipLoadLink {
 public:
  CStreamLoadLink(int fd, SSL* ssl) : m_nFd(fd), m_pSsl(ssl), m_strSentBy(LocalSentByOf(fd)) {}
  ~CStreamLoadLink() override {
    SSL_free(m_pSsl);
    close(m_nFd);
  }
  const char* Transport() const override { return m_pSsl ? "TLS" : "TCP"; }
  std::string LocalSentBy() const override { return m_strSentBy; }
  bool Lossy() const override { return false; }

  bool Send(const std::vector<std::string>& messages, size_t count) override {
    std::string strBatch;
    for (size_t i = 0; i < count; ++i) strBatch += messages[i];
    for (size_t nDone = 0; nDone < strBatch.size();) {
      const int nSent = m_pSsl ? SSL_write(m_pSsl, strBatch.data() + nDone, static_cast<int>(strBatch.size() - nDone))
                               : static_cast<int>(send(m_nFd, strBatch.data() + nDone, strBatch.size() - nDone, MSG_NOSIGNAL));
      if (nSent <= 0) {
        if (!m_pSsl && errno == EINTR) continue;
        return false;
      }
      nDone += static_cast<size_t>(nSent);
    }
    return true;
  }

  bool Receive(int timeoutMs, const std::function<void(const char*, size_t)>& onMessage) override {
    if (!m_pSsl || SSL_pending(m_pSsl) == 0) {
      pollfd fd{m_nFd, POLLIN, 0};
      const int nReady = poll(&fd, 1, timeoutMs);
      if (nReady <= 0) return nReady == 0 || errno == EINTR;
    }
    char szChunk[65536];
    const int nGot = m_pSsl ? SSL_read(m_pSsl, szChunk, sizeof(szChunk))
                            : static_cast<int>(recv(m_nFd, szChunk, sizeof(szChunk), 0));
    if (nGot <= 0) return false;
    return m_framer.Feed(szChunk, static_cast<size_t>(nGot), onMessage);
  }

 private:
  int m_nFd;
  SSL* m_pSsl;
  std::string m_strSentBy;
  CSipStreamFramer m_framer;
};

SSL_CTX* ClientContext() {
  static SSL_CTX* s_pCtx = [] {
    SSL_CTX* pCtx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(pCtx, TLS1_2_VERSION);
    return pCtx;
  }();
  return s_pCtx;
}

std::unique_ptr<SipLoadLink> OpenStreamLink(int port, bool tls, std::string* error) {
  const int nFd = ConnectTcp(port, error);
  if (nFd < 0) return nullptr;
  SSL* pSsl = nullptr;
  if (tls) {
    pSsl = SSL_new(ClientContext());
    SSL_set_fd(pSsl, nFd);
    if (SSL_connect(pSsl) != 1) {
      *error = "TLS handshake failed";
      SSL_free(pSsl);
      close(nFd);
      return nullptr;
    }
  }
  return std::make_unique<CStreamLoadLink>(nFd, pSsl);
}

double RunLoad(benchmark::State& state, int port, bool tls) {
  SipLoadOptions options;
  options.nTargetPort = port;
  options.nLinks = kLinks;
  options.nWindow = kWindow;
  options.lRequests = kRequests;
  options.openLink = [port, tls](int, std::string* error) { return OpenStreamLink(port, tls, error); };
  const SipLoadResult result = RunSipLoad(options);
  if (!result.bComplete || result.lRefused != 0) {
    state.SkipWithError(result.bComplete ? "answers other than 200" : result.strError.c_str());
    return 0;
  }
  return result.Rate();
}

// ---------------------------------------------------------------- references

// A child process in a process group of its own, killed with all it started at the end (kamailio's
// workers outlive a main process that is killed alone).
class CChild {
 public:
  explicit CChild(std::vector<std::string> args) {
    std::vector<char*> vecArgv;
    for (std::string& arg : args) vecArgv.push_back(arg.data());
    vecArgv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    if (posix_spawnp(&m_nPid, vecArgv[0], &actions, &attributes, vecArgv.data(), environ) != 0) m_nPid = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~CChild() {
    if (m_nPid <= 0) return;
    kill(-m_nPid, SIGKILL);
    waitpid(m_nPid, nullptr, 0);
  }
  bool Started() const { return m_nPid > 0; }

 private:
  pid_t m_nPid = -1;
};

int FreeTcpPort() {
  const int nFd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t nLen = sizeof(addr);
  bind(nFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  getsockname(nFd, reinterpret_cast<sockaddr*>(&addr), &nLen);
  close(nFd);
  return ntohs(addr.sin_port);
}

// Whether something listens on TCP port of 127.0.0.1 within timeoutMs.
bool WaitListening(int port, int timeoutMs) {
  for (int nWaited = 0; nWaited < timeoutMs; nWaited += 10) {
    std::string strError;
    const int nFd = ConnectTcp(port, &strError);
    if (nFd >= 0) {
      close(nFd);
      return true;
    }
    usleep(10000);
  }
  return false;
}

// The floor: each connection served by a thread of its own that turns a request's start line
// into "SIP/2.0 200 OK" and writes it back, without parsing anything else.
class CRawStreamEcho {
 public:
  explicit CRawStreamEcho(bool tls) : m_bTls(tls) {
    if (tls) {
      m_pCtx = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_chain_file(m_pCtx, g_certs.strServer.c_str());
      SSL_CTX_use_PrivateKey_file(m_pCtx, g_certs.strServerKey.c_str(), SSL_FILETYPE_PEM);
    }
    m_nListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLen = sizeof(addr);
    bind(m_nListen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(m_nListen, 16);
    getsockname(m_nListen, reinterpret_cast<sockaddr*>(&addr), &nLen);
    m_nPort = ntohs(addr.sin_port);
    m_acceptor = std::thread([this] { Accept(); });
  }
  ~CRawStreamEcho() {
    m_bStop = true;
    m_acceptor.join();
    for (std::thread& thread : m_vecServers) thread.join();
    close(m_nListen);
    SSL_CTX_free(m_pCtx);
  }
  int Port() const { return m_nPort; }

 private:
  void Accept() {
    while (!m_bStop) {
      pollfd fd{m_nListen, POLLIN, 0};
      if (poll(&fd, 1, 50) <= 0) continue;
      const int nFd = accept4(m_nListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (nFd >= 0) m_vecServers.emplace_back([this, nFd] { Serve(nFd); });
    }
  }
  void Serve(int fd) {
    const int nOn = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof(nOn));
    SSL* pSsl = nullptr;
    if (m_bTls) {
      pSsl = SSL_new(m_pCtx);
      SSL_set_fd(pSsl, fd);
      if (SSL_accept(pSsl) != 1) {
        SSL_free(pSsl);
        close(fd);
        return;
      }
    }
    CSipStreamFramer framer;
    std::string strOut;
    char szChunk[65536];
    while (!m_bStop) {
      if (!pSsl || SSL_pending(pSsl) == 0) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 50) <= 0) continue;
      }
      const int nGot = pSsl ? SSL_read(pSsl, szChunk, sizeof(szChunk)) : static_cast<int>(recv(fd, szChunk, sizeof(szChunk), 0));
      if (nGot <= 0) break;
      strOut.clear();
      framer.Feed(szChunk, static_cast<size_t>(nGot), [&strOut](const char* data, size_t len) {
        const char* pEol = static_cast<const char*>(memmem(data, len, "\r\n", 2));
        if (!pEol) return;
        strOut += "SIP/2.0 200 OK";
        strOut.append(pEol, data + len - pEol);
      });
      if (strOut.empty()) continue;
      if (pSsl)
        SSL_write(pSsl, strOut.data(), static_cast<int>(strOut.size()));
      else
        send(fd, strOut.data(), strOut.size(), MSG_NOSIGNAL);
    }
    SSL_free(pSsl);
    close(fd);
  }

  bool m_bTls;
  SSL_CTX* m_pCtx = nullptr;
  int m_nListen = -1;
  int m_nPort = 0;
  std::atomic<bool> m_bStop{false};
  std::thread m_acceptor;
  std::vector<std::thread> m_vecServers;
};

// The stack as a server would run it: TLS with the certificate, serving any client.
class CStackUnderTest {
 public:
  CStackUnderTest() {
    NetOptions options;
    options.vecAllowedPeers = {"127.0.0.1"};
    options.lT1Ms = 20;   // server transactions end soon after their answer, as over UDP
    options.strTlsCert = g_certs.strServer;
    options.strTlsKey = g_certs.strServerKey;
    options.nTlsPort = 0;
    options.bTlsServeAnyClient = true;
    std::string strError;
    m_pStack = NetTransport::Start(options, &strError);
    if (!m_pStack) return;
    SipStackRegisterSink(&m_sink);
    SipStackStart(m_pStack);
  }
  ~CStackUnderTest() {
    SipStackStop();
    SipStackUnregisterSink(&m_sink);
  }
  std::shared_ptr<NetTransport> m_pStack;
  AnsweringSink m_sink;
};

void BM_SippUasTcp(benchmark::State& state) {
  for (auto _ : state) {
    const int nPort = FreeTcpPort();
    std::ofstream("/tmp/wem-bench-uas.xml") << SippUasScenario("200 OK", "");
    CChild sipp({"sipp", "-sf", "/tmp/wem-bench-uas.xml", "-i", "127.0.0.1", "-p", std::to_string(nPort), "-t", "t1",
                 "-nostdin"});
    if (!sipp.Started() || !WaitListening(nPort, 5000)) {
      state.SkipWithError("sipp did not start");
      return;
    }
    g_vecSippTcp.push_back(RunLoad(state, nPort, false));
  }
  state.counters["calls_per_s"] = g_vecSippTcp.back();
}

// A kamailio of its own per round, listening on the one transport measured.
void RunKamailio(benchmark::State& state, bool tls, std::vector<double>* figures) {
  for (auto _ : state) {
    const int nPort = FreeTcpPort();
    CChild kamailio({FindProgram("kamailio"), "-f", KAMAILIO_UAS_CFG, "-DD", "-E", "-l",
                     std::string(tls ? "tls" : "tcp") + ":127.0.0.1:" + std::to_string(nPort), "-A",
                     "TLS_CERT=\"" + g_certs.strServer + "\"", "-A", "TLS_KEY=\"" + g_certs.strServerKey + "\""});
    if (!kamailio.Started() || !WaitListening(nPort, 5000)) {
      state.SkipWithError("kamailio with its TLS module did not start (packages kamailio, kamailio-tls-modules)");
      return;
    }
    figures->push_back(RunLoad(state, nPort, tls));
  }
  state.counters["calls_per_s"] = figures->back();
}

void RunEcho(benchmark::State& state, bool tls, std::vector<double>* figures) {
  for (auto _ : state) {
    CRawStreamEcho echo(tls);
    figures->push_back(RunLoad(state, echo.Port(), tls));
  }
  state.counters["calls_per_s"] = figures->back();
}

void RunStack(benchmark::State& state, bool tls, std::vector<double>* figures) {
  CStackUnderTest stack;
  if (!stack.m_pStack) return state.SkipWithError("stack did not start");
  for (auto _ : state) figures->push_back(RunLoad(state, tls ? stack.m_pStack->TlsPort() : stack.m_pStack->Port(), tls));
  state.counters["calls_per_s"] = figures->back();
}

void BM_KamailioTcp(benchmark::State& state) { RunKamailio(state, false, &g_vecKamailioTcp); }
void BM_KamailioTls(benchmark::State& state) { RunKamailio(state, true, &g_vecKamailioTls); }
void BM_EchoTcp(benchmark::State& state) { RunEcho(state, false, &g_vecEchoTcp); }
void BM_EchoTls(benchmark::State& state) { RunEcho(state, true, &g_vecEchoTls); }
void BM_StackTcp(benchmark::State& state) { RunStack(state, false, &g_vecStackTcp); }
void BM_StackTls(benchmark::State& state) { RunStack(state, true, &g_vecStackTls); }

// Full handshakes per second that `openssl s_time -new` gets from port in about seconds. s_time
// counts its real time in whole seconds (a run of 3 s reads 3 or 4), so the run is timed here.
double HandshakesPerSecond(int port, int seconds) {
  const std::string strCommand = "openssl s_time -connect 127.0.0.1:" + std::to_string(port) + " -new -time " +
                                 std::to_string(seconds) + " 2>/dev/null";
  const auto tStart = std::chrono::steady_clock::now();
  FILE* pPipe = popen(strCommand.c_str(), "r");
  if (!pPipe) return 0;
  std::string strOutput;
  char szLine[512];
  while (fgets(szLine, sizeof(szLine), pPipe)) strOutput += szLine;
  pclose(pPipe);
  const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
  // "1234 connections in 3.00s; 411.33 connections/user sec, ..." then "1234 connections in 4 real seconds, ..."
  const size_t nReal = strOutput.find(" real seconds");
  if (nReal == std::string::npos) return 0;
  const size_t nLineStart = strOutput.rfind('\n', nReal) == std::string::npos ? 0 : strOutput.rfind('\n', nReal) + 1;
  long lCount = 0;
  if (sscanf(strOutput.c_str() + nLineStart, "%ld connections in", &lCount) != 1 || dSeconds <= 0) return 0;
  return static_cast<double>(lCount) / dSeconds;
}

void BM_HandshakeStack(benchmark::State& state) {
  CStackUnderTest stack;
  if (!stack.m_pStack) return state.SkipWithError("stack did not start");
  for (auto _ : state) g_vecHandshakeStack.push_back(HandshakesPerSecond(stack.m_pStack->TlsPort(), 3));
  state.counters["handshakes_per_s"] = g_vecHandshakeStack.back();
}

void BM_HandshakeOpensslServer(benchmark::State& state) {
  for (auto _ : state) {
    const int nPort = FreeTcpPort();
    CChild server({"openssl", "s_server", "-quiet", "-accept", std::to_string(nPort), "-cert", g_certs.strServer,
                   "-key", g_certs.strServerKey, "-naccept", "1000000"});
    if (!server.Started() || !WaitListening(nPort, 5000)) {
      state.SkipWithError("openssl s_server did not start");
      return;
    }
    g_vecHandshakeOpenssl.push_back(HandshakesPerSecond(nPort, 3));
  }
  state.counters["handshakes_per_s"] = g_vecHandshakeOpenssl.back();
}

BENCHMARK(BM_SippUasTcp)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KamailioTcp)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EchoTcp)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StackTcp)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EchoTls)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KamailioTls)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StackTls)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HandshakeStack)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HandshakeOpensslServer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

}  // namespace

int main(int argc, char** argv) {
  std::string strWhy;
  if (!MakeTestCerts(&g_certs, &strWhy)) {
    fprintf(stderr, "bench_sip_stream: %s\n", strWhy.c_str());
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  const bool bRan = RunInterleaved(argc, argv);
  RemoveTestCerts(g_certs);
  if (!bRan) return 1;
  const double dSipp = Median(g_vecSippTcp), dEchoTcp = Median(g_vecEchoTcp), dTcp = Median(g_vecStackTcp);
  const double dEchoTls = Median(g_vecEchoTls), dTls = Median(g_vecStackTls);
  const double dKamTcp = Median(g_vecKamailioTcp), dKamTls = Median(g_vecKamailioTls);
  const double dHsStack = Median(g_vecHandshakeStack), dHsSsl = Median(g_vecHandshakeOpenssl);
  printf("TCP: stack %.0f/s, SIPp UAS -t t1 %.0f/s: %.2f of SIPp (target >= 1.00); raw echo %.0f/s: %.2f of the floor\n",
         dTcp, dSipp, Ratio(dTcp, dSipp), dEchoTcp, Ratio(dTcp, dEchoTcp));
  printf("TCP: kamailio stateless UAS %.0f/s: the stack is %.2f of it\n", dKamTcp, Ratio(dTcp, dKamTcp));
  printf("TLS: stack %.0f/s, kamailio stateless UAS %.0f/s: %.2f of kamailio (target >= 1.00; Debian's SIPp has no "
         "TLS); raw OpenSSL echo %.0f/s: %.2f of the floor\n",
         dTls, dKamTls, Ratio(dTls, dKamTls), dEchoTls, Ratio(dTls, dEchoTls));
  printf("TLS handshakes (openssl s_time -new): stack %.0f/s, openssl s_server %.0f/s: %.2f (target >= 1.00)\n",
         dHsStack, dHsSsl, Ratio(dHsStack, dHsSsl));
  return 0;
}
