// Exactly one outcome per accepted command: answer codes count only on their own transaction,
// commands left pending when their conference ends hear it once, one attendee list per query,
// an attendee list that does not come in time is a time-out, and a proxy's 408 is one too.
#include <chrono>
#include <functional>
#include <utility>
#include <vector>

#include "service_conf/ConfFixture.h"
#include "service_conf/LightConf.h"

namespace {

constexpr const char* kInviteOf104 = "<attendee-list><attendee><no>104</no></attendee></attendee-list>";

// Each of these cmds is an answer to a request of ours; sent by the server in a request of its
// own it must change nothing, raise nothing and stay unanswered.
TEST_F(ConfTest, AnswerCodesInAServerRequestChangeNothing) {
  const char* const kBodies[] = {
      "<inf><cmd>2002</cmd><id>47</id><res>1</res></inf>",
      "<inf><cmd>2010</cmd><id>47</id><res>0</res></inf>",
      "<inf><cmd>2044</cmd><id>47</id><res>0</res><conf-state>0</conf-state></inf>",
      "<inf><cmd>2006</cmd><id>47</id><res>0</res></inf>",
      "<inf><cmd>1021</cmd><id>47</id><rdes>AAAAAAAAAAAAAAAAAAAAAA==</rdes></inf>",
      "<inf><cmd>1022</cmd><id>47</id><res>0</res></inf>",
      "<inf><cmd>2042</cmd><id>47</id><res>0</res><total>0</total></inf>",
  };
  const long id = StartMeeting();
  ASSERT_EQ(0, SendCommand(24, id));   // a details query waits for its own 2044
  const long queryTrans = LastTrans();
  for (const char* body : kBodies) {
    SCOPED_TRACE(body);
    const size_t sent = Sent().size();
    const long trans = ServerRequest(body);
    EXPECT_TRUE(Notes().empty());
    EXPECT_FALSE(Answered200(trans));
    EXPECT_EQ(sent, Sent().size());
    ASSERT_NE(nullptr, Conf(id));
    EXPECT_EQ(E_CONF_STATE_IN_MEETING, Conf(id)->State());
    EXPECT_EQ(kServerConfId, Conf(id)->ConfId());
    EXPECT_EQ(1u, Conf(id)->m_mapCmd.count(queryTrans));
  }
  // The query's own answer still finishes it.
  Answer(queryTrans, "<inf><cmd>2044</cmd><res>0</res><id>47</id></inf>");
  ASSERT_EQ(1u, Notes().size());
  EXPECT_EQ(WemNotifyCode(25), Notes()[0].nCode);
}

// How a conference ends with commands pending: each pending command, whatever step it is at,
// gets its failure document with -109 once, after the end itself.
struct EndCase {
  const char* label;
  std::function<void(ConfTest&, long id)> end;
  int nEndFn;   // the notification of the end itself
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.label; }

class PendingAtEndTest : public ConfTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(PendingAtEndTest, EachPendingCommandHearsOnce) {
  const long id = StartMeeting();
  ASSERT_EQ(0, SendCommand(24, id));   // sent, waiting for its answer
  const long queryTrans = LastTrans();
  ASSERT_EQ(0, SendCommand(26, id));
  Answer(LastTrans(), "");             // confirmed, waiting for its list
  ASSERT_EQ(0, Command(3, id, kInviteOf104));   // waiting for its random string
  const long inviteTrans = LastTrans();
  ClearNotes();

  GetParam().end(*this, id);

  const std::vector<Note> notes = Notes();
  ASSERT_EQ(4u, notes.size());
  EXPECT_EQ(WemNotifyCode(GetParam().nEndFn), notes[0].nCode);
  EXPECT_EQ(WemNotifyCode(25), notes[1].nCode);
  EXPECT_EQ("<wem><id>1</id><result>-109</result></wem>", notes[1].strDoc);
  EXPECT_EQ(WemNotifyCode(4), notes[2].nCode);
  EXPECT_EQ("<wem><id>1</id><result>-109</result><attendee-list><attendee><no>104</no></attendee>"
            "</attendee-list></wem>",
            notes[2].strDoc);
  EXPECT_EQ(WemNotifyCode(27), notes[3].nCode);
  EXPECT_EQ("<wem><id>1</id><result>-109</result></wem>", notes[3].strDoc);
  EXPECT_EQ(nullptr, Conf(id));

  // Late answers find nothing to finish a second time.
  Answer(queryTrans, "<inf><cmd>2044</cmd><res>0</res><id>47</id></inf>");
  AnswerRdesTo(inviteTrans);
  ServerRequest(ServerBody(2046, "<res>0</res><nums>801|1|1|093000,</nums>"));
  EXPECT_EQ(4u, Notes().size());
}

const EndCase kEndCases[] = {
    {"server ends it", [](ConfTest& t, long) { t.ServerRequest(ServerBody(2036, "<res>0</res>")); }, 19},
    {"host terminates it",
     [](ConfTest& t, long id) {
       ASSERT_EQ(0, t.SendCommand(20, id));
       t.Answer(t.LastTrans(), "<inf><cmd>2010</cmd><res>0</res></inf>");
     },
     21},
    // The failed transaction's command has the end as its outcome; the others still hear.
    {"transport error of another command",
     [](ConfTest& t, long id) {
       ASSERT_EQ(0, t.Command(11, id));
       t.m_pTransport->InjectTransportError(t.LastTrans(), Delivery::Synchronous);
     },
     19},
};

INSTANTIATE_TEST_SUITE_P(Ends, PendingAtEndTest, ::testing::ValuesIn(kEndCases));

TEST_F(ConfTest, OneAttendeeListIsTheResultOfOneQuery) {
  const long id = StartMeeting();
  const std::string list = ServerBody(2046, "<res>0</res><nums>801|1|1|093000,</nums>");
  ASSERT_EQ(0, SendCommand(26, id));
  Answer(LastTrans(), "");
  ServerRequest(list);
  ASSERT_EQ(1u, Notes().size());
  EXPECT_EQ(WemNotifyCode(27), Notes()[0].nCode);

  // A second list is answered, but is no result and changes nothing.
  ClearNotes();
  Att(id, "801")->m_strRight = "2";
  const long second = ServerRequest(list);
  EXPECT_TRUE(Answered200(second));
  EXPECT_TRUE(Notes().empty());
  EXPECT_EQ("2", Att(id, "801")->m_strRight);
  EXPECT_EQ(1, m_log.Count("[Error] An attendee list that no query waits for."));

  // A list that overtakes its query's confirmation is that query's result, once.
  ASSERT_EQ(0, SendCommand(26, id));
  const long queryTrans = LastTrans();
  ServerRequest(list);
  EXPECT_EQ(1u, Notes().size());
  Answer(queryTrans, "");
  ServerRequest(list);
  EXPECT_EQ(1u, Notes().size());
  EXPECT_TRUE(Conf(id)->m_mapCmd.empty());
  EXPECT_TRUE(Conf(id)->m_vecListAwaited.empty());
}

// A confirmed attendee query waits 32 s for its list. Past that, whatever enters the service next
// ends the query with -105, once, before its own work; a list that comes later is nobody's.
struct LostListIds {
  long id;            // the conference of the query, server id 47
  long queryTrans;    // the query's request, confirmed
  long detailsTrans;  // a details query of the same conference, still waiting for its answer
};

struct LostListCase {
  const char* label;
  std::chrono::milliseconds wait;  // how far the clock moves after the confirmation
  std::function<void(ConfTest&, const LostListIds&)> enter;
  std::vector<std::pair<int, const char*>> expected;  // notifications in order; null: any document
};

void PrintTo(const LostListCase& c, std::ostream* os) { *os << c.label; }

class LostListTest : public ConfTest, public ::testing::WithParamInterface<LostListCase> {};

constexpr const char* kListTimedOut = "<wem><id>1</id><result>-105</result></wem>";
constexpr const char* kListTimedOutLine =
    "[Info] The attendee list of wem 1 did not come in time; the query ends with -105.";
constexpr const char* kDetailsAnswer = "<inf><cmd>2044</cmd><res>0</res><id>47</id></inf>";

std::string ListOf801() { return ServerBody(2046, "<res>0</res><nums>801|1|1|093000,</nums>"); }

using std::chrono::milliseconds;

TEST_P(LostListTest, TheQueryEndsOnceWhenItsListIsLate) {
  LostListIds ids{};
  ids.id = StartMeeting();
  ASSERT_EQ(0, SendCommand(24, ids.id));
  ids.detailsTrans = LastTrans();
  // A second conference, server id 48, whose events are not the query's.
  ASSERT_EQ(2, Create());
  AnswerRdes();
  Answer(LastTrans(), "<inf><cmd>2002</cmd><res>1</res><id>48</id></inf>");
  ASSERT_EQ(0, SendCommand(26, ids.id));
  ids.queryTrans = LastTrans();
  Answer(ids.queryTrans, "");
  ClearNotes();

  Advance(GetParam().wait);
  GetParam().enter(*this, ids);

  const std::vector<Note> notes = Notes();
  const auto& expected = GetParam().expected;
  ASSERT_EQ(expected.size(), notes.size()) << (notes.empty() ? "" : notes[0].strDoc);
  int timedOut = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(WemNotifyCode(expected[i].first), notes[i].nCode) << notes[i].strDoc;
    if (!expected[i].second) continue;
    EXPECT_EQ(expected[i].second, notes[i].strDoc);
    if (std::string(expected[i].second) == kListTimedOut) ++timedOut;
  }
  EXPECT_EQ(timedOut, m_log.Count(kListTimedOutLine));

  // The list, late or again, is no one's result (answered while its conference lives); nothing
  // else is left to end.
  const long late = ServerRequest(ListOf801());
  EXPECT_EQ(Conf(ids.id) != nullptr, Answered200(late));
  EXPECT_EQ(notes.size(), Notes().size());
  Advance(milliseconds(60000));
  Command(24, ids.id);
  EXPECT_EQ(notes.size(), Notes().size());
  EXPECT_EQ(timedOut, m_log.Count(kListTimedOutLine));
}

const LostListCase kLostListCases[] = {
    {"the list just in time", milliseconds(31999),
     [](ConfTest& t, const LostListIds&) { t.ServerRequest(ListOf801()); },
     {{27, "<wem><result>0</result><id>1</id><attendee-list><attendee><no>801</no><state>3</state>"
           "<right>1</right><join-time>093000</join-time></attendee></attendee-list></wem>"}}},
    {"the list at its due time", milliseconds(32000),
     [](ConfTest& t, const LostListIds&) { t.ServerRequest(ListOf801()); },
     {{27, kListTimedOut}}},
    {"a server event of another conference", milliseconds(32000),
     [](ConfTest& t, const LostListIds&) {
       t.ServerRequest("<inf><cmd>2030</cmd><id>48</id><res>0</res>"
                       "<attendee num=\"801\" right=\"0\" jointime=\"093000\"/></inf>");
     },
     {{27, kListTimedOut}, {15, nullptr}}},
    {"a host command", milliseconds(45000),
     [](ConfTest& t, const LostListIds& ids) {
       const size_t sent = t.Sent().size();
       EXPECT_EQ(0, t.Command(24, ids.id));
       EXPECT_EQ(sent + 1, t.Sent().size());   // and the command still goes out
     },
     {{27, kListTimedOut}}},
    {"an answer to another command", milliseconds(32000),
     [](ConfTest& t, const LostListIds& ids) { t.Answer(ids.detailsTrans, kDetailsAnswer); },
     {{27, kListTimedOut}, {25, nullptr}}},
    // A query already past its due time has timed out; only the details query hears the logout.
    {"a logout", milliseconds(32000), [](ConfTest& t, const LostListIds&) { t.Mgr().Logout(); },
     {{27, kListTimedOut}, {25, "<wem><id>1</id><result>-109</result></wem>"}}},
    {"the host terminates within the due time", milliseconds(31000),
     [](ConfTest& t, const LostListIds& ids) {
       ASSERT_EQ(0, t.SendCommand(20, ids.id));
       t.Answer(t.LastTrans(), "<inf><cmd>2010</cmd><res>0</res></inf>");
     },
     {{21, nullptr},
      {25, "<wem><id>1</id><result>-109</result></wem>"},
      {27, "<wem><id>1</id><result>-109</result></wem>"}}},
    // A repeated confirmation does not start the wait again: 20 s + 13 s is past the due time.
    {"the confirmation twice", milliseconds(20000),
     [](ConfTest& t, const LostListIds& ids) {
       t.Answer(ids.queryTrans, "");
       t.Advance(milliseconds(13000));
       t.ServerRequest(ListOf801());
     },
     {{27, kListTimedOut}}},
};

INSTANTIATE_TEST_SUITE_P(Waits, LostListTest, ::testing::ValuesIn(kLostListCases));

// The conference's own guard, without the manager, which already drops a transaction's second
// event: a repeated confirmation reaches the conference and must not move the due time.
TEST_F(LightConfTest, ARepeatedConfirmationKeepsTheListsDueTime) {
  ASSERT_EQ(0, m_pConf->PreQueryConfAttendees());
  Answer(LastTrans(), kRdesBody);
  const long queryTrans = LastTrans();
  Answer(queryTrans, "");
  m_registry.m_tNow += milliseconds(20000);
  Answer(queryTrans, "");
  ASSERT_EQ(1u, m_pConf->m_vecListAwaited.size());

  std::vector<WemOutcome> outcomes;
  m_pConf->FailOverdueLists(m_registry.m_tNow + milliseconds(11999), &outcomes);
  EXPECT_TRUE(outcomes.empty());
  m_pConf->FailOverdueLists(m_registry.m_tNow + milliseconds(12000), &outcomes);
  ASSERT_EQ(1u, outcomes.size());
  EXPECT_EQ(WEM_FN_NTF_QUERY_CONF_ATTENDEES, outcomes[0].nFn);
  EXPECT_EQ(kListTimedOut, outcomes[0].strDoc);
  EXPECT_TRUE(m_pConf->m_vecListAwaited.empty());
}

// A 408 final answer, such as a proxy's when the server stays silent, is the request's time-out,
// on either step of a command; other failure statuses stay -104.
TEST_F(ConfTest, A408AnswerIsATimeOut) {
  struct Row {
    const char* label;
    int func;
    const char* inner;
    bool bOwnRequest;   // the command's own request, else its random-string request
    int status;
    const char* doc;
  } rows[] = {
      {"details query, random string", 24, "", false, 408, "<wem><id>1</id><result>-105</result></wem>"},
      {"details query, own request", 24, "", true, 408, "<wem><id>1</id><result>-105</result></wem>"},
      {"kick, own request", 5, "<attendee><no>801</no></attendee>", true, 408,
       "<wem><id>1</id><result>-105</result><attendee><no>801</no></attendee></wem>"},
      {"invite, own request", 3, kInviteOf104, true, 408,
       "<wem><id>1</id><result>-105</result><attendee-list><attendee><no>104</no></attendee>"
       "</attendee-list></wem>"},
      {"details query, 480", 24, "", true, 480, "<wem><id>1</id><result>-104</result></wem>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    TearDown();
    SetUp();
    const long id = StartMeeting();
    ASSERT_EQ(0, row.bOwnRequest ? SendCommand(row.func, id, row.inner) : Command(row.func, id, row.inner));
    Answer(LastTrans(), "", row.status);
    EXPECT_TRUE(RaisedOnly(row.func + 1, row.doc));
    EXPECT_TRUE(Conf(id)->m_mapCmd.empty());
  }
}

}  // namespace
