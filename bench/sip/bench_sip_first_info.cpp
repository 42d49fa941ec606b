// Time from a host thread's send to its INFO on the wire, after few and after many recent
// commands. Each command is answered at once, so its client transaction then waits out Timer K
// (5 s); the stack must not get slower with the number of those it holds.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/sip/BenchRounds.h"
#include "platform/SipMessage.h"
#include "platform/SipStack.h"
#include "platform/NetTransport.h"
#include "tests/sip_udp/SippPeer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSamples = 200;
const char kBody[] = "<inf><cmd>1023</cmd><uc>800</uc></inf>";

std::map<long, std::vector<double>> g_mapMedians;   // recent commands -> median microseconds per round

// A server on 127.0.0.1 that answers every INFO with 200 at once and notes when each arrived.
class AnsweringServer {
 public:
  AnsweringServer() {
    m_nSocket = OpenUdpSocket("127.0.0.1", &m_nPort);
    m_thread = std::thread([this] { Serve(); });
  }
  ~AnsweringServer() {
    m_bStop = true;
    m_thread.join();
    close(m_nSocket);
  }
  int Port() const { return m_nPort; }
  long Received() const { return m_lReceived.load(std::memory_order_acquire); }
  // When the request numbered n (from 1) arrived.
  Clock::time_point ArrivalOf(long n) const { return m_pArrival[n - 1]; }

 private:
  void Serve() {
    std::vector<char> buffer(65536);
    while (!m_bStop) {
      pollfd fd{m_nSocket, POLLIN, 0};
      if (poll(&fd, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t nLen = sizeof(from);
      const ssize_t nGot = recvfrom(m_nSocket, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &nLen);
      if (nGot <= 0) continue;
      const auto tAt = Clock::now();
      const std::string strRequest(buffer.data(), static_cast<size_t>(nGot));
      if (strRequest.compare(0, 5, "INFO ") != 0) continue;
      const std::string strAnswer = AnswerTo(strRequest, 200);
      sendto(m_nSocket, strAnswer.data(), strAnswer.size(), 0, reinterpret_cast<sockaddr*>(&from), nLen);
      const long lSeen = m_lReceived.load(std::memory_order_relaxed);
      if (lSeen < kMaxRequests) m_pArrival[lSeen] = tAt;
      m_lReceived.store(lSeen + 1, std::memory_order_release);
    }
  }

  int m_nSocket = -1;
  int m_nPort = 0;
  std::atomic<bool> m_bStop{false};
  std::atomic<long> m_lReceived{0};
  static constexpr long kMaxRequests = 100000;
  std::unique_ptr<Clock::time_point[]> m_pArrival{new Clock::time_point[kMaxRequests]};  // by arrival, written before m_lReceived counts it
  std::thread m_thread;
};

bool SendOne(const std::string& dest) {
  SipMessage* pMsg = nullptr;
  if (SipInfoBuild(&pMsg, dest.c_str(), "sip:800@127.0.0.1") != 0) return false;
  SipMsgSetContentType(pMsg, "text/xml");
  SipMsgSetBody(pMsg, kBody, sizeof(kBody) - 1);
  return SipInfoSend(pMsg) > 0;
}

bool WaitReceived(const AnsweringServer& server, long count) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (server.Received() < count)
    if (Clock::now() > deadline) return false;
  return true;
}

void BM_FirstInfoAfterCommands(benchmark::State& state) {
  const long lRecent = state.range(0);
  std::vector<double> vecMicros;
  for (auto _ : state) {
    std::string strError;
    std::shared_ptr<NetTransport> pStack = NetTransport::Start(NetOptions(), &strError);
    if (!pStack) {
      state.SkipWithError(strError.c_str());
      return;
    }
    SipStackStart(pStack);
    AnsweringServer server;
    const std::string strDest = "sip:conf@127.0.0.1:" + std::to_string(server.Port());
    // Well within Timer K: every one of these is still held when the samples are taken.
    for (long i = 0; i < lRecent; ++i) SendOne(strDest);
    if (!WaitReceived(server, lRecent)) {
      state.SkipWithError("the recent commands did not arrive");
      SipStackStop();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));   // their answers are taken in
    for (int i = 0; i < kSamples; ++i) {
      const long lWant = lRecent + i + 1;
      const auto tSent = Clock::now();
      if (!SendOne(strDest) || !WaitReceived(server, lWant)) {
        state.SkipWithError("a sample did not arrive");
        SipStackStop();
        return;
      }
      vecMicros.push_back(std::chrono::duration<double, std::micro>(server.ArrivalOf(lWant) - tSent).count());
    }
    SipStackStop();
  }
  const double dMedian = Median(vecMicros);
  g_mapMedians[lRecent].push_back(dMedian);
  state.counters["median_us"] = dMedian;
}

BENCHMARK(BM_FirstInfoAfterCommands)->Arg(100)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!RunInterleaved(argc, argv)) return 1;
  const double dFew = Median(g_mapMedians[100]);
  const double dMany = Median(g_mapMedians[2000]);
  if (dFew > 0 && dMany > 0)
    printf("first INFO: %.1f us after 100 commands, %.1f us after 2000 (medians of %zu), ratio %.2f (target <= 1.50)\n",
           dFew, dMany, g_mapMedians[2000].size(), dMany / dFew);
  return 0;
}
