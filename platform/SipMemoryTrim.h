// Memory back to the system after a peak of received requests: after a flood glibc keeps the
// freed pages of its arenas, and handed back, the stack's RSS falls with the load.
#pragma once
#include <atomic>
#include <cstddef>

class CSipMemoryTrim {
 public:
  // byteBound: what the server transactions may hold (NetOptions::nServerBytes).
  explicit CSipMemoryTrim(size_t byteBound);

  // Stack thread, once per turn: what the stack holds of received requests now. Trims when that
  // has fallen from its peak by enough to be worth a trim; true when it trimmed.
  bool AfterTurn(size_t bytes);
  // Any thread: trims since the start.
  long Trims() const { return m_lTrims; }

 private:
  const size_t m_nTrimFrom;   // the least fall worth a trim
  size_t m_nPeakBytes = 0;    // since the last trim
  std::atomic<long> m_lTrims{0};
};
