// The manager's own conference list query: challenge, request, answers and failures.
#include <cctype>

#include "MgrFixture.h"
#include "src/WemService/WemConference.h"

namespace {

// The rdes text has to come back unchanged in the 2041 request, which
// QueryAuthenticatesLikeEveryCommand checks.
constexpr const char* kRandStr = "<inf><cmd>1021</cmd><rdes>QUJDREVGR0g=</rdes></inf>";

// A list query takes two exchanges. Command 22 sends a 1023 request, whose answer 1021 carries a
// random string; the manager then sends 2041 and turns the 2042 answer into one notification. The
// tests break in at either step, so they must know which transaction is pending.
class ListTest : public ServiceTest {
 protected:
  // Starts a list query and answers its random string; the 2041 request is then pending.
  long StartQuery() {
    EXPECT_EQ(0, XSCCmdCallBack(WemNotifyCode(22), nullptr, nullptr));
    Answer(LastTrans(), 200, kRandStr);
    // Answering the random string has made the manager send again, so this is the transaction of
    // the 2041 request and not the one answered above.
    return LastTrans();
  }

  // The "id" attributes of the "conference" entries of a notification, in order.
  static std::vector<std::string> ListedIds(const std::string& docText) {
    std::vector<std::string> ids;
    XmlCursor doc(docText);
    // A notification without the list element gives an empty vector, the same as an empty list, so
    // rows that expect no entries need no special case.
    if (!doc.SeekChild("conference-list")) return ids;
    doc.Descend();
    // The scan starts from the first child and relies on each SeekChild moving on from the entry
    // found before. A conference listed twice therefore comes out twice.
    doc.RewindChild();
    while (doc.SeekChild("conference")) ids.push_back(doc.ChildAttr("id"));
    return ids;
  }
};

TEST_F(ListTest, QueryAuthenticatesLikeEveryCommand) {
  ASSERT_EQ(0, XSCCmdCallBack(WemNotifyCode(22), nullptr, nullptr));
  ASSERT_EQ(1u, Sent().size());
  EXPECT_EQ("1023", GetInfoElem(LastBody(), "cmd"));
  EXPECT_EQ("801", GetInfoElem(LastBody(), "uc"));
  const long randTrans = LastTrans();
  // The query is filed under the transaction it waits for, which is how a later answer finds it.
  ASSERT_EQ(1u, Mgr().ListQueries().count(randTrans));
  EXPECT_EQ(22, Mgr().ListQueries().at(randTrans)->m_lCmdId);

  Answer(randTrans, 200, kRandStr);
  ASSERT_EQ(2u, Sent().size());
  std::string body = LastBody();
  EXPECT_EQ("2041", GetInfoElem(body, "cmd"));
  EXPECT_EQ("801", GetInfoElem(body, "uc"));
  EXPECT_EQ("QUJDREVGR0g=", GetInfoElem(body, "rdes"));
  std::string pw = GetInfoElem(body, "pw");
  // Only the shape of pw is checked: 32 upper-case hexadecimal digits, that is 16 bytes.
  ASSERT_EQ(32u, pw.size());
  for (char c : pw) EXPECT_TRUE(std::isdigit(c) || (c >= 'A' && c <= 'F')) << pw;
  // The entry changes its key with each step. Nothing stays under the old transaction, so a late
  // repeat of the first answer would find no query.
  EXPECT_EQ(0u, Mgr().ListQueries().count(randTrans));
  EXPECT_EQ(1u, Mgr().ListQueries().count(LastTrans())) << "the query moved to the 2041 request";
  EXPECT_TRUE(Notes().empty());
}

// One answer to the 2041 request with the notification and registry it must lead to. The expected
// values are texts because they are compared with the XML as written.
struct ListAnswer {
  const char* label;
  const char* szBody;
  const char* szResult;
  const char* szTotal;  // null: no "total" element
  // These are local ids, not the server ids of the answer.
  std::vector<std::string> vecIds;
  // Counts distinct conferences, so it can be lower than the number of listed ids when the answer
  // repeats one.
  size_t nConferences;
};

TEST_F(ListTest, AnswersBecomeOneNotification) {
  // In the first row 500, 500 and 501 remain of six entries, as 0, a missing id and "abc" are
  // dropped. The total becomes 3 instead of the server's 9, the ids are 1, 1, 2, and two
  // conferences exist. A refusal's res is translated: 2 gives -102 and no res gives -100.
  const ListAnswer rows[] = {
      {"duplicates listed twice, unusable ids left out",
       "<inf><cmd>2042</cmd><res>1</res><total>9</total><conf-info>"
       "<conf id=\"500\"/><conf id=\"0\"/><conf/><conf id=\"500\"/><conf id=\"abc\"/><conf id=\"501\"/>"
       "</conf-info></inf>",
       "1", "3", {"1", "1", "2"}, 2},
      {"no conf-info keeps the server's texts",
       "<inf><cmd>2042</cmd><res>1</res><total>4</total></inf>", "1", "4", {}, 0},
      {"conf-info without total appends the count",
       "<inf><cmd>2042</cmd><res>1</res><conf-info><conf id=\"42\"/></conf-info></inf>", "1", "1", {"1"}, 1},
      {"refused with res 2", "<inf><cmd>1022</cmd><res>2</res></inf>", "-102", nullptr, {}, 0},
      {"refused without res", "<inf><cmd>1022</cmd></inf>", "-100", nullptr, {}, 0},
      {"refused with an unknown res", "<inf><cmd>1022</cmd><res> 0</res></inf>", "-1", nullptr, {}, 0},
  };
  for (const ListAnswer& row : rows) {
    SCOPED_TRACE(row.label);
    // Running the fixture again gives each row a fresh manager, so local ids start at 1 and one
    // note is expected. The pairs stay balanced, since the test framework does the first SetUp and
    // the last TearDown.
    TearDown();
    SetUp();
    Answer(StartQuery(), 200, row.szBody);
    ASSERT_EQ(1u, Notes().size());
    const Note note = Notes()[0];
    EXPECT_EQ(0x120017, note.nCode);
    EXPECT_EQ(row.szResult, RootChild(note.strDoc, "result")) << note.strDoc;
    // Presence is compared separately from the text, so a "total" that turns up in a refusal fails
    // the row.
    EXPECT_EQ(row.szTotal != nullptr, HasRootChild(note.strDoc, "total")) << note.strDoc;
    if (row.szTotal != nullptr) {
      EXPECT_EQ(row.szTotal, RootChild(note.strDoc, "total"));
    }
    EXPECT_EQ(row.vecIds, ListedIds(note.strDoc)) << note.strDoc;
    EXPECT_EQ(row.nConferences, Mgr().Wems().size());
    EXPECT_TRUE(Mgr().ListQueries().empty()) << "the answer ends the query";
  }
}

TEST_F(ListTest, ListedConferencesKeepTheirLocalIdsAcrossQueries) {
  const char* answer = "<inf><cmd>2042</cmd><res>1</res><conf-info><conf id=\"501\"/><conf id=\"502\"/></conf-info></inf>";
  Answer(StartQuery(), 200, answer);
  ASSERT_EQ(2u, Mgr().Wems().size());
  EXPECT_EQ(501, Mgr().GetWemById(1)->ConfId());

  Answer(StartQuery(), 200, "<inf><cmd>2042</cmd><res>1</res><conf-info><conf id=\"502\"/><conf id=\"501\"/></conf-info></inf>");
  ASSERT_EQ(2u, Notes().size());
  // The first query gave 501 the local id 1 and 502 the id 2. The second lists them in reverse, so
  // the order follows the answer while the ids stay. The counter still at 2 shows that no id was
  // spent on known conferences.
  EXPECT_EQ((std::vector<std::string>{"2", "1"}), ListedIds(Notes()[1].strDoc));
  EXPECT_EQ(2u, Mgr().Wems().size());
  EXPECT_EQ(2, Mgr().m_lCurId);
}

TEST_F(ListTest, ConferenceThatCannotBeCreatedIsLeftOutOfTheCount) {
  // This leaves a single free id. Server id 1 gets INT32_MAX, server id 2 cannot be created, and
  // the total sent to the host is 1 although the server said 2.
  Mgr().m_lCurId = INT32_MAX - 1;
  Answer(StartQuery(), 200,
         "<inf><cmd>2042</cmd><total>2</total><conf-info><conf id=\"1\"/><conf id=\"2\"/></conf-info></inf>");
  ASSERT_EQ(1u, Notes().size());
  EXPECT_EQ("1", RootChild(Notes()[0].strDoc, "total"));
  EXPECT_EQ(std::vector<std::string>{std::to_string(INT32_MAX)}, ListedIds(Notes()[0].strDoc));
}

// A failure on either of the query's transactions ends it with the result every command gets:
// -104 for a failure status, -105 for a time-out or a 408 (a proxy's), -103 for a transport error.
TEST_F(ListTest, FailuresEndTheQueryWithTheResultOfEveryCommand) {
  struct Row {
    const char* label;
    // Chooses the step that fails: the random-string request if true, the 2041 request if false.
    bool bOnRandStr;
    // The lambdas capture nothing, so they convert to this plain function pointer and take the
    // transport as an argument.
    void (*inject)(MemoryTransport&, long);
    // The whole document is compared, so a failure may carry no "total" and no list.
    const char* pDoc;
  } rows[] = {
      {"486 to the 2041 request", false,
       [](MemoryTransport& t, long id) { t.InjectResponse(id, 486, "", Delivery::Synchronous); },
       "<wem><result>-104</result></wem>"},
      {"699 to the random-string request", true,
       [](MemoryTransport& t, long id) { t.InjectResponse(id, 699, "", Delivery::Synchronous); },
       "<wem><result>-104</result></wem>"},
      {"408 to the random-string request", true,
       [](MemoryTransport& t, long id) { t.InjectResponse(id, 408, "", Delivery::Synchronous); },
       "<wem><result>-105</result></wem>"},
      {"408 to the 2041 request", false,
       [](MemoryTransport& t, long id) { t.InjectResponse(id, 408, "", Delivery::Synchronous); },
       "<wem><result>-105</result></wem>"},
      {"time-out", false, [](MemoryTransport& t, long id) { t.InjectTimeout(id, Delivery::Synchronous); },
       "<wem><result>-105</result></wem>"},
      {"transport error", true,
       [](MemoryTransport& t, long id) { t.InjectTransportError(id, Delivery::Synchronous); },
       "<wem><result>-103</result></wem>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    TearDown();
    SetUp();
    long trans;
    // StartQuery has already answered the random string, so a failure at that first step needs the
    // command issued by hand.
    if (row.bOnRandStr) {
      ASSERT_EQ(0, XSCCmdCallBack(WemNotifyCode(22), nullptr, nullptr));
      trans = LastTrans();
    } else {
      trans = StartQuery();
    }
    // Delivery is synchronous, so the notification is there when the next line looks for it.
    row.inject(*m_pTransport, trans);
    ASSERT_EQ(1u, Notes().size());
    EXPECT_EQ(0x120017, Notes()[0].nCode);
    EXPECT_EQ(row.pDoc, Notes()[0].strDoc);
    EXPECT_TRUE(Mgr().ListQueries().empty());
  }
}

TEST_F(ListTest, ProvisionalAnswerLeavesTheQueryPending) {
  const long trans = StartQuery();
  m_log.Clear();
  Answer(trans, 183, "");
  EXPECT_EQ(1, m_log.Count("[Info] Received Sip Response, status code is : 183 ."));
  // A 1xx status is dropped before the body is read, which the absence of this log line proves.
  EXPECT_EQ(0, m_log.Count("Enter GetSipBody()."));
  EXPECT_TRUE(Notes().empty());
  ASSERT_EQ(1u, Mgr().ListQueries().count(trans));

  // The same transaction number still works, so the provisional answer neither ended nor moved the
  // query.
  Answer(trans, 200, "<inf><cmd>2042</cmd><res>1</res></inf>");
  ASSERT_EQ(1u, Notes().size());
  EXPECT_EQ("1", RootChild(Notes()[0].strDoc, "result"));
}

// Final answers that cannot finish the query; each is followed by a query that works.
TEST_F(ListTest, UnreadableFinalAnswerEndsTheQuery) {
  const struct {
    const char* label;
    const char* body;
    bool bChallenge;
    int status;
  } cases[] = {
      {"empty challenge answer", "", true, 200},
      {"random string missing", "<inf><cmd>1021</cmd></inf>", true, 200},
      {"empty answer", "", false, 200},
      {"not xml", "<inf><cmd>2042", false, 200},
      {"foreign root", "<wem><cmd>2042</cmd><res>1</res></wem>", false, 200},
      {"unknown cmd", "<inf><cmd>2020</cmd><res>1</res></inf>", false, 200},
      {"no cmd", "<inf><res>1</res></inf>", false, 200},
      {"redirected", "", false, 302},
      // A step's body at the other step: the list unasked for, or the request sent again.
      {"list answer to the challenge", "<inf><cmd>2042</cmd><res>0</res></inf>", true, 200},
      {"random string again for the request", kRandStr, false, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The rows share one manager, so only the notes are cleared. A query left behind by one row
    // would show up in the next.
    ClearNotes();
    long trans = 0;
    if (c.bChallenge) {
      ASSERT_EQ(0, XSCCmdCallBack(WemNotifyCode(22), nullptr, nullptr));
      trans = LastTrans();
    } else {
      trans = StartQuery();
    }
    // Taken once the pending request is out. An equal count later means the answer led to no
    // further request, which matters most for the random string sent a second time.
    const size_t sent = Sent().size();
    Answer(trans, c.status, c.body);
    EXPECT_EQ(sent, Sent().size());
    ASSERT_EQ(1u, Notes().size());
    EXPECT_EQ(0x120017, Notes()[0].nCode);
    EXPECT_EQ("<wem><result>-107</result></wem>", Notes()[0].strDoc);
    EXPECT_TRUE(Mgr().ListQueries().empty());

    // A full query must still work after the failure. Its note is the second, because the failure
    // left the first.
    Answer(StartQuery(), 200, "<inf><cmd>2042</cmd><res>0</res></inf>");
    ASSERT_EQ(2u, Notes().size());
    EXPECT_EQ("<wem><result>0</result></wem>", Notes()[1].strDoc);
    EXPECT_TRUE(Mgr().ListQueries().empty());
  }
}

TEST_F(ListTest, FailedSendsAreReported) {
  // If the first request cannot be built, the caller gets the error as the return value. No
  // notification follows: the single note checked below belongs to the second query.
  m_pTransport->FailNextBuild();
  EXPECT_EQ(E_WEM_ERR_SIPX_FAILED, XSCCmdCallBack(WemNotifyCode(22), nullptr, nullptr));
  EXPECT_TRUE(Mgr().ListQueries().empty());

  ASSERT_EQ(0, XSCCmdCallBack(WemNotifyCode(22), nullptr, nullptr));
  // Set after the first request has gone out, so it hits the 2041 request. The command has already
  // returned 0 by then, so the failure can reach the host only as a notification with -103.
  m_pTransport->FailNextSend();
  Answer(LastTrans(), 200, kRandStr);
  ASSERT_EQ(1u, Notes().size());
  EXPECT_EQ(0x120017, Notes()[0].nCode);
  EXPECT_EQ("<wem><result>-103</result></wem>", Notes()[0].strDoc);
  EXPECT_TRUE(Mgr().ListQueries().empty());
}

TEST_F(ListTest, RandomStringForAnEndedQueryIsIgnored) {
  SipMessage* pMsg = SipMsgSynthetic(200);
  // No query is filed under 4242. The method is called directly, and a return of 0 with an
  // untouched document means there is nothing to send or report.
  SipEvent ev{SIP_EVENT_RESPONSE, pMsg, 4242};
  XmlCursor doc;
  EXPECT_EQ(0, Mgr().SipxSndQueryConfListReq(&ev, doc));
  EXPECT_EQ(1, m_log.Count("Leave CWemMgr::SipxSndQueryConfListReq() : WemCmd not found."));
  EXPECT_TRUE(doc.IsEmpty());
  SipMsgFree(pMsg);
}

}  // namespace
