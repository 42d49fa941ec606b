// Stopping the service while host threads, the bus and the SIP stack are still calling it: a call
// that meets a stop is refused with -1, the stop waits for the calls already inside, and a stop
// from inside the service's own call is refused instead of waiting for itself.
#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "service_e2e/E2eFixture.h"

namespace e2e {
namespace {

constexpr int kCycles = 200;
constexpr auto kProgressWait = std::chrono::seconds(5);

// The values a command may return: accepted, refused by the gate, or one of the result codes.
bool IsCommandResult(int result) { return result == 0 || result == -1 || (result >= 180000900 && result <= 180000908); }

int Initialize() {
  unsigned char record[32] = {};
  return Api().Initialize(record);
}

int Publish(int code, const std::string& doc = std::string()) {
  XmlCursor cursor(doc);
  return HostPublish(code, doc.empty() ? nullptr : &cursor, nullptr);
}

int Command(int code, const std::string& doc) {
  XmlCursor req(doc);
  XmlCursor rep;
  return Api().CmdCallBack(code, &req, &rep);
}

// Waits until counter passes mark, or a bounded time; false when it never did.
bool WaitPast(const std::atomic<long>& counter, long mark) {
  const auto deadline = std::chrono::steady_clock::now() + kProgressWait;
  while (counter.load() <= mark) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

using StopRace = StoppedService;

// One thread stops and starts, one sends commands, one publishes account messages; every cycle
// lets both callers in before it stops. A stop that frees what a caller still uses shows as a
// crash or a sanitizer report.
TEST_F(StopRace, StopAndStartWhileCommandsAndAccountMessagesArrive) {
  std::atomic<bool> bDone{false};
  std::atomic<long> nCommands{0}, nAcceptedCommands{0}, nOddResults{0};
  std::atomic<long> nMessages{0}, nAcceptedMessages{0};

  std::thread commander([&] {
    const std::string docs[] = {kCreateCmd, "<wem/>", IdDoc(1), IdDoc(2)};
    const int codes[] = {kCreate, kList, kQueryInfo, kTerminate};
    for (size_t i = 0; !bDone; ++i) {
      const int result = Command(codes[i % 4], docs[i % 4]);
      if (!IsCommandResult(result)) ++nOddResults;
      if (result == 0) ++nAcceptedCommands;
      // A server event racing the stop on the stack's thread.
      if (i % 4 == 3) m_pTransport->InjectRequest("<inf><cmd>2036</cmd><id>1</id><res>0</res></inf>");
      ++nCommands;
    }
  });
  std::thread publisher([&] {
    for (size_t i = 0; !bDone; ++i) {
      const int result = i % 3 == 0 ? Publish(kSettings, kSettingsPlain) : Publish(i % 3 == 1 ? kLogin : kLogout);
      if (result == 0) ++nAcceptedMessages;
      ++nMessages;
    }
  });

  int nFailedStarts = 0, nFailedStops = 0, nStalled = 0;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    if (Initialize() != 0) ++nFailedStarts;
    const long commandsAtStart = nCommands, messagesAtStart = nMessages;
    if (!WaitPast(nCommands, commandsAtStart + 1) || !WaitPast(nMessages, messagesAtStart + 1)) ++nStalled;
    if (Api().Uninitialize() != 0) ++nFailedStops;
  }
  bDone = true;
  commander.join();
  publisher.join();
  m_pTransport->Flush();

  EXPECT_EQ(0, nFailedStarts);
  EXPECT_EQ(0, nFailedStops);
  EXPECT_EQ(0, nStalled) << "a caller made no progress: a stop or a call hung";
  EXPECT_EQ(0, nOddResults);
  EXPECT_GT(nAcceptedCommands.load(), 0) << "no command met a started service";
  EXPECT_GT(nAcceptedMessages.load(), 0) << "no account message met a started service";
  // Stopped for good: nothing reaches the service any more.
  EXPECT_EQ(-1, Command(kList, "<wem/>"));
  bool delivered = true;
  XmlCursor settings(kSettingsPlain);
  HostPublish(kSettings, &settings, nullptr, &delivered);
  EXPECT_FALSE(delivered);
}

// Passes everything to a memory transport; a send can be held until released, or run a hook.
class CHookedTransport : public SipTransport {
 public:
  explicit CHookedTransport(std::shared_ptr<MemoryTransport> inner) : m_pInner(std::move(inner)) {}
  long SendRequest(SipMessage* msg) override {
    if (m_fnOnSend) m_fnOnSend();
    return m_pInner->SendRequest(msg);
  }
  long BuildResponse(SipMessage** out, int status, long transId) override {
    return m_pInner->BuildResponse(out, status, transId);
  }
  long SendResponse(long transId, SipMessage* rsp) override { return m_pInner->SendResponse(transId, rsp); }
  void Shutdown() override { m_pInner->Shutdown(); }

  std::function<void()> m_fnOnSend;   // set before the transport is started

 private:
  std::shared_ptr<MemoryTransport> m_pInner;
};

// Started, configured and logged in, on a transport whose sends a test can hook.
class StopGate : public StopRace {
 protected:
  void SetUp() override {
    HostBusReset();
    m_pTransport = std::make_shared<MemoryTransport>();
    m_pHooked = std::make_shared<CHookedTransport>(m_pTransport);
    SipStackStart(m_pHooked);
    ASSERT_EQ(0, Initialize());
    ASSERT_EQ(0, Publish(kSettings, kSettingsPlain));
    ASSERT_EQ(0, Publish(kLogin));
  }
  // Before any command, so that no thread reads the hook while it is set.
  void Hook(std::function<void()> onSend) { m_pHooked->m_fnOnSend = std::move(onSend); }

  std::shared_ptr<CHookedTransport> m_pHooked;
};

TEST_F(StopGate, StopWaitsForACommandInFlightAndRefusesNewOnes) {
  std::promise<void> inside, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> nSends{0};
  Hook([&] {
    if (nSends++ == 0) {
      inside.set_value();
      released.wait();
    }
  });
  auto command = std::async(std::launch::async, [] { return Command(kList, "<wem/>"); });
  ASSERT_EQ(std::future_status::ready, inside.get_future().wait_for(std::chrono::seconds(10)));

  auto stop = std::async(std::launch::async, [] { return Api().Uninitialize(); });
  // A foreign module's code passes the manager without its lock, which the held command keeps:
  // once the stop has begun it is refused at once rather than queued behind the stop.
  constexpr int kForeign = 0x70001;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int result = 0;
  while ((result = Command(kForeign, "<wem/>")) != -1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(-1, result) << "calls were still let in after the stop began";
  // Then it unsubscribes from the account messages.
  bool delivered = true;
  while (delivered && std::chrono::steady_clock::now() < deadline) HostPublish(kLogin, nullptr, nullptr, &delivered);
  EXPECT_FALSE(delivered);
  EXPECT_EQ(std::future_status::timeout, stop.wait_for(std::chrono::milliseconds(50)))
      << "the stop returned while a command was still inside the service";

  release.set_value();
  ASSERT_EQ(std::future_status::ready, stop.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(0, stop.get());
  EXPECT_EQ(0, command.get());
}

// A stop from a thread inside the service would wait for itself: it is refused with -1 and the
// service goes on, whether the thread is inside a host call (here, in the command's send) or in
// the service's handling of a SIP event (a notification listener).
TEST_F(StopGate, StopFromInsideTheServiceIsRefusedAndTheServiceGoesOn) {
  std::vector<int> vecInsideStops;
  Hook([&] { vecInsideStops.push_back(Api().Uninitialize()); });
  const int listener = HostAddListener([&](int, const std::string&) {
    vecInsideStops.push_back(Api().Uninitialize());
    vecInsideStops.push_back(Initialize());
  });

  ASSERT_EQ(0, Command(kList, "<wem/>"));
  ASSERT_EQ(1u, m_pTransport->SentRequests().size());
  // A failure status ends the query with a notification, raised on this thread.
  m_pTransport->InjectResponse(m_pTransport->SentRequests()[0].lTransId, 486, "", Delivery::Synchronous);
  HostRemoveListener(listener);
  EXPECT_EQ((std::vector<int>{-1, -1, -1}), vecInsideStops) << "send, listener's stop, listener's start";

  // Still started and working; stopped normally from outside.
  EXPECT_EQ(0, Command(kList, "<wem/>"));
  EXPECT_EQ(0, Api().Uninitialize());
  EXPECT_EQ(-1, Command(kList, "<wem/>"));
}

}  // namespace
}  // namespace e2e
