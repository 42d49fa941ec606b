/*
 * Runs a program as a child process with pipes on its standard input and output. The constructor
 * spawns it and starts a reader thread, which cuts the output into lines and stores them under a
 * mutex. Callers take lines by scanning that store and sleeping on a condition variable until a
 * match arrives, time runs out or the output ends. The exit status is collected once and kept, and
 * both signalling and waiting check it first.
 */
#include "tools_e2e/ToolProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

extern char** environ;

namespace {
constexpr int kFinishMs = 5000;
}  // namespace

CToolProcess::CToolProcess(const std::string& path, const std::vector<std::string>& args, bool withStderr) {
  // A test runs threads of its own: posix_spawn, unlike fork, is safe there.
  std::vector<std::string> vecArgs{path};
  vecArgs.insert(vecArgs.end(), args.begin(), args.end());
  std::vector<char*> vecArgv;
  // The pointers reach into the strings of vecArgs, so vecArgs must not change from here until the
  // spawn.
  for (std::string& arg : vecArgs) vecArgv.push_back(&arg[0]);
  vecArgv.push_back(nullptr);
  int inPipe[2], outPipe[2];
  // Close-on-exec keeps the pipe ends out of the child except for the dup2 copies, which lose the
  // flag. A child holding the write end of its own input would never see that input end.
  if (pipe2(inPipe, O_CLOEXEC) != 0) return;
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    close(inPipe[0]);
    close(inPipe[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  if (withStderr) posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDERR_FILENO);
  if (posix_spawn(&m_nPid, path.c_str(), &actions, nullptr, vecArgv.data(), environ) != 0) m_nPid = -1;
  posix_spawn_file_actions_destroy(&actions);
  // The child has its own copies by now. Were outPipe[1] left open here, the reader would never
  // reach the end of the output.
  close(inPipe[0]);
  close(outPipe[1]);
  m_nInput = inPipe[1];
  m_reader = std::thread([this, fd = outPipe[0]] { ReadOutput(fd); });
}

CToolProcess::~CToolProcess() {
  if (m_nPid > 0 && Finish(kFinishMs) < 0) {
    kill(m_nPid, SIGKILL);
    waitpid(m_nPid, nullptr, 0);
  }
  if (m_nInput >= 0) close(m_nInput);
  if (m_reader.joinable()) m_reader.join();
}

void CToolProcess::Signal(int signo) {
  // Once the exit status is collected, the pid may belong to another process.
  if (m_nPid > 0 && m_nExitStatus < 0) kill(m_nPid, signo);
}

bool CToolProcess::Send(const std::string& line) {
  if (m_nInput < 0) return false;
  const std::string strLine = line + "\n";
  size_t nDone = 0;
  while (nDone < strLine.size()) {
    const ssize_t nWritten = write(m_nInput, strLine.data() + nDone, strLine.size() - nDone);
    if (nWritten <= 0) return false;
    nDone += static_cast<size_t>(nWritten);
  }
  return true;
}

std::string CToolProcess::Take(const std::string& prefix, int timeoutMs) {
  return TakeFirst([&](const std::string& line) { return line.compare(0, prefix.size(), prefix) == 0; }, timeoutMs);
}

std::string CToolProcess::TakeContaining(const std::string& text, int timeoutMs) {
  return TakeFirst([&](const std::string& line) { return line.find(text) != std::string::npos; }, timeoutMs);
}

std::string CToolProcess::TakeFirst(const std::function<bool(const std::string&)>& matches, int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_csLock);
  std::string strFound;
  // The predicate also does the taking, under the lock. Each scan starts at the oldest line, so
  // lines passed over stay available: from "a 1", "b 1", taking "b " leaves "a 1" for later.
  m_cvLine.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    for (size_t i = 0; i < m_vecLines.size(); ++i) {
      if (m_vecTaken[i] || !matches(m_vecLines[i])) continue;
      m_vecTaken[i] = true;
      strFound = m_vecLines[i];
      return true;
    }
    return m_bOutputClosed;
  });
  return strFound;
}

std::vector<std::string> CToolProcess::Untaken(const std::string& prefix) {
  std::lock_guard<std::mutex> lock(m_csLock);
  std::vector<std::string> vecLines;
  for (size_t i = 0; i < m_vecLines.size(); ++i)
    if (!m_vecTaken[i] && m_vecLines[i].compare(0, prefix.size(), prefix) == 0) vecLines.push_back(m_vecLines[i]);
  return vecLines;
}

std::string CToolProcess::Transcript() {
  std::lock_guard<std::mutex> lock(m_csLock);
  std::string strText;
  for (const std::string& line : m_vecLines) strText += "    | " + line + "\n";
  return strText;
}

int CToolProcess::Finish(int timeoutMs) {
  if (m_nInput >= 0) close(m_nInput);
  m_nInput = -1;
  return WaitExit(timeoutMs);
}

int CToolProcess::WaitExit(int timeoutMs) {
  if (m_nExitStatus >= 0 || m_nPid <= 0) return m_nExitStatus;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int nStatus = 0;
  while (waitpid(m_nPid, &nStatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Never negative, so a stored status also marks the child as reaped; an end by SIGTERM (15)
  // gives 143.
  m_nExitStatus = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus);
  return m_nExitStatus;
}

void CToolProcess::ReadOutput(int fd) {
  std::string strPending;
  char szChunk[4096];
  for (ssize_t nRead; (nRead = read(fd, szChunk, sizeof szChunk)) > 0;) {
    strPending.append(szChunk, static_cast<size_t>(nRead));
    std::lock_guard<std::mutex> lock(m_csLock);
    // A chunk can end inside a line: "ab\ncd" stores "ab" and keeps "cd" until its line break
    // arrives.
    for (size_t nEnd; (nEnd = strPending.find('\n')) != std::string::npos; strPending.erase(0, nEnd + 1)) {
      m_vecLines.push_back(strPending.substr(0, nEnd));
      m_vecTaken.push_back(false);
    }
    m_cvLine.notify_all();
  }
  close(fd);
  std::lock_guard<std::mutex> lock(m_csLock);
  m_bOutputClosed = true;
  m_cvLine.notify_all();
}
