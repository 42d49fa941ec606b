// Where the stack thread leaves what it is done with: freeing a parsed request costs about what
// parsing it did, so the records a turn let go of are freed together on a thread of their own.
#pragma once
#include <utility>
#include <vector>

#include "platform/WorkerThread.h"

class CSipReleaser {
 public:
  using Release = void (*)(void*);

  CSipReleaser() = default;
  ~CSipReleaser() { Stop(); }
  CSipReleaser(const CSipReleaser&) = delete;
  CSipReleaser& operator=(const CSipReleaser&) = delete;

  // Starts the thread; until then, and after Stop, Later frees at once.
  void Start();
  // Stack thread: release(p) runs on the thread after the next Hand.
  void Later(Release release, void* p);
  // Stack thread: hands what Later collected to the thread; the stack calls it once per turn.
  void Hand();
  // Ends the thread, after it freed what it was handed, and frees here what was not handed.
  void Stop();

 private:
  using Item = std::pair<Release, void*>;
  void Run();
  static void FreeAll(std::vector<Item>* items);

  std::vector<Item> m_vecFill;      // stack thread: this turn's
  std::vector<Item> m_vecPending;   // guarded by m_worker.Mutex(); never dropped: what is not freed leaks
  CWorkerThread m_worker;
};
