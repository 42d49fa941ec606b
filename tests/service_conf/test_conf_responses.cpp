// The server's answers to commands: conference, roster and music updates and the host documents.
#include <functional>

#include "service_conf/ConfFixture.h"

namespace {

// Drives the service with scripted server answers and checks three things: the one host
// notification each answer raises, the log, and the conference object left behind. A command first
// gets its random string, and then its own request is answered, so LastTrans() must be read only
// after that step. Table rows cover answers matched to their pending command, direct handler calls
// cover answers with no command, and the last test covers the attendee list, which arrives in a
// server request of its own. Host documents carry the local conference id, here counted from 1,
// while server bodies use the server's id, 47.
const char* const kKick102 = "<attendee><no>102</no></attendee>";

// One server answer to a create request. In this answer res 1 means success, whereas the host's
// document uses 0 for it.
struct CreateCase {
  const char* label;
  const char* body;
  const char* doc;
  // Whether the conference object still exists after the answer. The "success without id" row
  // reports result 0 to the host and yet leaves no conference.
  bool bCreated;
  // The log line expected exactly once for this row.
  const char* line;
};

TEST_F(ConfTest, CreateAnswerWithoutSuccessAndIdEndsTheConference) {
  // The rows share one fixture and each creates a conference, so the ids in the documents run from
  // 1 to 5. Inserting or reordering rows means renumbering them. A res of 0 cannot be passed on,
  // because the host would read it as success, so it becomes -108; 5 goes through unchanged and a
  // missing res gives -1.
  const CreateCase cases[] = {
      {"success", kCreatedBody, "<wem><id>1</id><result>0</result></wem>", true,
       "[Info] CreateConf Success, conf-id is 47."},
      {"success without id", "<inf><cmd>2002</cmd><res>1</res></inf>",
       "<wem><id>2</id><result>0</result></wem>", false, "[Error] node \"id\" not found."},
      {"refusal 0 is not the host's success", "<inf><cmd>2002</cmd><res>0</res><id>48</id></inf>",
       "<wem><id>3</id><result>-108</result></wem>", false,
       "[Error] CreateConf Failed. node \"res\" is 0."},
      {"refusal 5 as the server gave it", "<inf><cmd>2002</cmd><res>5</res></inf>",
       "<wem><id>4</id><result>5</result></wem>", false,
       "[Error] CreateConf Failed. node \"res\" is 5."},
      {"no res", "<inf><cmd>2002</cmd><id>48</id></inf>",
       "<wem><id>5</id><result>-1</result></wem>", false, "[Error] node \"res\" not found."},
  };
  for (const CreateCase& c : cases) {
    SCOPED_TRACE(c.label);
    const long id = Create();
    // Answering the random string makes the service send the create request itself, which is then
    // the LastTrans() answered below.
    AnswerRdes();
    ClearNotes();
    Answer(LastTrans(), c.body);
    EXPECT_TRUE(RaisedOnly(2, c.doc));
    EXPECT_EQ(1, m_log.Count(c.line));
    EXPECT_EQ(c.bCreated, Conf(id) != nullptr);
    if (Conf(id)) {
      EXPECT_EQ(kServerConfId, Conf(id)->ConfId());
      // Created but not yet in the meeting: both the conference and attendee 801 stand at 2 here,
      // and reach 3 in a running meeting.
      EXPECT_EQ(2, Conf(id)->State());
      EXPECT_EQ(2, Att(id, "801")->m_lState);
      EXPECT_TRUE(Conf(id)->m_mapCmd.empty());
    }
    // Keeps the count of one above limited to a single row.
    m_log.Clear();
  }
}

// One command sent in a running meeting, the server's answer to it, and what host and conference
// must show afterwards.
struct AnswerCase {
  // Also becomes the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* label;
  int func;
  const char* inner;
  const char* answer;  // the server's answer body
  // The notification code, which in these rows is the command's func plus one, such as 20 and 21.
  int code;
  const char* doc;  // expected host document
  // Looks at the conference after the answer. It may be null when the document says enough, and it
  // must expect a null Conf(id) in rows that end the conference.
  std::function<void(ConfTest&, long id)> check;
};

// Found by googletest through the argument's namespace; without it a failing row would be printed
// as raw bytes.
void PrintTo(const AnswerCase& c, std::ostream* os) {
  *os << c.label;
}

// Every row starts from state 3, attendee 102 joined with right "0", and music "5". Some failure
// codes act like success: -32 still removes the kicked attendee and -34 still clears the music on
// a stop, while other failures leave things as they were. A query's conf-state is reported one
// higher, so 0 gives 1, 2 gives 3 and 3 gives 4, which ends the conference; the unknown 7 leaves 3
// in place.
const AnswerCase kAnswerCases[] = {
    {"TerminateFailureKeepsConference", 20, "", "<inf><cmd>2010</cmd><res>5</res></inf>", 21,
     "<wem><id>1</id><result>5</result><end-time/></wem>",
     [](ConfTest& t, long id) { EXPECT_EQ(3, t.Conf(id)->State()); }},
    {"TerminateSuccessEnds", 20, "",
     "<inf><cmd>2010</cmd><res>0</res><endtime>1300</endtime></inf>", 21,
     "<wem><id>1</id><result>0</result><end-time>1300</end-time></wem>",
     [](ConfTest& t, long id) { EXPECT_EQ(nullptr, t.Conf(id)); }},
    {"InviteAccepted", 3,
     "<attendee-list><attendee><no>104</no></attendee><attendee><no>105</no></attendee></"
     "attendee-list>",
     "<inf><cmd>2006</cmd><res>0</res></inf>", 4,
     "<wem><id>1</id><result>0</result><attendee-list><attendee><no>104</no></attendee>"
     "<attendee><no>105</no></attendee></attendee-list></wem>",
     [](ConfTest& t, long id) {
       // Invitees wait at 1, as the row without res shows, and move to 2 once the server accepts.
       EXPECT_EQ(2, t.Att(id, "104")->m_lState);
       EXPECT_EQ(2, t.Att(id, "105")->m_lState);
     }},
    {"InviteRefusedForgetsInvitees", 3,
     "<attendee-list><attendee><no>104</no></attendee></attendee-list>",
     "<inf><cmd>2006</cmd><res>7</res></inf>", 4,
     "<wem><id>1</id><result>7</result><attendee-list><attendee><no>104</no></attendee>"
     "</attendee-list></wem>",
     [](ConfTest& t, long id) { EXPECT_EQ(nullptr, t.Att(id, "104")); }},
    {"InviteWithoutResKeepsInvitees", 3,
     "<attendee-list><attendee><no>104</no></attendee></attendee-list>",
     "<inf><cmd>2006</cmd></inf>", 4, "<wem><id>1</id><result>-1</result></wem>",
     [](ConfTest& t, long id) { EXPECT_EQ(1, t.Att(id, "104")->m_lState); }},
    {"KickMinus32RemovesLikeSuccess", 5, kKick102,
     "<inf><cmd>2008</cmd><res>-32</res><attendee num=\"102\" exittime=\"1300\"/></inf>", 6,
     "<wem><id>1</id><result>-32</result><attendee><no>102</no><exit-time>1300</exit-time>"
     "</attendee></wem>",
     [](ConfTest& t, long id) { EXPECT_EQ(nullptr, t.Att(id, "102")); }},
    {"KickFailureLeavesAttendeeInMeeting", 5, kKick102,
     "<inf><cmd>2008</cmd><res>-7</res><attendee num=\"102\" exittime=\"\"/></inf>", 6,
     "<wem><id>1</id><result>-7</result><attendee><no>102</no><exit-time/></attendee></wem>",
     [](ConfTest& t, long id) { EXPECT_EQ(3, t.Att(id, "102")->m_lState); }},
    {"ModifyRightFailureReportsOldRight", 7, "<attendee><no>102</no><right>2</right></attendee>",
     "<inf><cmd>2020</cmd><res>9</res><attendee num=\"102\" right=\"2\"/></inf>", 8,
     "<wem><id>1</id><result>9</result><attendee><no>102</no><right>0</right></attendee></wem>",
     [](ConfTest& t, long id) { EXPECT_EQ("0", t.Att(id, "102")->m_strRight); }},
    {"ModifyRightSuccessApplies", 7, "<attendee><no>102</no><right>2</right></attendee>",
     "<inf><cmd>2020</cmd><res>0</res><attendee num=\"102\" right=\"2\"/></inf>", 8,
     "<wem><id>1</id><result>0</result><attendee><no>102</no><right>2</right></attendee></wem>",
     [](ConfTest& t, long id) { EXPECT_EQ("2", t.Att(id, "102")->m_strRight); }},
    {"PlayFailureClearsMusic", 9, "<file-id>5</file-id><play-mode>1</play-mode>",
     "<inf><cmd>2012</cmd><res>-34</res></inf>", 10, "<wem><id>1</id><result>-34</result></wem>",
     [](ConfTest& t, long id) { EXPECT_EQ("0", t.Conf(id)->m_strBgMusic); }},
    {"PlaySuccessKeepsMusic", 9, "<file-id>5</file-id><play-mode>1</play-mode>",
     "<inf><cmd>2012</cmd><res>0</res></inf>", 10, "<wem><id>1</id><result>0</result></wem>",
     [](ConfTest& t, long id) {
       // "5" is both the music set beforehand and the command's file-id, so a success leaves it
       // standing where the -34 row turns it into "0".
       EXPECT_EQ("5", t.Conf(id)->m_strBgMusic);
       EXPECT_EQ(1, t.Conf(id)->m_lPlayMode);
     }},
    {"StopMinus34ClearsLikeSuccess", 11, "", "<inf><cmd>2014</cmd><res>-34</res></inf>", 12,
     "<wem><id>1</id><result>-34</result></wem>",
     [](ConfTest& t, long id) { EXPECT_EQ("0", t.Conf(id)->m_strBgMusic); }},
    {"StopFailureKeepsMusic", 11, "", "<inf><cmd>2014</cmd><res>5</res></inf>", 12,
     "<wem><id>1</id><result>5</result></wem>",
     [](ConfTest& t, long id) { EXPECT_EQ("5", t.Conf(id)->m_strBgMusic); }},
    {"QueryInfoRefreshesAndReportsEveryDetail", 24, "",
     "<inf><cmd>2044</cmd><createtime>0930</createtime><res>0</res><id>48</id><conf-state>2</"
     "conf-state>"
     "<pw>npw</pw><chairman>802</chairman><sbj>New</sbj><bg>6</bg><tp>2</tp><sz>9</sz>"
     "<confirm>1</confirm></inf>",
     25,
     "<wem><result>0</result><id>1</id><state>3</state><password>npw</password>"
     "<chairman>802</chairman><subject>New</subject><background-music>6</background-music>"
     "<type>2</type><size>9</size><confirm>1</confirm><create-time>0930</create-time></wem>",
     [](ConfTest& t, long id) {
       CWemConference* pConf = t.Conf(id);
       // The answer's id replaces the server id 47, while the document still names the conference
       // by its local id 1.
       EXPECT_EQ(48, pConf->ConfId());
       EXPECT_EQ("npw", pConf->m_strPassword);
       EXPECT_EQ("802", pConf->m_strChairman);
       EXPECT_EQ("New", pConf->m_strSubject);
       EXPECT_EQ("6", pConf->m_strBgMusic);
       EXPECT_EQ(2, pConf->m_lType);
       EXPECT_EQ(9, pConf->m_lSize);
     }},
    {"QueryInfoMovesStateBackwards", 24, "", "<inf><cmd>2044</cmd><conf-state>0</conf-state></inf>",
     25, "<wem><id>1</id><state>1</state></wem>",
     [](ConfTest& t, long id) { EXPECT_EQ(kServerConfId, t.Conf(id)->ConfId()); }},
    {"QueryInfoUnknownStateLeavesIt", 24, "",
     "<inf><cmd>2044</cmd><conf-state>7</conf-state></inf>", 25,
     "<wem><id>1</id><state>3</state></wem>", nullptr},
    {"QueryInfoEndedStateEnds", 24, "", "<inf><cmd>2044</cmd><conf-state>3</conf-state></inf>", 25,
     "<wem><id>1</id><state>4</state></wem>",
     [](ConfTest& t, long id) { EXPECT_EQ(nullptr, t.Conf(id)); }},
};

class AnswerTest : public ConfTest, public ::testing::WithParamInterface<AnswerCase> {};

// Runs a row from command to answer. The pending command must be gone afterwards, whether the
// answer was a success or a failure.
TEST_P(AnswerTest, UpdatesAndReports) {
  const AnswerCase& c = GetParam();
  const long id = StartMeeting();
  Join("102");
  // Set directly so that the rows can tell kept music ("5") from cleared music ("0").
  Conf(id)->m_strBgMusic = "5";
  ASSERT_EQ(0, SendCommand(c.func, id, c.inner));
  // Drops whatever was raised on the way here, so that RaisedOnly sees the answer's notification
  // alone.
  ClearNotes();
  Answer(LastTrans(), c.answer);
  EXPECT_TRUE(RaisedOnly(c.code, c.doc));
  // Calling an empty std::function would throw, and one row has no check.
  if (c.check) c.check(*this, id);
  // Rows that end the conference leave no object to look into.
  if (Conf(id)) {
    EXPECT_TRUE(Conf(id)->m_mapCmd.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Responses, AnswerTest, ::testing::ValuesIn(kAnswerCases),
                         [](const auto& row) { return std::string(row.param.label); });

TEST_F(ConfTest, TerminateAnswerWithoutResReportsSuccessWithDateAndTime) {
  const long id = StartMeeting();
  ASSERT_EQ(0, SendCommand(20, id));
  Answer(LastTrans(), "<inf><cmd>2010</cmd><endtime>1300</endtime></inf>");
  Note note = OnlyNote();
  // The end time is matched only by shape, 14 digits, since it is not the server's 1300 and its
  // value is not fixed.
  EXPECT_TRUE(HasShape(note.strDoc, "<wem><id>1</id><result>0</result><end-time>", 14, kDigits,
                       "</end-time></wem>"))
      << note.strDoc;
  // Although the host is told 0, the conference stays in the meeting; only an explicit res of 0
  // ends it, as in TerminateSuccessEnds.
  EXPECT_EQ(3, Conf(id)->State());
}

// Calls the handlers directly, with no command pending. Each must return 0, meaning no
// notification, and log its own line once.
TEST_F(ConfTest, AnswersThatNeedTheirCommandRaiseNothingWithoutIt) {
  const long id = StartMeeting();
  const struct {
    BodyHandler pHandler;
    const char* line;
  } cases[] = {
      {&CWemConference::OnRcvInviteAttendeesRsp,
       "Leave CWemConference::OnRcvInviteAttendeesRsp() : [Error] WemCmd not found."},
      {&CWemConference::OnRcvKickAttendeeRsp,
       "Leave CWemConference::OnRcvKickAttendeeRsp() : WemCmd not found."},
      {&CWemConference::OnRcvModifyRightRsp,
       "Leave CWemConference::OnRcvModifyRightRsp() : WemCmd not found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // One body serves all three handlers. It reports success for 801, so a handler that went ahead
    // without its command could change that attendee.
    EXPECT_EQ(0, CallDirect(id, c.pHandler,
                            "<inf><cmd>2008</cmd><res>0</res><attendee num=\"801\"/></inf>"));
    EXPECT_EQ(1, m_log.Count(c.line));
  }
  // A successful kick answer would have removed 801 from the roster.
  EXPECT_NE(nullptr, Att(id, "801"));
}

TEST_F(ConfTest, QueryInfoWithoutCmdReportsFailureOnly) {
  const long id = StartMeeting();
  std::string doc;
  // The body lacks cmd, so it is refused before its conf-state is applied: 3 there would otherwise
  // end the conference. The document then holds only the result, without even an id.
  EXPECT_EQ(25, CallDirect(id, &CWemConference::OnRcvQueryConfInfoRsp,
                           "<inf><res>0</res><conf-state>3</conf-state></inf>", &doc));
  EXPECT_EQ("<wem><result>-1</result></wem>", doc);
  // This 3 is the local in-meeting state, not the server's conf-state 3 from the body.
  EXPECT_EQ(3, Conf(id)->State());
}

// The list holds entries of number|state|right|join time, each closed by a comma. Server states
// are translated: 1 becomes 3, 2 becomes 5, 3 becomes 4, and the unknown 9 becomes 0.
TEST_F(ConfTest, AttendeeListUpdatesRosterAndReportsEveryEntry) {
  const long id = StartMeeting();
  ASSERT_EQ(0, SendCommand(26, id));
  Answer(LastTrans(), "");  // the query's own answer confirms; the list follows
  // The confirmation already takes the command out of the map, so the list that follows cannot be
  // matched through it.
  EXPECT_TRUE(Conf(id)->m_mapCmd.empty());
  // A confirmation alone is not a result; the host hears nothing until the list comes.
  ASSERT_TRUE(Notes().empty());

  const long trans = ServerRequest(ServerBody(
      2046,
      "<res>0</res><nums>101|1|1|093000,102|2|0|093500,103|0|0,104|3|0|094000,105|9|0|1,</nums>"));
  EXPECT_TRUE(Answered200(trans));
  EXPECT_TRUE(RaisedOnly(
      27,
      "<wem><result>0</result><id>1</id><attendee-list>"
      "<attendee><no>101</no><state>3</state><right>1</right><join-time>093000</join-time></"
      "attendee>"
      "<attendee><no>102</no><state>5</state><right>0</right><join-time>093500</join-time></"
      "attendee>"
      "<attendee/>"
      "<attendee><no>104</no><state>4</state><right>0</right><join-time>094000</join-time></"
      "attendee>"
      "<attendee><no>105</no><state>0</state><right>0</right><join-time>1</join-time></attendee>"
      "</attendee-list></wem>"));
  // Entry 103 has three fields instead of four. It is logged, shows up as an empty attendee
  // element and stays off the roster, and the entries after it are still read.
  EXPECT_EQ(1, m_log.Count("[Error] Attendee info lack."));
  ASSERT_NE(nullptr, Att(id, "101"));
  EXPECT_EQ(3, Att(id, "101")->m_lState);
  EXPECT_EQ("1", Att(id, "101")->m_strRight);
  EXPECT_EQ("093000", Att(id, "101")->m_strJoinTime);
  // 102 is reported to the host with state 5 but has no place on the roster.
  EXPECT_EQ(nullptr, Att(id, "102"));
  EXPECT_EQ(nullptr, Att(id, "103"));
  EXPECT_EQ(4, Att(id, "104")->m_lState);
  // An unknown state does not reject the entry; 105 is added with state 0.
  EXPECT_EQ(0, Att(id, "105")->m_lState);
  // 801 is not in the list and keeps its state, so the list updates the roster without replacing
  // it.
  EXPECT_EQ(3, Att(id, "801")->m_lState);
}

}  // namespace
