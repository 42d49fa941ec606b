// What TLS handshakes cost the stack's other clients: while a crowd of clients makes handshakes
// at kFloodRate a second at the stack's TLS port (bench_stack_server, in a process of its own), a
// client already connected asks every kQueryEveryMs (an INFO); its answer times must stay short.
// Beside it the same against `openssl s_server -rev` with a line for a query, as the reference
// (it serves one connection at a time, so there the flood only waits). Also how many of
// kCrowd handshakes started at once fail, and how the server's memory grows over kMany.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/sip/BenchProcess.h"
#include "bench/sip/BenchRounds.h"
#include "bench/sip/SipLoadGen.h"
#include "tests/sip_tcp/TestCerts.h"

namespace {

constexpr double kFloodRate = 700;
constexpr int kFloodSeconds = 5;
constexpr int kQueryEveryMs = 10;
constexpr double kMedianGoalMs = 10;
constexpr double kWorstGoalMs = 50;
constexpr long kCrowd = 4000;
constexpr long kMany = 10000;
constexpr int kHandshakeTimeoutMs = 30000;   // a failure is a refusal, not a wait in a queue
constexpr int kDriverThreads = 4;

TestCerts g_certs;

enum Server { kStack = 0, kSServer = 1 };
const char* const kServerNames[] = {"stack", "openssl s_server"};

struct StallRound {
  double dMedianMs = 0;
  double dWorstMs = 0;
  long lFloodOk = 0;
  long lFloodFailed = 0;
};
std::map<int, std::vector<StallRound>> g_mapStall;     // server -> rounds
std::map<int, std::vector<double>> g_mapCrowdFailed;   // server -> failed handshakes per round
std::map<int, std::vector<double>> g_mapGrowthMb;      // server -> RSS growth per round

// The server under test, started afresh for each round.
class CServer {
 public:
  bool Start(int server) {
    if (server == kStack) {
      int nPort = 0;
      return StartStackServer(&m_child, WEM_STACK_SERVER, 500, g_certs.strServer, g_certs.strServerKey, &nPort,
                              &m_nPort);
    }
    m_nPort = FreeLoopbackTcpPort();
    return m_child.Start({"openssl", "s_server", "-quiet", "-rev", "-accept", std::to_string(m_nPort), "-cert",
                          g_certs.strServer, "-key", g_certs.strServerKey}) &&
           WaitTcpListening(m_nPort, 5000);
  }
  int Port() const { return m_nPort; }
  pid_t Pid() const { return m_child.Pid(); }

 private:
  CBenchChild m_child;
  int m_nPort = -1;
};

struct HandshakeTally {
  std::atomic<long> lOk{0};
  std::atomic<long> lFailed{0};
};

// One thread's share of a crowd: count handshakes (each closed once done), at most inFlight at
// once, started at rate a second (0: as fast as they can), each given timeoutMs; until stop.
void DriveHandshakes(int port, long count, int inFlight, double rate, int timeoutMs, const std::atomic<bool>& stop,
                     HandshakeTally* tally) {
  struct Slot {
    int nFd;
    SSL* pSsl;
    BenchClock::time_point tStart;
    short nEvents;
  };
  std::vector<Slot> vecSlots;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto tBegin = BenchClock::now();
  long lStarted = 0;
  auto finish = [tally](Slot& slot, bool ok) {
    (ok ? tally->lOk : tally->lFailed)++;
    SSL_free(slot.pSsl);
    close(slot.nFd);
  };
  while (!stop && (lStarted < count || !vecSlots.empty())) {
    const auto now = BenchClock::now();
    long lDue = count;
    if (rate > 0) lDue = std::min(count, static_cast<long>(std::chrono::duration<double>(now - tBegin).count() * rate) + 1);
    while (lStarted < lDue && static_cast<int>(vecSlots.size()) < inFlight) {
      ++lStarted;
      const int nFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (nFd < 0 || (connect(nFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 && errno != EINPROGRESS)) {
        if (nFd >= 0) close(nFd);
        ++tally->lFailed;
        continue;
      }
      SSL* pSsl = SSL_new(StreamLinkTlsContext());
      SSL_set_fd(pSsl, nFd);
      vecSlots.push_back({nFd, pSsl, now, POLLOUT});
    }
    std::vector<pollfd> vecPoll;
    for (const Slot& slot : vecSlots) vecPoll.push_back({slot.nFd, slot.nEvents, 0});
    if (poll(vecPoll.data(), vecPoll.size(), 2) < 0 && errno != EINTR) break;
    for (size_t i = vecSlots.size(); i-- > 0;) {
      Slot& slot = vecSlots[i];
      bool bDone = false;
      bool bOk = false;
      if (vecPoll[i].revents != 0) {
        const int nResult = SSL_connect(slot.pSsl);
        const int nError = nResult == 1 ? SSL_ERROR_NONE : SSL_get_error(slot.pSsl, nResult);
        if (nResult == 1) {
          bDone = bOk = true;
        } else if (nError == SSL_ERROR_WANT_READ || nError == SSL_ERROR_WANT_WRITE) {
          slot.nEvents = nError == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        } else {
          bDone = true;
        }
      }
      if (!bDone && now - slot.tStart > std::chrono::milliseconds(timeoutMs)) bDone = true;
      if (!bDone) continue;
      finish(slot, bOk);
      vecSlots[i] = vecSlots.back();
      vecSlots.pop_back();
    }
  }
  for (Slot& slot : vecSlots) finish(slot, false);
}

// count handshakes over kDriverThreads threads; see DriveHandshakes.
void RunHandshakes(int port, long count, int inFlight, double rate, int timeoutMs, const std::atomic<bool>& stop,
                   HandshakeTally* tally) {
  std::vector<std::thread> vecThreads;
  for (int i = 0; i < kDriverThreads; ++i)
    vecThreads.emplace_back(DriveHandshakes, port, count / kDriverThreads + (i < count % kDriverThreads ? 1 : 0),
                            std::max(1, inFlight / kDriverThreads), rate / kDriverThreads, timeoutMs,
                            std::cref(stop), tally);
  for (std::thread& thread : vecThreads) thread.join();
}

// The client already connected: a TLS connection that asks and waits for each answer.
class CLegitClient {
 public:
  CLegitClient(int port, int server) : m_nServer(server) {
    std::string strError;
    m_nFd = ConnectLoopbackTcp(port, &strError);
    if (m_nFd < 0) return;
    m_pSsl = SSL_new(StreamLinkTlsContext());
    SSL_set_fd(m_pSsl, m_nFd);
    if (SSL_connect(m_pSsl) != 1) {
      SSL_free(m_pSsl);
      m_pSsl = nullptr;
    }
  }
  ~CLegitClient() {
    SSL_free(m_pSsl);
    if (m_nFd >= 0) close(m_nFd);
  }
  bool Connected() const { return m_pSsl != nullptr; }

  // The time in ms from sending query n to its answer; timeoutMs when none came by then.
  double Ask(long n, int timeoutMs) {
    const std::string strQuery = m_nServer == kStack ? Info(n) : "ping " + std::to_string(n) + "\n";
    const auto tSent = BenchClock::now();
    if (SSL_write(m_pSsl, strQuery.data(), static_cast<int>(strQuery.size())) <= 0) return timeoutMs;
    bool bAnswered = false;
    while (!bAnswered) {
      const double dMs = std::chrono::duration<double, std::milli>(BenchClock::now() - tSent).count();
      if (dMs >= timeoutMs) return timeoutMs;
      if (SSL_pending(m_pSsl) == 0) {
        pollfd fd{m_nFd, POLLIN, 0};
        if (poll(&fd, 1, static_cast<int>(timeoutMs - dMs) + 1) <= 0) continue;
      }
      char szChunk[16384];
      const int nGot = SSL_read(m_pSsl, szChunk, sizeof(szChunk));
      if (nGot <= 0) return timeoutMs;
      if (m_nServer == kStack)
        m_framer.Feed(szChunk, static_cast<size_t>(nGot), [&bAnswered](const char*, size_t) { bAnswered = true; });
      else
        bAnswered = memchr(szChunk, '\n', static_cast<size_t>(nGot)) != nullptr;
    }
    return std::chrono::duration<double, std::milli>(BenchClock::now() - tSent).count();
  }

 private:
  std::string Info(long n) const {
    const std::string strBody = "<inf><cmd>2030</cmd><id>42</id></inf>";
    const std::string strN = std::to_string(n);
    return "INFO sip:conf@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TLS 127.0.0.1:5061;branch=z9hG4bKlegit" + strN +
           "\r\nFrom: <sip:server@127.0.0.1>;tag=legit\r\nTo: <sip:conf@127.0.0.1>\r\nCall-ID: legit" + strN +
           "\r\nCSeq: 1 INFO\r\nMax-Forwards: 70\r\nContent-Type: text/xml\r\nContent-Length: " +
           std::to_string(strBody.size()) + "\r\n\r\n" + strBody;
  }

  int m_nServer;
  int m_nFd = -1;
  SSL* m_pSsl = nullptr;
  CSipStreamFramer m_framer;
};

void BM_QueriesUnderHandshakes(benchmark::State& state) {
  const int nServer = static_cast<int>(state.range(0));
  for (auto _ : state) {
    CServer server;
    if (!server.Start(nServer)) return state.SkipWithError("the server did not start");
    CLegitClient legit(server.Port(), nServer);
    if (!legit.Connected()) return state.SkipWithError("the connected client's handshake failed");
    std::atomic<bool> bStop{false};
    HandshakeTally flood;
    std::thread flooder([&] {
      RunHandshakes(server.Port(), static_cast<long>(kFloodRate) * kFloodSeconds * 2, 400, kFloodRate, 2000, bStop,
                    &flood);
    });
    std::vector<double> vecMs;
    const auto tEnd = BenchClock::now() + std::chrono::seconds(kFloodSeconds);
    for (long n = 0; BenchClock::now() < tEnd; ++n) {
      const auto tNext = BenchClock::now() + std::chrono::milliseconds(kQueryEveryMs);
      vecMs.push_back(legit.Ask(n, 5000));
      std::this_thread::sleep_until(tNext);
    }
    bStop = true;
    flooder.join();
    StallRound round;
    round.dMedianMs = Median(vecMs);
    round.dWorstMs = vecMs.empty() ? 0 : *std::max_element(vecMs.begin(), vecMs.end());
    round.lFloodOk = flood.lOk;
    round.lFloodFailed = flood.lFailed;
    g_mapStall[nServer].push_back(round);
    state.counters["queries"] = static_cast<double>(vecMs.size());
    state.counters["answer_ms_median"] = round.dMedianMs;
    state.counters["answer_ms_worst"] = round.dWorstMs;
    state.counters["flood_handshakes_ok"] = static_cast<double>(round.lFloodOk);
    state.counters["flood_handshakes_failed"] = static_cast<double>(round.lFloodFailed);
  }
}

void BM_ConcurrentHandshakes(benchmark::State& state) {
  const int nServer = static_cast<int>(state.range(0));
  for (auto _ : state) {
    CServer server;
    if (!server.Start(nServer)) return state.SkipWithError("the server did not start");
    const std::atomic<bool> bStop{false};
    HandshakeTally crowd;
    RunHandshakes(server.Port(), kCrowd, static_cast<int>(kCrowd), 0, kHandshakeTimeoutMs, bStop, &crowd);
    g_mapCrowdFailed[nServer].push_back(static_cast<double>(crowd.lFailed));
    state.counters["failed"] = static_cast<double>(crowd.lFailed);
  }
}

void BM_MemoryOverHandshakes(benchmark::State& state) {
  const int nServer = static_cast<int>(state.range(0));
  for (auto _ : state) {
    CServer server;
    if (!server.Start(nServer)) return state.SkipWithError("the server did not start");
    const long lBeforeKb = ProcStatusKb(server.Pid(), "VmRSS:");
    const std::atomic<bool> bStop{false};
    HandshakeTally many;
    RunHandshakes(server.Port(), kMany, 32, 0, kHandshakeTimeoutMs, bStop, &many);
    // The server's last closes are its own to notice.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double dGrowthMb = static_cast<double>(ProcStatusKb(server.Pid(), "VmRSS:") - lBeforeKb) / 1024;
    g_mapGrowthMb[nServer].push_back(dGrowthMb);
    state.counters["rss_mb_growth"] = dGrowthMb;
    state.counters["failed"] = static_cast<double>(many.lFailed);
  }
}

BENCHMARK(BM_QueriesUnderHandshakes)->ArgName("s_server")->Arg(kStack)->Arg(kSServer)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ConcurrentHandshakes)->ArgName("s_server")->Arg(kStack)->Arg(kSServer)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
// s_server makes them one at a time (35 s for 10,000) and grew 0.5 MB when measured: stack only.
BENCHMARK(BM_MemoryOverHandshakes)->ArgName("s_server")->Arg(kStack)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::string strWhy;
  if (!MakeTestCerts(&g_certs, &strWhy)) {
    fprintf(stderr, "bench_sip_handshakes: %s\n", strWhy.c_str());
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  // A crowd of kCrowd connections needs as many descriptors.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  printf("%s at the start\n", LoadAverageText().c_str());
  const bool bRan = RunInterleaved(argc, argv);
  RemoveTestCerts(g_certs);
  if (!bRan) return 1;
  printf("%s at the end\n", LoadAverageText().c_str());
  for (int nServer : {kStack, kSServer}) {
    const std::vector<StallRound>& rounds = g_mapStall[nServer];
    if (!rounds.empty()) {
      std::vector<double> vecMedian, vecWorst, vecOk, vecFailed;
      for (const StallRound& round : rounds) {
        vecMedian.push_back(round.dMedianMs);
        vecWorst.push_back(round.dWorstMs);
        vecOk.push_back(static_cast<double>(round.lFloodOk));
        vecFailed.push_back(static_cast<double>(round.lFloodFailed));
      }
      printf("%s, under %.0f handshakes/s for %d s, a query every %d ms: answer median %.2f ms, worst %.2f ms "
             "(medians of %zu rounds); flood %.0f handshakes done, %.0f failed",
             kServerNames[nServer], kFloodRate, kFloodSeconds, kQueryEveryMs, Median(vecMedian), Median(vecWorst),
             rounds.size(), Median(vecOk), Median(vecFailed));
      if (nServer == kStack)
        printf("; goal median <= %.0f ms, worst <= %.0f ms: goal %s", kMedianGoalMs, kWorstGoalMs,
               Median(vecMedian) <= kMedianGoalMs && Median(vecWorst) <= kWorstGoalMs ? "met" : "not met");
      else
        printf(" (it serves one connection at a time: the flood waits there)");
      printf("\n");
    }
    if (!g_mapCrowdFailed[nServer].empty())
      printf("%s: %.0f of %ld handshakes started at once failed (median)\n", kServerNames[nServer],
             Median(g_mapCrowdFailed[nServer]), kCrowd);
    if (!g_mapGrowthMb[nServer].empty())
      printf("%s: RSS grew %.1f MB over %ld handshakes (median)\n", kServerNames[nServer],
             Median(g_mapGrowthMb[nServer]), kMany);
  }
  return 0;
}
