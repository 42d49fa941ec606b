// Classification of answers, dispatch by "cmd", the challenge step, authentication failures,
// time-outs and transport errors.

#include "service_conf/ConfFixture.h"

namespace {

const char* const kKick102 = "<attendee><no>102</no></attendee>";
// A join of 102 to the meeting of conference 47.
const char* const kJoin102Body =
    "<inf><cmd>2030</cmd><id>47</id><res>0</res>"
    "<attendee num=\"102\" right=\"0\" jointime=\"093000\"/></inf>";

TEST_F(ConfTest, ProvisionalAnswersChangeNothing) {
  const long id = StartMeeting();
  for (int status : {100, 180, 199}) {
    SCOPED_TRACE(status);
    ASSERT_EQ(0, Command(24, id));
    const long trans = LastTrans();
    Answer(trans, "", status);
    EXPECT_EQ(1, m_log.Count("[Info] Received Sip Response, status code is : " +
                             std::to_string(status) + " ."));
    EXPECT_EQ(24, Conf(id)->m_mapCmd.at(trans)->m_lCmdId);
    EXPECT_TRUE(Notes().empty());
  }
}

TEST_F(ConfTest, ErrorStatusOnKickRandomStringNamesTheAttendeeWhoStays) {
  const long id = StartMeeting();
  Join("102");
  ASSERT_EQ(0, Command(5, id, kKick102));
  Answer(LastTrans(), "", 403);
  EXPECT_TRUE(
      RaisedOnly(6, "<wem><id>1</id><result>-104</result><attendee><no>102</no></attendee></wem>"));
  EXPECT_EQ(3, Att(id, "102")->m_lState);
  EXPECT_TRUE(Conf(id)->m_mapCmd.empty());
}

TEST_F(ConfTest, ErrorStatusOnCreateRequestEndsTheConference) {
  const long id = Create();
  AnswerRdes();
  Answer(LastTrans(), "", 486);
  EXPECT_TRUE(RaisedOnly(2, "<wem><id>1</id><result>-104</result></wem>"));
  EXPECT_EQ(nullptr, Conf(id));
}

// Final answers that cannot finish the command waiting on them; the transaction is over.
struct UnreadableCase {
  const char* label;
  const char* body;
  bool bChallenge;  // the answer to the random-string request, else to the command's own
  int status;
};

void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.label; }

const UnreadableCase kUnreadable[] = {
    {"empty challenge answer", "", true, 200},
    {"challenge answer not xml", "rdes", true, 200},
    {"challenge answer with a foreign root", "<xml><cmd>1021</cmd><rdes>AAAA</rdes></xml>", true, 200},
    {"challenge answer without cmd", "<inf><rdes>AAAAAAAAAAAAAAAAAAAAAA==</rdes></inf>", true, 200},
    {"random string missing", "<inf><cmd>1021</cmd></inf>", true, 200},
    {"random string empty", "<inf><cmd>1021</cmd><rdes></rdes></inf>", true, 200},
    {"empty answer", "", false, 200},
    {"answer not xml", "<inf><cmd>2044", false, 200},
    {"answer with a foreign root", "<wem><cmd>2044</cmd><res>0</res></wem>", false, 200},
    {"answer with unknown cmd", "<inf><cmd>9999</cmd><res>0</res></inf>", false, 200},
    {"answer without cmd", "<inf><res>0</res></inf>", false, 200},
    {"redirected challenge", "", true, 302},
    {"redirected answer", "<inf><cmd>2044</cmd><res>0</res></inf>", false, 301},
    // Bodies that belong to another step, command or event: acted on, they would send a request
    // never challenged, end or re-address the conference, or change its roster.
    {"challenge answered with a command's answer", "<inf><cmd>2044</cmd><res>0</res></inf>", true,
     200},
    {"challenge answered with a server event", kJoin102Body, true, 200},
    {"random string again for the request", kRdesBody, false, 200},
    {"answer of another command", "<inf><cmd>2010</cmd><id>47</id><res>0</res></inf>", false, 200},
    {"server event in the answer", kJoin102Body, false, 200},
    {"background sound over in the answer", "<inf><cmd>2033</cmd><id>47</id></inf>", false, 200},
};

class UnreadableTest : public ConfTest, public ::testing::WithParamInterface<UnreadableCase> {
 protected:
  // Starts func on conference id and brings it to the transaction the case answers.
  long Pending(int func, long id) {
    EXPECT_EQ(0, Command(func, id));
    if (!GetParam().bChallenge) AnswerRdes();
    ClearNotes();
    return LastTrans();
  }
};

TEST_P(UnreadableTest, EndsTheCommandAndTheConferenceGoesOn) {
  const long id = StartMeeting();
  const long trans = Pending(24, id);
  const size_t sent = Sent().size();
  Answer(trans, GetParam().body, GetParam().status);
  EXPECT_TRUE(RaisedOnly(25, "<wem><id>1</id><result>-107</result></wem>"));
  ASSERT_NE(nullptr, Conf(id));
  EXPECT_TRUE(Conf(id)->m_mapCmd.empty());
  EXPECT_EQ(sent, Sent().size());
  EXPECT_EQ(kServerConfId, Conf(id)->ConfId());
  EXPECT_EQ(3, Conf(id)->State());
  EXPECT_EQ(nullptr, Att(id, "102"));

  ClearNotes();
  ASSERT_EQ(0, SendCommand(24, id));
  Answer(LastTrans(), ServerBody(2044, "<res>0</res><conf-state>2</conf-state>"));
  EXPECT_TRUE(RaisedOnly(25, "<wem><result>0</result><id>1</id><state>3</state></wem>"));
  EXPECT_TRUE(Conf(id)->m_mapCmd.empty());
}

TEST_P(UnreadableTest, EndsTheCreateAndItsConference) {
  const long id = Create();
  if (!GetParam().bChallenge) AnswerRdes();
  ClearNotes();
  const size_t sent = Sent().size();
  Answer(LastTrans(), GetParam().body, GetParam().status);
  EXPECT_TRUE(RaisedOnly(2, "<wem><id>1</id><result>-107</result></wem>"));
  EXPECT_EQ(sent, Sent().size());
  EXPECT_EQ(nullptr, Conf(id));
  EXPECT_TRUE(Mgr().Trans().empty());

  ClearNotes();
  const long next = Create();
  AnswerRdes();
  Answer(LastTrans(), kCreatedBody);
  EXPECT_TRUE(RaisedOnly(2, "<wem><id>2</id><result>0</result></wem>"));
  EXPECT_EQ(2, Conf(next)->State());
}

INSTANTIATE_TEST_SUITE_P(Answers, UnreadableTest, ::testing::ValuesIn(kUnreadable));

TEST_F(ConfTest, EmptyAnswerToTheAttendeeQueryIsItsConfirmation) {
  const long id = StartMeeting();
  ASSERT_EQ(0, SendCommand(26, id));
  Answer(LastTrans(), "");
  EXPECT_TRUE(Notes().empty());
  EXPECT_TRUE(Conf(id)->m_mapCmd.empty());
}

TEST_F(ConfTest, CreateAnswerToAnotherCommandKeepsTheServerId) {
  const long id = StartMeeting();
  ASSERT_EQ(0, SendCommand(24, id));
  Answer(LastTrans(), "<inf><cmd>2002</cmd><res>1</res><id>99</id></inf>");
  EXPECT_TRUE(RaisedOnly(25, "<wem><id>1</id><result>-107</result></wem>"));
  EXPECT_EQ(kServerConfId, Conf(id)->ConfId());
  EXPECT_EQ(3, Conf(id)->State());
  EXPECT_EQ(1, m_log.Count("[Error] An answer with cmd 2002 does not fit WemCmd 24."));

  // Server events keep addressing the conference under its id.
  ClearNotes();
  Join("102");
  ASSERT_NE(nullptr, Att(id, "102"));
  EXPECT_EQ(3, Att(id, "102")->m_lState);
}

TEST_F(ConfTest, AnswerWithoutPendingCommandChangesNothing) {
  const char* const bodies[] = {
      "<inf><cmd>2002</cmd><res>1</res><id>99</id></inf>",
      "<inf><cmd>2010</cmd><id>47</id><res>0</res></inf>",
      kJoin102Body,
      kRdesBody,
  };
  const long id = StartMeeting();
  const size_t sent = Sent().size();
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    EXPECT_EQ(0, CallDirect(id, &CWemConference::OnSipxRcvSipMsg, body));
    EXPECT_EQ(kServerConfId, Conf(id)->ConfId());
    EXPECT_EQ(3, Conf(id)->State());
    EXPECT_EQ(nullptr, Att(id, "102"));
    EXPECT_EQ(sent, Sent().size());
  }
}

TEST_F(ConfTest, ServerRequestWithUnknownCmdIsNotAnswered) {
  StartMeeting();
  const long serverTrans = ServerRequest(ServerBody(9999, "<res>0</res>"));
  EXPECT_FALSE(Answered200(serverTrans));
  EXPECT_TRUE(Notes().empty());
}

TEST_F(ConfTest, AuthenticationFailureMapsResAndClearsMusic) {
  const struct {
    const char* res;  // null: no "res"
    int result;
    const char* line;
  } cases[] = {
      {"0", -100, "[Error] node \"res\" is 0."},          {"1", -101, "[Error] node \"res\" is 1."},
      {"2", -102, "[Error] node \"res\" is 2."},          {" 0", -1, "[Error] node \"res\" is  0."},
      {nullptr, -100, "[Error] node \"res\" not found."},
  };
  const long id = StartMeeting();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_EQ(0, Command(9, id, "<file-id>5</file-id><play-mode>1</play-mode>"));
    ASSERT_EQ("5", Conf(id)->m_strBgMusic);
    std::string body = "<inf><cmd>1022</cmd>";
    if (c.res) body += std::string("<res>") + c.res + "</res>";
    Answer(LastTrans(), body + "</inf>");
    EXPECT_TRUE(
        RaisedOnly(10, "<wem><id>1</id><result>" + std::to_string(c.result) + "</result></wem>"));
    EXPECT_EQ(1, m_log.Count(c.line));
    EXPECT_EQ("0", Conf(id)->m_strBgMusic);
    EXPECT_EQ(0, Conf(id)->m_lPlayMode);
    ClearNotes();
    m_log.Clear();
  }
}

TEST_F(ConfTest, TimedOutInviteForgetsItsInvitees) {
  const long id = StartMeeting();
  ASSERT_EQ(0, SendCommand(3, id,
                           "<attendee-list><attendee><no>104</no></attendee>"
                           "<attendee><no>105</no></attendee></attendee-list>"));
  m_pTransport->InjectTimeout(LastTrans(), Delivery::Synchronous);
  EXPECT_TRUE(RaisedOnly(
      4,
      "<wem><id>1</id><result>-105</result><attendee-list><attendee><no>104</no></attendee>"
      "<attendee><no>105</no></attendee></attendee-list></wem>"));
  EXPECT_EQ(nullptr, Att(id, "104"));
  EXPECT_EQ(nullptr, Att(id, "105"));
}

TEST_F(ConfTest, TransportErrorEndsTheConferenceWithTimeOfDay) {
  const long id = StartMeeting();
  ASSERT_EQ(0, Command(24, id));
  m_pTransport->InjectTransportError(LastTrans(), Delivery::Synchronous);
  Note note = OnlyNote();
  EXPECT_EQ(WemNotifyCode(19), note.nCode);
  EXPECT_TRUE(HasShape(note.strDoc, "<wem><id>1</id><result>-106</result><end-time>", 6, kDigits,
                       "</end-time></wem>"))
      << note.strDoc;
  EXPECT_EQ(nullptr, Conf(id));
}

TEST_F(ConfTest, ErrorWithoutPendingCommandRaisesNothing) {
  const long id = StartMeeting();
  EXPECT_EQ(0, CallDirect(id, &CWemConference::OnSipxSendInfoTimeout, ""));
  EXPECT_EQ(1,
            m_log.Count("[Error] WemCmd not found.\nLeave CWemConference::BuildErrorNtfBody()."));
}

TEST_F(ConfTest, SecretsNeverReachTheLogInTheClear) {
  const long id = Create(
      "<wem><password>conf-secret</password><chairman><no>801</no>"
      "<contact-password>chair-secret</contact-password></chairman></wem>");
  AnswerRdes();
  XmlCursor sent(LastBody());
  ASSERT_TRUE(sent.SeekChild("pw"));
  const std::string answer = sent.ChildText();
  Answer(LastTrans(), kCreatedBody);
  ServerRequest(JoinBody("801", 0));
  ASSERT_EQ(0, SendCommand(
                   3, id,
                   "<attendee-list><attendee><no>102</no>"
                   "<contact-password>guest-secret</contact-password></attendee></attendee-list>"));
  ASSERT_EQ(0, SendCommand(24, id));
  Answer(LastTrans(), ServerBody(2044, "<res>0</res><pw>conf-secret</pw>"));

  const std::string log = m_log.Text();
  ASSERT_NE(std::string::npos, log.find("Recv SIP Body:"));
  for (const std::string& secret :
       {std::string("conf-secret"), std::string("chair-secret"), std::string("guest-secret"),
        std::string("uc-secret"), answer}) {
    EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
  }
}

}  // namespace
