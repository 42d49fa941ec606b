// Server INFO requests answered per second by the UDP stack, against SIPp as a UAS as people run
// it (no message trace), beside the floor: a raw recvmmsg/sendmmsg loop that turns each request's
// start line into "SIP/2.0 200 OK" and sends it back. Also the stack's resident memory over the
// run. All three are loaded by the same generator (SipLoadGen), a window of requests in flight
// over several sockets; its figures count only while the floor outruns the fastest server by 2x,
// since below that the generator may be what limits them. Beside them the CPU time per request
// of the stack in a process of its own (bench_stack_server, default T1) and of kamailio as a
// stateless UAS with its default workers and with one, read from /proc.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/sip/AnsweringSink.h"
#include "bench/sip/BenchProcess.h"
#include "bench/sip/BenchRounds.h"
#include "platform/OsipAllocator.h"
#include "platform/SipMessage.h"
#include "platform/SipStack.h"
#include "platform/NetTransport.h"
#include "bench/sip/SipLoadGen.h"
#include "tests/common/FindProgram.h"
#include "tests/sip_udp/SippPeer.h"

namespace {

constexpr long kRequests = 100000;
constexpr int kWindow = 500;
constexpr int kLinks = 2;   // generator threads: one alone answers about as fast as the floor
const char kSocketBuffer[] = "4194304";   // SIPp's default loses datagrams at these rates

// Rates of every repetition; the machine is shared, so the ratio is taken between medians of
// repetitions interleaved in one run.
std::vector<double> g_vecSippRates;
std::vector<double> g_vecEchoRates;
std::map<long, std::vector<double>> g_mapStackRates;   // T1 -> calls per second
std::map<std::string, std::vector<double>> g_mapCpuUs;  // server -> CPU microseconds per request

long ResidentKb() {
  std::ifstream statm("/proc/self/statm");
  long lPages = 0;
  long lResident = 0;
  statm >> lPages >> lResident;
  return lResident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Loads port with kRequests; requests answered per second, or 0 (with the reason in state) when
// not every request was answered.
// With cpuOf, the CPU seconds of the server's processes, their growth per request goes to
// *cpuUsPerReq.
double RunLoad(benchmark::State& state, int port, const std::function<double()>& cpuOf = {},
               double* cpuUsPerReq = nullptr) {
  SipLoadOptions options;
  options.nTargetPort = port;
  options.nLinks = kLinks;
  options.nWindow = kWindow;
  options.lRequests = kRequests;
  const double dCpuBefore = cpuOf ? cpuOf() : 0;
  const SipLoadResult result = RunSipLoad(options);
  if (!result.bComplete || result.lRefused != 0) {
    state.SkipWithError(result.bComplete ? "answers other than 200" : result.strError.c_str());
    return 0;
  }
  if (cpuOf) {
    *cpuUsPerReq = (cpuOf() - dCpuBefore) * 1e6 / static_cast<double>(kRequests);
    state.counters["cpu_us_per_req"] = *cpuUsPerReq;
  }
  state.counters["resent"] = static_cast<double>(result.lResent);
  return result.Rate();
}

void BM_SippUas(benchmark::State& state) {
  for (auto _ : state) {
    // No call limit: a request sent again after its call ended counts as a new call, and a UAS
    // that stopped at kRequests would leave the last ones unanswered.
    SippPeer uas;
    std::string strError;
    if (!uas.Start({SippUasScenario("200 OK", ""), "", 0, {"-buff_size", kSocketBuffer}, false}, &strError)) {
      state.SkipWithError(strError.c_str());
      return;
    }
    g_vecSippRates.push_back(RunLoad(state, uas.Port()));
  }
  state.counters["calls_per_s"] = g_vecSippRates.back();
}

// The floor: no parsing, no transaction, no copy. Each datagram goes back as it came, its start
// line replaced, which the generator takes as the 200 of its request.
class RawEcho {
 public:
  RawEcho() {
    m_nSocket = OpenUdpSocket("127.0.0.1", &m_nPort);
    const int nBuffer = 4 << 20;
    setsockopt(m_nSocket, SOL_SOCKET, SO_RCVBUF, &nBuffer, sizeof(nBuffer));
    m_thread = std::thread([this] { Serve(); });
  }
  ~RawEcho() {
    m_bStop = true;
    m_thread.join();
    close(m_nSocket);
  }
  int Port() const { return m_nPort; }

 private:
  static constexpr int kBatch = 32;
  static constexpr size_t kSlot = 4096;

  void Serve() {
    static char s_szStatus[] = "SIP/2.0 200 OK";
    std::vector<char> buffer(kBatch * kSlot);
    mmsghdr in[kBatch];
    mmsghdr out[kBatch];
    iovec inIov[kBatch];
    iovec outIov[kBatch][2];
    sockaddr_storage from[kBatch];
    while (!m_bStop) {
      pollfd fd{m_nSocket, POLLIN, 0};
      if (poll(&fd, 1, 50) <= 0) continue;
      for (int i = 0; i < kBatch; ++i) {
        inIov[i] = {buffer.data() + i * kSlot, kSlot};
        in[i] = {};
        in[i].msg_hdr.msg_name = &from[i];
        in[i].msg_hdr.msg_namelen = sizeof(from[i]);
        in[i].msg_hdr.msg_iov = &inIov[i];
        in[i].msg_hdr.msg_iovlen = 1;
      }
      const int nGot = recvmmsg(m_nSocket, in, kBatch, MSG_DONTWAIT, nullptr);
      int nOut = 0;
      for (int i = 0; i < nGot; ++i) {
        char* pData = static_cast<char*>(inIov[i].iov_base);
        const size_t nLen = in[i].msg_len;
        const char* pEol = static_cast<const char*>(memmem(pData, nLen, "\r\n", 2));
        if (!pEol || memcmp(pData, "SIP/", 4) == 0) continue;
        const size_t nStart = static_cast<size_t>(pEol - pData);
        outIov[nOut][0] = {s_szStatus, sizeof(s_szStatus) - 1};
        outIov[nOut][1] = {pData + nStart, nLen - nStart};
        out[nOut] = {};
        out[nOut].msg_hdr.msg_name = &from[i];
        out[nOut].msg_hdr.msg_namelen = in[i].msg_hdr.msg_namelen;
        out[nOut].msg_hdr.msg_iov = outIov[nOut];
        out[nOut].msg_hdr.msg_iovlen = 2;
        ++nOut;
      }
      if (nOut > 0) sendmmsg(m_nSocket, out, static_cast<unsigned>(nOut), 0);
    }
  }

  int m_nSocket = -1;
  int m_nPort = 0;
  std::atomic<bool> m_bStop{false};
  std::thread m_thread;
};

void BM_RawEcho(benchmark::State& state) {
  for (auto _ : state) {
    RawEcho echo;
    g_vecEchoRates.push_back(RunLoad(state, echo.Port()));
  }
  state.counters["calls_per_s"] = g_vecEchoRates.back();
}

void BM_Stack(benchmark::State& state) {
  NetOptions options;
  options.lT1Ms = state.range(0);
  options.vecAllowedPeers = {"127.0.0.1"};
  std::string strError;
  std::shared_ptr<NetTransport> pStack = NetTransport::Start(options, &strError);
  if (!pStack) {
    state.SkipWithError(strError.c_str());
    return;
  }
  AnsweringSink sink;
  SipStackRegisterSink(&sink);
  SipStackStart(pStack);

  // Resident memory as the count of answered requests grows.
  struct Sample {
    std::chrono::steady_clock::time_point tAt;
    long lAnswered;
    long lResidentKb;
  };
  std::mutex csSamples;
  std::vector<Sample> vecSamples;
  std::atomic<bool> bSampling{true};
  std::thread sampler([&] {
    while (bSampling) {
      {
        std::lock_guard<std::mutex> lock(csSamples);
        vecSamples.push_back({std::chrono::steady_clock::now(), sink.m_nAnswered.load(), ResidentKb()});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  double dRate = 0;
  for (auto _ : state) dRate = RunLoad(state, pStack->Port());
  // Every server transaction ends 64*T1 after its answer; then only the stack's own memory is left.
  std::this_thread::sleep_for(std::chrono::milliseconds(64 * options.lT1Ms + 500));
  bSampling = false;
  sampler.join();
  // glibc keeps freed pages in the stack thread's arena; trimmed, the figure is what is in use.
  malloc_trim(0);
  const long lDrainedKb = ResidentKb();
  SipStackStop();
  SipStackUnregisterSink(&sink);

  // Live transactions level off once the first ones reach Timer J; from then on (after a short
  // margin) memory must stay flat. With T1 500 ms the run ends before that: zeros.
  const auto tFirst = std::find_if(vecSamples.begin(), vecSamples.end(), [](const Sample& s) { return s.lAnswered > 0; });
  const auto tSteadyFrom = tFirst == vecSamples.end() ? std::chrono::steady_clock::time_point::max()
                                                      : tFirst->tAt + std::chrono::milliseconds(64 * options.lT1Ms + 250);
  const Sample* pSteady = nullptr;
  long lPeak = 0;
  for (const Sample& sample : vecSamples) {
    if (sample.tAt < tSteadyFrom || sample.lAnswered >= kRequests) continue;
    if (!pSteady) pSteady = &sample;
    lPeak = std::max(lPeak, sample.lResidentKb);
  }
  g_mapStackRates[options.lT1Ms].push_back(dRate);
  state.counters["calls_per_s"] = dRate;
  state.counters["answered"] = static_cast<double>(sink.m_nAnswered.load());
  state.counters["steady_from_answered"] = pSteady ? static_cast<double>(pSteady->lAnswered) : 0;
  state.counters["rss_kb_steady"] = pSteady ? static_cast<double>(pSteady->lResidentKb) : 0;
  state.counters["rss_kb_peak_after_steady"] = static_cast<double>(lPeak);
  state.counters["rss_kb_drained"] = static_cast<double>(lDrainedKb);
  state.counters["osip_pool_kb"] = static_cast<double>(OsipPoolCachedBytes() / 1024);
}

void BM_StackProcess(benchmark::State& state) {
  for (auto _ : state) {
    CBenchChild stack;
    int nPort = 0;
    int nTlsPort = 0;
    if (!StartStackServer(&stack, WEM_STACK_SERVER, 500, "", "", &nPort, &nTlsPort))
      return state.SkipWithError("bench_stack_server did not start");
    const pid_t nPid = stack.Pid();
    double dCpu = 0;
    state.counters["calls_per_s"] = RunLoad(state, nPort, [nPid] { return ProcCpuSeconds(nPid); }, &dCpu);
    g_mapCpuUs["stack"].push_back(dCpu);
  }
}

// A kamailio of its own per round on UDP (and TCP on the same port, to tell when it is up).
void BM_KamailioUdp(benchmark::State& state) {
  const bool bOneWorker = state.range(0) == 1;
  for (auto _ : state) {
    const int nPort = FreeLoopbackTcpPort();
    const std::string strPort = std::to_string(nPort);
    std::vector<std::string> vecArgv{FindProgram("kamailio"), "-f", KAMAILIO_UAS_CFG, "-DD", "-E", "-l", "udp:127.0.0.1:" + strPort,
                                     "-l", "tcp:127.0.0.1:" + strPort, "-A", "NO_TLS"};
    if (bOneWorker) vecArgv.insert(vecArgv.end(), {"-A", "ONE_WORKER"});
    CBenchChild kamailio;
    if (!kamailio.Start(vecArgv) || !WaitTcpListening(nPort, 5000))
      return state.SkipWithError("kamailio did not start");
    const pid_t nGroup = kamailio.Pid();
    double dCpu = 0;
    state.counters["calls_per_s"] = RunLoad(state, nPort, [nGroup] { return GroupCpuSeconds(nGroup); }, &dCpu);
    g_mapCpuUs[bOneWorker ? "kamailio-1" : "kamailio"].push_back(dCpu);
  }
}

BENCHMARK(BM_SippUas)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawEcho)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// T1 20 ms: server transactions end 1.28 s after their answer, so memory must level off within
// the run; T1 500 ms (the default) keeps all of them for 32 s, past the run's end.
BENCHMARK(BM_Stack)->Arg(20)->Arg(500)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StackProcess)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KamailioUdp)->ArgName("one_worker")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  printf("%s at the start\n", LoadAverageText().c_str());
  if (!RunInterleaved(argc, argv)) return 1;
  printf("%s at the end\n", LoadAverageText().c_str());
  const double dCpuStack = Median(g_mapCpuUs["stack"]), dCpuKamOne = Median(g_mapCpuUs["kamailio-1"]);
  if (dCpuStack > 0)
    printf("CPU per request over UDP (all the server's threads or processes): stack %.1f us, kamailio one worker "
           "%.1f us, default workers %.1f us; stack %.2f of kamailio with one worker (goal <= 0.80): goal %s\n"
           "note: the stack keeps a server transaction per request; kamailio's sl answers statelessly\n",
           dCpuStack, dCpuKamOne, Median(g_mapCpuUs["kamailio"]), dCpuKamOne > 0 ? dCpuStack / dCpuKamOne : 0.0,
           dCpuKamOne > 0 && dCpuStack <= 0.8 * dCpuKamOne ? "met" : "not met");
  const double dSipp = Median(g_vecSippRates);
  const double dEcho = Median(g_vecEchoRates);
  double dFastest = dSipp;
  for (const auto& entry : g_mapStackRates) dFastest = std::max(dFastest, Median(entry.second));
  printf("floor: raw echo %.0f/s; SIPp UAS %.0f/s (%.2f of the floor)\n", dEcho, dSipp, dEcho > 0 ? dSipp / dEcho : 0.0);
  for (const auto& entry : g_mapStackRates) {
    const double dStack = Median(entry.second);
    if (dSipp > 0 && dStack > 0)
      printf("T1 %ld ms: stack %.0f/s (medians of %zu): %.2f of SIPp UAS (target >= 1.20), %.2f of the floor (target >= 0.50)\n",
             entry.first, dStack, entry.second.size(), dStack / dSipp, dEcho > 0 ? dStack / dEcho : 0.0);
  }
  if (dEcho <= 0 || dFastest <= 0) {
    printf("incomplete: a server or the floor did not run\n");
  } else if (dEcho < 2 * dFastest) {
    printf("not counted: the floor is %.2fx the fastest server, under 2x, so these figures measure the generator\n",
           dEcho / dFastest);
  } else {
    printf("counted: the floor is %.2fx the fastest server\n", dEcho / dFastest);
  }
  return 0;
}
