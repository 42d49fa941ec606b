#include "platform/SipMemoryTrim.h"

#include <malloc.h>

#include <algorithm>

#include "platform/OsipAllocator.h"

namespace {

// Memory goes back to the system once what the stack holds has fallen by this from its peak (or
// by an eighth of the byte bound, when that is smaller, but no less than kTrimAtLeastBytes). By
// an amount, not to a fraction: after a UDP flood the answered transactions stay for Timer J,
// and the backlog freed around them must not wait for those. A trim per so much freed keeps its
// cost a small part of the work that freed it.
constexpr size_t kTrimFromBytes = 16u << 20;
constexpr size_t kTrimAtLeastBytes = 64u << 10;   // a trim costs; not for small change

}  // namespace

CSipMemoryTrim::CSipMemoryTrim(size_t byteBound)
    : m_nTrimFrom(std::max(kTrimAtLeastBytes, std::min(kTrimFromBytes, byteBound / 8))) {}

bool CSipMemoryTrim::AfterTurn(size_t bytes) {
  m_nPeakBytes = std::max(m_nPeakBytes, bytes);
  if (m_nPeakBytes - bytes < m_nTrimFrom) return false;
  OsipPoolRelease();   // blocks cached for a load that has passed
  malloc_trim(0);
  ++m_lTrims;
  m_nPeakBytes = bytes;
  return true;
}
