// The host bus: subscriptions, publishing, listeners and their removal across threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/HostBus.h"
#include "platform/XmlCursor.h"

namespace {

constexpr int kSettings = 0x60001;
constexpr int kLogout = 0x60005;

// What the callbacks saw, in call order.
std::vector<std::string> g_vecCalls;

int RecordA(int code, XmlCursor* doc, XmlCursor*) {
  g_vecCalls.push_back("A:" + std::to_string(code) + ":" + (doc ? doc->DocText() : "null"));
  return 1;
}

int RecordB(int code, XmlCursor*, XmlCursor*) {
  g_vecCalls.push_back("B:" + std::to_string(code));
  return 2;
}

// Unsubscribes itself and subscribes B while the bus is delivering.
int Rewire(int code, XmlCursor*, XmlCursor*) {
  g_vecCalls.push_back("Rewire");
  HostUnsubscribe(code, Rewire);
  HostSubscribe(code, RecordB);
  return 3;
}

class HostBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostBusReset();
    g_vecCalls.clear();
  }
  void TearDown() override { HostBusReset(); }
};

TEST_F(HostBusTest, SubscribeTwiceDeliversOnceInOrder) {
  EXPECT_EQ(HostSubscribe(kSettings, RecordB), 0);
  EXPECT_EQ(HostSubscribe(kSettings, RecordA), 0);
  EXPECT_EQ(HostSubscribe(kSettings, RecordB), 0);
  EXPECT_EQ(HostSubscribe(kLogout, RecordA), 0);
  XmlCursor doc("<system-settings/>");
  bool delivered = false;
  EXPECT_EQ(HostPublish(kSettings, &doc, nullptr, &delivered), 1) << "the last subscriber's result";
  EXPECT_TRUE(delivered);
  EXPECT_EQ(g_vecCalls, (std::vector<std::string>{"B:393217", "A:393217:<system-settings/>"}));
}

TEST_F(HostBusTest, UnsubscribeResults) {
  HostSubscribe(kSettings, RecordA);
  EXPECT_EQ(HostUnsubscribe(kLogout, RecordA), -1) << "other code";
  EXPECT_EQ(HostUnsubscribe(kSettings, RecordB), -1) << "other callback";
  EXPECT_EQ(HostUnsubscribe(kSettings, RecordA), 0);
  EXPECT_EQ(HostUnsubscribe(kSettings, RecordA), -1) << "already removed";
  EXPECT_EQ(HostSubscribe(kSettings, nullptr), -1);
}

TEST_F(HostBusTest, PublishWithoutSubscriber) {
  HostSubscribe(kLogout, RecordA);
  bool delivered = true;
  EXPECT_EQ(HostPublish(kSettings, nullptr, nullptr, &delivered), 0);
  EXPECT_FALSE(delivered);
  EXPECT_TRUE(g_vecCalls.empty());
  HostPublish(kSettings, nullptr, nullptr);   // no flag wanted
}

TEST_F(HostBusTest, CallbackMayRewireTheBusWhileCalled) {
  HostSubscribe(kSettings, Rewire);
  HostSubscribe(kSettings, RecordA);
  HostPublish(kSettings, nullptr, nullptr);
  HostPublish(kSettings, nullptr, nullptr);
  EXPECT_EQ(g_vecCalls,
            (std::vector<std::string>{"Rewire", "A:393217:null", "A:393217:null", "B:393217"}));
}

TEST_F(HostBusTest, NotifyGivesListenersCodeAndDocText) {
  std::vector<std::string> seen;
  const int first = HostAddListener(
      [&](int code, const std::string& text) { seen.push_back(std::to_string(code) + text); });
  const int second = HostAddListener([&](int, const std::string& text) { seen.push_back(text); });
  EXPECT_GT(first, 0);
  EXPECT_NE(first, second);

  XmlCursor doc;
  doc.AppendElem("wem");
  doc.AppendChild("result", -104);
  EXPECT_EQ(HostNotify(0x120002, &doc, 0), 0);
  HostNotify(0x12000F, nullptr, 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"1179650<wem><result>-104</result></wem>",
                                            "<wem><result>-104</result></wem>", "1179663", ""}));

  HostRemoveListener(first);
  HostRemoveListener(first);   // unknown id: nothing happens
  seen.clear();
  HostNotify(1, nullptr, 0);
  EXPECT_EQ(seen, (std::vector<std::string>{""}));
}

TEST_F(HostBusTest, ListenersMayRemoveListenersWhileRunning) {
  int calls = 0;
  int self = 0;
  self = HostAddListener([&](int code, const std::string&) {
    ++calls;
    if (code == 1) HostNotify(2, nullptr, 0);   // nested: the same listener again
    HostRemoveListener(self);                   // must not wait on itself
  });
  int laterCalls = 0;
  int later = 0;
  HostAddListener([&](int, const std::string&) { HostRemoveListener(later); });
  later = HostAddListener([&](int, const std::string&) { ++laterCalls; });

  HostNotify(1, nullptr, 0);
  HostNotify(3, nullptr, 0);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(laterCalls, 0) << "a listener removed earlier in the same notification still ran";
}

// After HostRemoveListener returns, the listener never runs, whatever other threads do.
TEST_F(HostBusTest, RemovalWaitsForAListenerRunningOnAnotherThread) {
  std::atomic<bool> bInside{false};
  std::atomic<bool> bRemoved{false};
  std::atomic<int> nAfterRemoval{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const int id = HostAddListener([&](int code, const std::string&) {
    if (bRemoved) ++nAfterRemoval;
    if (code == 1) {
      bInside = true;
      released.wait_for(std::chrono::seconds(10));
    }
  });

  std::thread notifier([] { HostNotify(1, nullptr, 0); });
  std::atomic<bool> bStop{false};
  std::thread flood([&] {
    while (!bStop) HostNotify(2, nullptr, 0);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!bInside && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  if (!bInside) {
    release.set_value();
    bStop = true;
    flood.join();
    notifier.join();
    FAIL() << "the listener never ran";
  }

  auto removal = std::async(std::launch::async, [&] {
    HostRemoveListener(id);
    bRemoved = true;
  });
  EXPECT_EQ(removal.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "removal returned while the listener was still running";
  release.set_value();
  EXPECT_EQ(removal.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  bStop = true;
  flood.join();
  notifier.join();
  EXPECT_EQ(nAfterRemoval, 0);
}

// A subscriber that parks inside itself on its first call until released.
std::atomic<bool> g_bParked{false};
std::atomic<int> g_nParkedCalls{0};
std::shared_future<void> g_released;

int Park(int, XmlCursor*, XmlCursor*) {
  if (g_nParkedCalls++ == 0) {
    g_bParked = true;
    g_released.wait_for(std::chrono::seconds(10));
  }
  return 0;
}

// After HostUnsubscribe returns, the callback is not running on another thread and is not called
// again: its code may be about to be unloaded. (A callback unsubscribing itself is
// CallbackMayRewireTheBusWhileCalled.)
TEST_F(HostBusTest, UnsubscribeWaitsForACallbackRunningOnAnotherThread) {
  g_bParked = false;
  g_nParkedCalls = 0;
  std::promise<void> release;
  g_released = release.get_future().share();
  HostSubscribe(kSettings, Park);
  std::thread publisher([] { HostPublish(kSettings, nullptr, nullptr); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!g_bParked && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(g_bParked);

  auto removal = std::async(std::launch::async, [] { return HostUnsubscribe(kSettings, Park); });
  EXPECT_EQ(removal.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "unsubscribing returned while the callback was still running";
  release.set_value();
  ASSERT_EQ(removal.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(removal.get(), 0);
  publisher.join();
  HostPublish(kSettings, nullptr, nullptr);
  EXPECT_EQ(g_nParkedCalls, 1);
}

}  // namespace
