// Host commands against a conference's state and roster, and the request bodies they send.
#include <functional>

#include "service_conf/ConfFixture.h"

namespace {

const char* const kKick102 = "<attendee><no>102</no></attendee>";

// ---- refused host commands ----

TEST_F(ConfTest, CreateWithoutChairmanNumberIsRefusedButReplyNamesTheId) {
  struct Case {
    const char* label;
    const char* cmd;
    const char* line;
  } cases[] = {
      {"no chairman", "<wem><subject>s</subject></wem>",
       "node \"chairman\" not exist.\n                  Leave CWemConference::PreCreateConf() : "
       "E_WEM_ERR_NOT_INCLUDE_CHAIRMAN."},
      {"chairman without no", "<wem><chairman><right>1</right></chairman></wem>",
       "node \"no\" not exist.\n                  Leave CWemConference::PreCreateConf() : "
       "E_WEM_ERR_NOT_INCLUDE_CHAIRMAN."},
  };
  long expectedId = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    int result = 0;
    EXPECT_EQ(++expectedId, Create(c.cmd, &result));
    EXPECT_EQ(E_WEM_ERR_NOT_INCLUDE_CHAIRMAN, result);
    EXPECT_EQ(1, m_log.Count(c.line));
    EXPECT_EQ(nullptr, Conf(expectedId));
    EXPECT_TRUE(Sent().empty());
    m_log.Clear();
  }
}

TEST_F(ConfTest, CreateWithForeignRootOrNoDocumentFailsGenerally) {
  const char* const docs[] = {"<inf><chairman><no>801</no></chairman></inf>", nullptr};
  long expectedId = 0;
  for (const char* doc : docs) {
    SCOPED_TRACE(doc ? doc : "no document");
    XmlCursor req(doc ? doc : "");
    XmlCursor reply;
    EXPECT_EQ(-1, Mgr().CreateConf(doc ? &req : nullptr, &reply));
    EXPECT_EQ("<wem><id>" + std::to_string(++expectedId) + "</id></wem>", reply.DocText());
    EXPECT_EQ(1, m_log.Count("[Error] node \"wem\" not found.\nLeave CWemConference::PreCreateConf()."));
    EXPECT_EQ(nullptr, Conf(expectedId));
    EXPECT_TRUE(Sent().empty());
    m_log.Clear();
  }
}

// Fields that would split or extend an entry of the server's attendee list.
TEST_F(ConfTest, AttendeeFieldHoldingAListSeparatorIsRefusedBeforeAnythingIsSent) {
  const struct {
    const char* label;
    const char* field;  // "no", "right" or "contact-password"
    const char* value;
  } cases[] = {
      {"extra attendee in a contact password", "contact-password", "x,666|1|"},
      {"extra right in a contact password", "contact-password", "x|1"},
      {"two attendees in a number", "no", "102,666"},
      {"right in a number", "no", "102|1"},
      {"chairman right by comma", "right", "0,666|1|"},
      {"bar in a right", "right", "1|"},
  };
  auto element = [](const std::string& field, const std::string& value, const char* no) {
    std::string inner = field == "no" ? "" : "<no>" + std::string(no) + "</no>";
    return inner + "<" + field + ">" + value + "</" + field + ">";
  };
  const long meeting = StartMeeting();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const size_t sentBefore = Sent().size();
    const size_t rosterBefore = Conf(meeting)->m_mapAttendee.size();
    // The offending invitee comes second, after one that alone would be fine.
    EXPECT_EQ(E_WEM_ERR_NOT_INCLUDE_ATTENDEE,
              Command(3, meeting,
                      "<attendee-list><attendee><no>104</no></attendee><attendee>" +
                          element(c.field, c.value, "105") + "</attendee></attendee-list>"));
    EXPECT_EQ(rosterBefore, Conf(meeting)->m_mapAttendee.size());
    EXPECT_TRUE(Conf(meeting)->m_mapCmd.empty());

    int result = 0;
    const long created =
        Create("<wem><chairman>" + element(c.field, c.value, "801") + "</chairman></wem>", &result);
    EXPECT_EQ(E_WEM_ERR_NOT_INCLUDE_CHAIRMAN, result);
    EXPECT_EQ(nullptr, Conf(created));
    EXPECT_EQ(sentBefore, Sent().size());
  }
  for (const auto& sent : Sent()) EXPECT_EQ(std::string::npos, sent.strBody.find("666")) << sent.strBody;
  EXPECT_TRUE(Notes().empty());
}

enum class Setup { kCreated, kMeeting };

// kCreated: created, chairman not yet in (state 2). kMeeting: in the meeting with 102 joined
// (state 3) and 103 invited and accepted (state 2).
long Prepare(ConfTest& t, Setup setup) {
  if (setup == Setup::kCreated) {
    long id = t.Create();
    t.AnswerRdes();
    t.Answer(t.LastTrans(), kCreatedBody);
    return id;
  }
  long id = t.StartMeeting();
  t.Join("102");
  EXPECT_EQ(
      0, t.SendCommand(3, id, "<attendee-list><attendee><no>103</no></attendee></attendee-list>"));
  t.Answer(t.LastTrans(), ServerBody(2006, "<res>0</res>"));
  return id;
}

struct RefusedCase {
  const char* label;
  Setup setup;
  int func;
  const char* inner;
  int result;
  const char* line;
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
  *os << c.label;
}

const RefusedCase kRefusedCases[] = {
    {"InviteBeforeChairmanJoined", Setup::kCreated, 3,
     "<attendee-list><attendee><no>102</no></attendee></attendee-list>", E_WEM_ERR_NOT_IN_MEETING,
     "Leave CWemConference::PreInviteAttendees() : E_WEM_ERR_NOT_IN_MEETING."},
    {"KickBeforeChairmanJoined", Setup::kCreated, 5, kKick102, E_WEM_ERR_NOT_IN_MEETING,
     "Leave CWemConference::PreOperateAttendee() : E_WEM_ERR_NOT_IN_MEETING."},
    {"PlayBeforeChairmanJoined", Setup::kCreated, 9, "<file-id>3</file-id>",
     E_WEM_ERR_NOT_IN_MEETING,
     "Leave CWemConference::PrePlayBgSound() : E_WEM_ERR_NOT_IN_MEETING."},
    {"StopBeforeChairmanJoined", Setup::kCreated, 11, "", E_WEM_ERR_NOT_IN_MEETING,
     "Leave CWemConference::PreStopBgSound() : E_WEM_ERR_NOT_IN_MEETING."},
    {"KickWithoutAttendee", Setup::kMeeting, 5, "", E_WEM_ERR_NOT_INCLUDE_ATTENDEE,
     "node \"attendee\" not found.\n                  Leave CWemConference::PreOperateAttendee() : "
     "E_WEM_ERR_NOT_INCLUDE_ATTENDEE."},
    {"KickWithoutNumber", Setup::kMeeting, 5, "<attendee><right>1</right></attendee>",
     E_WEM_ERR_NOT_INCLUDE_ATTENDEE,
     "node \"no\" not found.\n                      Leave CWemConference::PreOperateAttendee() : "
     "E_WEM_ERR_NOT_INCLUDE_ATTENDEE."},
    {"KickNumberNotInRoster", Setup::kMeeting, 5, "<attendee><no>104</no></attendee>",
     E_WEM_ERR_ATTENDEE_NOT_NOT_EXIST,
     "Leave CWemConference::PreOperateAttendee() : E_WEM_ERR_ATTENDEE_NOT_NOT_EXIST."},
    {"KickInviteeNotYetJoined", Setup::kMeeting, 5, "<attendee><no>103</no></attendee>",
     E_WEM_ERR_ATTENDEE_NOT_IN_MEETING,
     "Leave CWemConference::PreOperateAttendee() : E_WEM_ERR_ATTENDEE_NOT_IN_MEETING."},
    {"ModifyRightOfInviteeNotYetJoined", Setup::kMeeting, 7,
     "<attendee><no>103</no><right>1</right></attendee>", E_WEM_ERR_ATTENDEE_NOT_IN_MEETING,
     "Leave CWemConference::PreOperateAttendee() : E_WEM_ERR_ATTENDEE_NOT_IN_MEETING."},
};

class RefusedTest : public ConfTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedTest, NothingIsSentOrFiled) {
  const RefusedCase& c = GetParam();
  const long id = Prepare(*this, c.setup);
  const size_t sentBefore = Sent().size();
  const size_t cmdsBefore = Conf(id)->m_mapCmd.size();
  m_log.Clear();
  EXPECT_EQ(c.result, Command(c.func, id, c.inner));
  EXPECT_EQ(1, m_log.Count(c.line));
  EXPECT_EQ(sentBefore, Sent().size());
  EXPECT_EQ(cmdsBefore, Conf(id)->m_mapCmd.size());
}

INSTANTIATE_TEST_SUITE_P(Requests, RefusedTest, ::testing::ValuesIn(kRefusedCases),
                         [](const auto& row) { return std::string(row.param.label); });

TEST_F(ConfTest, InviteWithoutListDropsItsCommandAfterTheRandomStringRequestWentOut) {
  const long id = StartMeeting();
  EXPECT_EQ(E_WEM_ERR_NOT_INCLUDE_ATTENDEE, Command(3, id, "<subject>x</subject>"));
  EXPECT_EQ(1,
            m_log.Count("node \"attendee-list\" not found.\n                  Leave "
                        "CWemConference::PreInviteAttendees() : E_WEM_ERR_NOT_INCLUDE_ATTENDEE."));
  EXPECT_TRUE(Conf(id)->m_mapCmd.empty());
  EXPECT_EQ(0u, Mgr().Trans().count(LastTrans()));
}

struct SipxFailCase {
  int func;
  const char* inner;
  const char* line;
};

TEST_F(ConfTest, UnsentRandomStringRequestRefusesEveryCommand) {
  const long id = StartMeeting();
  Join("102");
  const SipxFailCase cases[] = {
      {3, "<attendee-list><attendee><no>104</no></attendee></attendee-list>",
       "Leave CWemConference::PreInviteAttendees() : E_WEM_ERR_SIPX_FAILED."},
      {5, kKick102, "Leave CWemConference::PreOperateAttendee() : E_WEM_ERR_SIPX_FAILED."},
      {7, kKick102, "Leave CWemConference::PreOperateAttendee() : E_WEM_ERR_SIPX_FAILED."},
      {9, "", "Leave CWemConference::PrePlayBgSound() : E_WEM_ERR_SIPX_FAILED."},
      {11, "", "Leave CWemConference::PreStopBgSound() : E_WEM_ERR_SIPX_FAILED."},
      {20, "", "Leave CWemConference::PreTerminateConf() : E_WEM_ERR_SIPX_FAILED."},
      {24, "", "Leave CWemConference::PreQueryConfInfo() : E_WEM_ERR_SIPX_FAILED."},
      {26, "", "Leave CWemConference::PreQueryConfAttendees() : E_WEM_ERR_SIPX_FAILED."},
  };
  for (const SipxFailCase& c : cases) {
    SCOPED_TRACE(c.func);
    m_pTransport->FailNextSend();
    EXPECT_EQ(E_WEM_ERR_SIPX_FAILED, Command(c.func, id, c.inner));
    EXPECT_EQ(1, m_log.Count(c.line));
    EXPECT_TRUE(Conf(id)->m_mapCmd.empty());
    EXPECT_EQ(nullptr, Att(id, "104"));
    m_log.Clear();
  }

  m_pTransport->FailNextSend();
  int result = 0;
  const long refused = Create(kCreateCmd, &result);
  EXPECT_EQ(E_WEM_ERR_SIPX_FAILED, result);
  EXPECT_EQ(1, m_log.Count("Leave CWemConference::PreCreateConf() : E_WEM_ERR_SIPX_FAILED."));
  EXPECT_EQ(nullptr, Conf(refused));
}

TEST_F(ConfTest, TerminateAndQueriesAreAcceptedWhileCreating) {
  const long id = Create();
  ASSERT_EQ(1, Conf(id)->State());
  for (int func : {20, 24, 26}) {
    SCOPED_TRACE(func);
    EXPECT_EQ(0, Command(func, id));
    EXPECT_EQ(func, Conf(id)->m_mapCmd.at(LastTrans())->m_lCmdId);
    EXPECT_EQ(Conf(id), Mgr().Trans().at(LastTrans()));
  }
}

// ---- request bodies ----

TEST_F(ConfTest, CreateRequestCarriesEnvelopeChairmanAndSettings) {
  const long id = Create(
      "<wem><subject>Weekly</subject><type>1</type><password>conf-secret</password>"
      "<chairman><no>801</no><right>1</right></chairman></wem>");
  EXPECT_EQ(1, m_log.Count("node \"size\" not exist."));
  EXPECT_EQ("<inf><cmd>1023</cmd><uc>801</uc></inf>", LastBody());
  const long randTrans = LastTrans();
  AnswerRdes();

  const std::string body = LastBody();
  const std::string head = body.substr(0, body.find("<nums>"));
  EXPECT_TRUE(HasShape(head, "<inf><cmd>2001</cmd><uc>801</uc><pw>", 32, "0123456789ABCDEF",
                       "</pw><rdes>AAAAAAAAAAAAAAAAAAAAAA==</rdes>"))
      << body;
  EXPECT_EQ(
      "<nums>801|1|,</nums><opt sbj=\"Weekly\" bg=\"0\" rec=\"0\" tp=\"1\" sz=\"0\" "
      "confirm=\"0\" confpw=\"conf-secret\"/></inf>",
      AfterEnvelope(body));
  // The command moved to the request's transaction.
  CWemConference* pConf = Conf(id);
  EXPECT_EQ(0u, pConf->m_mapCmd.count(randTrans));
  EXPECT_EQ(1, pConf->m_mapCmd.at(LastTrans())->m_lCmdId);
  EXPECT_EQ(pConf, Mgr().Trans().at(LastTrans()));
}

TEST_F(ConfTest, CreateWhoseChairmanRecordIsGoneSendsNothing) {
  const long id = Create();
  CWemConference* pConf = Conf(id);
  pConf->m_mapAttendee.clear();
  const size_t sentBefore = Sent().size();
  AnswerRdes();
  EXPECT_EQ(sentBefore, Sent().size());
  EXPECT_TRUE(Notes().empty());
  EXPECT_EQ(1, pConf->State());
  EXPECT_TRUE(pConf->m_mapCmd.empty());
}

struct BodyCase {
  const char* label;
  int func;
  const char* inner;
  const char* cmd;   // "cmd" of the request
  const char* rest;  // what follows the envelope
};

void PrintTo(const BodyCase& c, std::ostream* os) {
  *os << c.label;
}

const BodyCase kBodyCases[] = {
    {"InviteInDocumentOrderSkippingEntriesWithoutNumber", 3,
     "<attendee-list><attendee><no>102</no><right>1</right><contact-password>c2</contact-password>"
     "</attendee><attendee><right>1</right></attendee><attendee><no>103</no></attendee></"
     "attendee-list>",
     "2005", "<nums>102|1|c2,103|0|,</nums><opt id=\"47\" tp=\"1\" all=\"1\" no=\"1\"/></inf>"},
    {"InviteWithEmptyList", 3, "<attendee-list/>", "2005",
     "<nums/><opt id=\"47\" tp=\"1\" all=\"1\" no=\"1\"/></inf>"},
    {"Kick", 5, kKick102, "2007", "<id>47</id><tp>1</tp><attendee num=\"102\"/></inf>"},
    {"ModifyRight", 7, "<attendee><no>102</no><right>2</right></attendee>", "2019",
     "<id>47</id><attendee num=\"102\" right=\"2\"/></inf>"},
    {"ModifyRightWithoutRightSendsTheEarlierRequest", 7, kKick102, "2019",
     "<id>47</id><attendee num=\"102\" right=\"0\"/></inf>"},
    {"Play", 9, "<play-mode>2</play-mode><file-id>5</file-id>", "2011",
     "<id>47</id><bg file=\"5\" mode=\"2\"/></inf>"},
    {"PlayWithoutFileOrMode", 9, "", "2011", "<id>47</id><bg file=\"0\" mode=\"0\"/></inf>"},
    {"Stop", 11, "", "2013", "<id>47</id></inf>"},
    {"Terminate", 20, "", "2009", "<id>47</id><tp>1</tp></inf>"},
    {"QueryInfo", 24, "", "2043", "<id>47</id></inf>"},
    {"QueryAttendees", 26, "", "2045", "<id>47</id></inf>"},
};

class BodyTest : public ConfTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(BodyTest, RequestFollowsTheEnvelope) {
  const BodyCase& c = GetParam();
  const long id = StartMeeting();
  Join("102");
  ASSERT_EQ(0, SendCommand(c.func, id, c.inner));
  const std::string body = LastBody();
  EXPECT_EQ(0u, body.find(std::string("<inf><cmd>") + c.cmd + "</cmd>")) << body;
  EXPECT_EQ(c.rest, AfterEnvelope(body));
}

INSTANTIATE_TEST_SUITE_P(Requests, BodyTest, ::testing::ValuesIn(kBodyCases),
                         [](const auto& row) { return std::string(row.param.label); });

TEST_F(ConfTest, ModifyRightWithEmptyOrMissingRightKeepsTheEarlierRequestedRight) {
  const long id = StartMeeting();
  Join("102");
  ASSERT_EQ(0, Command(7, id, "<attendee><no>102</no><right>2</right></attendee>"));
  ASSERT_EQ(0, SendCommand(7, id, "<attendee><no>102</no><right></right></attendee>"));
  EXPECT_EQ(1, m_log.Count("node \"right\" is empty."));
  EXPECT_EQ("<id>47</id><attendee num=\"102\" right=\"2\"/></inf>", AfterEnvelope(LastBody()));
  ASSERT_EQ(0, SendCommand(7, id, kKick102));
  EXPECT_EQ(1, m_log.Count("node \"right\" not exist."));
  EXPECT_EQ("<id>47</id><attendee num=\"102\" right=\"2\"/></inf>", AfterEnvelope(LastBody()));
}

TEST_F(ConfTest, InviteOfNumberAlreadyPresentReplacesTheRecord) {
  const long id = StartMeeting();
  Join("102");
  ASSERT_EQ(0, Command(3, id,
                       "<attendee-list><attendee><no>102</no><right>1</right>"
                       "<contact-password>cp</contact-password></attendee></attendee-list>"));
  Attendee* pNew = Att(id, "102");
  ASSERT_NE(nullptr, pNew);
  EXPECT_EQ(1, pNew->m_lState);
  EXPECT_EQ("1", pNew->m_strRight);
  EXPECT_EQ("cp", pNew->m_strContactPassword);
  EXPECT_EQ(std::vector<Attendee*>{pNew}, Conf(id)->m_mapCmd.at(LastTrans())->m_vecObject);
}

// ---- failed request sends ----

struct SendFailCase {
  const char* label;
  int func;
  const char* inner;
  int code;
  const char* doc;
  std::function<void(ConfTest&, long id)> check;
};

void PrintTo(const SendFailCase& c, std::ostream* os) {
  *os << c.label;
}

const SendFailCase kSendFailCases[] = {
    {"Create", 1, "", 2, "<wem><id>1</id><result>-103</result></wem>",
     [](ConfTest& t, long id) { EXPECT_EQ(nullptr, t.Conf(id)); }},
    {"InviteForgetsInvitees", 3,
     "<attendee-list><attendee><no>104</no></attendee><attendee><no>105</no></attendee></"
     "attendee-list>",
     4,
     "<wem><id>1</id><result>-103</result><attendee-list><attendee><no>104</no></attendee>"
     "<attendee><no>105</no></attendee></attendee-list></wem>",
     [](ConfTest& t, long id) {
       EXPECT_EQ(nullptr, t.Att(id, "104"));
       EXPECT_EQ(nullptr, t.Att(id, "105"));
     }},
    {"KickPutsAttendeeBackInMeeting", 5, kKick102, 6,
     "<wem><id>1</id><result>-103</result><attendee><no>102</no></attendee></wem>",
     [](ConfTest& t, long id) { EXPECT_EQ(3, t.Att(id, "102")->m_lState); }},
    {"ModifyRightReportsCurrentRight", 7, "<attendee><no>102</no><right>2</right></attendee>", 8,
     "<wem><id>1</id><result>-103</result><attendee><no>102</no><right>0</right></attendee></wem>",
     [](ConfTest& t, long id) { EXPECT_EQ("0", t.Att(id, "102")->m_strRight); }},
    {"PlayClearsMusic", 9, "<file-id>5</file-id><play-mode>1</play-mode>", 10,
     "<wem><id>1</id><result>-103</result></wem>",
     [](ConfTest& t, long id) {
       EXPECT_EQ("0", t.Conf(id)->m_strBgMusic);
       EXPECT_EQ(0, t.Conf(id)->m_lPlayMode);
     }},
    {"Stop", 11, "", 12, "<wem><id>1</id><result>-103</result></wem>", nullptr},
    {"TerminateKeepsConferenceRunning", 20, "", 21, "<wem><id>1</id><result>-103</result></wem>",
     [](ConfTest& t, long id) { EXPECT_EQ(3, t.Conf(id)->State()); }},
    {"QueryInfoNamesResultFirst", 24, "", 25, "<wem><result>-103</result><id>1</id></wem>",
     nullptr},
    {"QueryAttendeesNamesResultFirst", 26, "", 27, "<wem><result>-103</result><id>1</id></wem>",
     nullptr},
};

class SendFailTest : public ConfTest, public ::testing::WithParamInterface<SendFailCase> {};

TEST_P(SendFailTest, HostHearsMinus103UnderTheCommandsCode) {
  const SendFailCase& c = GetParam();
  long id = 0;
  if (c.func == 1) {
    id = Create();
  } else {
    id = StartMeeting();
    Join("102");
    if (c.func == 5) Att(id, "102")->m_lState = 4;
    ASSERT_EQ(0, Command(c.func, id, c.inner));
  }
  const size_t sentBefore = Sent().size();
  m_pTransport->FailNextSend();
  AnswerRdes();
  EXPECT_EQ(sentBefore, Sent().size());
  EXPECT_TRUE(RaisedOnly(c.code, c.doc));
  if (c.check) c.check(*this, id);
  if (Conf(id)) {
    EXPECT_TRUE(Conf(id)->m_mapCmd.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Requests, SendFailTest, ::testing::ValuesIn(kSendFailCases),
                         [](const auto& row) { return std::string(row.param.label); });

TEST_F(ConfTest, FailedTerminateSendPutsCreatedConferenceInMeeting) {
  const long id = Prepare(*this, Setup::kCreated);
  ASSERT_EQ(2, Conf(id)->State());
  ASSERT_EQ(0, Command(20, id));
  m_pTransport->FailNextSend();
  AnswerRdes();
  EXPECT_EQ(3, Conf(id)->State());
}

}  // namespace
