// Entry points: start and stop, the code scheme and its refusals, and the C boundary.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "MgrFixture.h"
#include "src/ServiceContext/ServiceContext.h"
#include "tracelog/TraceLog.h"

namespace {

struct RefusedCode {
  const char* label;
  int nCode;
  int nResult;
  const char* szLine;
};

// The whole code is logged for modules 18 and foreign ones, the function alone for module 6.
const RefusedCode kRefusedCodes[] = {
    {"module 18 function 2", 0x120002, WEM_RET_NOT_IMPLEMENTED, "This function is not implemented:1179650."},
    {"module 6 function 2", 0x60002, WEM_RET_NOT_IMPLEMENTED, "This function is not implemented:2"},
    {"module 7", 0x70001, WEM_RET_NOT_WEM_MESSAGE, "This is not a WEM Message:458753"},
    {"bit 31 set is module 0xFFFF", static_cast<int>(0xFFFF0001u), WEM_RET_NOT_WEM_MESSAGE,
     "This is not a WEM Message:-65535"},
    {"module 0x12 in the high half only", 0x120000, WEM_RET_NOT_IMPLEMENTED, "This function is not implemented:1179648."},
};

using EntryTest = ServiceTest;

TEST_F(EntryTest, RefusedCodesReturnTheirValueThroughBothCallbacks) {
  for (const RefusedCode& row : kRefusedCodes) {
    for (bool viaNtf : {false, true}) {
      SCOPED_TRACE(std::string(row.label) + (viaNtf ? " via XSCNtfCallBack" : " via XSCCmdCallBack"));
      m_log.Clear();
      XmlCursor doc("<wem/>");
      int result = viaNtf ? XSCNtfCallBack(row.nCode, &doc, nullptr) : XSCCmdCallBack(row.nCode, &doc, nullptr);
      EXPECT_EQ(row.nResult, result);
      EXPECT_EQ(1, m_log.Count(row.szLine)) << m_log.Text();
      EXPECT_EQ(1, m_log.Count("[Error] The retcode is " + std::to_string(row.nResult) + "."));
      const char* name = viaNtf ? "XSCNtfCallBack" : "XSCCmdCallBack";
      EXPECT_EQ(1, m_log.Count(std::string("Enter ") + name + "()."));
      EXPECT_EQ(1, m_log.Count(std::string("Leave ") + name + "()."));
    }
  }
}

TEST_F(EntryTest, AcceptedMessageWritesNoRetcodeLine) {
  m_log.Clear();
  EXPECT_EQ(0, XSCNtfCallBack(WEM_MSG_LOGIN_SUCCESS, nullptr, nullptr));
  EXPECT_EQ(0, m_log.Count("[Error] The retcode is 0."));
  EXPECT_EQ(1, m_log.Count("Leave CWemMgr::ProcUniSwitchMsg()."));
}

TEST_F(EntryTest, NullArgumentsChangeNothing) {
  CWemService* pBefore = CurrentWemService();
  EXPECT_EQ(WEM_RET_NULL_ARGUMENT, XSCInitialize(nullptr));
  EXPECT_EQ(WEM_RET_NULL_ARGUMENT, XSCInformation(nullptr));
  EXPECT_EQ(pBefore, CurrentWemService());
}

TEST_F(EntryTest, InformationSetsOnlyTheSecondField) {
  uint32_t info[4] = {0xAAAAAAAAu, 0xBBBBBBBBu, 0xCCCCCCCCu, 0xDDDDDDDDu};
  ASSERT_EQ(0, XSCInformation(info));
  EXPECT_EQ(0xAAAAAAAAu, info[0]);
  EXPECT_EQ(18u, info[1]);
  EXPECT_EQ(0xCCCCCCCCu, info[2]);
}

TEST_F(EntryTest, SecondInitializeKeepsTheRunningInstance) {
  CWemService* pRunning = CurrentWemService();
  unsigned char record[32] = {9};
  EXPECT_EQ(-1, XSCInitialize(record));
  EXPECT_EQ(pRunning, CurrentWemService());
  EXPECT_EQ(1, pRunning->m_HostRecord[0]) << "the first start-up record stays";

  // Still one sink and one subscription: a server request is handled once.
  m_log.Clear();
  m_pTransport->InjectRequest("<inf><cmd>2036</cmd></inf>", Delivery::Synchronous);
  EXPECT_EQ(1, m_log.Count("Enter CWemMgr::OnSipStackEvent()."));
  m_log.Clear();
  XmlCursor doc("<x/>");
  HostPublish(WEM_MSG_LOGIN_SUCCESS, &doc, nullptr);
  EXPECT_EQ(1, m_log.Count("Enter XSCNtfCallBack()."));
}

TEST_F(EntryTest, StartCopiesTheRecordAndSubscribesTheAccountMessages) {
  EXPECT_EQ(0, std::memcmp(Service().m_HostRecord, "\x01\x02\x03\0\0\0\0\0", 8));
  for (int code : {WEM_MSG_SYSTEM_SETTING, WEM_MSG_LOGIN_SUCCESS, WEM_MSG_LOGOUT}) {
    bool delivered = false;
    XmlCursor doc("<system-settings/>");
    HostPublish(code, &doc, nullptr, &delivered);
    EXPECT_TRUE(delivered) << std::hex << code;
  }
  EXPECT_EQ("WEM_SERVICE", Mgr().GetServiceName());
}

TEST_F(EntryTest, StopClearsTheContextAndUnsubscribes) {
  ASSERT_EQ("801", ServiceContext::Instance().UcNumber());
  ASSERT_EQ(0, XSCUninitialize());
  EXPECT_EQ(nullptr, CurrentWemService());
  EXPECT_EQ(nullptr, CurrentWemMgr());
  EXPECT_EQ("", ServiceContext::Instance().UcNumber());
  EXPECT_EQ("", ServiceContext::Instance().UcPassword());
  bool delivered = true;
  HostPublish(WEM_MSG_LOGOUT, nullptr, nullptr, &delivered);
  EXPECT_FALSE(delivered);
}

TEST_F(EntryTest, CallsWithoutAServiceAreRefusedAndTouchNothing) {
  ASSERT_EQ(0, XSCUninitialize());
  m_log.Clear();
  XmlCursor doc("<wem><id>1</id></wem>");
  EXPECT_EQ(-1, XSCCmdCallBack(0x120014, &doc, nullptr));
  EXPECT_EQ(-1, XSCNtfCallBack(WEM_MSG_LOGIN_SUCCESS, &doc, nullptr));
  EXPECT_EQ(0, XSCUninitialize()) << "stopping a stopped service is harmless";
  EXPECT_EQ(3, m_log.Count("[Error] The WEM service is not started."));
  EXPECT_EQ(0, m_log.Count("Enter CWemMgr::ProcUniSwitchMsg()."));
  EXPECT_TRUE(Sent().empty());

  // And the service starts again afterwards.
  unsigned char record[32] = {};
  EXPECT_EQ(0, XSCInitialize(record));
  EXPECT_NE(nullptr, CurrentWemMgr());
}

TEST_F(EntryTest, StopReportsASinkThatWasNoLongerRegistered) {
  SipStackUnregisterSink(&Mgr());
  m_log.Clear();
  EXPECT_EQ(0, XSCUninitialize());
  EXPECT_EQ(1, m_log.Count("[Error] Sip DeRegister failed."));
}

TEST_F(EntryTest, StopReleasesConferencesAndPendingQueries) {
  ASSERT_EQ(0, XSCCmdCallBack(WemNotifyCode(22), nullptr, nullptr));
  {
    std::lock_guard<std::recursive_mutex> lock(Mgr().m_csLock);
    ASSERT_NE(nullptr, Mgr().CreateWem());
  }
  m_log.Clear();
  EXPECT_EQ(0, XSCUninitialize());
  EXPECT_EQ(1, m_log.Count("Enter CWemMgr::ReleaseAllWem()."));
  // Leaks of the records would be reported by the sanitizer build.
}

// The log configured as if the executable lived in a folder where a regular file stands in place
// of "log" (running as root, permission bits alone would not stop the log); back to the
// executable's folder afterwards.
class CUnwritableLogFolder {
 public:
  CUnwritableLogFolder()
      : m_folder(std::filesystem::path(::testing::TempDir()) /
                 ("wem_nolog_" + std::to_string(getpid()))) {
    std::filesystem::create_directories(m_folder);
    std::ofstream(m_folder / "log") << kText;
    g_TraceLog.LoadConfigFromForTest(m_folder.string().c_str());
  }
  ~CUnwritableLogFolder() {
    g_TraceLog.LoadConfig();
    std::error_code error;
    std::filesystem::remove_all(m_folder, error);
  }
  CUnwritableLogFolder(const CUnwritableLogFolder&) = delete;
  CUnwritableLogFolder& operator=(const CUnwritableLogFolder&) = delete;

  // Whether the folder still holds only the untouched file "log".
  bool Untouched() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(m_folder))
      names.push_back(entry.path().filename().string());
    std::ifstream file(m_folder / "log");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return names == std::vector<std::string>{"log"} && text == kText;
  }

 private:
  static constexpr const char* kText = "not a folder";
  std::filesystem::path m_folder;
};

TEST_F(EntryTest, CreateCompletesWithoutALogFolder) {
  CUnwritableLogFolder folder;
  ASSERT_TRUE(g_TraceLog.Enabled());
  ClearNotes();
  XmlCursor request("<wem><chairman><no>801</no></chairman></wem>");
  XmlCursor reply;
  ASSERT_EQ(0, XSCCmdCallBack(WemNotifyCode(1), &request, &reply));
  Answer(LastTrans(), 200, "<inf><cmd>1021</cmd><rdes>AAAAAAAAAAA=</rdes></inf>");
  Answer(LastTrans(), 200, "<inf><cmd>2002</cmd><res>1</res><id>47</id></inf>");
  const std::vector<Note> notes = Notes();
  ASSERT_EQ(1u, notes.size());
  EXPECT_EQ(WemNotifyCode(2), notes[0].nCode);
  EXPECT_EQ("0", RootChild(notes[0].strDoc, "result")) << notes[0].strDoc;
  EXPECT_TRUE(folder.Untouched());
}

}  // namespace
