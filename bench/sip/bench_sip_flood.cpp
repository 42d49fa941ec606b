// A flood of server requests from the server's own address while a host runs commands: wemhost
// (the service with its trace log on, on the UDP stack) holds a conference on confsim, and for
// kFloodSeconds the generator sends kFloodRate INFOs a second to wemhost's port, a third of them
// for that conference (answered by the service), a third for the same conference the other way
// round, a third for a conference nobody has (never answered). Every kCommandEveryMs the host
// queries the conference; each result must come within kResultLimitMs, and wemhost's peak
// resident memory must stay within kPeakLimitMb. After the flood, the memory left once every
// server transaction has ended (64*T1) shows what went back to the system.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/sip/SipLoadGen.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kFloodRate = 20000;
constexpr int kFloodSeconds = 10;
constexpr int kCommandEveryMs = 100;
constexpr int kResultLimitMs = 1000;
constexpr long kPeakLimitMb = 256;
constexpr int kDrainMs = 64 * 500 + 2000;   // every server transaction of the flood has ended

// A child process with its standard input and output on pipes; lines of its output are read on a
// thread of their own, so that the child never waits for us to read.
class CChild {
 public:
  bool Start(std::vector<std::string> argv) {
    std::vector<char*> vecArgv;
    for (std::string& arg : argv) vecArgv.push_back(&arg[0]);
    vecArgv.push_back(nullptr);
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    // posix_spawn, not fork: the benchmark has threads of its own by then.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&m_nPid, vecArgv[0], &actions, nullptr, vecArgv.data(), environ) != 0) m_nPid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    m_nIn = in[1];
    m_nOut = out[0];
    m_reader = std::thread([this] { Read(); });
    return m_nPid > 0;
  }
  ~CChild() {
    if (m_nIn >= 0) close(m_nIn);
    if (m_nPid > 0) {
      // It ends at the end of its input; one that does not is stopped.
      for (int i = 0; i < 100 && waitpid(m_nPid, nullptr, WNOHANG) == 0; ++i) usleep(50000);
      if (kill(m_nPid, 0) == 0) {
        kill(m_nPid, SIGKILL);
        waitpid(m_nPid, nullptr, 0);
      }
    }
    if (m_reader.joinable()) m_reader.join();
    if (m_nOut >= 0) close(m_nOut);
  }
  pid_t Pid() const { return m_nPid; }
  void Line(const std::string& line) {
    const std::string strText = line + "\n";
    if (write(m_nIn, strText.data(), strText.size()) < 0) {
      // The child is gone: its waits will time out.
    }
  }
  // Waits for a line starting with prefix, seen after line number from; its text and the time
  // it was read, or "" on time-out. *next gets the number after it.
  std::string WaitLine(const std::string& prefix, size_t from, int timeoutMs, Clock::time_point* at = nullptr,
                       size_t* next = nullptr) {
    std::unique_lock<std::mutex> lock(m_csLines);
    std::string strFound;
    m_cvLines.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      for (size_t i = from; i < m_vecLines.size(); ++i) {
        if (m_vecLines[i].first.compare(0, prefix.size(), prefix) != 0) continue;
        strFound = m_vecLines[i].first;
        if (at) *at = m_vecLines[i].second;
        if (next) *next = i + 1;
        return true;
      }
      return m_bEnded;
    });
    return strFound;
  }
  size_t LineCount() {
    std::lock_guard<std::mutex> lock(m_csLines);
    return m_vecLines.size();
  }

 private:
  void Read() {
    std::string strPending;
    char szBuffer[65536];
    for (;;) {
      const ssize_t nGot = read(m_nOut, szBuffer, sizeof(szBuffer));
      if (nGot <= 0) break;
      const auto tAt = Clock::now();
      strPending.append(szBuffer, static_cast<size_t>(nGot));
      std::lock_guard<std::mutex> lock(m_csLines);
      for (size_t nEnd; (nEnd = strPending.find('\n')) != std::string::npos;) {
        // Only what the benchmark looks for is kept: the flood's notifications are many.
        const std::string strLine = strPending.substr(0, nEnd);
        strPending.erase(0, nEnd + 1);
        if (strLine.compare(0, 11, "sip-listen ") == 0 || strLine.compare(0, 14, "event 0x120002") == 0 ||
            strLine.compare(0, 14, "event 0x12000F") == 0 || strLine.compare(0, 14, "event 0x120019") == 0)
          m_vecLines.emplace_back(strLine, tAt);
      }
      m_cvLines.notify_all();
    }
    std::lock_guard<std::mutex> lock(m_csLines);
    m_bEnded = true;
    m_cvLines.notify_all();
  }

  pid_t m_nPid = -1;
  int m_nIn = -1;
  int m_nOut = -1;
  std::thread m_reader;
  std::mutex m_csLines;
  std::condition_variable m_cvLines;
  std::vector<std::pair<std::string, Clock::time_point>> m_vecLines;   // guarded by m_csLines
  bool m_bEnded = false;                                              // guarded by m_csLines
};

// VmRSS or VmHWM of pid in kB; 0 when unknown.
long StatusKb(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string strLine;
  while (std::getline(status, strLine))
    if (strLine.compare(0, strlen(field), field) == 0) return atol(strLine.c_str() + strlen(field) + 1);
  return 0;
}

int PortOf(const std::string& listenLine) { return atoi(listenLine.substr(listenLine.rfind(':') + 1).c_str()); }

void BM_FloodWhileCommands(benchmark::State& state) {
  for (auto _ : state) {
    CChild server;
    CChild host;
    if (!server.Start({WEM_CONFSIM, "--listen", "127.0.0.1:0", "--user", "800:secret", "--stay"})) {
      state.SkipWithError("confsim did not start");
      return;
    }
    const std::string strServer = server.WaitLine("sip-listen ", 0, 5000);
    if (strServer.empty() || !host.Start({WEM_WEMHOST, "--listen", "127.0.0.1:0", "--machine"})) {
      state.SkipWithError("confsim or wemhost did not start");
      return;
    }
    const std::string strHost = host.WaitLine("sip-listen ", 0, 5000);
    host.Line("account 800 secret 127.0.0.1:" + std::to_string(PortOf(strServer)) + " log=1");
    host.Line("login");
    host.Line("create chairman=800 size=8");
    if (strHost.empty() || host.WaitLine("event 0x12000F", 0, 5000).empty()) {
      state.SkipWithError("the conference did not start");
      return;
    }
    const long lIdleKb = StatusKb(host.Pid(), "VmRSS:");

    SipLoadOptions flood;
    flood.nTargetPort = PortOf(strHost);
    flood.dRatePerSecond = kFloodRate;
    flood.lRequests = static_cast<long>(kFloodRate) * kFloodSeconds;
    flood.vecBodies = {"<inf><cmd>2038</cmd><id>1001</id><attendee num=\"800\"/></inf>",
                       "<inf><cmd>2039</cmd><id>1001</id><attendee num=\"800\"/></inf>",
                       "<inf><cmd>2038</cmd><id>99999</id><attendee num=\"800\"/></inf>"};
    SipLoadResult floodResult;
    std::atomic<bool> bFlooding{true};
    std::thread flooder([&] {
      floodResult = RunSipLoad(flood);
      bFlooding = false;
    });

    std::vector<double> vecResultMs;
    long lLate = 0;
    long lPeakKb = 0;
    size_t nFrom = host.LineCount();
    while (bFlooding) {
      const auto tSent = Clock::now();
      host.Line("info 1");
      Clock::time_point tAt;
      const std::string strResult = host.WaitLine("event 0x120019", nFrom, 5000, &tAt, &nFrom);
      const double dMs = strResult.empty() ? 5000.0 : std::chrono::duration<double, std::milli>(tAt - tSent).count();
      vecResultMs.push_back(dMs);
      if (dMs > kResultLimitMs) ++lLate;
      lPeakKb = std::max(lPeakKb, StatusKb(host.Pid(), "VmRSS:"));
      std::this_thread::sleep_until(tSent + std::chrono::milliseconds(kCommandEveryMs));
    }
    flooder.join();
    if (!floodResult.bComplete) {
      state.SkipWithError(("the flood did not run: " + floodResult.strError).c_str());
      return;
    }
    const long lHwmKb = StatusKb(host.Pid(), "VmHWM:");
    std::this_thread::sleep_for(std::chrono::milliseconds(kDrainMs));
    const long lDrainedKb = StatusKb(host.Pid(), "VmRSS:");
    host.Line("quit");

    std::sort(vecResultMs.begin(), vecResultMs.end());
    const double dWorst = vecResultMs.empty() ? 0 : vecResultMs.back();
    state.counters["commands"] = static_cast<double>(vecResultMs.size());
    state.counters["results_late"] = static_cast<double>(lLate);
    state.counters["result_ms_median"] = vecResultMs.empty() ? 0 : vecResultMs[vecResultMs.size() / 2];
    state.counters["result_ms_worst"] = dWorst;
    state.counters["flood_sent"] = static_cast<double>(flood.lRequests);
    state.counters["flood_200"] = static_cast<double>(floodResult.lAnswered);
    state.counters["flood_503"] = static_cast<double>(floodResult.lBusy);
    state.counters["flood_other"] = static_cast<double>(floodResult.lRefused - floodResult.lBusy);
    state.counters["rss_mb_idle"] = static_cast<double>(lIdleKb) / 1024;
    state.counters["rss_mb_peak"] = static_cast<double>(std::max(lPeakKb, lHwmKb)) / 1024;
    state.counters["rss_mb_drained"] = static_cast<double>(lDrainedKb) / 1024;
    printf("flood of %.0f/s for %d s: %zu commands, worst result %.0f ms (limit %d), %ld late; "
           "peak RSS %.0f MB (limit %ld), %.0f MB idle before, %.0f MB once drained; flood answered %ld 200, %ld 503\n",
           kFloodRate, kFloodSeconds, vecResultMs.size(), dWorst, kResultLimitMs, lLate,
           static_cast<double>(std::max(lPeakKb, lHwmKb)) / 1024, kPeakLimitMb, static_cast<double>(lIdleKb) / 1024,
           static_cast<double>(lDrainedKb) / 1024, floodResult.lAnswered, floodResult.lBusy);
    printf("%s\n", lLate == 0 && std::max(lPeakKb, lHwmKb) <= kPeakLimitMb * 1024 ? "goal met" : "goal missed");
  }
}

BENCHMARK(BM_FloodWhileCommands)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
