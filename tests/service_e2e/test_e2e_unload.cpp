// A host that unloads the library while the service is still started: the library must stop
// the service on its way out, so that the bus and the SIP stack call nothing unmapped.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/HostBus.h"
#include "platform/MemoryTransport.h"
#include "platform/SipStack.h"
#include "platform/XmlCursor.h"
#include "tests/common/LoadedLibrary.h"

namespace {

using Delivery = MemoryTransport::Delivery;
using EntryPoint = int (*)(int, XmlCursor*, XmlCursor*);

constexpr int kSettings = 0x60001, kLogin = 0x60005, kCreate = 0x120001;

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

TEST(Unload, UnloadingAStartedServiceStopsItFirst) {
  HostBusReset();
  auto transport = std::make_shared<MemoryTransport>();
  SipStackStart(transport);

  std::string error;
  void* handle = loaded::Open(WEM_SERVICE_LIBRARY, &error);
  ASSERT_NE(nullptr, handle) << error;
  auto initialize = Resolve<int (*)(void*)>(handle, "XSCInitialize");
  auto command = Resolve<EntryPoint>(handle, "XSCCmdCallBack");
  ASSERT_TRUE(initialize && command);
  unsigned char record[32] = {};
  ASSERT_EQ(0, initialize(record));
  XmlCursor settings(kSettingsDoc);
  bool delivered = false;
  ASSERT_EQ(0, HostPublish(kSettings, &settings, nullptr, &delivered));
  ASSERT_TRUE(delivered);
  ASSERT_EQ(0, HostPublish(kLogin, nullptr, nullptr));
  // A conference waiting for its random string: a pending transaction of the service.
  XmlCursor create(kCreateDoc);
  XmlCursor reply;
  ASSERT_EQ(0, command(kCreate, &create, &reply));
  ASSERT_EQ(1u, transport->SentRequests().size());
  const long pending = transport->SentRequests().back().lTransId;

  ASSERT_TRUE(loaded::Close(handle));
  ASSERT_FALSE(loaded::IsMapped(WEM_SERVICE_LIBRARY))
      << "the library stayed mapped, so this test would prove nothing";

  // Neither the host's messages nor the SIP stack's events reach the unloaded code.
  delivered = true;
  XmlCursor again(kSettingsDoc);
  EXPECT_EQ(0, HostPublish(kSettings, &again, nullptr, &delivered));
  EXPECT_FALSE(delivered);
  transport->InjectResponse(pending, 200, kRandomString, Delivery::Synchronous);
  transport->InjectRequest("<inf><cmd>2036</cmd><id>1</id><res>0</res></inf>",
                           Delivery::Synchronous);
  EXPECT_EQ(1u, transport->SentRequests().size());

  SipStackStop();
  HostBusReset();
}

}  // namespace
