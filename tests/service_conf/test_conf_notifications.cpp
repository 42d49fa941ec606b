// Events the server reports: joins, departures, condition changes, music and the conference end.
#include <functional>
#include <string>
#include <vector>

#include "service_conf/ConfFixture.h"

namespace {

struct EventCase {
  const char* label;
  const char* body;
  int code;         // 0: nothing raised
  const char* doc;  // expected host document when raised
  std::function<void(ConfTest&, long id)> check;
};

void PrintTo(const EventCase& c, std::ostream* os) {
  *os << c.label;
}

const char* const kLeft102 = "<res>0</res><attendee num=\"102\" exittime=\"1300\"/>";

const EventCase kEventCases[] = {
    {"JoinMinus60CountsAsJoined",
     "<res>-60</res><attendee num=\"104\" right=\"1\" jointime=\"0931\"/>", 15,
     "<wem><id>1</id><result>-60</result><attendee><no>104</no><right>1</right>"
     "<join-time>0931</join-time></attendee></wem>",
     [](ConfTest& t, long id) {
       ASSERT_NE(nullptr, t.Att(id, "104"));
       EXPECT_EQ(3, t.Att(id, "104")->m_lState);
       EXPECT_EQ("1", t.Att(id, "104")->m_strRight);
       EXPECT_EQ("0931", t.Att(id, "104")->m_strJoinTime);
     }},
    {"RefusedJoinRemovesWaitingInvitee",
     "<res>3</res><attendee num=\"103\" right=\"2\" jointime=\"0932\"/>", 15,
     "<wem><id>1</id><result>3</result><attendee><no>103</no><right>2</right>"
     "<join-time>0932</join-time></attendee></wem>",
     [](ConfTest& t, long id) { EXPECT_EQ(nullptr, t.Att(id, "103")); }},
    {"ChairmanJoinInMeetingChangesOnlySize",
     "<res>0</res><size>9</size><attendee num=\"801\" right=\"1\" jointime=\"0933\"/>", 15,
     "<wem><id>1</id><result>0</result><size>9</size><attendee><no>801</no><right>1</right>"
     "<join-time>0933</join-time></attendee></wem>",
     [](ConfTest& t, long id) {
       EXPECT_EQ(3, t.Conf(id)->State());
       EXPECT_EQ(9, t.Conf(id)->m_lSize);
     }},
    {"OtherAttendeeJoinLeavesSize", "<res>0</res><size>9</size><attendee num=\"104\"/>", 15,
     "<wem><id>1</id><result>0</result><size>9</size><attendee><no>104</no><right/><join-time/>"
     "</attendee></wem>",
     [](ConfTest& t, long id) { EXPECT_EQ(8, t.Conf(id)->m_lSize); }},
    {"JoinWithoutResReportsMinus1", "<attendee num=\"104\"/>", 15,
     "<wem><id>1</id><result>-1</result></wem>",
     [](ConfTest& t, long id) { EXPECT_EQ(nullptr, t.Att(id, "104")); }},
    {"JoinWithoutAttendeeRaisesNothing", "<res>0</res>", 0, "", nullptr},
    {"Left", kLeft102, 18,
     "<wem><id>1</id><result>0</result><attendee><no>102</no><exit-time>1300</exit-time></"
     "attendee></wem>",
     [](ConfTest& t, long id) { EXPECT_EQ(nullptr, t.Att(id, "102")); }},
    {"LeftUnknownAttendeeRaisesNothing", "<res>0</res><attendee num=\"109\" exittime=\"1\"/>", 0,
     "", nullptr},
    {"LeftWithoutAttendeeRaisesNothing", "<res>0</res>", 0, "", nullptr},
    {"SecondCondition", "<attendee num=\"102\"/>", 16,
     "<wem><id>1</id><attendee><no>102</no></attendee></wem>",
     [](ConfTest& t, long id) { EXPECT_EQ(4, t.Att(id, "102")->m_lState); }},
    {"BackInMeeting", "<attendee num=\"102\"/>", 17,
     "<wem><id>1</id><attendee><no>102</no></attendee></wem>",
     [](ConfTest& t, long id) { EXPECT_EQ(3, t.Att(id, "102")->m_lState); }},
    {"TerminatedWithoutEndTime", "<res>0</res>", 19, "<wem><id>1</id><result>0</result></wem>",
     [](ConfTest& t, long id) { EXPECT_EQ(nullptr, t.Conf(id)); }},
    {"BgSoundFailedWithoutRes", "", 13, "<wem><id>1</id><result>-50</result></wem>",
     [](ConfTest& t, long id) {
       EXPECT_EQ("0", t.Conf(id)->m_strBgMusic);
       EXPECT_EQ(0, t.Conf(id)->m_lPlayMode);
     }},
    {"BgSoundOver", "<res>0</res>", 14, "<wem><id>1</id></wem>",
     [](ConfTest& t, long id) { EXPECT_EQ("0", t.Conf(id)->m_strBgMusic); }},
};

// The server command of each case, by label prefix.
int ServerCmd(const std::string& label) {
  const struct {
    const char* prefix;
    int cmd;
  } kCmds[] = {{"Join", 2030},       {"Refused", 2031},    {"Chairman", 2030},
               {"Other", 2031},      {"Left", 2034},       {"Second", 2038},
               {"Back", 2039},       {"Terminated", 2036}, {"BgSoundFailed", 2040},
               {"BgSoundOver", 2033}};
  for (const auto& c : kCmds) {
    if (label.rfind(c.prefix, 0) == 0) return c.cmd;
  }
  return 0;
}

class EventTest : public ConfTest, public ::testing::WithParamInterface<EventCase> {};

// In the meeting with 102 joined (right 0), 103 invited and accepted (state 2), size 8, music 5.
TEST_P(EventTest, AnsweredThenApplied) {
  const EventCase& c = GetParam();
  const long id = StartMeeting();
  Join("102");
  ASSERT_EQ(0,
            SendCommand(3, id, "<attendee-list><attendee><no>103</no></attendee></attendee-list>"));
  Answer(LastTrans(), ServerBody(2006, "<res>0</res>"));
  ASSERT_EQ(2, Att(id, "103")->m_lState);
  Conf(id)->m_strBgMusic = "5";
  Conf(id)->m_lPlayMode = 1;
  ClearNotes();

  const long trans = ServerRequest(ServerBody(ServerCmd(c.label), c.body));
  EXPECT_TRUE(Answered200(trans));
  if (c.code == 0) {
    EXPECT_TRUE(Notes().empty());
  } else {
    EXPECT_TRUE(RaisedOnly(c.code, c.doc));
  }
  if (c.check) c.check(*this, id);
}

INSTANTIATE_TEST_SUITE_P(Notifications, EventTest, ::testing::ValuesIn(kEventCases),
                         [](const auto& row) { return std::string(row.param.label); });

TEST_F(ConfTest, ChairmanJoinOpensTheMeetingAndSetsSize) {
  const long id = Create();
  AnswerRdes();
  Answer(LastTrans(), kCreatedBody);
  ASSERT_EQ(2, Conf(id)->State());
  ServerRequest(JoinBody("801", 0, "<size>12</size>"));
  EXPECT_EQ(3, Conf(id)->State());
  EXPECT_EQ(12, Conf(id)->m_lSize);
  EXPECT_EQ(3, Att(id, "801")->m_lState);
}

TEST_F(ConfTest, DroppedNotificationsWriteTheirLines) {
  const long id = StartMeeting();
  ServerRequest(ServerBody(2030, "<res>0</res>"));
  EXPECT_EQ(1, m_log.Count("[Error] node attendee not exist.\n                          "
                           "Leave CWemConference::OnRcvAttendeeJoinNtf()."));
  ServerRequest(ServerBody(2038, ""));
  EXPECT_EQ(1, m_log.Count("[Error] node \"attendee\" not found.\n                  "
                           "Leave CWemConference::OnRcvAttendeeRelativeNtf()."));
  ServerRequest(ServerBody(2034, "<attendee num=\"109\"/>"));
  EXPECT_EQ(1, m_log.Count("[Error] Attendee object 109 not found.\n                      "
                           "Leave CWemConference::OnRcvAttendeeRelativeNtf().\n"));
  EXPECT_NE(nullptr, Conf(id));
}

TEST_F(ConfTest, TerminatedWithEmptyEndTimeReportsTimeOfDay) {
  StartMeeting();
  ServerRequest(ServerBody(2036, "<endtime></endtime>"));
  Note note = OnlyNote();
  EXPECT_EQ(WemNotifyCode(19), note.nCode);
  EXPECT_TRUE(HasShape(note.strDoc, "<wem><id>1</id><end-time>", 6, kDigits, "</end-time></wem>"))
      << note.strDoc;
  EXPECT_EQ(1, m_log.Count("[Error] node \"res\" not found."));
}

TEST_F(ConfTest, JoinWithoutCmdReportsOnlyTheConference) {
  const long id = StartMeeting();
  std::string doc;
  EXPECT_EQ(15, CallDirect(id, &CWemConference::OnRcvAttendeeJoinNtf,
                           "<inf><res>0</res><attendee num=\"104\"/></inf>", &doc));
  EXPECT_EQ("<wem><id>1</id></wem>", doc);
  EXPECT_EQ(nullptr, Att(id, "104"));
}

// A number the local code page cannot carry would read like another ("9?1") and merge with its
// record: every event naming it is refused instead. Bytes that are no UTF-8 never survive; under
// Wine (code page 1252) a character the page lacks does not either.
TEST_F(ConfTest, NumbersThatDoNotSurviveTheLocalCodePageAreRefused) {
  std::vector<std::string> lossy = {"9\x80" "1"};
#ifdef _WIN32
  lossy.push_back("9\xE4\xB8\xAD" "1");   // a CJK character
#endif
  const long id = StartMeeting();
  ServerRequest(JoinBody("9?1", 0));
  ASSERT_NE(nullptr, Att(id, "9?1"));
  Att(id, "9?1")->m_strRight = "2";
  ClearNotes();
  for (const std::string& no : lossy) {
    SCOPED_TRACE(no);
    const std::vector<std::string> events = {
        JoinBody(no, 0),
        ServerBody(2038, "<attendee num=\"" + no + "\"/>"),
        ServerBody(2034, "<res>0</res><attendee num=\"" + no + "\" exittime=\"1300\"/>"),
    };
    for (const std::string& event : events) {
      EXPECT_TRUE(Answered200(ServerRequest(event)));
      EXPECT_TRUE(Notes().empty()) << OnlyNote().strDoc;
      ASSERT_NE(nullptr, Att(id, "9?1"));
      EXPECT_EQ(3, Att(id, "9?1")->m_lState);
      EXPECT_EQ("2", Att(id, "9?1")->m_strRight);
    }
    EXPECT_EQ(2u, Conf(id)->m_mapAttendee.size());

    // In an attendee list the entry is refused as an unreadable one; the others stay.
    ASSERT_EQ(0, SendCommand(26, id));
    Answer(LastTrans(), "");
    ServerRequest(ServerBody(2046, "<res>0</res><nums>" + no + "|1|0|t1,801|1|1|t2,</nums>"));
    EXPECT_TRUE(RaisedOnly(27,
                           "<wem><result>0</result><id>1</id><attendee-list><attendee/><attendee><no>801</no>"
                           "<state>3</state><right>1</right><join-time>t2</join-time></attendee>"
                           "</attendee-list></wem>"));
    EXPECT_EQ("2", Att(id, "9?1")->m_strRight);
    ClearNotes();
  }
}

}  // namespace
