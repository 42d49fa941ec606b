/*
 * Takes the cost of freeing off the thread that queues it. Later fills a list without a lock, Hand
 * moves that list under the worker's mutex, and Run swaps it out and frees it with the mutex
 * released. Start comes first, then Later and Hand each turn, then Stop.
 */
#include "platform/SipReleaser.h"

#include "platform/OsipAllocator.h"

void CSipReleaser::Start() {
  if (!m_worker.Running()) m_worker.Start([this] { Run(); });
}

void CSipReleaser::Later(Release release, void* p) {
  if (!m_worker.Running()) {
    release(p);
    return;
  }
  m_vecFill.emplace_back(release, p);
}

void CSipReleaser::Hand() {
  if (m_vecFill.empty()) return;
  {
    std::lock_guard<std::mutex> lock(m_worker.Mutex());
    if (m_vecPending.empty())
      m_vecPending.swap(m_vecFill);
    else
      m_vecPending.insert(m_vecPending.end(), m_vecFill.begin(), m_vecFill.end());
  }
  m_vecFill.clear();
  m_worker.Cv().notify_one();
}

void CSipReleaser::Run() {
  std::vector<Item> vecFreeing;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(m_worker.Mutex());
      m_worker.Cv().wait(lock, [this] { return m_worker.Stopping() || !m_vecPending.empty(); });
      // Woken by a stop, the thread still frees what is pending and leaves only once nothing is.
      if (m_vecPending.empty()) return;
      vecFreeing.swap(m_vecPending);
    }
    FreeAll(&vecFreeing);
  }
}

void CSipReleaser::FreeAll(std::vector<Item>* items) {
  COsipFreeBatch batch;
  batch.Run([&] {
    for (const Item& item : *items) item.first(item.second);
  });
  items->clear();
}

void CSipReleaser::Stop() {
  m_worker.Stop();
  FreeAll(&m_vecPending);
  FreeAll(&m_vecFill);
}
