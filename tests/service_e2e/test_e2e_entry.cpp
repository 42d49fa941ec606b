// The five entry points as the host meets them: before, during and after the service's life.
#include <cstdint>
#include <cstring>

#include "service_e2e/E2eFixture.h"

namespace e2e {
namespace {

constexpr const char* kStopCmd = "<wem><id>{id}</id></wem>";

TEST_F(StoppedService, EntryPointsWithoutAnInstanceRefuseAndTouchNothing) {
  XmlCursor req("<wem><id>1</id></wem>");
  EXPECT_EQ(-1, Api().CmdCallBack(kStop, &req, nullptr));
  EXPECT_EQ(-1, Api().NtfCallBack(kSettings, &req, nullptr));
  EXPECT_EQ(-1, Api().CmdCallBack(kList, nullptr, nullptr));
  EXPECT_EQ(0, Api().Uninitialize());
  bool delivered = true;
  XmlCursor settings(kSettingsPlain);
  HostPublish(kSettings, &settings, nullptr, &delivered);
  EXPECT_FALSE(delivered) << "nobody may be subscribed before XSCInitialize";
  EXPECT_TRUE(m_pTransport->SentRequests().empty());
}

TEST_F(StoppedService, NullArgumentsAndModuleNumber) {
  EXPECT_EQ(0x40000006, Api().Initialize(nullptr));
  EXPECT_EQ(0x40000006, Api().Information(nullptr));
  EXPECT_EQ(-1, Api().CmdCallBack(kList, nullptr, nullptr)) << "a null record must not start the service";

  uint32_t info[4] = {0xAAAAAAAA, 0xAAAAAAAA, 0xAAAAAAAA, 0xAAAAAAAA};
  EXPECT_EQ(0, Api().Information(info));
  EXPECT_EQ(0xAAAAAAAAu, info[0]);
  EXPECT_EQ(18u, info[1]);
  EXPECT_EQ(0xAAAAAAAAu, info[2]);
}

TEST_F(StoppedService, OnlyTheFiveEntryPointsAreExported) {
  for (const char* name : {"g_TraceLog", "CurrentWemMgr", "_Z13CurrentWemMgrv", "_Z17CurrentWemServicev",
                           "_Z12SipxSendInfoRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"}) {
    EXPECT_EQ(nullptr, loaded::Symbol(Api().pHandle, name)) << name;
  }
}

// A second start keeps the running instance: one sink, so one notification per event.
TEST_F(ServiceE2e, SecondInitializeRefusedFirstInstanceServesOn) {
  unsigned char record[32] = {};
  EXPECT_EQ(-1, Api().Initialize(record));
  EXPECT_EQ(1, CreateConference(4711));
  EXPECT_TRUE(m_notes.All().empty());
  EXPECT_EQ(0, Api().Uninitialize());
  EXPECT_EQ(0, Api().Uninitialize());
}

TEST_F(ServiceE2e, UninitializeWithLiveConferencesAndPendingCommands) {
  const long id = StartMeeting(4711);
  ASSERT_EQ(0, Command(kStop, Fill(kStopCmd, id)));
  Info rand = Server().Next();
  ASSERT_EQ(0, Command(kList, "<wem/>"));
  EXPECT_EQ(0, Api().Uninitialize());
  // Late answers find no service; the account messages find no subscriber.
  m_pTransport->InjectResponse(rand.lTransId, 200, "<inf><cmd>1021</cmd><rdes>AAAA</rdes></inf>");
  m_pTransport->Flush();
  bool delivered = true;
  Publish(kLogin, "", &delivered);
  EXPECT_FALSE(delivered);
  EXPECT_EQ(1u, Server().Unread()) << "only the list query's random-string request was sent";
  EXPECT_TRUE(m_notes.All().empty());
}

TEST_F(ServiceE2e, RestartAfterUninitialize) {
  EXPECT_EQ(1, CreateConference(4711));
  ASSERT_EQ(0, Api().Uninitialize());
  unsigned char record[32] = {};
  ASSERT_EQ(0, Api().Initialize(record));
  // The new instance has no account yet: settings and login again, the host's way.
  ASSERT_EQ(0, Publish(kSettings, kSettingsPlain));
  ASSERT_EQ(0, Publish(kLogin));
  EXPECT_EQ(kErrConfNotExist, Command(kStop, Fill(kStopCmd, 1)));
  EXPECT_GT(CreateConference(4712), 0);
}

// Codes the service does not handle, through both callbacks: module 18 behaves the same in each.
TEST_F(ServiceE2e, UnhandledCodes) {
  const struct {
    const char* label;
    int nCode;
    int nResult;
  } kRows[] = {
      {"module 18 function 2", 0x120002, 0x40000002},
      {"module 18 function 0", 0x120000, 0x40000002},
      {"module 18 function 23", 0x120017, 0x40000002},
      {"module 6 function 2", 0x60002, 0x40000002},
      {"module 7", 0x70001, 0x40000004},
      {"bit 31 set", static_cast<int>(0xFFFF0001u), 0x40000004},
      {"module 0", 0x1, 0x40000004},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.label);
    XmlCursor doc("<wem><id>1</id></wem>");
    EXPECT_EQ(row.nResult, Api().CmdCallBack(row.nCode, &doc, nullptr));
    EXPECT_EQ(row.nResult, Api().NtfCallBack(row.nCode, &doc, nullptr));
  }
  EXPECT_EQ(0u, Server().Unread());
  // A module 18 request through the notification callback is routed like a command.
  XmlCursor list("<wem/>");
  EXPECT_EQ(0, Api().NtfCallBack(kList, &list, nullptr));
  EXPECT_EQ(1023, Server().Next().Cmd());
}

}  // namespace
}  // namespace e2e
