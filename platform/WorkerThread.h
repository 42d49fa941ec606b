// A thread of its own for one loop, and the one way to stop it: the flag set under the mutex the
// loop waits with, its waiters notified, the thread joined.
#pragma once
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

// Stops a thread whose loop waits on cv for stop: sets stop under cs, notifies cv, calls wake
// (for a loop that also waits on something else) and joins; nothing when thread is not running.
// stop is cleared again after, for a later start.
inline void StopWorker(std::thread& thread, std::mutex& cs, std::condition_variable& cv, bool& stop,
                       const std::function<void()>& wake = nullptr) {
  if (!thread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(cs);
    stop = true;
  }
  cv.notify_all();
  if (wake) wake();
  thread.join();
  std::lock_guard<std::mutex> lock(cs);
  stop = false;
}

class CWorkerThread {
 public:
  CWorkerThread() = default;
  ~CWorkerThread() { Stop(); }
  CWorkerThread(const CWorkerThread&) = delete;
  CWorkerThread& operator=(const CWorkerThread&) = delete;

  // Runs body on a new thread; the caller stops any earlier one first.
  void Start(std::function<void()> body) { m_thread = std::thread(std::move(body)); }
  // Whether a thread was started and not yet stopped.
  bool Running() const { return m_thread.joinable(); }
  // Stops the thread as StopWorker does, Stopping standing for its flag.
  void Stop(const std::function<void()>& wake = nullptr) { StopWorker(m_thread, m_cs, m_cv, m_bStop, wake); }
  // The loop's mutex and the condition it waits on, with whatever else it guards.
  std::mutex& Mutex() { return m_cs; }
  std::condition_variable& Cv() { return m_cv; }
  // Under Mutex(): whether Stop was called.
  bool Stopping() const { return m_bStop; }

 private:
  std::mutex m_cs;
  std::condition_variable m_cv;
  bool m_bStop = false;   // guarded by m_cs
  std::thread m_thread;
};
