// A tool run as a separate process: lines written to its standard input, every line of its
// standard output kept, and lines taken from it the way a reader of the line protocol does.
#pragma once
#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CToolProcess {
 public:
  // Starts path with args; Started() tells whether that worked. withStderr: standard error
  // joins the kept output.
  CToolProcess(const std::string& path, const std::vector<std::string>& args, bool withStderr = false);
  // Closes the input, then kills the process if it does not end within a few seconds.
  ~CToolProcess();
  CToolProcess(const CToolProcess&) = delete;
  CToolProcess& operator=(const CToolProcess&) = delete;

  bool Started() const { return m_nPid > 0; }
  // Writes line and a line break to the process's input; false when the input is closed.
  bool Send(const std::string& line);
  // The first line not taken yet that starts with prefix, now taken; "" when none comes in time
  // or the output ends first.
  std::string Take(const std::string& prefix, int timeoutMs);
  // As Take, for the first line that holds text anywhere (a tool whose lines start with a stamp).
  std::string TakeContaining(const std::string& text, int timeoutMs);
  // The lines not taken yet that start with prefix, without waiting.
  std::vector<std::string> Untaken(const std::string& prefix);
  // Everything printed so far, one indented line each, for failure messages.
  std::string Transcript();
  // Sends signo to the process.
  void Signal(int signo);
  // Waits for the exit without closing the input: as Finish.
  int WaitForExit(int timeoutMs) { return WaitExit(timeoutMs); }
  // Closes the input and waits for the exit: the exit status, 128 + the signal, or -1 on time-out.
  int Finish(int timeoutMs);

 private:
  std::string TakeFirst(const std::function<bool(const std::string&)>& matches, int timeoutMs);
  void ReadOutput(int fd);
  int WaitExit(int timeoutMs);

  pid_t m_nPid = -1;
  int m_nInput = -1;
  int m_nExitStatus = -1;
  std::thread m_reader;
  std::mutex m_csLock;
  std::condition_variable m_cvLine;
  std::vector<std::string> m_vecLines;   // every output line; guarded by m_csLock
  std::vector<bool> m_vecTaken;          // parallel to m_vecLines
  bool m_bOutputClosed = false;
};
