// What received messages hold, counted per connection and in all: the stream wires stop reading
// a connection, or every one, while too much of what it sent is still held, and memory goes back
// to the system once the total has fallen from a peak.
#pragma once
#include <atomic>
#include <cstddef>
#include <memory>

// What received messages really hold, per connection and in all, from the moment a wire frames
// or reads them until their last copy is freed (on whatever thread frees it). Datagrams have no
// connection: they count in the total only.
class CSipLedger {
 public:
  explicit CSipLedger(size_t slots);
  CSipLedger(const CSipLedger&) = delete;
  CSipLedger& operator=(const CSipLedger&) = delete;

  // Stack thread: a slot for a new connection; -1 when none is free. A slot is not handed out
  // again until everything charged to it has been released.
  int Open();
  // Stack thread: the connection ended; the slot frees once its count is 0. -1 is ignored.
  void Close(int slot);
  // Any thread; a slot of -1 is charged to the total only.
  void Charge(int slot, size_t bytes);
  void Release(int slot, size_t bytes);
  // What slot holds; 0 for -1.
  size_t Held(int slot) const;
  size_t Total() const { return m_nTotal.load(std::memory_order_relaxed); }

 private:
  struct Slot {
    std::atomic<size_t> nHeld{0};
    bool bOpen = false;   // stack thread only
  };

  const size_t m_nSlots;
  std::unique_ptr<Slot[]> m_pSlots;
  size_t m_nNext = 0;     // stack thread: where Open looks first
  std::atomic<size_t> m_nTotal{0};
};

// What each held message costs beyond its text and parse: its places in the parse batch, the
// delivery queue and the server transactions (entry, index nodes, view record), rounded up.
constexpr size_t kSipHeldOverhead = 512;

// Travels with a received message from framing to free.
struct SipHeld {
  int nSlot = -1;
  size_t nBytes = 0;
};
