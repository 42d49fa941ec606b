// A host that unloads the library while the service is still started: the library must stop
// the service on its way out, so that the bus and the SIP stack call nothing unmapped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>

#include "platform/HostBus.h"
#include "platform/MemoryTransport.h"
#include "platform/SipStack.h"
#include "platform/XmlCursor.h"
#include "tests/common/LoadedLibrary.h"

namespace {

using Delivery = MemoryTransport::Delivery;
using EntryPoint = int (*)(int, XmlCursor*, XmlCursor*);

constexpr int kSettings = 0x60001, kLogout = 0x60003, kLogin = 0x60005, kCreate = 0x120001;

constexpr const char* kSettingsDoc =
    "<system-settings><user-uri>alice</user-uri><password>unused</password>"
    "<inner-key>0123456789abcdefghijklmnopq</inner-key><proxy-ip>10.1.2.3</proxy-ip>"
    "<access-number>8800</access-number><uc-number>6001</uc-number>"
    "<uc-password>Uc-Pass-5e7a</uc-password></system-settings>";
constexpr const char* kCreateDoc = "<wem><chairman><no>6001</no></chairman></wem>";
constexpr const char* kRandomString =
    "<inf><cmd>1021</cmd><rdes>AAAAAAAAAAAAAAAAAAAAAA==</rdes></inf>";

template <typename Fn>
Fn Resolve(void* handle, const char* name) {
  return reinterpret_cast<Fn>(loaded::Symbol(handle, name));
}

// Loads and starts the service with the account and the login, and creates a conference that
// waits for its random string: *pending is that transaction of the service.
void StartWithPendingCreate(MemoryTransport& transport, void** handle, long* pending) {
  std::string error;
  *handle = loaded::Open(WEM_SERVICE_LIBRARY, &error);
  ASSERT_NE(nullptr, *handle) << error;
  auto initialize = Resolve<int (*)(void*)>(*handle, "XSCInitialize");
  auto command = Resolve<EntryPoint>(*handle, "XSCCmdCallBack");
  ASSERT_TRUE(initialize && command);
  unsigned char record[32] = {};
  ASSERT_EQ(0, initialize(record));
  XmlCursor settings(kSettingsDoc);
  bool delivered = false;
  ASSERT_EQ(0, HostPublish(kSettings, &settings, nullptr, &delivered));
  ASSERT_TRUE(delivered);
  ASSERT_EQ(0, HostPublish(kLogin, nullptr, nullptr));
  XmlCursor create(kCreateDoc);
  XmlCursor reply;
  ASSERT_EQ(0, command(kCreate, &create, &reply));
  ASSERT_EQ(1u, transport.SentRequests().size());
  *pending = transport.SentRequests().back().lTransId;
}

class Unload : public ::testing::Test {
 protected:
  void SetUp() override {
    HostBusReset();
    SipStackStart(transport);
  }
  void TearDown() override {
    SipStackStop();
    HostBusReset();
  }
  std::shared_ptr<MemoryTransport> transport = std::make_shared<MemoryTransport>();
};

TEST_F(Unload, UnloadingAStartedServiceStopsItFirst) {
  void* handle = nullptr;
  long pending = 0;
  StartWithPendingCreate(*transport, &handle, &pending);
  ASSERT_FALSE(HasFatalFailure());

  ASSERT_TRUE(loaded::Close(handle));
  ASSERT_FALSE(loaded::IsMapped(WEM_SERVICE_LIBRARY))
      << "the library stayed mapped, so this test would prove nothing";

  // Neither the host's messages nor the SIP stack's events reach the unloaded code.
  bool delivered = true;
  XmlCursor again(kSettingsDoc);
  EXPECT_EQ(0, HostPublish(kSettings, &again, nullptr, &delivered));
  EXPECT_FALSE(delivered);
  transport->InjectResponse(pending, 200, kRandomString, Delivery::Synchronous);
  transport->InjectRequest("<inf><cmd>2036</cmd><id>1</id><res>0</res></inf>",
                           Delivery::Synchronous);
  EXPECT_EQ(1u, transport->SentRequests().size());
}

// The service's code runs on the host's threads and on the SIP stack's. Per-thread objects with
// destructors would pin the library until each of those threads ends, so dlclose must unmap it
// while a thread that used it is still alive.
TEST_F(Unload, ALibraryUsedFromTwoThreadsIsUnmappedAtDlclose) {

  void* handle = nullptr;
  long pending = 0;
  StartWithPendingCreate(*transport, &handle, &pending);
  ASSERT_FALSE(HasFatalFailure());
  // A server request read on this thread: its body goes through the text conversion.
  transport->InjectRequest("<inf><cmd>2036</cmd><id>7</id><res>0</res></inf>", Delivery::Synchronous);

  // The other thread takes the server's answer, then stays alive until the library is closed.
  std::promise<void> answered, closed;
  std::thread other([&] {
    transport->InjectResponse(pending, 200, kRandomString, Delivery::Synchronous);
    answered.set_value();
    closed.get_future().wait();
  });
  answered.get_future().wait();
  EXPECT_GT(transport->SentRequests().size(), 1u) << "the answer did not reach the service";

  EXPECT_TRUE(loaded::Close(handle));
  EXPECT_FALSE(loaded::IsMapped(WEM_SERVICE_LIBRARY)) << "dlclose left the library mapped";
  closed.set_value();
  other.join();

  // Loaded afresh: a new service starts, and stops.
  std::string error;
  handle = loaded::Open(WEM_SERVICE_LIBRARY, &error);
  ASSERT_NE(nullptr, handle) << error;
  auto initialize = Resolve<int (*)(void*)>(handle, "XSCInitialize");
  auto uninitialize = Resolve<int (*)()>(handle, "XSCUninitialize");
  ASSERT_TRUE(initialize && uninitialize);
  unsigned char record[32] = {};
  EXPECT_EQ(0, initialize(record));
  EXPECT_EQ(0, uninitialize());
  EXPECT_TRUE(loaded::Close(handle));
}

// 200 loads, each unloaded while still started, while one thread publishes account messages and
// another sends commands (between unloads, as a host must) and SIP events (at any time). A
// callback still running, or about to run, in the unmapped library shows as a crash.
TEST_F(Unload, UnloadingWhileAccountMessagesAndServerEventsArrive) {
  constexpr int kCycles = 200;

  std::shared_mutex csLoaded;   // held exclusively while the library is loaded or unloaded
  EntryPoint command = nullptr;   // guarded by csLoaded; null while unloaded
  std::atomic<bool> bDone{false};
  std::atomic<long> nCommands{0}, nMessages{0};

  std::thread publisher([&] {
    for (size_t i = 0; !bDone; ++i) {
      HostPublish(i % 2 == 0 ? kLogin : kLogout, nullptr, nullptr);
      ++nMessages;
    }
  });
  std::thread commander([&] {
    for (size_t i = 0; !bDone; ++i) {
      {
        std::shared_lock<std::shared_mutex> lock(csLoaded);
        if (command != nullptr) {
          XmlCursor create(kCreateDoc);
          XmlCursor reply;
          command(kCreate, &create, &reply);
        }
      }
      transport->InjectRequest("");
      // This thread alone sends, so the records hold its own last request at most.
      const auto sent = transport->SentRequests();
      transport->ClearRecords();
      if (!sent.empty()) {
        transport->InjectResponse(sent.back().lTransId, 200, "");
        transport->InjectTimeout(sent.back().lTransId);
      }
      ++nCommands;
    }
  });

  int nStalled = 0, nStayedMapped = 0, nFailed = 0;
  for (int cycle = 0; cycle < kCycles && nFailed == 0; ++cycle) {
    {
      std::unique_lock<std::shared_mutex> lock(csLoaded);
      std::string error;
      void* handle = loaded::Open(WEM_SERVICE_LIBRARY, &error);
      auto initialize = handle ? Resolve<int (*)(void*)>(handle, "XSCInitialize") : nullptr;
      unsigned char record[32] = {};
      if (!initialize || initialize(record) != 0) {
        ++nFailed;
        ADD_FAILURE() << "cycle " << cycle << ": " << error;
        break;
      }
      command = Resolve<EntryPoint>(handle, "XSCCmdCallBack");
      lock.unlock();
      const long commands = nCommands, messages = nMessages;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while ((nCommands <= commands + 1 || nMessages <= messages + 1) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
      if (nCommands <= commands + 1 || nMessages <= messages + 1) ++nStalled;
      lock.lock();
      command = nullptr;
      if (!loaded::Close(handle)) ++nFailed;
    }
    if (loaded::IsMapped(WEM_SERVICE_LIBRARY)) ++nStayedMapped;
  }
  bDone = true;
  publisher.join();
  commander.join();
  transport->Flush();
  EXPECT_EQ(0, nFailed);
  EXPECT_EQ(0, nStalled);
  EXPECT_EQ(0, nStayedMapped) << "the library stayed mapped, so this test would prove nothing";
}

}  // namespace
