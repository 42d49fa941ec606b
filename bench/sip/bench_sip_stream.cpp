// Server INFO requests answered per second by the stack over TCP and TLS, the CPU time each
// server spends per request, and the cost of a TLS handshake, each beside its reference in the
// same run:
// - TCP: SIPp as a UAS over one TCP socket (-t t1), as people run it (no message trace), and a
//   raw TCP echo as the floor;
// - TLS: Debian's SIPp has no TLS, so the floor is a raw OpenSSL echo (one thread per connection,
//   no parsing) on the same certificate, and the peer that answers SIP over TLS is kamailio as a
//   stateless UAS (sl's 200, no logging), with its default workers and with one, also over TCP;
// - each over 2 and 16 connections; the stack at T1 20 ms and at the default 500 ms;
// - Timer J on a stream: 400,000 requests over 16 TCP connections at the default T1, which a
//   stack that keeps a reliable transport's transactions for 64*T1 cannot hold;
// - handshakes: `openssl s_time -new` against the stack's TLS port and against `openssl
//   s_server` on the same certificate.
// The stack runs in a process of its own (bench_stack_server), so that its CPU time and memory
// are read from /proc apart from the generator's; kamailio's are summed over its process group.
// The requests come from the generator the UDP benchmark uses (SipLoadGen), over stream links.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/sip/BenchProcess.h"
#include "bench/sip/BenchRounds.h"
#include "bench/sip/SipLoadGen.h"
#include "tests/common/FindProgram.h"
#include "tests/sip_tcp/TestCerts.h"
#include "tests/sip_udp/SippPeer.h"

namespace {

constexpr long kRequests = 100000;
constexpr int kWindow = 500;
constexpr long kTimerJRequests = 400000;
constexpr int kTimerJLinks = 16;
constexpr long kTimerJRssLimitMb = 64;

TestCerts g_certs;

// What one round of a server gave.
struct Round {
  double dRate = 0;          // requests answered per second
  double dCpuUsPerReq = 0;   // the server's CPU time (all its threads or processes) per request; 0 unknown
};
std::map<std::string, std::vector<Round>> g_mapRounds;   // server and case -> its rounds
std::vector<double> g_vecHandshakeStack, g_vecHandshakeOpenssl;

std::string CaseKey(const std::string& server, bool tls, int links) {
  return server + (tls ? " TLS " : " TCP ") + std::to_string(links);
}

double MedianRate(const std::string& key) {
  std::vector<double> vecRates;
  for (const Round& round : g_mapRounds[key]) vecRates.push_back(round.dRate);
  return Median(vecRates);
}

double MedianCpu(const std::string& key) {
  std::vector<double> vecCpu;
  for (const Round& round : g_mapRounds[key]) vecCpu.push_back(round.dCpuUsPerReq);
  return Median(vecCpu);
}

// Loads port with kRequests over links connections; the rate, and the CPU time per request of
// the processes cpuOf reads (none when unset), or zeros with the reason in state.
Round RunLoad(benchmark::State& state, int port, bool tls, int links, const std::function<double()>& cpuOf = {}) {
  SipLoadOptions options;
  options.nTargetPort = port;
  options.nLinks = links;
  options.nWindow = kWindow;
  options.lRequests = kRequests;
  options.openLink = [port, tls](int, std::string* error) { return OpenStreamLoadLink(port, tls, error); };
  const double dCpuBefore = cpuOf ? cpuOf() : 0;
  const SipLoadResult result = RunSipLoad(options);
  const double dCpuAfter = cpuOf ? cpuOf() : 0;
  if (!result.bComplete || result.lRefused != 0) {
    state.SkipWithError(result.bComplete ? "answers other than 200" : result.strError.c_str());
    return {};
  }
  Round round;
  round.dRate = result.Rate();
  round.dCpuUsPerReq = (dCpuAfter - dCpuBefore) * 1e6 / static_cast<double>(kRequests);
  state.counters["calls_per_s"] = round.dRate;
  if (cpuOf) state.counters["cpu_us_per_req"] = round.dCpuUsPerReq;
  return round;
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
    // From here on the kernel queues connections, so a client may connect as soon as the
    // constructor returns, even before the acceptor thread runs. That is why RunEcho does not need
    // WaitListening.
    listen(m_nListen, 16);
    getsockname(m_nListen, reinterpret_cast<sockaddr*>(&addr), &nLen);
    m_nPort = ntohs(addr.sin_port);
    m_acceptor = std::thread([this] { Accept(); });
  }
  ~CRawStreamEcho() {
    m_bStop = true;
    // The acceptor is joined first because it is the thread that adds to m_vecServers; after that
    // the loop below walks a vector that no longer changes. The context goes last, as the serving
    // threads use it.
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
      // The 50 ms limit is what lets the thread notice m_bStop; a bare accept4 would block until
      // another client came. Serve polls in the same way.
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
      // Gathers the answers to all requests completed by this read, so that they go back in one
      // write.
      strOut.clear();
      framer.Feed(szChunk, static_cast<size_t>(nGot), [&strOut](const char* data, size_t len) {
        const char* pEol = static_cast<const char*>(memmem(data, len, "\r\n", 2));
        if (!pEol) return;
        // Example: "INFO sip:a SIP/2.0", CRLF, "Via: ..." becomes "SIP/2.0 200 OK", CRLF, "Via:
        // ...". pEol points at the CRLF itself, so that is copied along with the rest. The Via
        // with its branch comes back unchanged, which is how the generator matches the answer, and
        // the Content-Length still fits the echoed body.
        strOut += "SIP/2.0 200 OK";
        strOut.append(pEol, data + len - pEol);
      });
      // The read completed no message; the framer holds the part until more arrives.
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

bool StartStack(benchmark::State& state, CBenchChild* child, long t1Ms, int* port, int* tlsPort) {
  if (StartStackServer(child, WEM_STACK_SERVER, t1Ms, g_certs.strServer, g_certs.strServerKey, port, tlsPort))
    return true;
  state.SkipWithError("bench_stack_server did not start");
  return false;
}

void BM_SippUasTcp(benchmark::State& state) {
  const int nLinks = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const int nPort = FreeLoopbackTcpPort();
    std::ofstream("/tmp/wem-bench-uas.xml") << SippUasScenario("200 OK", "");
    CBenchChild sipp;
    if (!sipp.Start({"sipp", "-sf", "/tmp/wem-bench-uas.xml", "-i", "127.0.0.1", "-p", std::to_string(nPort), "-t",
                     "t1", "-nostdin"}) ||
        !WaitTcpListening(nPort, 5000)) {
      state.SkipWithError("sipp did not start");
      return;
    }
    const pid_t nGroup = sipp.Pid();
    g_mapRounds[CaseKey("sipp", false, nLinks)].push_back(
        RunLoad(state, nPort, false, nLinks, [nGroup] { return GroupCpuSeconds(nGroup); }));
  }
}

// A kamailio of its own per round, listening on the one transport measured; workers 0 keeps its
// defaults.
void BM_Kamailio(benchmark::State& state) {
  const bool bTls = state.range(0) != 0;
  const int nLinks = static_cast<int>(state.range(1));
  const bool bOneWorker = state.range(2) == 1;
  for (auto _ : state) {
    const int nPort = FreeLoopbackTcpPort();
    std::vector<std::string> vecArgv{FindProgram("kamailio"), "-f", KAMAILIO_UAS_CFG, "-DD", "-E", "-l",
                                     std::string(bTls ? "tls" : "tcp") + ":127.0.0.1:" + std::to_string(nPort),
                                     "-A", "TLS_CERT=\"" + g_certs.strServer + "\"", "-A",
                                     "TLS_KEY=\"" + g_certs.strServerKey + "\""};
    if (bOneWorker) vecArgv.insert(vecArgv.end(), {"-A", "ONE_WORKER"});
    CBenchChild kamailio;
    if (!kamailio.Start(vecArgv) || !WaitTcpListening(nPort, 5000)) {
      state.SkipWithError("kamailio with its TLS module did not start (packages kamailio, kamailio-tls-modules)");
      return;
    }
    const pid_t nGroup = kamailio.Pid();
    g_mapRounds[CaseKey(bOneWorker ? "kamailio-1" : "kamailio", bTls, nLinks)].push_back(
        RunLoad(state, nPort, bTls, nLinks, [nGroup] { return GroupCpuSeconds(nGroup); }));
  }
}

void BM_Echo(benchmark::State& state) {
  const bool bTls = state.range(0) != 0;
  const int nLinks = static_cast<int>(state.range(1));
  for (auto _ : state) {
    CRawStreamEcho echo(bTls);
    g_mapRounds[CaseKey("echo", bTls, nLinks)].push_back(RunLoad(state, echo.Port(), bTls, nLinks));
  }
}

void BM_Stack(benchmark::State& state) {
  const bool bTls = state.range(0) != 0;
  const int nLinks = static_cast<int>(state.range(1));
  const long lT1Ms = state.range(2);
  for (auto _ : state) {
    CBenchChild stack;
    int nPort = 0;
    int nTlsPort = 0;
    if (!StartStack(state, &stack, lT1Ms, &nPort, &nTlsPort)) return;
    const pid_t nPid = stack.Pid();
    g_mapRounds[CaseKey("stack-t1-" + std::to_string(lT1Ms), bTls, nLinks)].push_back(
        RunLoad(state, bTls ? nTlsPort : nPort, bTls, nLinks, [nPid] { return ProcCpuSeconds(nPid); }));
  }
}

// One round of kTimerJRequests at the default T1: every request should get its 200, and the
// stack's memory stay small, however long a stream's server transactions are kept.
void BM_StackTimerJ(benchmark::State& state) {
  for (auto _ : state) {
    CBenchChild stack;
    int nPort = 0;
    int nTlsPort = 0;
    if (!StartStack(state, &stack, 500, &nPort, &nTlsPort)) return;
    CRssSampler rss(stack.Pid(), 50);
    SipLoadOptions options;
    options.nTargetPort = nPort;
    options.nLinks = kTimerJLinks;
    options.nWindow = kWindow;
    options.lRequests = kTimerJRequests;
    options.nTimeoutMs = 120000;
    options.openLink = [nPort](int, std::string* error) { return OpenStreamLoadLink(nPort, false, error); };
    const SipLoadResult result = RunSipLoad(options);
    const long lEndKb = ProcStatusKb(stack.Pid(), "VmRSS:");
    const long lPeakKb = std::max(rss.PeakKb(), ProcStatusKb(stack.Pid(), "VmHWM:"));
    state.counters["answered_200"] = static_cast<double>(result.lAnswered);
    state.counters["answered_503"] = static_cast<double>(result.lBusy);
    state.counters["answered_other"] = static_cast<double>(result.lRefused - result.lBusy);
    state.counters["rss_mb_peak"] = static_cast<double>(lPeakKb) / 1024;
    state.counters["rss_mb_end"] = static_cast<double>(lEndKb) / 1024;
    const bool bMet = result.bComplete && result.lAnswered == kTimerJRequests && lPeakKb <= kTimerJRssLimitMb * 1024;
    printf("Timer J, %ld requests over %d TCP connections at T1 500 ms: %ld got 200, %ld got 503, %ld other%s; "
           "stack RSS peak %.0f MB, %.0f MB at the end (goal: all 200, RSS <= %ld MB): goal %s\n",
           kTimerJRequests, kTimerJLinks, result.lAnswered, result.lBusy, result.lRefused - result.lBusy,
           result.bComplete ? "" : (" (" + result.strError + ")").c_str(), static_cast<double>(lPeakKb) / 1024,
           static_cast<double>(lEndKb) / 1024, kTimerJRssLimitMb, bMet ? "met" : "not met");
  }
}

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
  // Taken after pclose, which waits for openssl to end, so the time covers the whole run, the
  // start of the process included.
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
  for (auto _ : state) {
    CBenchChild stack;
    int nPort = 0;
    int nTlsPort = 0;
    if (!StartStack(state, &stack, 20, &nPort, &nTlsPort)) return;
    g_vecHandshakeStack.push_back(HandshakesPerSecond(nTlsPort, 3));
  }
  state.counters["handshakes_per_s"] = g_vecHandshakeStack.back();
}

void BM_HandshakeOpensslServer(benchmark::State& state) {
  for (auto _ : state) {
    const int nPort = FreeLoopbackTcpPort();
    CBenchChild server;
    if (!server.Start({"openssl", "s_server", "-quiet", "-accept", std::to_string(nPort), "-cert", g_certs.strServer,
                       "-key", g_certs.strServerKey, "-naccept", "1000000"}) ||
        !WaitTcpListening(nPort, 5000)) {
      state.SkipWithError("openssl s_server did not start");
      return;
    }
    g_vecHandshakeOpenssl.push_back(HandshakesPerSecond(nPort, 3));
  }
  state.counters["handshakes_per_s"] = g_vecHandshakeOpenssl.back();
}

BENCHMARK(BM_SippUasTcp)->ArgName("links")->Arg(2)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Kamailio)
    ->ArgNames({"tls", "links", "one_worker"})
    ->ArgsProduct({{0, 1}, {2, 16}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Echo)->ArgNames({"tls", "links"})->ArgsProduct({{0, 1}, {2, 16}})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Stack)
    ->ArgNames({"tls", "links", "t1"})
    ->ArgsProduct({{0, 1}, {2, 16}, {20, 500}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_StackTimerJ)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HandshakeStack)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HandshakeOpensslServer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A reference that gave no figure shows as a ratio of 0 instead of dividing by zero.
double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

// One transport and connection count: every server's rate and CPU per request, and the goals.
void PrintCase(bool tls, int links) {
  const char* pTransport = tls ? "TLS" : "TCP";
  printf("%s, %d connections (medians of interleaved rounds; CPU per request over all the server's threads or "
         "processes):\n",
         pTransport, links);
  for (const char* pServer : {"stack-t1-20", "stack-t1-500", "kamailio-1", "kamailio", "sipp", "echo"}) {
    const std::string strKey = CaseKey(pServer, tls, links);
    if (g_mapRounds[strKey].empty()) continue;
    printf("  %-13s %8.0f/s", pServer, MedianRate(strKey));
    if (MedianCpu(strKey) > 0) printf("  %6.1f us CPU per request", MedianCpu(strKey));
    printf("\n");
  }
  const double dKamOne = MedianCpu(CaseKey("kamailio-1", tls, links));
  const double dKamRate = MedianRate(CaseKey("kamailio", tls, links));
  const double dSippRate = MedianRate(CaseKey("sipp", tls, links));
  for (const char* pStack : {"stack-t1-20", "stack-t1-500"}) {
    const std::string strKey = CaseKey(pStack, tls, links);
    const double dCpu = MedianCpu(strKey);
    const double dRate = MedianRate(strKey);
    if (dRate <= 0) continue;
    printf("  %s: %.2f of kamailio's rate", pStack, Ratio(dRate, dKamRate));
    if (dSippRate > 0) printf(", %.2f of SIPp's", Ratio(dRate, dSippRate));
    printf("; CPU per request %.2f of kamailio with one worker (goal <= 0.80): goal %s\n", Ratio(dCpu, dKamOne),
           dCpu > 0 && dKamOne > 0 && dCpu <= 0.8 * dKamOne ? "met" : "not met");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string strWhy;
  if (!MakeTestCerts(&g_certs, &strWhy)) {
    fprintf(stderr, "bench_sip_stream: %s\n", strWhy.c_str());
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  printf("%s at the start\n", LoadAverageText().c_str());
  const bool bRan = RunInterleaved(argc, argv);
  RemoveTestCerts(g_certs);
  if (!bRan) return 1;
  printf("%s at the end\n", LoadAverageText().c_str());
  for (bool bTls : {false, true})
    for (int nLinks : {2, 16}) PrintCase(bTls, nLinks);
  printf("note: the stack keeps a server transaction per request; kamailio's sl answers statelessly, and SIPp "
         "keeps a call per Call-ID\n");
  const double dHsStack = Median(g_vecHandshakeStack), dHsSsl = Median(g_vecHandshakeOpenssl);
  printf("TLS handshakes (openssl s_time -new): stack %.0f/s, openssl s_server %.0f/s: %.2f (target >= 1.00)\n",
         dHsStack, dHsSsl, Ratio(dHsStack, dHsSsl));
  return 0;
}
