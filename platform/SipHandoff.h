// How a wire's worker thread hands what it parsed to the stack thread: a queue under a lock of
// its own, whose descriptor the stack thread polls and which is readable while items wait. The
// worker may wait for room, which bounds how far it runs ahead.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/WakeFd.h"

template <typename T>
class CSipHandoff {
 public:
  // Opens the descriptor; false when the system has none to give.
  bool Open() { return m_ready.Open(); }
  // Readable while items wait; -1 while closed.
  int ReadyFd() const { return m_ready.Fd(); }
  // Any thread: items put and not yet taken.
  size_t Waiting() const { return m_nWaiting.load(std::memory_order_relaxed); }

  // Worker: waits until fewer than bound items wait; false, at once, once Cancel was called.
  bool WaitForRoom(size_t bound) {
    std::unique_lock<std::mutex> lock(m_cs);
    m_cvRoom.wait(lock, [&] { return m_queItems.size() < bound || m_bCancelled; });
    return !m_bCancelled;
  }
  // Any thread: ends every WaitForRoom, now and later, until Reset.
  void Cancel() {
    {
      std::lock_guard<std::mutex> lock(m_cs);
      m_bCancelled = true;
    }
    m_cvRoom.notify_all();
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(m_cs);
    m_bCancelled = false;
  }

  // Worker: appends the items, moved, in order; one wake-up for what piles up while the stack
  // thread is busy.
  void Put(std::vector<T>& items) {
    if (!items.empty()) Append([&] {
        for (T& item : items) m_queItems.push_back(std::move(item));
      });
  }
  void Put(T item) {
    Append([&] { m_queItems.push_back(std::move(item)); });
  }

  // Stack thread: moves up to max waiting items, oldest first, into *out (cleared first); true
  // when some were left, and then the descriptor stays readable for the next poll.
  bool Take(size_t max, std::vector<T>* out) {
    m_ready.Drain();
    out->clear();
    bool bMore = false;
    {
      std::lock_guard<std::mutex> lock(m_cs);
      while (!m_queItems.empty() && out->size() < max) {
        out->push_back(std::move(m_queItems.front()));
        m_queItems.pop_front();
      }
      bMore = !m_queItems.empty();
      m_nWaiting = m_queItems.size();
    }
    m_cvRoom.notify_one();
    if (bMore) m_ready.Signal();
    return bMore;
  }

  // The worker stopped: hands each waiting item to discard and closes the descriptor.
  template <typename Discard>
  void Close(Discard discard) {
    std::lock_guard<std::mutex> lock(m_cs);
    for (T& item : m_queItems) discard(item);
    m_queItems.clear();
    m_nWaiting = 0;
    m_ready.Close();
  }

 private:
  template <typename Push>
  void Append(Push push) {
    bool bWasEmpty = false;
    {
      std::lock_guard<std::mutex> lock(m_cs);
      bWasEmpty = m_queItems.empty();
      push();
      m_nWaiting = m_queItems.size();
    }
    if (bWasEmpty) m_ready.Signal();
  }

  CWakeFd m_ready;                  // readable while m_queItems holds items
  std::mutex m_cs;
  std::condition_variable m_cvRoom; // m_queItems shrank, or Cancel
  std::deque<T> m_queItems;         // guarded by m_cs
  bool m_bCancelled = false;        // guarded by m_cs
  std::atomic<size_t> m_nWaiting{0};
};
