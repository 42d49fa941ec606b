// Floods and a burst of server requests while a host runs commands: wemhost (the service with its
// trace log on, on the stack's UDP and TCP port) holds a conference on confsim, and the generator
// loads wemhost's port, over UDP from the server's address and over TCP from peers wemhost is told
// to allow, kLinksPerAddress connections from each (the stack's cap per address), so that every
// connection is taken:
// - a flood of kFloodRate INFOs a second for kFloodSeconds over UDP, over one TCP connection and
//   over 50: a third for that conference (answered by the service), a third for the same
//   conference the other way round, a third for a conference nobody has (never answered);
// - a burst of small OPTIONS, kBurstLinks connections with kBurstEach each, all sent at once;
// - the same flood over TLS, over one connection and over 50, at confsim's TLS port, while
//   wemhost reaches confsim over TLS too (wemhost opens no TLS listener): confsim's memory counts
//   there, with requests a client sends (random strings, queries that fail their check, unknown
//   commands). The certificates are made for the run; without openssl these cases are skipped.
// Every kCommandEveryMs the host queries the conference; each result must come within
// kResultLimitMs, wemhost's peak resident memory must stay within kPeakLimitMb, and kAfterMs
// after the load (the burst's connections closed) it must be back within kAfterLimitMb. Each case
// runs 3 times (--benchmark_repetitions), interleaved with the others; the summary gives medians.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/sip/BenchProcess.h"
#include "bench/sip/BenchRounds.h"
#include "bench/sip/SipLoadGen.h"
#include "tests/sip_tcp/TestCerts.h"

namespace {

constexpr double kFloodRate = 20000;
constexpr int kFloodSeconds = 10;
constexpr int kCommandEveryMs = 100;
constexpr int kResultLimitMs = 1000;
constexpr long kPeakLimitMb = 256;
constexpr int kAfterMs = 5000;
constexpr long kAfterLimitMb = 64;
constexpr int kBurstLinks = 255;   // one below the stack's bound of connections
constexpr long kBurstEach = 560;
constexpr int kLinksPerAddress = 16;   // the stack's cap of connections from one address

// The loopback address TCP link i comes from: 127.0.0.2 for the first kLinksPerAddress, and on.
std::string SourceOf(int link) { return "127.0.0." + std::to_string(2 + link / kLinksPerAddress); }

TestCerts g_certs;      // made in main
std::string g_strNoCerts;   // why there are none, when there are none

// The options that allow the sources of links TCP links (confsim's lose their default).
std::vector<std::string> AllowArgs(int links) {
  std::vector<std::string> vecArgs;
  for (int i = 0; i < links; i += kLinksPerAddress) {
    vecArgs.push_back("--allow-peer");
    vecArgs.push_back(SourceOf(i));
  }
  return vecArgs;
}

// One round's figures of a case.
struct Round {
  double dPeakMb;
  double dAfterMb;
  double dWorstMs;
  bool bMet;
};
std::map<std::string, std::vector<Round>> g_mapRounds;   // by case, in the order they ran

void PrintSummary() {
  for (const auto& entry : g_mapRounds) {
    std::vector<double> vecPeak, vecAfter, vecWorst;
    int nMet = 0;
    for (const Round& round : entry.second) {
      vecPeak.push_back(round.dPeakMb);
      vecAfter.push_back(round.dAfterMb);
      vecWorst.push_back(round.dWorstMs);
      nMet += round.bMet ? 1 : 0;
    }
    printf("median of %zu rounds, %s: peak %.0f MB, %.0f MB %d s after the end, worst result %.0f ms (of all rounds "
           "%.0f ms): goal met in %d of %zu rounds\n",
           entry.second.size(), entry.first.c_str(), Median(vecPeak), Median(vecAfter), kAfterMs / 1000,
           Median(vecWorst), *std::max_element(vecWorst.begin(), vecWorst.end()), nMet, entry.second.size());
  }
}

int PortOf(const std::string& listenLine) { return atoi(listenLine.substr(listenLine.rfind(':') + 1).c_str()); }

// The load, given the port it goes to; what the generator saw.
using Load = std::function<SipLoadResult(int port)>;

// Which process the load goes to and is measured in.
struct Setup {
  std::vector<std::string> vecHostArgs;   // wemhost's, beyond its listener
  int nTlsLinks = 0;   // above 0: confsim's TLS port is loaded from this many links, over TLS from wemhost too
};

// wemhost on confsim as setup has them, queried while load runs; the figures go to state, stdout
// and the rounds of label.
void RunWhileCommands(benchmark::State& state, const std::string& label, const Setup& setup, const Load& load) {
  const bool bTls = setup.nTlsLinks > 0;
  if (bTls && !g_strNoCerts.empty()) return state.SkipWithError(g_strNoCerts.c_str());
  const std::vector<std::string> vecKeep{"sip-listen ", "tls-listen ", "event 0x120002", "event 0x12000F",
                                         "event 0x120019"};
  CBenchChild server;
  CBenchChild host;
  std::vector<std::string> vecServer{WEM_CONFSIM, "--listen", "127.0.0.1:0", "--user", "800:secret", "--stay"};
  std::vector<std::string> vecHost{WEM_WEMHOST, "--listen", "127.0.0.1:0", "--machine"};
  vecHost.insert(vecHost.end(), setup.vecHostArgs.begin(), setup.vecHostArgs.end());
  if (bTls) {
    const std::vector<std::string> vecAllow = AllowArgs(setup.nTlsLinks);
    vecServer.insert(vecServer.end(), {"--tls-cert", g_certs.strServer, "--tls-key", g_certs.strServerKey,
                                       "--tls-port", "0", "--allow-peer", "127.0.0.1"});
    vecServer.insert(vecServer.end(), vecAllow.begin(), vecAllow.end());
    vecHost.insert(vecHost.end(), {"--tls-ca", g_certs.strCa});
  }
  if (!server.Start(vecServer, true, vecKeep)) return state.SkipWithError("confsim did not start");
  const std::string strServer = server.WaitLine(bTls ? "tls-listen " : "sip-listen ", 0, 5000);
  if (strServer.empty() || !host.Start(vecHost, true, vecKeep))
    return state.SkipWithError("confsim or wemhost did not start");
  const std::string strHost = host.WaitLine("sip-listen ", 0, 5000);
  host.Line("account 800 secret 127.0.0.1:" + std::to_string(PortOf(strServer)) + (bTls ? ";transport=tls" : "") +
            " log=1");
  host.Line("login");
  host.Line("create chairman=800 size=8");
  if (strHost.empty() || host.WaitLine("event 0x12000F", 0, 5000).empty())
    return state.SkipWithError("the conference did not start");
  const pid_t nLoaded = bTls ? server.Pid() : host.Pid();
  const long lIdleKb = ProcStatusKb(nLoaded, "VmRSS:");
  CRssSampler rss(nLoaded, 50);

  SipLoadResult result;
  std::atomic<bool> bLoading{true};
  std::thread loader([&] {
    result = load(PortOf(bTls ? strServer : strHost));
    bLoading = false;
  });
  std::vector<double> vecResultMs;
  long lLate = 0;
  size_t nFrom = host.LineCount();
  while (bLoading) {
    const auto tSent = BenchClock::now();
    host.Line("info 1");
    BenchClock::time_point tAt;
    const std::string strResult = host.WaitLine("event 0x120019", nFrom, 5000, &tAt, &nFrom);
    const double dMs = strResult.empty() ? 5000.0 : std::chrono::duration<double, std::milli>(tAt - tSent).count();
    vecResultMs.push_back(dMs);
    if (dMs > kResultLimitMs) ++lLate;
    std::this_thread::sleep_until(tSent + std::chrono::milliseconds(kCommandEveryMs));
  }
  loader.join();
  rss.MarkEnd();
  const long lAfterKb = rss.KbAfterEnd(kAfterMs);
  const long lPeakKb = std::max(rss.PeakKb(), ProcStatusKb(nLoaded, "VmHWM:"));
  host.Line("quit");

  std::sort(vecResultMs.begin(), vecResultMs.end());
  const double dWorst = vecResultMs.empty() ? 0 : vecResultMs.back();
  const double dPeakMb = static_cast<double>(lPeakKb) / 1024;
  const double dAfterMb = static_cast<double>(lAfterKb) / 1024;
  state.counters["commands"] = static_cast<double>(vecResultMs.size());
  state.counters["results_late"] = static_cast<double>(lLate);
  state.counters["result_ms_median"] = vecResultMs.empty() ? 0 : vecResultMs[vecResultMs.size() / 2];
  state.counters["result_ms_worst"] = dWorst;
  state.counters["load_200"] = static_cast<double>(result.lAnswered);
  state.counters["load_503"] = static_cast<double>(result.lBusy);
  state.counters["load_other"] = static_cast<double>(result.lRefused - result.lBusy);
  state.counters["rss_mb_idle"] = static_cast<double>(lIdleKb) / 1024;
  state.counters["rss_mb_peak"] = dPeakMb;
  state.counters["rss_mb_after_5s"] = dAfterMb;
  // A load that broke off loaded nothing: never a goal met.
  const bool bMet = result.bComplete && lLate == 0 && !vecResultMs.empty() && lPeakKb <= kPeakLimitMb * 1024 && lAfterKb <= kAfterLimitMb * 1024;
  printf("%s: %zu commands, worst result %.0f ms (limit %d), %ld late; RSS %.0f MB idle, peak %.0f MB (limit %ld), "
         "%.0f MB %d s after the end (limit %ld); load answered %ld 200, %ld 503, %ld other%s: goal %s\n",
         label.c_str(), vecResultMs.size(), dWorst, kResultLimitMs, lLate, static_cast<double>(lIdleKb) / 1024, dPeakMb,
         kPeakLimitMb, dAfterMb, kAfterMs / 1000, kAfterLimitMb, result.lAnswered, result.lBusy,
         result.lRefused - result.lBusy, result.bComplete ? "" : (" (" + result.strError + ")").c_str(),
         bMet ? "met" : "not met");
  g_mapRounds[label].push_back({dPeakMb, dAfterMb, dWorst, bMet});
}

enum class Stream { None, Tcp, Tls };

// The flood of kFloodRate requests a second for kFloodSeconds to port over links, UDP sockets or
// stream connections from SourceOf, their bodies in turn.
SipLoadOptions FloodOf(int port, int links, Stream stream, std::vector<std::string> bodies) {
  SipLoadOptions flood;
  flood.nTargetPort = port;
  flood.nLinks = links;
  flood.dRatePerSecond = kFloodRate;
  flood.lRequests = static_cast<long>(kFloodRate) * kFloodSeconds;
  flood.vecBodies = std::move(bodies);
  if (stream != Stream::None)
    flood.openLink = [port, stream](int i, std::string* error) {
      return OpenStreamLoadLink(port, stream == Stream::Tls, error, SourceOf(i));
    };
  return flood;
}

// Args: stream (0 UDP, 1 TCP), links.
void BM_Flood(benchmark::State& state) {
  const bool bTcp = state.range(0) != 0;
  const int nLinks = static_cast<int>(state.range(1));
  for (auto _ : state) {
    RunWhileCommands(state,
                     "flood of " + std::to_string(static_cast<long>(kFloodRate)) + "/s for " +
                         std::to_string(kFloodSeconds) + " s over " + (bTcp ? "TCP, " : "UDP, ") +
                         std::to_string(nLinks) + (bTcp ? " connections" : " sockets"),
                     Setup{bTcp ? AllowArgs(nLinks) : std::vector<std::string>{}},
                     [bTcp, nLinks](int port) {
                       return RunSipLoad(FloodOf(port, nLinks, bTcp ? Stream::Tcp : Stream::None,
                                                 {"<inf><cmd>2038</cmd><id>1001</id><attendee num=\"800\"/></inf>",
                                                  "<inf><cmd>2039</cmd><id>1001</id><attendee num=\"800\"/></inf>",
                                                  "<inf><cmd>2038</cmd><id>99999</id><attendee num=\"800\"/></inf>"}));
                     });
  }
}

void BM_Burst(benchmark::State& state) {
  for (auto _ : state) {
    RunWhileCommands(state,
                     "burst of " + std::to_string(kBurstLinks) + " TCP connections x " + std::to_string(kBurstEach) +
                         " OPTIONS",
                     Setup{AllowArgs(kBurstLinks)},
                     [](int port) {
                       SipLoadOptions burst;
                       burst.nTargetPort = port;
                       burst.nLinks = kBurstLinks;
                       burst.lRequests = kBurstLinks * kBurstEach;
                       burst.nWindow = static_cast<int>(burst.lRequests);
                       burst.strMethod = "OPTIONS";
                       burst.vecBodies = {""};
                       burst.nTimeoutMs = 60000;
                       burst.openLink = [port](int i, std::string* error) {
                         return OpenStreamLoadLink(port, false, error, SourceOf(i));
                       };
                       return RunSipLoad(burst);
                     });
  }
}

// Args: links.
void BM_FloodTls(benchmark::State& state) {
  const int nLinks = static_cast<int>(state.range(0));
  for (auto _ : state) {
    RunWhileCommands(state,
                     "flood of " + std::to_string(static_cast<long>(kFloodRate)) + "/s for " +
                         std::to_string(kFloodSeconds) + " s over TLS at confsim, " + std::to_string(nLinks) +
                         " connections",
                     Setup{{}, nLinks},
                     [nLinks](int port) {
                       return RunSipLoad(FloodOf(port, nLinks, Stream::Tls,
                                                 {"<inf><cmd>1023</cmd><uc>800</uc></inf>",
                                                  "<inf><cmd>2043</cmd><uc>800</uc><id>1001</id></inf>",
                                                  "<inf><cmd>9999</cmd><uc>800</uc></inf>"}));
                     });
  }
}

BENCHMARK(BM_Flood)
    ->ArgNames({"tcp", "links"})
    ->Args({0, 2})
    ->Args({1, 1})
    ->Args({1, 50})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_FloodTls)
    ->ArgNames({"links"})
    ->Arg(1)
    ->Arg(50)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_Burst)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  printf("%s at the start\n", LoadAverageText().c_str());
  if (!MakeTestCerts(&g_certs, &g_strNoCerts)) g_strNoCerts = "no certificates for TLS: " + g_strNoCerts;
  const bool bRan = RunInterleaved(argc, argv);
  if (g_strNoCerts.empty()) RemoveTestCerts(g_certs);
  if (!bRan) return 1;
  PrintSummary();
  printf("%s at the end\n", LoadAverageText().c_str());
  return 0;
}
