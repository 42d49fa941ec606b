#include "platform/OsipAllocator.h"

#include <osipparser2/osip_port.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

// osip asks for a 15 kB transaction record and an 8 kB rendering buffer per message. Each such
// request makes glibc fold the arena's small free chunks back together first, which costs more
// than the message itself; served from these lists, they never reach glibc's large-chunk path.
constexpr size_t kHeader = 16;          // keeps malloc's 16-byte alignment for the caller
constexpr size_t kSmallestBlock = 1024;
constexpr size_t kPooledFrom = 512;     // below this glibc's per-thread cache is the faster path
constexpr int kClasses = 6;             // blocks of 1, 2, 4, 8, 16 and 32 KiB, header included
constexpr uint32_t kUnpooled = 0xFFFFFFFF;
constexpr uint32_t kInArena = 0xFFFFFFFE;   // carved from an arena; nUnused holds its offset there
constexpr uint32_t kArenaClass = 4;         // 16 KiB: a parsed INFO, or its answer with osip's rendering buffer
// Enough for a full turn's worth of transactions of the busiest class; beyond it blocks go back.
constexpr size_t kListCapBytes = 4u << 20;

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define WEM_OSIP_POOL_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(WEM_OSIP_POOL_SANITIZED)
// A recycled block would hide a use after free from the sanitizer; the header still makes a
// block freed by the wrong allocator show up there.
constexpr bool kRecycle = false;
#else
constexpr bool kRecycle = true;
#endif

struct Header {
  uint32_t nClass;   // the free list the block returns to, or kUnpooled
  uint32_t nUnused;
  size_t nSize;      // bytes the caller asked for
};
static_assert(sizeof(Header) == kHeader, "the header must keep the caller's alignment");

// Blocks are linked through their first word while they wait.
struct FreeList {
  std::mutex csLock;       // messages are built on host threads and freed on the stack thread
  void* pHead = nullptr;   // guarded by csLock
  size_t nBytes = 0;       // guarded by csLock
};

// Constant-initialised, so usable before any constructor and never destroyed: osip memory may
// still be freed by static destructors after this library's own have run.
FreeList g_lists[kClasses];
std::atomic<size_t> g_nCachedBytes{0};

size_t BlockSize(uint32_t nClass) { return kSmallestBlock << nClass; }

uint32_t ClassOf(size_t total) {
  if (total < kPooledFrom) return kUnpooled;
  for (uint32_t nClass = 0; nClass < kClasses; ++nClass)
    if (total <= BlockSize(nClass)) return nClass;
  return kUnpooled;
}

void* Take(uint32_t nClass) {
  if (!kRecycle) return nullptr;
  FreeList& list = g_lists[nClass];
  std::lock_guard<std::mutex> lock(list.csLock);
  void* pBlock = list.pHead;
  if (!pBlock) return nullptr;
  memcpy(&list.pHead, pBlock, sizeof(void*));
  list.nBytes -= BlockSize(nClass);
  g_nCachedBytes.fetch_sub(BlockSize(nClass), std::memory_order_relaxed);
  return pBlock;
}

void Give(uint32_t nClass, void* block) {
  if (kRecycle) {
    FreeList& list = g_lists[nClass];
    std::lock_guard<std::mutex> lock(list.csLock);
    if (list.nBytes + BlockSize(nClass) <= kListCapBytes) {
      memcpy(block, &list.pHead, sizeof(void*));
      list.pHead = block;
      list.nBytes += BlockSize(nClass);
      g_nCachedBytes.fetch_add(BlockSize(nClass), std::memory_order_relaxed);
      return;
    }
  }
  free(block);
}

Header* HeaderOf(void* ptr) { return reinterpret_cast<Header*>(static_cast<char*>(ptr) - kHeader); }

// One message's allocations, in a pooled block. The block goes back when the count drops to 0.
// While its COsipArena lives, the thread running inside it counts in plain fields and the shared
// count holds a bias instead (see COsipArena::CRoute).
constexpr long kOpenBias = 1L << 40;   // far above any number of blocks one arena can carve
struct Arena {
  std::atomic<long> nRefs;   // kOpenBias while open, less what was freed outside Run; then the blocks alive
  size_t nUsed;              // bytes handed out from the block's start; touched inside Run only
  long nCarved;              // blocks carved while open; touched inside Run only
  long nFreedHere;           // of those, freed inside a Run of the same arena
  size_t nSpilled;           // bytes of blocks taken outside it while routed to it; inside Run only
};
constexpr size_t kArenaStart = (sizeof(Arena) + kHeader - 1) / kHeader * kHeader;

// The hooks' private route: the arena whose Run this thread is inside, if any. Set only by
// COsipArena::CRoute, which the holder's Run opens around its call.
thread_local Arena* t_pArena = nullptr;

// Blocks this thread frees from arenas it is not inside, counted per arena while inside a
// COsipFreeBatch's Run: a message's blocks come from one arena and go one after another.
using FreeBatch = COsipFreeBatch::Counts;
thread_local FreeBatch* t_pBatch = nullptr;

void* ArenaTake(size_t size) {
  Arena* pArena = t_pArena;
  if (!pArena || size > BlockSize(kArenaClass)) return nullptr;
  const size_t nTotal = (size + 2 * kHeader - 1) / kHeader * kHeader;
  if (nTotal > BlockSize(kArenaClass) - pArena->nUsed) return nullptr;
  char* pBlock = reinterpret_cast<char*>(pArena) + pArena->nUsed;
  auto* pHeader = reinterpret_cast<Header*>(pBlock);
  pHeader->nClass = kInArena;
  pHeader->nUnused = static_cast<uint32_t>(pArena->nUsed);
  pHeader->nSize = size;
  pArena->nUsed += nTotal;
  ++pArena->nCarved;
  return pBlock + kHeader;
}

// Any thread: whoever takes the count to 0 gives the block back.
void ArenaDrop(Arena* arena, long count) {
  if (arena->nRefs.fetch_sub(count, std::memory_order_acq_rel) != count) return;
  arena->~Arena();
  Give(kArenaClass, arena);
}

Arena* ArenaOf(Header* header) { return reinterpret_cast<Arena*>(reinterpret_cast<char*>(header) - header->nUnused); }

void FlushBatch(FreeBatch* batch) {
  if (batch->pArena) ArenaDrop(static_cast<Arena*>(batch->pArena), batch->nFreed);
  batch->pArena = nullptr;
  batch->nFreed = 0;
}

void ArenaRelease(Arena* arena) {
  if (arena == t_pArena) {
    ++arena->nFreedHere;   // a route exists only inside Run, while the arena is open
    return;
  }
  FreeBatch* pBatch = t_pBatch;
  if (!pBatch) {
    ArenaDrop(arena, 1);
    return;
  }
  if (pBatch->pArena != arena) {
    FlushBatch(pBatch);
    pBatch->pArena = arena;
  }
  ++pBatch->nFreed;
}

void* Allocate(size_t size) {
  if (size > SIZE_MAX - kHeader) return nullptr;
  if (void* pCarved = ArenaTake(size)) return pCarved;
  const uint32_t nClass = ClassOf(size + kHeader);
  if (t_pArena) t_pArena->nSpilled += nClass == kUnpooled ? size + kHeader : BlockSize(nClass);
  void* pBlock = nClass == kUnpooled ? nullptr : Take(nClass);
  if (!pBlock) pBlock = malloc(nClass == kUnpooled ? size + kHeader : BlockSize(nClass));
  if (!pBlock) return nullptr;
  auto* pHeader = static_cast<Header*>(pBlock);
  pHeader->nClass = nClass;
  pHeader->nUnused = 0;
  pHeader->nSize = size;
  return static_cast<char*>(pBlock) + kHeader;
}

void Release(void* ptr) {
  if (!ptr) return;
  Header* pHeader = HeaderOf(ptr);
  if (pHeader->nClass == kInArena)
    ArenaRelease(ArenaOf(pHeader));
  else if (pHeader->nClass == kUnpooled)
    free(pHeader);
  else
    Give(pHeader->nClass, pHeader);
}

void* Reallocate(void* ptr, size_t size) {
  if (!ptr) return Allocate(size);
  if (size > SIZE_MAX - kHeader) return nullptr;
  Header* pHeader = HeaderOf(ptr);
  const uint32_t nWanted = ClassOf(size + kHeader);
  if (pHeader->nClass != kUnpooled && pHeader->nClass != kInArena && size + kHeader <= BlockSize(pHeader->nClass)) {
    pHeader->nSize = size;
    return ptr;
  }
  if (pHeader->nClass == kUnpooled && nWanted == kUnpooled) {
    auto* pGrown = static_cast<Header*>(realloc(pHeader, size + kHeader));
    if (!pGrown) return nullptr;
    pGrown->nSize = size;
    return reinterpret_cast<char*>(pGrown) + kHeader;
  }
  void* pMoved = Allocate(size);
  if (!pMoved) return nullptr;
  memcpy(pMoved, ptr, pHeader->nSize < size ? pHeader->nSize : size);
  Release(ptr);
  return pMoved;
}

// Before every other initialiser of this library (the stack's transactions start osip while
// loading): a block that malloc handed to osip must never reach Release (see OsipAllocator.h).
__attribute__((constructor(101))) void InstallOsipAllocator() {
  osip_set_allocators(&Allocate, &Reallocate, &Release);
}

}  // namespace

COsipArena::COsipArena() {
  if (!kRecycle) return;
  void* pBlock = Take(kArenaClass);
  if (!pBlock) pBlock = malloc(BlockSize(kArenaClass));
  if (!pBlock) return;
  m_pArena = new (pBlock) Arena{{kOpenBias}, kArenaStart, 0, 0, 0};
}

COsipArena::~COsipArena() {
  if (!m_pArena) return;
  auto* pArena = static_cast<Arena*>(m_pArena);
  // What is left is the blocks still alive; they take it to 0 wherever they are freed.
  ArenaDrop(pArena, kOpenBias - (pArena->nCarved - pArena->nFreedHere));
}

size_t COsipArena::Bytes() const {
  if (!m_pArena) return 0;
  return BlockSize(kArenaClass) + static_cast<const Arena*>(m_pArena)->nSpilled;
}

COsipArena::CRoute::CRoute(void* pArena) : m_pPrevious(t_pArena) {
  if (pArena) t_pArena = static_cast<Arena*>(pArena);
}

COsipArena::CRoute::~CRoute() { t_pArena = static_cast<Arena*>(m_pPrevious); }

COsipFreeBatch::CRoute::CRoute(Counts* counts) : m_pCounts(kRecycle && !t_pBatch ? counts : nullptr) {
  if (m_pCounts) t_pBatch = m_pCounts;
}

COsipFreeBatch::CRoute::~CRoute() {
  if (!m_pCounts) return;
  t_pBatch = nullptr;
  FlushBatch(m_pCounts);
}

size_t OsipPoolCachedBytes() { return g_nCachedBytes.load(std::memory_order_relaxed); }

void OsipPoolRelease() {
  for (uint32_t nClass = 0; nClass < kClasses; ++nClass) {
    FreeList& list = g_lists[nClass];
    void* pHead = nullptr;
    {
      std::lock_guard<std::mutex> lock(list.csLock);
      pHead = list.pHead;
      list.pHead = nullptr;
      g_nCachedBytes.fetch_sub(list.nBytes, std::memory_order_relaxed);
      list.nBytes = 0;
    }
    while (pHead) {
      void* pNext = nullptr;
      memcpy(&pNext, pHead, sizeof(void*));
      free(pHead);
      pHead = pNext;
    }
  }
}
