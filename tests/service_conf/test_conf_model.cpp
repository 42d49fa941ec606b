// The conference's records: the command table, destruction, and roster records that leave while
// a pending command still names them.
#include <functional>

#include "service_conf/ConfFixture.h"
#include "service_conf/LightConf.h"

namespace {

TEST_F(LightConfTest, AddCmdReplacesTheCommandFiledUnderTheSameTransaction) {
  CWemConference& conf = *m_pConf;
  ASSERT_EQ(0, conf.AddCmd(5, 1));
  ASSERT_EQ(0, conf.AddCmd(5, 3));
  ASSERT_EQ(1u, conf.m_mapCmd.size());
  EXPECT_EQ(3, conf.m_mapCmd.at(5)->m_lCmdId);
  EXPECT_EQ(1,
            m_log.Count("CWemConference::AddCmd : Insert successfully. TransId = 5, CmdId = 3 ."));
}

TEST_F(LightConfTest, AnUnknownCommandIdIsNotFiled) {
  EXPECT_EQ(-1, m_pConf->AddCmd(5, 2));
  EXPECT_TRUE(m_pConf->m_mapCmd.empty());
}

// The conference reports to the registry it was built with, and sends as the account it was
// handed: no service needs to be running.
TEST_F(LightConfTest, ACommandsTransactionsAndTheServerIdReachTheRegistryItWasGiven) {
  XmlCursor create("<wem><chairman><no>801</no></chairman></wem>");
  XmlCursor reply;
  ASSERT_EQ(0, m_pConf->PreCreateConf(&create, &reply));
  const long randTrans = LastTrans();
  EXPECT_EQ(m_pConf.get(), m_registry.m_mapTrans.at(randTrans));
  EXPECT_NE(std::string::npos, m_pTransport->SentRequests().back().strText.find("INFO sip:conf@127.0.0.1"));

  Answer(randTrans, "<inf><cmd>1021</cmd><rdes>AAAAAAAAAAAAAAAAAAAAAA==</rdes></inf>");
  const long createTrans = LastTrans();
  ASSERT_NE(randTrans, createTrans);
  EXPECT_EQ(m_pConf.get(), m_registry.m_mapTrans.at(createTrans));
  EXPECT_TRUE(m_registry.m_vecReindex.empty());

  Answer(createTrans, "<inf><cmd>2002</cmd><res>1</res><id>47</id></inf>");
  ASSERT_EQ(1u, m_registry.m_vecReindex.size());
  EXPECT_EQ(0, m_registry.m_vecReindex[0].lOldConfId);
  EXPECT_EQ(47, m_registry.m_vecReindex[0].lNewConfId);
  EXPECT_EQ(E_CONF_STATE_CREATED, m_pConf->State());
  ASSERT_EQ(2u, m_vecOutcome.size());
  EXPECT_EQ(WEM_FN_NTF_CREATE_CONF, m_vecOutcome[1].nFn);
  EXPECT_EQ("<wem><id>1</id><result>0</result></wem>", m_vecOutcome[1].strDoc);
}

TEST_F(LightConfTest, DestroyingDeletesRosterRecordsOnceEvenWhenCommandsNameThem) {
  auto* pConf = new CWemConference(m_registry, m_account);
  for (const char* no : {"801", "102"}) pConf->m_mapAttendee[no] = std::make_unique<Attendee>(no);
  ASSERT_EQ(0, pConf->AddCmd(7, 3));
  ASSERT_EQ(0, pConf->AddCmd(8, 5));
  pConf->m_mapCmd[7]->m_vecObject = {pConf->m_mapAttendee["801"].get(),
                                      pConf->m_mapAttendee["102"].get()};
  pConf->m_mapCmd[8]->m_vecObject = {pConf->m_mapAttendee["102"].get()};
  delete pConf;  // a double delete or a leak shows under the sanitizer build
  EXPECT_EQ(1, m_log.Count("Enter CWemConference::~CWemConference()"));
  EXPECT_EQ(1, m_log.Count("Leave CWemConference::~CWemConference()"));
}

// A modify-right command for 102 waits for its random string while 102's record leaves the
// roster; the command must not keep the record.
struct LeaveCase {
  const char* label;
  std::function<void(ConfTest&, long id)> leave;
  bool bStillListed;  // a new record for 102 is in the roster afterwards
};

void PrintTo(const LeaveCase& c, std::ostream* os) {
  *os << c.label;
}

class RecordLeavesTest : public ConfTest, public ::testing::WithParamInterface<LeaveCase> {};

TEST_P(RecordLeavesTest, PendingCommandForgetsTheRecord) {
  const long id = StartMeeting();
  Join("102");
  ASSERT_EQ(0, Command(7, id, "<attendee><no>102</no><right>2</right></attendee>"));
  const long modifyTrans = LastTrans();
  Attendee* pOld = Att(id, "102");

  GetParam().leave(*this, id);

  WemCmd* pModify = Conf(id)->m_mapCmd.at(modifyTrans).get();
  ASSERT_EQ(1u, pModify->m_vecObject.size());
  EXPECT_EQ(nullptr, pModify->m_vecObject[0]);
  EXPECT_EQ(GetParam().bStillListed, Att(id, "102") != nullptr);
  if (Att(id, "102")) {
    EXPECT_NE(pOld, Att(id, "102"));
  }

  // The command goes on without an attendee: its request and its failure name none.
  Answer(modifyTrans, kRdesBody);
  EXPECT_EQ("<id>47</id><attendee/></inf>", AfterEnvelope(LastBody()));
  ClearNotes();
  m_pTransport->InjectTimeout(LastTrans(), Delivery::Synchronous);
  EXPECT_TRUE(RaisedOnly(8, "<wem><id>1</id><result>-105</result></wem>"));
}

const LeaveCase kLeaveCases[] = {
    {"LeftNotification",
     [](ConfTest& t, long) {
       t.ServerRequest(ServerBody(2034, "<res>0</res><attendee num=\"102\" exittime=\"1300\"/>"));
     },
     false},
    {"RefusedJoin", [](ConfTest& t, long) { t.ServerRequest(JoinBody("102", 3)); }, false},
    {"KickSuccess",
     [](ConfTest& t, long id) {
       ASSERT_EQ(0, t.SendCommand(5, id, "<attendee><no>102</no></attendee>"));
       t.Answer(t.LastTrans(),
                ServerBody(2008, "<res>0</res><attendee num=\"102\" exittime=\"1\"/>"));
     },
     false},
    {"InvitedAgain",
     [](ConfTest& t, long id) {
       ASSERT_EQ(
           0, t.Command(3, id, "<attendee-list><attendee><no>102</no></attendee></attendee-list>"));
     },
     true},
};

INSTANTIATE_TEST_SUITE_P(Roster, RecordLeavesTest, ::testing::ValuesIn(kLeaveCases),
                         [](const auto& row) { return std::string(row.param.label); });

TEST_F(ConfTest, FailedInviteReportsOnlyInviteesStillItsOwn) {
  const long id = StartMeeting();
  const char* kInvite104 = "<attendee-list><attendee><no>104</no></attendee></attendee-list>";
  ASSERT_EQ(0, SendCommand(3, id, kInvite104));
  const long firstInvite = LastTrans();
  ASSERT_EQ(0, SendCommand(3, id, kInvite104));  // replaces the first invite's record
  Attendee* pSecond = Att(id, "104");

  ClearNotes();
  m_pTransport->InjectTimeout(firstInvite, Delivery::Synchronous);
  EXPECT_TRUE(RaisedOnly(4, "<wem><id>1</id><result>-105</result><attendee-list/></wem>"));
  EXPECT_EQ(pSecond, Att(id, "104"));
  EXPECT_EQ(1, m_log.Count("[Error] Attendee in WemCmd::m_vecObject is null. "));
}

}  // namespace
