// The road of every host command: host call, random string, authenticated request, the server's
// answer, the host notification.
#include "service_e2e/E2eFixture.h"

namespace e2e {
namespace {

constexpr const char* kInviteCmd =
    "<wem><id>{id}</id><attendee-list>"
    "<attendee><no>7101</no><right>0</right><contact-password>Cpw-7101</contact-password></attendee>"
    "<attendee><right>2</right></attendee>"
    "<attendee><contact-password>x</contact-password><right>2</right><no>7102</no></attendee>"
    "</attendee-list></wem>";
constexpr const char* kInviteOk = "<inf><cmd>2006</cmd><res>0</res></inf>";
constexpr const char* kKickCmd = "<wem><id>{id}</id><attendee><no>7002</no></attendee></wem>";
constexpr const char* kKickOk =
    "<inf><cmd>2008</cmd><res>0</res><attendee num=\"7002\" exittime=\"20240105110000\"/></inf>";
constexpr const char* kRightCmd = "<wem><id>{id}</id><attendee><right>3</right><no>7002</no></attendee></wem>";
constexpr const char* kRightOk = "<inf><cmd>2020</cmd><res>0</res><attendee num=\"7002\" right=\"3\"/></inf>";
constexpr const char* kPlayCmd = "<wem><play-mode>1</play-mode><file-id>12</file-id><id>{id}</id></wem>";
constexpr const char* kPlayOk = "<inf><cmd>2012</cmd><res>0</res></inf>";
constexpr const char* kIdCmd = "<wem><id>{id}</id></wem>";
constexpr const char* kStopOk = "<inf><cmd>2014</cmd><res>0</res></inf>";
constexpr const char* kInfoOk =
    "<inf><cmd>2044</cmd><res>0</res><id>{conf}</id><conf-state>2</conf-state><pw>Conf-Pw-31c</pw>"
    "<chairman>6001</chairman><sbj>Quarterly review</sbj><bg>7</bg><tp>1</tp><sz>8</sz>"
    "<confirm>0</confirm><createtime>20240105100000</createtime></inf>";
constexpr const char* kTerminateOk = "<inf><cmd>2010</cmd><res>0</res><endtime>20240105120000</endtime></inf>";
constexpr const char* kAttendeesList =
    "<inf><cmd>2046</cmd><id>{conf}</id><res>0</res>"
    "<nums>6001|1|1|20240105101500,7002|2|0|20240105101600,7003|0|0|20240105101700,"
    "7004|3|2|20240105101800,7005|1|0,</nums></inf>";

struct CommandRoad {
  const char* label;
  int nCode;
  const char* szHostDoc;
  int nRequestCmd;
  Checks request;
  const char* szAnswer;
  int nNote;
  Checks note;
};

const CommandRoad kRoads[] = {
    {"invite", kInvite, kInviteCmd, 2005,
     {{"*", "cmd,uc,pw,rdes,nums,opt"}, {"/inf/nums", "7101|0|Cpw-7101,7102|2|x,"}, {"/inf/opt/@id", "{conf}"},
      {"/inf/opt/@tp", "1"}, {"/inf/opt/@all", "1"}, {"/inf/opt/@no", "1"}},
     kInviteOk, kNtfInvited,
     {{"*", "id,result,attendee-list"}, {"/wem/id", "{id}"}, {"/wem/result", "0"},
      {"count(/wem/attendee-list/attendee)", "2"}, {"/wem/attendee-list/attendee[1]/no", "7101"},
      {"/wem/attendee-list/attendee[2]/no", "7102"}}},
    {"kick", kKick, kKickCmd, 2007,
     {{"*", "cmd,uc,pw,rdes,id,tp,attendee"}, {"/inf/id", "{conf}"}, {"/inf/tp", "1"},
      {"/inf/attendee/@num", "7002"}},
     kKickOk, kNtfKicked,
     {{"*", "id,result,attendee"}, {"/wem/result", "0"}, {"/wem/attendee/no", "7002"},
      {"/wem/attendee/exit-time", "20240105110000"}}},
    {"modify right", kModifyRight, kRightCmd, 2019,
     {{"*", "cmd,uc,pw,rdes,id,attendee"}, {"/inf/id", "{conf}"}, {"/inf/attendee/@num", "7002"},
      {"/inf/attendee/@right", "3"}},
     kRightOk, kNtfRight,
     {{"*", "id,result,attendee"}, {"/wem/attendee/no", "7002"}, {"/wem/attendee/right", "3"}}},
    {"play", kPlay, kPlayCmd, 2011,
     {{"*", "cmd,uc,pw,rdes,id,bg"}, {"/inf/id", "{conf}"}, {"/inf/bg/@file", "12"}, {"/inf/bg/@mode", "1"}},
     kPlayOk, kNtfPlayed, {{"*", "id,result"}, {"/wem/id", "{id}"}, {"/wem/result", "0"}}},
    {"stop", kStop, kIdCmd, 2013, {{"*", "cmd,uc,pw,rdes,id"}, {"/inf/id", "{conf}"}},
     kStopOk, kNtfStopped, {{"*", "id,result"}, {"/wem/result", "0"}}},
    {"query info", kQueryInfo, kIdCmd, 2043, {{"*", "cmd,uc,pw,rdes,id"}, {"/inf/id", "{conf}"}},
     kInfoOk, kNtfInfo,
     {{"*", "result,id,state,password,chairman,subject,background-music,type,size,confirm,create-time"},
      {"/wem/result", "0"}, {"/wem/id", "{id}"}, {"/wem/state", "3"}, {"/wem/password", "Conf-Pw-31c"},
      {"/wem/chairman", "6001"}, {"/wem/subject", "Quarterly review"}, {"/wem/background-music", "7"},
      {"/wem/type", "1"}, {"/wem/size", "8"}, {"/wem/confirm", "0"}, {"/wem/create-time", "20240105100000"}}},
    {"terminate", kTerminate, kIdCmd, 2009, {{"*", "cmd,uc,pw,rdes,id,tp"}, {"/inf/id", "{conf}"}, {"/inf/tp", "1"}},
     kTerminateOk, kNtfTerminated,
     {{"*", "id,result,end-time"}, {"/wem/result", "0"}, {"/wem/end-time", "20240105120000"}}},
};

TEST_F(ServiceE2e, CreateRoad) {
  std::string reply;
  ASSERT_EQ(0, Command(kCreate, kCreateCmd, &reply));
  EXPECT_EQ("<wem><id>1</id></wem>", reply);

  const long randTrans = Server().Challenge();
  Info req = Server().Command(2001);
  EXPECT_NE(randTrans, req.lTransId);
  ExpectPaths(req.strBody,
              {{"*", "cmd,uc,pw,rdes,nums,opt"}, {"/inf/nums", "6001|1|Chair-Cpw-88,"},
               {"/inf/opt/@sbj", "Quarterly review"}, {"/inf/opt/@bg", "7"}, {"/inf/opt/@rec", "0"},
               {"/inf/opt/@tp", "1"}, {"/inf/opt/@sz", "8"}, {"/inf/opt/@confirm", "0"},
               {"/inf/opt/@confpw", "Conf-Pw-31c"}},
              1, 0);
  EXPECT_EQ("sip:8800@10.1.2.3", RequestUri(req.strText));
  EXPECT_NE(std::string::npos, SipHeader(req.strText, "From").find("<sip:alice@10.1.2.3>")) << req.strText;
  EXPECT_EQ("Dorvi v1.0", SipHeader(req.strText, "User-Agent"));
  EXPECT_EQ("Client Request", SipHeader(req.strText, "Subject"));
  EXPECT_EQ("text/xml", SipHeader(req.strText, "Content-Type"));
  EXPECT_EQ(std::to_string(req.strBody.size()), SipHeader(req.strText, "Content-Length"));
  EXPECT_TRUE(m_notes.All().empty()) << "nothing is raised before the server answers";

  Server().Answer(req.lTransId, Fill(kCreateOk, 1, 4711));
  ExpectPaths(OnlyNote().strDoc, {{"*", "id,result"}, {"/wem/id", "1"}, {"/wem/result", "0"}}, 1, 4711);

  // Created, chairman not in yet: in-meeting commands are refused without a word to the server.
  EXPECT_EQ(180000906, Command(kStop, Fill(kIdCmd, 1)));
  EXPECT_EQ(0u, Server().Unread());

  const long ntfTrans = Server().Notify(Fill(kChairmanJoins, 1, 4711));
  EXPECT_EQ(std::vector<int>{200}, Server().AnswersTo(ntfTrans));
  Note joined = OnlyNote();
  EXPECT_EQ(kNtfJoined, joined.nCode);
  ExpectPaths(joined.strDoc,
              {{"*", "id,result,size,attendee"}, {"/wem/id", "1"}, {"/wem/result", "0"}, {"/wem/size", "8"},
               {"/wem/attendee/no", "6001"}, {"/wem/attendee/right", "1"},
               {"/wem/attendee/join-time", "20240105101500"}},
              1, 4711);
  EXPECT_EQ(0, Command(kStop, Fill(kIdCmd, 1))) << "the chairman's join opens the meeting";
}

TEST_F(ServiceE2e, InMeetingCommandRoads) {
  long conf = 5000;
  for (const CommandRoad& road : kRoads) {
    SCOPED_TRACE(road.label);
    const long id = StartMeeting(++conf);
    ASSERT_GT(id, 0);
    ASSERT_EQ(0, Command(road.nCode, Fill(road.szHostDoc, id)));
    Info req = Server().Run(road.nRequestCmd);
    ExpectPaths(req.strBody, road.request, id, conf);
    EXPECT_TRUE(m_notes.All().empty());
    Server().Answer(req.lTransId, Fill(road.szAnswer, id, conf));
    Note note = OnlyNote();
    EXPECT_EQ(road.nNote, note.nCode) << Hex(note.nCode);
    ExpectPaths(note.strDoc, road.note, id, conf);
    EXPECT_EQ(0u, Server().Unread()) << "one command, two requests";
  }
}

TEST_F(ServiceE2e, AnsweredCommandsChangeTheConference) {
  const long id = StartMeeting(4711);
  // Kicked: the attendee is gone from the roster.
  ASSERT_EQ(0, Command(kKick, Fill(kKickCmd, id)));
  Server().Answer(Server().Run(2007).lTransId, kKickOk);
  EXPECT_EQ(kNtfKicked, OnlyNote().nCode);
  EXPECT_EQ(kErrAttendeeNotExist, Command(kKick, Fill(kKickCmd, id)));

  // Invited and accepted (state 2): known, but not yet in the meeting.
  ASSERT_EQ(0, Command(kInvite, Fill(kInviteCmd, id)));
  Server().Answer(Server().Run(2005).lTransId, kInviteOk);
  EXPECT_EQ(kNtfInvited, OnlyNote().nCode);
  EXPECT_EQ(180000907, Command(kKick, AttendeeDoc(id, "7101")));

  // Terminated: the conference is removed, its id and its server id are dead.
  ASSERT_EQ(0, Command(kTerminate, Fill(kIdCmd, id)));
  Server().Answer(Server().Run(2009).lTransId, kTerminateOk);
  EXPECT_EQ(kNtfTerminated, OnlyNote().nCode);
  EXPECT_EQ(kErrConfNotExist, Command(kStop, Fill(kIdCmd, id)));
  const long late = Server().Notify(Fill("<inf><cmd>2033</cmd><id>{conf}</id></inf>", id, 4711));
  EXPECT_TRUE(Server().AnswersTo(late).empty());
  EXPECT_TRUE(m_notes.All().empty());
}

// The attendee query: an empty 200 ends the command, the list comes as a server request.
TEST_F(ServiceE2e, QueryAttendeesRoad) {
  const long id = StartMeeting(4711);
  ASSERT_EQ(0, Command(kQueryAttendees, Fill(kIdCmd, id)));
  Info req = Server().Run(2045);
  ExpectPaths(req.strBody, {{"*", "cmd,uc,pw,rdes,id"}, {"/inf/id", "4711"}}, id, 4711);
  Server().Answer(req.lTransId, "");
  EXPECT_TRUE(m_notes.All().empty());

  const long listTrans = Server().Notify(Fill(kAttendeesList, id, 4711));
  EXPECT_EQ(std::vector<int>{200}, Server().AnswersTo(listTrans));
  Note note = OnlyNote();
  EXPECT_EQ(kNtfAttendees, note.nCode);
  ExpectPaths(note.strDoc,
              {{"*", "result,id,attendee-list"}, {"/wem/result", "0"}, {"/wem/id", "1"},
               {"count(/wem/attendee-list/attendee)", "5"},
               {"/wem/attendee-list/attendee[1]/no", "6001"}, {"/wem/attendee-list/attendee[1]/state", "3"},
               {"/wem/attendee-list/attendee[1]/right", "1"},
               {"/wem/attendee-list/attendee[1]/join-time", "20240105101500"},
               {"/wem/attendee-list/attendee[2]/state", "5"}, {"/wem/attendee-list/attendee[3]/state", "2"},
               {"/wem/attendee-list/attendee[4]/no", "7004"}, {"/wem/attendee-list/attendee[4]/state", "4"},
               {"/wem/attendee-list/attendee[4]/right", "2"},
               {"count(/wem/attendee-list/attendee[5]/*)", "0"}},
              id, 4711);

  // The roster follows the list: 7004 (state 4) may be kicked, 7003 (state 2) may not; 7002 was
  // only reported (state 5) and keeps its meeting state.
  EXPECT_EQ(0, Command(kKick, AttendeeDoc(id, "7004")));
  EXPECT_EQ(180000907, Command(kKick, AttendeeDoc(id, "7003")));
  EXPECT_EQ(0, Command(kKick, Fill(kKickCmd, id)));
}

}  // namespace
}  // namespace e2e
