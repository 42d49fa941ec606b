// One run of the host: the service started, input lines carried out, notifications heard.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <atomic>
#include <string>

#include "platform/WorkerThread.h"
#include "tools/wemhost/HostOutput.h"
#include "tools/wemhost/HostService.h"
#include "tools/wemhost/HostTap.h"

class CLadder;

// Notifications that arrived and that no wait has claimed yet.
class CNoteBoard {
 public:
  enum class EClaim { Claimed, TimedOut, Interrupted };
  void Post(int code);
  // Claims one unclaimed notification with code, waiting up to timeout; tick runs every
  // tickEvery while waiting (none when tickEvery is zero).
  EClaim Claim(int code, std::chrono::milliseconds timeout, std::chrono::milliseconds tickEvery = {},
               const std::function<void(std::chrono::milliseconds waited)>& tick = {});
  // Waits for duration; false when interrupted first.
  bool Pause(std::chrono::milliseconds duration);
  // Ends every wait now and every later one at once.
  void Interrupt();

 private:
  std::mutex m_csLock;
  std::condition_variable m_cvPosted;
  std::map<int, long> m_mapUnclaimed;   // code -> notifications not yet claimed
  bool m_bInterrupted = false;
};

struct SessionOptions {
  bool bEcho = false;          // repeat each input line as a sentence (readable output of a script)
  std::string strScript;       // the script's name, which error lines start with; "" for none
  bool bProgress = false;      // a person watches a terminal: say how long a wait has lasted
  long lT1Ms = 500;            // the stack's T1, for how long a request may still wait (Timer F)
  CSipTap* pTap = nullptr;     // what the stack still waits for; may be null
  CLadder* pLadder = nullptr;  // arrows for host commands and notifications; may be null
};

class CHostSession {
 public:
  CHostSession(const CServiceLibrary& service, CLineWriter& out, const SessionOptions& options);
  ~CHostSession();
  CHostSession(const CHostSession&) = delete;
  CHostSession& operator=(const CHostSession&) = delete;

  // Listens to the bus, starts the service and prints "module N"; false (with an error line)
  // when the service does not start.
  bool Start();
  // Carries out input line number lineNo; false after quit.
  bool RunLine(const std::string& line, long lineNo = 0);
  // Stops the service and stops listening; the session may then be destroyed.
  void Stop();
  // Ends a wait or pause under way and every later one (Ctrl-C); safe from any thread.
  void Interrupt() { m_board.Interrupt(); }
  // True once a wait ran out of time.
  bool TimedOut() const { return m_bTimedOut; }
  // Lines that printed an error.
  long FailedLines() const { return m_lFailedLines; }

 private:
  void Dispatch(const std::string& line);
  void RunCall(bool host, const std::string& args);
  void RunWait(const std::string& args);
  void RunSleep(const std::string& args);
  void Error(const std::string& reason);
  void ShowProgress(int code, std::chrono::milliseconds waited);
  std::string PendingText(const CSipTap::Pending& pending) const;
  void TickWhileIdle();
  void OnNotification(int code, const std::string& docText);

  const CServiceLibrary* m_pService;
  CLineWriter* m_pOut;
  const SessionOptions m_options;
  CNoteBoard m_board;
  int m_nListenerId = 0;
  bool m_bStarted = false;
  bool m_bTimedOut = false;
  bool m_bAccountGiven = false;   // a system-settings document went to the service
  long m_lLineNo = 0;             // the input line being carried out
  long m_lFailedLines = 0;
  std::atomic<bool> m_bInWait{false};   // a wait reports its own progress
  CWorkerThread m_ticker;               // progress at the prompt, with bProgress
};
