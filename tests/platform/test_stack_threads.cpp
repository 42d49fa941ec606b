// The socket stack's thread pieces on their own: the wake descriptor, the one way to stop a
// worker, the hand-off from a worker to the stack thread, and the releaser.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/SipHandoff.h"
#include "platform/SipReleaser.h"
#include "platform/WakeFd.h"
#include "platform/WorkerThread.h"

namespace {

// The zero timeout makes poll look at the present state without waiting, and nothing is read, so
// calling this never changes what the descriptor reports.
bool Readable(int fd) {
  pollfd pfd{fd, POLLIN, 0};
  return poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLIN);
}

TEST(WakeFd, SignalsPileIntoOneWakeThatDrainClears) {
  CWakeFd wake;
  ASSERT_TRUE(wake.Open());
  EXPECT_FALSE(Readable(wake.Fd()));
  wake.Signal();
  wake.Signal();
  EXPECT_TRUE(Readable(wake.Fd()));
  wake.Drain();
  EXPECT_FALSE(Readable(wake.Fd())) << "one drain takes every signal since the last";
  wake.Drain();   // nothing pending: no block, no error
  wake.Close();
  EXPECT_EQ(-1, wake.Fd());
  wake.Signal();  // closed: nothing to write to
  wake.Drain();
}

TEST(WorkerThread, StopEndsALoopWaitingOnItsCondition) {
  CWorkerThread worker;
  // The wait gives up the mutex while it sleeps and holds it again at each test of Stopping, so a
  // spurious wake only goes round the loop.
  worker.Start([&] {
    std::unique_lock<std::mutex> lock(worker.Mutex());
    while (!worker.Stopping()) worker.Cv().wait(lock);
  });
  EXPECT_TRUE(worker.Running());
  worker.Stop();
  EXPECT_FALSE(worker.Running());
  worker.Stop();   // stopped already: nothing
}

TEST(WorkerThread, StopWakesALoopBlockedElsewhere) {
  CWorkerThread worker;
  CWakeFd stop;
  ASSERT_TRUE(stop.Open());
  // This loop looks at neither Stopping nor the condition variable; it goes round again only when
  // poll fails, for instance when a signal interrupts it.
  worker.Start([&] {
    pollfd pfd{stop.Fd(), POLLIN, 0};
    while (poll(&pfd, 1, -1) < 0) {
    }
  });
  // Only this callback can end the poll, which has no timeout; without it the thread would stay
  // blocked.
  worker.Stop([&] { stop.Signal(); });
  EXPECT_FALSE(worker.Running());
}

// A wire closed and opened again must run its threads again: a flag left set ended them at once.
TEST(WorkerThread, RestartsAfterStop) {
  CWorkerThread worker;
  for (int nRun = 0; nRun < 2; ++nRun) {
    // Starts as true, so only the thread's own store can make the check after Stop pass.
    std::atomic<bool> bSawStopAtStart{true};
    std::atomic<bool> bStarted{false};
    worker.Start([&] {
      std::unique_lock<std::mutex> lock(worker.Mutex());
      bSawStopAtStart = worker.Stopping();
      bStarted = true;
      worker.Cv().notify_all();
      worker.Cv().wait(lock, [&] { return worker.Stopping(); });
    });
    {
      // Stop must not come before the thread has recorded the flag, or a true value would prove
      // nothing about the last run. The block then releases the mutex, which the thread needs to
      // return from its own wait.
      std::unique_lock<std::mutex> lock(worker.Mutex());
      worker.Cv().wait(lock, [&] { return bStarted.load(); });
    }
    worker.Stop();
    EXPECT_FALSE(bSawStopAtStart) << "run " << nRun;
  }
}

TEST(StopWorker, StopsAThreadOverItsOwnMembers) {
  std::mutex cs;
  std::condition_variable cv;
  bool bStop = false;
  // bStop can be a plain bool because the thread reads it only with cs held.
  std::thread thread([&] {
    std::unique_lock<std::mutex> lock(cs);
    cv.wait(lock, [&] { return bStop; });
  });
  StopWorker(thread, cs, cv, bStop);
  EXPECT_FALSE(thread.joinable());
  EXPECT_FALSE(bStop) << "cleared for a later start";
}

TEST(SipHandoff, TakesInOrderUpToItsBoundAndStaysReadableForTheRest) {
  CSipHandoff<std::string> handoff;
  ASSERT_TRUE(handoff.Open());
  std::vector<std::string> vecIn = {"a", "b", "c"};
  handoff.Put(vecIn);
  handoff.Put(std::string("d"));
  handoff.Put(std::string("e"));
  EXPECT_EQ(5u, handoff.Waiting());
  EXPECT_TRUE(Readable(handoff.ReadyFd()));

  struct Take {
    size_t nMax;
    std::vector<std::string> vecExpected;
    bool bMore;
  };
  // Five items at two per take come out as 2, 2, 1 and 0. The result tells whether items remain,
  // not whether any were taken: the third take delivers "e" and still returns false.
  const Take kTakes[] = {{2, {"a", "b"}, true}, {2, {"c", "d"}, true}, {2, {"e"}, false}, {2, {}, false}};
  // The old entry shows that a take replaces the vector's contents instead of appending to them.
  std::vector<std::string> vecOut = {"stale"};
  for (size_t i = 0; i < sizeof(kTakes) / sizeof(kTakes[0]); ++i) {
    const Take& take = kTakes[i];
    EXPECT_EQ(take.bMore, handoff.Take(take.nMax, &vecOut)) << "take " << i;
    EXPECT_EQ(take.vecExpected, vecOut) << "take " << i;
    EXPECT_EQ(take.bMore, Readable(handoff.ReadyFd())) << "take " << i << ": readable exactly while items wait";
  }
  EXPECT_EQ(0u, handoff.Waiting());
}

TEST(SipHandoff, AWorkerWaitsForRoomUntilATakeOrCancel) {
  CSipHandoff<int> handoff;
  ASSERT_TRUE(handoff.Open());
  std::atomic<int> nPut{0};
  std::thread worker([&] {
    // The bound belongs to WaitForRoom, not to Put, so the worker has to ask before each item.
    for (int i = 0; i < 4 && handoff.WaitForRoom(2); ++i) {
      handoff.Put(i);
      ++nPut;
    }
  });
  std::vector<int> vecAll;
  std::vector<int> vecOut;
  while (vecAll.size() < 4) {
    pollfd pfd{handoff.ReadyFd(), POLLIN, 0};
    ASSERT_EQ(1, poll(&pfd, 1, 10000));
    EXPECT_LE(handoff.Waiting(), 2u) << "the worker never runs further ahead than its bound";
    // Taking one item at a time frees one place, so the worker has to wait for room repeatedly.
    handoff.Take(1, &vecOut);
    vecAll.insert(vecAll.end(), vecOut.begin(), vecOut.end());
  }
  worker.join();
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), vecAll);

  // The queue is empty here, so these two items fill it to the bound of 2 that the next thread
  // asks for.
  handoff.Put(4);
  handoff.Put(5);
  std::thread blocked([&] { EXPECT_FALSE(handoff.WaitForRoom(2)); });
  // Cancel may run before or after the thread reaches its wait; the result is false either way,
  // because cancellation lasts until Reset.
  handoff.Cancel();
  blocked.join();
  EXPECT_FALSE(handoff.WaitForRoom(100)) << "cancelled until Reset";
  handoff.Reset();
  EXPECT_TRUE(handoff.WaitForRoom(100));

  std::vector<int> vecDiscarded;
  // The two items outlive Cancel and Reset, and Close passes them to the callback in order, where
  // an owner could release them.
  handoff.Close([&](int& item) { vecDiscarded.push_back(item); });
  EXPECT_EQ((std::vector<int>{4, 5}), vecDiscarded);
  EXPECT_EQ(0u, handoff.Waiting());
  EXPECT_EQ(-1, handoff.ReadyFd());
}

// idCaller is taken at construction, so build this on the thread that calls Later. The other
// fields are atomic because Release may run on another thread.
struct Freed {
  std::atomic<int> nCount{0};
  std::atomic<bool> bOnCaller{false};
  std::thread::id idCaller = std::this_thread::get_id();
};

void Release(void* p) {
  Freed* pFreed = static_cast<Freed*>(p);
  if (std::this_thread::get_id() == pFreed->idCaller) pFreed->bOnCaller = true;
  ++pFreed->nCount;
}

TEST(SipReleaser, FreesAtOnceWithoutItsThread) {
  CSipReleaser releaser;
  Freed freed;
  releaser.Later(&Release, &freed);
  EXPECT_EQ(1, freed.nCount);
  EXPECT_TRUE(freed.bOnCaller);
}

TEST(SipReleaser, FreesWhatWasHandedOnItsThreadAndTheRestAtStop) {
  CSipReleaser releaser;
  releaser.Start();
  Freed handed;
  Freed kept;
  for (int i = 0; i < 3; ++i) releaser.Later(&Release, &handed);
  EXPECT_EQ(0, handed.nCount) << "nothing before the turn hands it over";
  releaser.Hand();
  // Queued after Hand, so it is not part of the batch already given to the thread.
  releaser.Later(&Release, &kept);
  // Stop has to come before the scope ends: both records are declared after the releaser and so
  // are destroyed before it.
  releaser.Stop();
  EXPECT_EQ(3, handed.nCount);
  EXPECT_FALSE(handed.bOnCaller) << "handed records are freed on the releaser's thread";
  EXPECT_EQ(1, kept.nCount) << "what was never handed is freed by Stop, not leaked";
}

}  // namespace
