// osip's allocator for the whole process. Blocks of 1 to 32 KiB (osip's transaction records and
// rendering buffers) are recycled through per-size free lists shared by all threads; the rest go
// straight to malloc. Memory from osip must be released with osip_free (or SipFree), never free().
//
// Installed by a priority constructor while this library loads, and it must stay that way: every
// osip block carries the pool's header, so a block malloc handed out before the install would be
// misread when freed through the pool (and a pooled one corrupt malloc's heap the other way round).
// osip_set_allocators is process-wide and takes no context, host code calls osip directly through
// the public headers, and this library's own initialisers parse and start osip while it loads:
// only a constructor that runs before all of them sees no osip block allocated yet.
#pragma once
#include <cstddef>
#include <utility>

#include "platform/HostApi.h"

// A pooled block that osip's allocations of up to 16 KiB in all are carved from while code runs
// inside it (Run): the dozens of small records of one message then cost a bump and a count each
// instead of a malloc and a free. The holder names it at each call; osip's hooks take no context,
// so Run routes them through a thread-local for its duration and restores the previous route after.
// The block goes back once the arena is destroyed and every block carved from it is freed, on
// whatever thread. Blocks that do not fit come from the pool as usual; without a block (sanitizer
// builds, out of memory) Run just runs. Run on one thread at a time.
class HOST_API COsipArena {
 public:
  COsipArena();
  ~COsipArena();
  COsipArena(const COsipArena&) = delete;
  COsipArena& operator=(const COsipArena&) = delete;

  // Runs fn with this thread's osip allocations carved from this arena; returns what fn returns.
  template <typename F>
  decltype(auto) Run(F&& fn) {
    CRoute route(m_pArena);
    return std::forward<F>(fn)();
  }
  // What the runs so far took: the arena's block and the blocks that did not fit in it (counted
  // as taken, frees not subtracted); 0 without a block. Between runs, on the thread that runs it.
  size_t Bytes() const;

 private:
  // While it lives, this thread's hooks carve from pArena (when not null), and blocks of it freed
  // here are counted in its plain fields: a locked instruction per carve stalls on the stores
  // before it, and those land on lines the last thread to free the block still holds.
  class HOST_API CRoute {
   public:
    explicit CRoute(void* pArena);
    ~CRoute();
    CRoute(const CRoute&) = delete;
    CRoute& operator=(const CRoute&) = delete;

   private:
    void* m_pPrevious;
  };

  void* m_pArena = nullptr;   // the arena's block, owned until destroyed; null without one
};

// Frees of many messages' blocks, from other threads' arenas, counted here and settled with each
// arena once (when the next block is from another arena, and when Run returns), not with a locked
// instruction each. For loops that free many messages.
class HOST_API COsipFreeBatch {
 public:
  COsipFreeBatch() = default;
  COsipFreeBatch(const COsipFreeBatch&) = delete;
  COsipFreeBatch& operator=(const COsipFreeBatch&) = delete;

  // Runs fn with this thread's frees of arena blocks counted in this batch, settled before it
  // returns; returns what fn returns. Run on one thread at a time.
  template <typename F>
  decltype(auto) Run(F&& fn) {
    CRoute route(&m_counts);
    return std::forward<F>(fn)();
  }

  struct Counts {
    void* pArena = nullptr;   // the arena the last blocks came from
    long nFreed = 0;          // blocks of it freed and not yet settled
  };

 private:
  // While it lives, this thread's frees are counted in counts (unless a batch already counts
  // them); settles what it counted when it ends.
  class HOST_API CRoute {
   public:
    explicit CRoute(Counts* counts);
    ~CRoute();
    CRoute(const CRoute&) = delete;
    CRoute& operator=(const CRoute&) = delete;

   private:
    Counts* m_pCounts;   // null when an outer batch counts
  };

  Counts m_counts;
};

// Bytes held in the free lists, ready for reuse; 0 when recycling is off (sanitizer builds).
HOST_API size_t OsipPoolCachedBytes();
// Any thread: gives every block of the free lists back to malloc, for a trim after a peak.
HOST_API void OsipPoolRelease();
