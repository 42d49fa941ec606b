#include "bench/sip/BenchProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

bool CBenchChild::Start(std::vector<std::string> argv, bool pipes, std::vector<std::string> keepPrefixes) {
  std::vector<char*> vecArgv;
  for (std::string& arg : argv) vecArgv.push_back(&arg[0]);
  vecArgv.push_back(nullptr);
  m_vecKeep = std::move(keepPrefixes);
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  if (pipes && (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)) return false;
  // posix_spawn, not fork: the benchmark has threads of its own by then.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipes) {
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  if (posix_spawnp(&m_nPid, vecArgv[0], &actions, &attributes, vecArgv.data(), environ) != 0) m_nPid = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (pipes) {
    close(in[0]);
    close(out[1]);
    m_nIn = in[1];
    m_nOut = out[0];
    m_reader = std::thread([this] { Read(); });
  }
  return m_nPid > 0;
}

CBenchChild::~CBenchChild() {
  if (m_nIn >= 0) close(m_nIn);
  if (m_nPid > 0) {
    if (m_nIn >= 0)
      for (int i = 0; i < 100 && waitpid(m_nPid, nullptr, WNOHANG) == 0; ++i) usleep(50000);
    // The group goes whatever the main process did: workers it started would stay otherwise.
    kill(-m_nPid, SIGKILL);
    waitpid(m_nPid, nullptr, 0);
  }
  if (m_reader.joinable()) m_reader.join();
  if (m_nOut >= 0) close(m_nOut);
}

void CBenchChild::Line(const std::string& line) {
  const std::string strText = line + "\n";
  if (m_nIn < 0 || write(m_nIn, strText.data(), strText.size()) < 0) {
    // The child is gone: its waits will time out.
  }
}

std::string CBenchChild::WaitLine(const std::string& prefix, size_t from, int timeoutMs, BenchClock::time_point* at,
                                  size_t* next) {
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

size_t CBenchChild::LineCount() {
  std::lock_guard<std::mutex> lock(m_csLines);
  return m_vecLines.size();
}

void CBenchChild::Read() {
  std::string strPending;
  char szBuffer[65536];
  for (;;) {
    const ssize_t nGot = read(m_nOut, szBuffer, sizeof(szBuffer));
    if (nGot <= 0) break;
    const auto tAt = BenchClock::now();
    strPending.append(szBuffer, static_cast<size_t>(nGot));
    std::lock_guard<std::mutex> lock(m_csLines);
    size_t nAt = 0;
    for (size_t nEnd; (nEnd = strPending.find('\n', nAt)) != std::string::npos; nAt = nEnd + 1) {
      // Only what a benchmark looks for is kept: a flood's notifications are many.
      for (const std::string& strKeep : m_vecKeep) {
        if (strPending.compare(nAt, strKeep.size(), strKeep) != 0) continue;
        m_vecLines.emplace_back(strPending.substr(nAt, nEnd - nAt), tAt);
        break;
      }
    }
    strPending.erase(0, nAt);
    m_cvLines.notify_all();
  }
  std::lock_guard<std::mutex> lock(m_csLines);
  m_bEnded = true;
  m_cvLines.notify_all();
}

long ProcStatusKb(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string strLine;
  const size_t nField = strlen(field);
  while (std::getline(status, strLine))
    if (strLine.compare(0, nField, field) == 0) return atol(strLine.c_str() + nField);
  return 0;
}

namespace {

// The fields of /proc/PID/stat after the command name, which may hold spaces and parentheses;
// empty when the process is gone.
std::vector<std::string> StatFields(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string strText((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t nClose = strText.rfind(')');
  std::vector<std::string> vecFields;
  if (nClose == std::string::npos) return vecFields;
  std::istringstream rest(strText.substr(nClose + 1));
  for (std::string strField; rest >> strField;) vecFields.push_back(strField);
  return vecFields;
}

// Fields after the name, from 0: state, ppid, pgrp, ..., utime at 11, stime, cutime, cstime.
double CpuOfFields(const std::vector<std::string>& fields) {
  if (fields.size() < 15) return 0;
  const double dTicks = atof(fields[11].c_str()) + atof(fields[12].c_str()) + atof(fields[13].c_str()) +
                        atof(fields[14].c_str());
  return dTicks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Calls onMember with the pid of every live process of group pgid and its stat fields.
template <typename F>
void ForEachInGroup(pid_t pgid, F onMember) {
  DIR* pDir = opendir("/proc");
  if (!pDir) return;
  while (const dirent* pEntry = readdir(pDir)) {
    if (pEntry->d_name[0] < '0' || pEntry->d_name[0] > '9') continue;
    const std::vector<std::string> vecFields = StatFields(pEntry->d_name);
    if (vecFields.size() > 2 && atol(vecFields[2].c_str()) == pgid) onMember(atol(pEntry->d_name), vecFields);
  }
  closedir(pDir);
}

}  // namespace

double ProcCpuSeconds(pid_t pid) { return CpuOfFields(StatFields(std::to_string(pid))); }

double GroupCpuSeconds(pid_t pgid) {
  double dSeconds = 0;
  ForEachInGroup(pgid, [&dSeconds](long, const std::vector<std::string>& fields) { dSeconds += CpuOfFields(fields); });
  return dSeconds;
}

std::string LoadAverageText() {
  std::ifstream loadavg("/proc/loadavg");
  std::string strOne, strFive, strFifteen;
  loadavg >> strOne >> strFive >> strFifteen;
  return "load average " + strOne + " " + strFive + " " + strFifteen;
}

CRssSampler::CRssSampler(pid_t pid, int periodMs) : m_nPid(pid), m_nPeriodMs(periodMs) {
  m_thread = std::thread([this] { Sample(); });
}

CRssSampler::~CRssSampler() {
  m_bStop = true;
  m_thread.join();
}

void CRssSampler::MarkEnd() {
  std::lock_guard<std::mutex> lock(m_csAfter);
  m_tEnd = BenchClock::now();
}

long CRssSampler::KbAfterEnd(int afterMs) {
  BenchClock::time_point tEnd;
  {
    std::lock_guard<std::mutex> lock(m_csAfter);
    tEnd = m_tEnd;
  }
  if (tEnd == BenchClock::time_point{}) return 0;
  std::this_thread::sleep_until(tEnd + std::chrono::milliseconds(afterMs + m_nPeriodMs));
  std::lock_guard<std::mutex> lock(m_csAfter);
  long lKb = 0;
  for (const auto& sample : m_vecAfter)
    if (sample.first <= tEnd + std::chrono::milliseconds(afterMs)) lKb = sample.second;
  return lKb;
}

void CRssSampler::Sample() {
  while (!m_bStop) {
    const long lKb = ProcStatusKb(m_nPid, "VmRSS:");
    if (lKb > m_lPeakKb) m_lPeakKb = lKb;
    {
      std::lock_guard<std::mutex> lock(m_csAfter);
      if (m_tEnd != BenchClock::time_point{}) m_vecAfter.emplace_back(BenchClock::now(), lKb);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(m_nPeriodMs));
  }
}

bool StartStackServer(CBenchChild* child, const char* program, long t1Ms, const std::string& cert,
                      const std::string& key, int* port, int* tlsPort) {
  std::vector<std::string> vecArgv{program, std::to_string(t1Ms)};
  if (!cert.empty()) vecArgv.insert(vecArgv.end(), {cert, key});
  if (!child->Start(vecArgv, true, {"ports "})) return false;
  const std::string strPorts = child->WaitLine("ports ", 0, 5000);
  return sscanf(strPorts.c_str(), "ports %d %d", port, tlsPort) == 2;
}
