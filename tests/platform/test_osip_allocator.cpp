// The allocator every osip allocation of the process goes through: blocks move between size
// classes and threads without losing bytes, every size osip asks for is served, and an arena
// serves only the calls run inside it.
#include <gtest/gtest.h>

#include <osipparser2/osip_port.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/OsipAllocator.h"
#include "platform/SipMessage.h"

namespace {

void Fill(char* data, size_t size, char seed) {
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(seed + i * 7);
}

bool Holds(const char* data, size_t size, char seed) {
  for (size_t i = 0; i < size; ++i)
    if (data[i] != static_cast<char>(seed + i * 7)) return false;
  return true;
}

TEST(OsipAllocator, ReallocKeepsTheBytesAcrossEverySizeClass) {
  // Below the pooled sizes, inside each class, across class edges, and past the largest class.
  const size_t sizes[] = {1, 100, 511, 600, 1008, 1009, 3000, 8192, 15000, 32752, 32753, 70000, 5};
  char* data = static_cast<char*>(osip_malloc(sizes[0]));
  ASSERT_NE(nullptr, data);
  Fill(data, sizes[0], 3);
  size_t kept = sizes[0];
  for (size_t size : sizes) {
    data = static_cast<char*>(osip_realloc(data, size));
    ASSERT_NE(nullptr, data) << "size " << size;
    const size_t common = kept < size ? kept : size;
    EXPECT_TRUE(Holds(data, common, 3)) << "grown or shrunk to " << size;
    Fill(data, size, 3);
    kept = size;
  }
  osip_free(data);
}

TEST(OsipAllocator, BlocksFreedOnAnotherThreadAreReusedIntact) {
  // Messages are built on host threads and freed on the stack thread.
  for (int round = 0; round < 50; ++round) {
    std::vector<char*> blocks;
    std::thread maker([&] {
      for (size_t size : {700u, 2000u, 9000u, 15000u, 30000u}) {
        char* block = static_cast<char*>(osip_malloc(size));
        ASSERT_NE(nullptr, block);
        Fill(block, size, static_cast<char>(round));
        blocks.push_back(block);
      }
    });
    maker.join();
    std::thread freer([&] {
      const size_t sizes[] = {700, 2000, 9000, 15000, 30000};
      for (size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_TRUE(Holds(blocks[i], sizes[i], static_cast<char>(round))) << "block " << i;
        osip_free(blocks[i]);
      }
    });
    freer.join();
  }
}

// True when freed blocks go back to the lists (not under the sanitizers).
bool Recycling() {
  void* block = osip_malloc(2000);   // osip_free is a macro that names its argument twice
  const size_t taken = OsipPoolCachedBytes();   // after a block the list held went out
  osip_free(block);
  return OsipPoolCachedBytes() > taken;
}

// An arena's blocks outlive its scope, move between threads, grow out of it, and the arena's
// block returns to the pool only when the last of them is freed.
TEST(OsipAllocator, ArenaBlocksLiveOnUntilTheLastIsFreedOnAnyThread) {
  const bool bRecycling = Recycling();
  const size_t sizes[] = {20000, 9000, 4000, 300, 24, 1};   // the first never fits
  std::vector<char*> blocks;
  {
    COsipArena arena;
    arena.Run([&] {
      arena.Run([&] {   // a nested run of the same arena adds nothing
        for (size_t i = 0; i < sizeof(sizes) / sizeof(sizes[0]); ++i) {
          blocks.push_back(static_cast<char*>(osip_malloc(sizes[i])));
          ASSERT_NE(nullptr, blocks.back());
          Fill(blocks.back(), sizes[i], static_cast<char>(i));
        }
      });
    });
  }
  blocks[3] = static_cast<char*>(osip_realloc(blocks[3], 50000));   // out of the arena
  ASSERT_NE(nullptr, blocks[3]);
  EXPECT_TRUE(Holds(blocks[3], sizes[3], 3));
  const size_t cachedBefore = OsipPoolCachedBytes();
  std::thread freer([&] {
    for (size_t i = 0; i + 1 < blocks.size(); ++i) {
      EXPECT_TRUE(Holds(blocks[i], sizes[i], static_cast<char>(i))) << "block " << i;
      osip_free(blocks[i]);
    }
  });
  freer.join();
  const size_t cachedWithOneLeft = OsipPoolCachedBytes();
  EXPECT_TRUE(Holds(blocks.back(), sizes[5], 5));
  osip_free(blocks.back());
  if (bRecycling) {
    EXPECT_GE(cachedWithOneLeft, cachedBefore);
    EXPECT_EQ(OsipPoolCachedBytes(), cachedWithOneLeft + 16384) << "the arena's block goes back with its last block";
  }
}

// The opening thread counts its arena's blocks without the shared count while the scope lives,
// and a batch settles another thread's frees per arena: either way the arena's block goes back
// exactly when its last block is freed, not before and not twice.
TEST(OsipAllocator, ArenaBlockGoesBackOnceWhereverItsLastBlockIsFreed) {
  if (!Recycling()) GTEST_SKIP() << "blocks are not recycled under the sanitizers";
  constexpr size_t kArena = 16384;
  auto carve = [](COsipArena& arena, size_t count) {
    std::vector<void*> blocks;
    arena.Run([&] {
      for (size_t i = 0; i < count; ++i) blocks.push_back(osip_malloc(100 + i));
    });
    return blocks;
  };
  auto freeAll = [](const std::vector<void*>& blocks) {
    for (void* block : blocks) osip_free(block);
  };

  {  // every block freed inside a run of its arena: back as the arena closes
    size_t open = 0;
    {
      COsipArena arena;
      open = OsipPoolCachedBytes();
      const std::vector<void*> blocks = carve(arena, 8);
      arena.Run([&] { freeAll(blocks); });
      EXPECT_EQ(open, OsipPoolCachedBytes()) << "an open arena never goes back";
    }
    EXPECT_EQ(open + kArena, OsipPoolCachedBytes());
  }
  {  // some freed inside a run, one on the holder's thread outside any run, the rest after it closed
    std::vector<void*> blocks;
    {
      COsipArena arena;
      blocks = carve(arena, 8);
      arena.Run([&] { osip_free(blocks[0]); });
      osip_free(blocks[7]);
    }
    const size_t closed = OsipPoolCachedBytes();
    freeAll(std::vector<void*>(blocks.begin() + 1, blocks.end() - 2));
    EXPECT_EQ(closed, OsipPoolCachedBytes());
    osip_free(blocks[6]);
    EXPECT_EQ(closed + kArena, OsipPoolCachedBytes());
  }
  {  // freed by another thread while the scope is open: back as it closes
    size_t open = 0;
    {
      COsipArena arena;
      open = OsipPoolCachedBytes();
      const std::vector<void*> blocks = carve(arena, 5);
      std::thread([&] { freeAll(blocks); }).join();
      EXPECT_EQ(open, OsipPoolCachedBytes());
    }
    EXPECT_EQ(open + kArena, OsipPoolCachedBytes());
  }
  {  // two arenas' blocks interleaved, freed in one batch elsewhere: each settled once, the last at its end
    std::vector<void*> first, second;
    {
      COsipArena arena;
      first = carve(arena, 6);
    }
    {
      COsipArena arena;
      second = carve(arena, 4);
    }
    const size_t closed = OsipPoolCachedBytes();
    std::thread([&] {
      COsipFreeBatch batch;
      batch.Run([&] {
        for (size_t i = 0; i < first.size(); ++i) {
          osip_free(first[i]);
          if (i < second.size()) osip_free(second[i]);
        }
        EXPECT_EQ(closed + kArena, OsipPoolCachedBytes()) << "the second arena went back at the switch; the first waits";
      });
    }).join();
    EXPECT_EQ(closed + 2 * kArena, OsipPoolCachedBytes());
  }
}

// An arena serves only what runs inside it: not its holder's thread outside Run, not another
// thread meanwhile, and an inner arena's run takes over and hands back to the outer one.
TEST(OsipAllocator, AnArenaServesOnlyTheCallsRunInsideIt) {
  if (!Recycling()) GTEST_SKIP() << "blocks are not recycled under the sanitizers";
  // An arena carves one block after another: 64 bytes and a 16-byte header each.
  constexpr ptrdiff_t kStride = 80;
  COsipArena outer;
  void* pOuter = outer.Run([] { return osip_malloc(64); });
  void* pOutside = osip_malloc(64);   // the holder's thread, but outside Run
  void* pOther = nullptr;
  void* pOuterAgain = nullptr;
  outer.Run([&] {
    std::thread([&] { pOther = osip_malloc(64); }).join();
    COsipArena inner;
    void* pInner = inner.Run([] { return osip_malloc(64); });
    osip_free(pInner);
    pOuterAgain = osip_malloc(64);
  });
  // Had any of the three come from the outer arena, the second outer block would lie further on.
  EXPECT_EQ(kStride, static_cast<char*>(pOuterAgain) - static_cast<char*>(pOuter))
      << "served outside Run, to another thread, or to an inner arena's run";
  for (void* block : {pOuter, pOutside, pOther, pOuterAgain}) osip_free(block);
}

// After a peak the free lists go back to malloc, and the pool serves on as before.
TEST(OsipAllocator, ReleasedListsHoldNothingAndTheBlocksComeAfresh) {
  if (!Recycling()) GTEST_SKIP() << "blocks are not recycled under the sanitizers";
  std::vector<void*> blocks;
  for (size_t size = 600; size <= 30000; size *= 2) blocks.push_back(osip_malloc(size));
  for (void* block : blocks) osip_free(block);
  ASSERT_GT(OsipPoolCachedBytes(), 0u);
  OsipPoolRelease();
  EXPECT_EQ(0u, OsipPoolCachedBytes());
  char* pAfter = static_cast<char*>(osip_malloc(5000));
  ASSERT_NE(nullptr, pAfter);
  memset(pAfter, 'x', 5000);
  osip_free(pAfter);
  EXPECT_EQ(8192u, OsipPoolCachedBytes()) << "a block freed afterwards is kept again";
}

TEST(OsipAllocator, MessagesBuiltAndRenderedThroughItRoundTrip) {
  SipMessage* msg = nullptr;
  ASSERT_EQ(0, SipInfoBuild(&msg, "sip:9000@127.0.0.1:5070", "sip:800@127.0.0.1"));
  const std::string body(20000, 'x');  // a body past the 16 KiB class
  SipMsgSetContentType(msg, "text/xml");
  SipMsgSetBody(msg, body.data(), body.size());
  char* text = nullptr;
  size_t len = 0;
  ASSERT_EQ(0, SipMsgToText(msg, &text, &len));
  SipMessage* parsed = nullptr;
  {
    COsipArena arena;   // as the UDP stack parses
    parsed = arena.Run([&] { return SipMsgParse(text, len); });
  }
  ASSERT_NE(nullptr, parsed);
  osip_body_t* parsedBody = nullptr;
  ASSERT_EQ(0, SipMsgGetBody(parsed, 0, &parsedBody));
  char* bodyText = nullptr;
  size_t bodyLen = 0;
  ASSERT_EQ(0, SipBodyToText(parsedBody, &bodyText, &bodyLen));
  EXPECT_EQ(body, std::string(bodyText, bodyLen));
  SipFree(bodyText);
  SipFree(text);
  SipMsgFree(parsed);
  SipMsgFree(msg);
}

}  // namespace
