// Host command routing: finding the conference of an in-meeting command, and creating one.
#include <climits>

#include "MgrFixture.h"
#include "src/WemService/WemConference.h"

namespace {

using RoutingTest = ServiceTest;

// Each row breaks one requirement: a "wem" root, an "id" element, text in it, a number above zero,
// and a conference with that number. Text such as "abc" ends in the same branch as -3.
struct RefusedCommand {
  const char* label;
  const char* szDoc;  // null: no document at all
  int nResult;
  const char* szLine;
};

// Every refusal is one message: the error and the Leave line joined by a line break.
const RefusedCommand kRefused[] = {
    {"root is not wem", "<conf><id>1</id></conf>", -1,
     "[Error] node \"wem\" not found.\nLeave CWemMgr::CmdCallBackInMeeting()."},
    {"no document", nullptr, -1,
     "[Error] node \"wem\" not found.\nLeave CWemMgr::CmdCallBackInMeeting()."},
    {"no id", "<wem><no>5</no></wem>", E_WEM_ERR_NOT_INCLUDE_ID,
     "[Error] node \"id\" not found.\nLeave CWemMgr::CmdCallBackInMeeting()."},
    {"empty id", "<wem><id></id></wem>", E_WEM_ERR_NOT_INCLUDE_ID,
     "[Error] node \"id\" is empty.\nLeave CWemMgr::CmdCallBackInMeeting()."},
    {"id not a number", "<wem><id>abc</id></wem>", -1,
     "[Error] wem id <= 0.\nLeave CWemMgr::CmdCallBackInMeeting()."},
    {"negative id", "<wem><id>-3</id></wem>", -1,
     "[Error] wem id <= 0.\nLeave CWemMgr::CmdCallBackInMeeting()."},
    {"unknown conference", "<wem><id>7</id></wem>", E_WEM_ERR_CONF_NOT_EXIST,
     "[Error] pWem is null.\nLeave CWemMgr::CmdCallBackInMeeting()."},
};

TEST_F(RoutingTest, InMeetingCommandsAreRefusedBeforeReachingAConference) {
  {
    // The inner block releases the lock before the commands run, since each command takes and
    // releases it for itself.
    std::lock_guard<std::recursive_mutex> lock(Mgr().m_csLock);
    ASSERT_NE(nullptr, Mgr().CreateWem());  // conference 1 exists, so only 7 is unknown
  }
  // Eight functions times seven rows make 56 refusals, and the check after the loops shows that
  // none of them sent a request.
  for (int func : {3, 5, 7, 9, 11, 20, 24, 26}) {
    for (const RefusedCommand& row : kRefused) {
      SCOPED_TRACE(std::string(row.label) + ", function " + std::to_string(func));
      // The log is cleared for each command, so a count of one means once per refusal.
      m_log.Clear();
      int result;
      if (row.szDoc != nullptr) {
        result = Command(func, row.szDoc);
      } else {
        // A null document cannot go through Command, which takes text, so the callback is called
        // directly.
        result = XSCCmdCallBack(WemNotifyCode(func), nullptr, nullptr);
      }
      EXPECT_EQ(row.nResult, result);
      EXPECT_EQ(1, m_log.Count(row.szLine)) << m_log.Text();
      EXPECT_EQ(1, m_log.Count("Leave CLocker::UnLock.")) << "the lock is released on every refusal";
    }
  }
  EXPECT_TRUE(Sent().empty());
}

TEST_F(RoutingTest, InMeetingCommandReachesTheNamedConference) {
  CWemConference* pWem;
  {
    std::lock_guard<std::recursive_mutex> lock(Mgr().m_csLock);
    // Conference 1 is a decoy: a lookup that simply took the first entry would pick it instead of
    // 2.
    Mgr().CreateWem();
    pWem = Mgr().CreateWem();
  }
  // Terminate is accepted in any state: one random-string request goes out for conference 2.
  EXPECT_EQ(0, Command(20, "<wem><id>2</id></wem>"));
  ASSERT_EQ(1u, Sent().size());
  ASSERT_EQ(1u, Mgr().Trans().count(LastTrans()));
  // The owner of the new transaction tells which conference handled the command, with no need to
  // look into the message.
  EXPECT_EQ(pWem, Mgr().Trans().at(LastTrans()));
}

TEST_F(RoutingTest, RefusedCreateConsumesItsId) {
  XmlCursor request("<wem><subject>s</subject></wem>");  // no chairman
  XmlCursor reply;
  EXPECT_EQ(E_WEM_ERR_NOT_INCLUDE_CHAIRMAN, XSCCmdCallBack(0x120001, &request, &reply));
  // The reply carries id 1 although the call fails, so a host must go by the return value and not
  // by the id. The conference is gone again, but its number stays used and the next create gets 2.
  EXPECT_EQ("1", RootChild(reply.DocText(), "id"));
  EXPECT_TRUE(Mgr().Wems().empty());
  EXPECT_TRUE(Mgr().Trans().empty());

  XmlCursor again("<wem><chairman><no>801</no></chairman></wem>");
  XmlCursor reply2;
  EXPECT_EQ(0, XSCCmdCallBack(0x120001, &again, &reply2));
  EXPECT_EQ("2", RootChild(reply2.DocText(), "id"));
  EXPECT_EQ(1u, Mgr().Wems().count(2));
}

TEST_F(RoutingTest, CreateWithoutAFreeIdRepliesIdZero) {
  // The counter is at its limit, so no conference can be made. The reply still has an id, 0, which
  // in-meeting commands refuse as not above zero.
  Mgr().m_lCurId = INT32_MAX;
  XmlCursor request("<wem><chairman><no>801</no></chairman></wem>");
  XmlCursor reply;
  m_log.Clear();
  EXPECT_EQ(-1, XSCCmdCallBack(0x120001, &request, &reply));
  EXPECT_EQ("<wem><id>0</id></wem>", reply.DocText());
  EXPECT_EQ(1, m_log.Count("[Error] Create Wem failed."));
  EXPECT_TRUE(Sent().empty());
}

TEST_F(RoutingTest, CreateWithoutDocumentsFailsGenerally) {
  EXPECT_EQ(-1, XSCCmdCallBack(0x120001, nullptr, nullptr));
  // Without a reply the host could not learn the id, so no conference may remain.
  EXPECT_TRUE(Mgr().Wems().empty());
}

}  // namespace
