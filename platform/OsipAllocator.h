// osip's allocator for the whole process, installed while this library loads (before any osip
// allocation), so nothing needs to call in. Blocks of 1 to 32 KiB (osip's transaction records and
// rendering buffers) are recycled through per-size free lists shared by all threads; the rest go
// straight to malloc. Memory from osip must be released with osip_free (or SipFree), never free().
#pragma once
#include <cstddef>

#include "platform/HostApi.h"

// While one lives on a thread, osip's allocations there of up to 16 KiB in all are carved from one
// pooled block, which goes back once every block carved from it is freed, on whatever thread:
// the dozens of small records of one message then cost a bump and a count each instead of a
// malloc and a free. Blocks that do not fit come from the pool as usual. Inner scopes add
// nothing; off, like recycling, under the sanitizers.
class HOST_API COsipArena {
 public:
  COsipArena();
  ~COsipArena();
  COsipArena(const COsipArena&) = delete;
  COsipArena& operator=(const COsipArena&) = delete;

 private:
  void* m_pArena = nullptr;   // the arena this scope opened, or null
};

// While one lives on a thread, the blocks that thread frees from other threads' arenas are
// counted there and settled with each arena once (when the next block is from another arena, and
// at the end), not with a locked instruction each. For loops that free many messages.
class HOST_API COsipFreeBatch {
 public:
  COsipFreeBatch();
  ~COsipFreeBatch();
  COsipFreeBatch(const COsipFreeBatch&) = delete;
  COsipFreeBatch& operator=(const COsipFreeBatch&) = delete;

  struct Counts {
    void* pArena = nullptr;   // the arena the last blocks came from
    long nFreed = 0;          // blocks of it freed and not yet settled
  };

 private:
  Counts m_counts;
  bool m_bOpened = false;   // inner scopes add nothing
};

// Bytes held in the free lists, ready for reuse; 0 when recycling is off (sanitizer builds).
HOST_API size_t OsipPoolCachedBytes();
