#include "platform/SipLedger.h"

CSipLedger::CSipLedger(size_t slots) : m_nSlots(slots), m_pSlots(new Slot[slots]) {}

int CSipLedger::Open() {
  // Round the table from where the last search stopped: a just-closed slot still draining its
  // messages is passed over without being looked at first every time.
  for (size_t n = 0; n < m_nSlots; ++n) {
    const size_t i = (m_nNext + n) % m_nSlots;
    Slot& slot = m_pSlots[i];
    if (slot.bOpen || slot.nHeld.load(std::memory_order_acquire) != 0) continue;
    slot.bOpen = true;
    m_nNext = (i + 1) % m_nSlots;
    return static_cast<int>(i);
  }
  return -1;
}

void CSipLedger::Close(int slot) {
  if (slot >= 0 && static_cast<size_t>(slot) < m_nSlots) m_pSlots[slot].bOpen = false;
}

void CSipLedger::Charge(int slot, size_t bytes) {
  if (slot >= 0 && static_cast<size_t>(slot) < m_nSlots) m_pSlots[slot].nHeld.fetch_add(bytes, std::memory_order_relaxed);
  m_nTotal.fetch_add(bytes, std::memory_order_relaxed);
}

void CSipLedger::Release(int slot, size_t bytes) {
  m_nTotal.fetch_sub(bytes, std::memory_order_relaxed);
  // Released last, so that Open never sees a free slot whose bytes the total still counts.
  if (slot >= 0 && static_cast<size_t>(slot) < m_nSlots) m_pSlots[slot].nHeld.fetch_sub(bytes, std::memory_order_release);
}

size_t CSipLedger::Held(int slot) const {
  if (slot < 0 || static_cast<size_t>(slot) >= m_nSlots) return 0;
  return m_pSlots[slot].nHeld.load(std::memory_order_relaxed);
}
