// The host's work on its way to the stack thread: requests to send and answers to received
// requests, queued by any thread, taken by the stack thread once per turn.
#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/SipMessage.h"
#include "platform/SipWire.h"
#include "platform/WakeFd.h"

struct SipHostWork {
  enum class Kind { Request, Response } eKind;
  long lTransId;
  SipMessage* pMsg;        // owned
  SipFlow dest;            // requests only
  std::string strKey;      // requests: the branch of our Via
  std::string strText;     // requests: the wire text, sent as it is on every (re)transmission
  std::string strUdpText;  // requests moved from UDP to TCP for their size: the UDP text
};

class CSipHostQueue {
 public:
  CSipHostQueue() = default;
  ~CSipHostQueue() { Close(); }
  CSipHostQueue(const CSipHostQueue&) = delete;
  CSipHostQueue& operator=(const CSipHostQueue&) = delete;

  // Opens the wake descriptor; false when the system has none.
  bool Open() { return m_wake.Open(); }
  // Readable while work waits that a host thread queued; -1 once closed.
  int WakeFd() const { return m_wake.Fd(); }
  // Stack thread: the poll saw WakeFd readable.
  void Drain() { m_wake.Drain(); }
  // Stack thread, once: from now on work queued on this thread needs no wake.
  void MarkStackThread() { m_idStackThread = std::this_thread::get_id(); }
  bool OnStackThread() const { return m_idStackThread.load() == std::this_thread::get_id(); }

  // Any thread: queues work (its message owned from now on); false once stopped.
  bool Push(SipHostWork work);
  // Stack thread: what was queued since the last take, in order (see SipTakeBatch).
  std::vector<SipHostWork>& Take();
  // Whether work waits (queued by a sink during the last turn).
  bool Waiting() const;
  // Whether an answer to transId waits.
  bool HasAnswerFor(long transId) const;
  // Any thread: refuses further work and wakes the stack thread; stop is set under the
  // queue's lock, so no work is accepted after the stack thread could see it.
  void Stop(std::atomic<bool>* stop);
  // Refuses further work, frees what waits and closes the wake descriptor.
  void Close();

 private:
  mutable std::mutex m_cs;
  CWakeFd m_wake;                       // signalled and closed only under m_cs
  std::vector<SipHostWork> m_vecQueue;  // guarded by m_cs
  bool m_bAccepting = true;             // guarded by m_cs
  std::vector<SipHostWork> m_vecTaken;  // stack thread: this turn's
  std::atomic<std::thread::id> m_idStackThread{};
};
