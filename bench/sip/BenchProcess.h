// What the server benchmarks need of other processes: starting a peer in a process group of its
// own (killed whole at the end, as kamailio's workers outlive a main process killed alone),
// reading its output lines, and sampling its resident memory and CPU time from /proc.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using BenchClock = std::chrono::steady_clock;

// A child process in a process group of its own. With pipes, its standard input is ours to write
// and the lines of its output that start with one of the kept prefixes are collected on a thread
// of their own, so that the child never waits for us; without, both are /dev/null.
class CBenchChild {
 public:
  CBenchChild() = default;
  // Stops the whole group: a child on pipes is first given up to 5 s to end at the end of its
  // input, the rest get SIGKILL at once.
  ~CBenchChild();
  CBenchChild(const CBenchChild&) = delete;
  CBenchChild& operator=(const CBenchChild&) = delete;

  // Starts argv[0] (searched on PATH); false when it could not be started.
  bool Start(std::vector<std::string> argv, bool pipes = false, std::vector<std::string> keepPrefixes = {});
  pid_t Pid() const { return m_nPid; }
  // Writes line and a newline to its input; nothing when it is gone.
  void Line(const std::string& line);
  // Waits for a kept line starting with prefix, seen after line number from; its text and the
  // time it was read, or "" on time-out or end of output. *next gets the number after it.
  std::string WaitLine(const std::string& prefix, size_t from, int timeoutMs, BenchClock::time_point* at = nullptr,
                       size_t* next = nullptr);
  size_t LineCount();

 private:
  void Read();

  pid_t m_nPid = -1;
  int m_nIn = -1;
  int m_nOut = -1;
  std::vector<std::string> m_vecKeep;
  std::thread m_reader;
  std::mutex m_csLines;
  std::condition_variable m_cvLines;
  std::vector<std::pair<std::string, BenchClock::time_point>> m_vecLines;   // guarded by m_csLines
  bool m_bEnded = false;                                                   // guarded by m_csLines
};

// VmRSS: or VmHWM: (field with its colon) of pid in kB; 0 when unknown.
long ProcStatusKb(pid_t pid, const char* field);
// User and system CPU seconds of pid, all its threads and its waited-for children; 0 when unknown.
double ProcCpuSeconds(pid_t pid);
// The same summed over every live process of process group pgid.
double GroupCpuSeconds(pid_t pgid);
// "load average 1.23 0.98 0.75" from /proc/loadavg.
std::string LoadAverageText();

// Samples the VmRSS of pid every periodMs on a thread of its own, keeping the peak and the
// samples taken after MarkEnd.
class CRssSampler {
 public:
  CRssSampler(pid_t pid, int periodMs);
  ~CRssSampler();
  CRssSampler(const CRssSampler&) = delete;
  CRssSampler& operator=(const CRssSampler&) = delete;
  long PeakKb() const { return m_lPeakKb; }
  // From now on the samples are kept, to tell how soon memory went back.
  void MarkEnd();
  // The last sample taken at most afterMs after MarkEnd (waits until then); 0 without MarkEnd.
  long KbAfterEnd(int afterMs);

 private:
  void Sample();

  pid_t m_nPid;
  int m_nPeriodMs;
  std::atomic<bool> m_bStop{false};
  std::atomic<long> m_lPeakKb{0};
  std::mutex m_csAfter;
  BenchClock::time_point m_tEnd{};                                  // guarded by m_csAfter
  std::vector<std::pair<BenchClock::time_point, long>> m_vecAfter;  // guarded by m_csAfter
  std::thread m_thread;
};

// Starts program (bench_stack_server) with T1 t1Ms, and TLS on cert and key when given, on
// child; false when it did not start or say its ports, which go to *port and *tlsPort.
bool StartStackServer(CBenchChild* child, const char* program, long t1Ms, const std::string& cert,
                      const std::string& key, int* port, int* tlsPort);
