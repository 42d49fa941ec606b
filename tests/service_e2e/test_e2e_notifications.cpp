// Server notifications: each answered with 200, each raised to the host, each leaving its mark
// on the conference.
#include "service_e2e/E2eFixture.h"

namespace e2e {
namespace {

struct ServerEvent {
  const char* label;
  const char* szBody;
  int nNote;                // 0: nothing raised
  Checks note;              // path "*": the root's children in order
  const char* szAfterDoc;   // a kick (or any command) sent afterwards, {id} filled in
  int nAfterCode;
  int nAfterResult;
};

const ServerEvent kEvents[] = {
    {"2030 join of a new number", "<inf><cmd>2030</cmd><id>{conf}</id><res>0</res>"
     "<attendee num=\"7201\" right=\"2\" jointime=\"20240105102000\"/></inf>",
     kNtfJoined, {{"*", "id,result,attendee"}, {"/wem/result", "0"}, {"/wem/attendee/no", "7201"},
                  {"/wem/attendee/right", "2"}, {"/wem/attendee/join-time", "20240105102000"}},
     "<wem><id>{id}</id><attendee><no>7201</no></attendee></wem>", kKick, 0},
    {"2031 join with res -60 counts as joined", "<inf><cmd>2031</cmd><id>{conf}</id><res>-60</res>"
     "<attendee num=\"7202\" right=\"0\" jointime=\"t\"/></inf>",
     kNtfJoined, {{"/wem/result", "-60"}, {"/wem/attendee/no", "7202"}},
     "<wem><id>{id}</id><attendee><no>7202</no></attendee></wem>", kKick, 0},
    {"2031 refused join removes the attendee", "<inf><cmd>2031</cmd><id>{conf}</id><res>3</res>"
     "<attendee num=\"7002\" right=\"5\" jointime=\"t2\"/></inf>",
     kNtfJoined, {{"/wem/result", "3"}, {"/wem/attendee/no", "7002"}, {"/wem/attendee/right", "5"},
                  {"/wem/attendee/join-time", "t2"}},
     "<wem><id>{id}</id><attendee><no>7002</no></attendee></wem>", kKick, kErrAttendeeNotExist},
    {"2033 background sound over", "<inf><cmd>2033</cmd><id>{conf}</id></inf>",
     kNtfBgOver, {{"*", "id"}, {"/wem/id", "{id}"}}, nullptr, 0, 0},
    {"2034 attendee left", "<inf><cmd>2034</cmd><id>{conf}</id><res>0</res>"
     "<attendee num=\"7002\" exittime=\"20240105103000\"/></inf>",
     kNtfLeft, {{"*", "id,result,attendee"}, {"/wem/result", "0"}, {"/wem/attendee/no", "7002"},
                {"/wem/attendee/exit-time", "20240105103000"}},
     "<wem><id>{id}</id><attendee><no>7002</no></attendee></wem>", kKick, kErrAttendeeNotExist},
    {"2034 for a number not in the roster", "<inf><cmd>2034</cmd><id>{conf}</id><res>0</res>"
     "<attendee num=\"7999\" exittime=\"t\"/></inf>", 0, {}, nullptr, 0, 0},
    {"2038 second condition", "<inf><cmd>2038</cmd><id>{conf}</id><attendee num=\"7002\"/></inf>",
     kNtfCondition4, {{"*", "id,attendee"}, {"/wem/attendee/no", "7002"}},
     "<wem><id>{id}</id><attendee><no>7002</no></attendee></wem>", kKick, 0},
    {"2039 back in the meeting", "<inf><cmd>2039</cmd><id>{conf}</id><attendee num=\"7002\"/></inf>",
     kNtfCondition3, {{"*", "id,attendee"}, {"/wem/attendee/no", "7002"}},
     "<wem><id>{id}</id><attendee><no>7002</no></attendee></wem>", kModifyRight, 0},
    {"2040 background sound failed", "<inf><cmd>2040</cmd><id>{conf}</id><res>5</res></inf>",
     kNtfBgFailed, {{"*", "id,result"}, {"/wem/result", "5"}}, nullptr, 0, 0},
    {"2040 without res", "<inf><cmd>2040</cmd><id>{conf}</id></inf>",
     kNtfBgFailed, {{"/wem/result", "-50"}}, nullptr, 0, 0},
    {"2036 conference ended", "<inf><cmd>2036</cmd><id>{conf}</id><res>0</res><endtime>20240105120000</endtime></inf>",
     kNtfEnded, {{"*", "id,result,end-time"}, {"/wem/result", "0"}, {"/wem/end-time", "20240105120000"}},
     "<wem><id>{id}</id></wem>", kStop, kErrConfNotExist},
};

TEST_F(ServiceE2e, ServerNotifications) {
  long conf = 6000;
  for (const ServerEvent& event : kEvents) {
    SCOPED_TRACE(event.label);
    const long id = StartMeeting(++conf);
    ASSERT_GT(id, 0);
    const long trans = Server().Notify(Fill(event.szBody, id, conf));
    EXPECT_EQ(std::vector<int>{200}, Server().AnswersTo(trans)) << "every dispatched notification is answered";
    std::vector<Note> notes = m_notes.Take();
    if (event.nNote == 0) {
      EXPECT_TRUE(notes.empty());
    } else if (notes.size() != 1) {
      ADD_FAILURE() << notes.size() << " notifications";
    } else {
      EXPECT_EQ(event.nNote, notes[0].nCode) << Hex(notes[0].nCode);
      EXPECT_EQ(std::to_string(id), XPath(notes[0].strDoc, "/wem/id"));
      ExpectPaths(notes[0].strDoc, event.note, id, conf);
    }
    if (event.szAfterDoc) {
      EXPECT_EQ(event.nAfterResult, Command(event.nAfterCode, Fill(event.szAfterDoc, id)));
    }
    Server().Drain();
  }
}

// The chairman's join moves a created conference into the meeting only once; later joins of the
// chairman change the size alone.
TEST_F(ServiceE2e, ChairmanJoinOpensTheMeetingAndUpdatesTheSize) {
  const long id = CreateConference(4711);
  Server().Notify(Fill("<inf><cmd>2030</cmd><id>{conf}</id><res>0</res>"
                       "<attendee num=\"7002\" right=\"0\" jointime=\"t\"/></inf>", id, 4711));
  m_notes.Take();
  EXPECT_EQ(180000906, Command(kStop, IdDoc(id))) << "a guest's join does not open the meeting";
  Server().Notify(Fill(kChairmanJoins, id, 4711));
  m_notes.Take();
  EXPECT_EQ(0, Command(kStop, IdDoc(id)));
  Server().Drain();
  Server().Notify(Fill("<inf><cmd>2030</cmd><id>{conf}</id><res>0</res><size>16</size>"
                       "<attendee num=\"6001\" right=\"1\" jointime=\"t\"/></inf>", id, 4711));
  EXPECT_EQ("16", XPath(OnlyNote().strDoc, "/wem/size"));
  ASSERT_EQ(0, Command(kQueryInfo, IdDoc(id)));
  Info req = Server().Run(2043);
  Server().Answer(req.lTransId, Fill("<inf><cmd>2044</cmd><res>0</res><id>{conf}</id></inf>", id, 4711));
  EXPECT_EQ("result,id", ChildNames(OnlyNote().strDoc));
}

// The server removes an attendee while a command still names it: the command goes on without
// the record, and nothing reads the deleted one.
TEST_F(ServiceE2e, RecordDeletedWhileACommandNamesIt) {
  const long id = StartMeeting(4711);
  const std::string left7002 = Fill("<inf><cmd>2034</cmd><id>{conf}</id><res>0</res>"
                                    "<attendee num=\"7002\" exittime=\"t\"/></inf>", id, 4711);

  // Kick: the request names no attendee, the answer is still reported.
  ASSERT_EQ(0, Command(kKick, AttendeeDoc(id, "7002")));
  Info rand = Server().Next();
  Server().Notify(left7002);
  EXPECT_EQ(kNtfLeft, OnlyNote().nCode);
  Server().AnswerChallenge(rand);
  Info kick = Server().Command(2007);
  EXPECT_EQ("", kick.Get("/inf/attendee/@num")) << kick.strBody;
  Server().Answer(kick.lTransId, "<inf><cmd>2008</cmd><res>0</res><attendee num=\"7002\" exittime=\"t\"/></inf>");
  EXPECT_EQ(kNtfKicked, OnlyNote().nCode);

  // Invite: the refused join of an invitee empties its slot before the request is built.
  ASSERT_EQ(0, Command(kInvite, Fill("<wem><id>{id}</id><attendee-list><attendee><no>7101</no></attendee>"
                                     "<attendee><no>7102</no></attendee></attendee-list></wem>", id)));
  rand = Server().Next();
  Server().Notify(Fill("<inf><cmd>2031</cmd><id>{conf}</id><res>3</res><attendee num=\"7101\"/></inf>", id, 4711));
  m_notes.Take();
  Server().AnswerChallenge(rand);
  Info invite = Server().Command(2005);
  EXPECT_EQ("7102|0|,", invite.Get("/inf/nums"));
  Server().Answer(invite.lTransId, "<inf><cmd>2006</cmd><res>0</res></inf>");
  EXPECT_EQ("7102", XPath(OnlyNote().strDoc, "/wem/attendee-list/attendee/no"));

  // Modify right: an invite that names the attendee again replaces its record; the time-out of
  // the right change then reports no attendee.
  Server().Notify(Fill("<inf><cmd>2030</cmd><id>{conf}</id><res>0</res><attendee num=\"7102\"/></inf>", id, 4711));
  m_notes.Take();
  ASSERT_EQ(0, Command(kModifyRight, AttendeeDoc(id, "7102")));
  rand = Server().Next();
  ASSERT_EQ(0, Command(kInvite, Fill("<wem><id>{id}</id><attendee-list><attendee><no>7102</no></attendee>"
                                     "</attendee-list></wem>", id)));
  Server().Drain();
  m_pTransport->InjectTimeout(rand.lTransId);
  m_pTransport->Flush();
  Note right = OnlyNote();
  EXPECT_EQ(kNtfRight, right.nCode);
  EXPECT_EQ("id,result", ChildNames(right.strDoc));
  EXPECT_EQ("-105", XPath(right.strDoc, "/wem/result"));
}

// Requests the service cannot place or read are left unanswered and raise nothing.
TEST_F(ServiceE2e, ServerRequestsThatAreNotDispatched) {
  const long id = StartMeeting(4711);
  const struct {
    const char* label;
    const char* szBody;
  } kRows[] = {
      {"unknown cmd", "<inf><cmd>2099</cmd><id>{conf}</id></inf>"},
      {"unknown conference", "<inf><cmd>2033</cmd><id>999</id></inf>"},
      {"no conference id", "<inf><cmd>2033</cmd></inf>"},
      {"not XML", "<inf><cmd>2033</cmd><id>{conf}</id"},
      {"empty body", ""},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.label);
    const long trans = Server().Notify(Fill(row.szBody, id, 4711));
    EXPECT_TRUE(Server().AnswersTo(trans).empty());
    EXPECT_TRUE(m_notes.Take().empty());
  }
  EXPECT_EQ(0, Command(kStop, IdDoc(id))) << "the conference is unharmed";
}

}  // namespace
}  // namespace e2e
