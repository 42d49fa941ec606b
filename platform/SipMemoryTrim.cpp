#include "platform/SipMemoryTrim.h"

#include <malloc.h>

#include <algorithm>

namespace {

// Memory goes back to the system once what the server transactions hold falls to an eighth of
// a peak of at least this (or an eighth of the byte bound, when that is smaller, but no less
// than kTrimAtLeastBytes).
constexpr size_t kTrimFromBytes = 16u << 20;
constexpr size_t kTrimAtLeastBytes = 64u << 10;   // a trim costs; not for small change

}  // namespace

CSipMemoryTrim::CSipMemoryTrim(size_t byteBound)
    : m_nTrimFrom(std::max(kTrimAtLeastBytes, std::min(kTrimFromBytes, byteBound / 8))) {}

bool CSipMemoryTrim::AfterTurn(size_t bytes) {
  m_nPeakBytes = std::max(m_nPeakBytes, bytes);
  if (m_nPeakBytes < m_nTrimFrom || bytes > m_nPeakBytes / 8) return false;
  malloc_trim(0);
  ++m_lTrims;
  m_nPeakBytes = bytes;
  return true;
}
