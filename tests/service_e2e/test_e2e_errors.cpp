// What the host hears when a command goes wrong: error statuses, time-outs, transport errors,
// refused authentication and failed sends, on either request of a command.
#include <algorithm>
#include <cctype>

#include "service_e2e/E2eFixture.h"

namespace e2e {
namespace {

constexpr const char* kInvite2Cmd =
    "<wem><id>{id}</id><attendee-list><attendee><no>7101</no><right>0</right></attendee>"
    "<attendee><no>7102</no><right>1</right></attendee></attendee-list></wem>";
constexpr const char* kKick7002 = "<wem><id>{id}</id><attendee><no>7002</no></attendee></wem>";
constexpr const char* kKick7101 = "<wem><id>{id}</id><attendee><no>7101</no></attendee></wem>";
constexpr const char* kRight7002 = "<wem><id>{id}</id><attendee><no>7002</no><right>3</right></attendee></wem>";
constexpr const char* kPlayCmd = "<wem><id>{id}</id><file-id>12</file-id><play-mode>1</play-mode></wem>";
constexpr const char* kIdCmd = "<wem><id>{id}</id></wem>";
constexpr const char* kListCmd = "<wem/>";

enum class Step { RandomString, Request };
enum class Fault { Status, Timeout, SendFails, BuildFails };

struct FailedCommand {
  const char* label;
  int nCode;
  const char* szDoc;
  Step step;
  Fault fault;
  int nStatus;
  int nNote;
  Checks note;               // path "*": the root's children in order
  const char* szAfterDoc;    // then this command, {id} filled in, must give nAfterResult
  int nAfterCode;
  int nAfterResult;
};

class CommandFailures : public ServiceE2e {
 protected:
  // Runs one row on a fresh conference (in the meeting unless the row creates one).
  void RunRow(const FailedCommand& row, long conf) {
    SCOPED_TRACE(row.label);
    long id = 0;
    std::string reply;
    if (row.nCode == kCreate) {
      ASSERT_EQ(0, Command(kCreate, kCreateCmd, &reply));
      id = std::atol(XPath(reply, "/wem/id").c_str());
    } else {
      id = StartMeeting(conf);
      ASSERT_EQ(0, Command(row.nCode, Fill(row.szDoc, id)));
    }
    if (row.fault == Fault::SendFails) m_pTransport->FailNextSend();
    if (row.fault == Fault::BuildFails) m_pTransport->FailNextBuild();
    long trans = row.step == Step::RandomString ? Server().Next().lTransId : (Server().Challenge(), 0);
    if (row.step == Step::Request && (row.fault == Fault::Status || row.fault == Fault::Timeout))
      trans = Server().Next().lTransId;
    if (row.fault == Fault::Status) Server().Answer(trans, "", row.nStatus);
    if (row.fault == Fault::Timeout) {
      m_pTransport->InjectTimeout(trans);
      m_pTransport->Flush();
    }
    Note note = OnlyNote();
    EXPECT_EQ(row.nNote, note.nCode) << Hex(note.nCode);
    ExpectPaths(note.strDoc, row.note, id, conf);
    EXPECT_EQ(0u, Server().Unread()) << "a failed command sends nothing more";
    if (row.szAfterDoc) {
      EXPECT_EQ(row.nAfterResult, Command(row.nAfterCode, Fill(row.szAfterDoc, id)));
    }
    Server().Drain();
  }
};

const FailedCommand kStatusAndTimeouts[] = {
    {"create, 486 to the request", kCreate, nullptr, Step::Request, Fault::Status, 486, kNtfCreated,
     {{"*", "id,result"}, {"/wem/result", "-104"}}, kIdCmd, kStop, kErrConfNotExist},
    {"create, time-out of the random string", kCreate, nullptr, Step::RandomString, Fault::Timeout, 0, kNtfCreated,
     {{"/wem/result", "-105"}}, kIdCmd, kStop, kErrConfNotExist},
    {"kick, 403 to the random string", kKick, kKick7002, Step::RandomString, Fault::Status, 403, kNtfKicked,
     {{"*", "id,result,attendee"}, {"/wem/result", "-104"}, {"/wem/attendee/no", "7002"}},
     kKick7002, kKick, 0},
    {"kick, time-out of the request", kKick, kKick7002, Step::Request, Fault::Timeout, 0, kNtfKicked,
     {{"/wem/result", "-105"}, {"/wem/attendee/no", "7002"}}, nullptr, 0, 0},
    {"invite, 500 to the request", kInvite, kInvite2Cmd, Step::Request, Fault::Status, 500, kNtfInvited,
     {{"*", "id,result,attendee-list"}, {"/wem/result", "-104"}, {"/wem/attendee-list/attendee[1]/no", "7101"},
      {"/wem/attendee-list/attendee[2]/no", "7102"}},
     kKick7101, kKick, kErrAttendeeNotExist},
    {"invite, time-out of the random string", kInvite, kInvite2Cmd, Step::RandomString, Fault::Timeout, 0,
     kNtfInvited, {{"/wem/result", "-105"}, {"count(/wem/attendee-list/attendee)", "2"}},
     kKick7101, kKick, kErrAttendeeNotExist},
    {"modify right, 699 to the random string", kModifyRight, kRight7002, Step::RandomString, Fault::Status, 699,
     kNtfRight, {{"/wem/result", "-104"}, {"/wem/attendee/no", "7002"}, {"/wem/attendee/right", "0"}},
     nullptr, 0, 0},
    {"play, 486 to the request", kPlay, kPlayCmd, Step::Request, Fault::Status, 486, kNtfPlayed,
     {{"*", "id,result"}, {"/wem/result", "-104"}}, nullptr, 0, 0},
    {"play, time-out of the request", kPlay, kPlayCmd, Step::Request, Fault::Timeout, 0, kNtfPlayed,
     {{"/wem/result", "-105"}}, nullptr, 0, 0},
    {"stop, 400 to the request", kStop, kIdCmd, Step::Request, Fault::Status, 400, kNtfStopped,
     {{"/wem/result", "-104"}}, nullptr, 0, 0},
    {"terminate, 404 to the request", kTerminate, kIdCmd, Step::Request, Fault::Status, 404, kNtfTerminated,
     {{"/wem/result", "-104"}}, kIdCmd, kStop, 0},
    {"query info, 603 to the random string", kQueryInfo, kIdCmd, Step::RandomString, Fault::Status, 603, kNtfInfo,
     {{"*", "id,result"}, {"/wem/result", "-104"}}, nullptr, 0, 0},
    {"query attendees, 480 to the request", kQueryAttendees, kIdCmd, Step::Request, Fault::Status, 480,
     kNtfAttendees, {{"/wem/result", "-104"}}, nullptr, 0, 0},
};

TEST_F(CommandFailures, ErrorStatusesAndTimeouts) {
  long conf = 7000;
  for (const FailedCommand& row : kStatusAndTimeouts) RunRow(row, ++conf);
}

// The command's own request cannot go out: -103 under the command's result code.
const FailedCommand kFailedRequests[] = {
    {"create", kCreate, nullptr, Step::Request, Fault::SendFails, 0, kNtfCreated,
     {{"*", "id,result"}, {"/wem/id", "{id}"}, {"/wem/result", "-103"}}, kIdCmd, kStop, kErrConfNotExist},
    {"invite", kInvite, kInvite2Cmd, Step::Request, Fault::BuildFails, 0, kNtfInvited,
     {{"*", "id,result,attendee-list"}, {"/wem/result", "-103"}, {"/wem/attendee-list/attendee[2]/no", "7102"}},
     kKick7101, kKick, kErrAttendeeNotExist},
    {"kick", kKick, kKick7002, Step::Request, Fault::SendFails, 0, kNtfKicked,
     {{"*", "id,result,attendee"}, {"/wem/result", "-103"}, {"/wem/attendee/no", "7002"}}, kKick7002, kKick, 0},
    {"modify right", kModifyRight, kRight7002, Step::Request, Fault::BuildFails, 0, kNtfRight,
     {{"/wem/result", "-103"}, {"/wem/attendee/no", "7002"}, {"/wem/attendee/right", "0"}}, nullptr, 0, 0},
    {"play", kPlay, kPlayCmd, Step::Request, Fault::SendFails, 0, kNtfPlayed,
     {{"*", "id,result"}, {"/wem/result", "-103"}}, nullptr, 0, 0},
    {"stop", kStop, kIdCmd, Step::Request, Fault::BuildFails, 0, kNtfStopped, {{"/wem/result", "-103"}},
     nullptr, 0, 0},
    {"terminate keeps the conference", kTerminate, kIdCmd, Step::Request, Fault::SendFails, 0, kNtfTerminated,
     {{"/wem/result", "-103"}}, kIdCmd, kPlay, 0},
    {"query info names result first", kQueryInfo, kIdCmd, Step::Request, Fault::BuildFails, 0, kNtfInfo,
     {{"*", "result,id"}, {"/wem/result", "-103"}, {"/wem/id", "{id}"}}, nullptr, 0, 0},
    {"query attendees names result first", kQueryAttendees, kIdCmd, Step::Request, Fault::SendFails, 0,
     kNtfAttendees, {{"*", "result,id"}, {"/wem/result", "-103"}}, nullptr, 0, 0},
};

TEST_F(CommandFailures, FailedSendOfTheRequest) {
  long conf = 7100;
  for (const FailedCommand& row : kFailedRequests) RunRow(row, ++conf);
}

TEST_F(ServiceE2e, FailedSendOfTheListRequest) {
  ASSERT_EQ(0, Command(kList, kListCmd));
  m_pTransport->FailNextSend();
  Server().Challenge();
  Note note = OnlyNote();
  EXPECT_EQ(kNtfList, note.nCode);
  EXPECT_EQ("<wem><result>-103</result></wem>", note.strDoc);
  EXPECT_EQ(0u, Server().Unread());
}

// The random-string request that starts a command cannot go out: refused at once, nothing filed.
TEST_F(ServiceE2e, FailedSendOfTheRandomStringRequest) {
  const long id = StartMeeting(4711);
  const struct {
    const char* label;
    int nCode;
    const char* szDoc;
  } kRows[] = {{"create", kCreate, kCreateCmd}, {"play", kPlay, kPlayCmd},
               {"terminate", kTerminate, kIdCmd}, {"list", kList, kListCmd}};
  for (bool build : {false, true}) {
    for (const auto& row : kRows) {
      SCOPED_TRACE(std::string(row.label) + (build ? ", build fails" : ", send fails"));
      if (build) {
        m_pTransport->FailNextBuild();
      } else {
        m_pTransport->FailNextSend();
      }
      std::string reply;
      EXPECT_EQ(kErrSipxFailed, Command(row.nCode, Fill(row.szDoc, id), &reply));
      if (row.nCode == kCreate) {
        EXPECT_NE("", XPath(reply, "/wem/id")) << "the host learns the id anyway";
      }
      EXPECT_EQ(0u, Server().Unread());
      EXPECT_TRUE(m_notes.Take().empty());
    }
  }
  // Both refused creations consumed their ids (2 and 3); the meeting is unharmed.
  std::string reply;
  ASSERT_EQ(0, Command(kCreate, kCreateCmd, &reply));
  EXPECT_EQ("4", XPath(reply, "/wem/id"));
  EXPECT_EQ(0, Command(kStop, Fill(kIdCmd, id)));
}

TEST_F(ServiceE2e, TransportErrorEndsTheConference) {
  for (Step step : {Step::RandomString, Step::Request}) {
    const long conf = step == Step::Request ? 4712 : 4711;
    const long id = StartMeeting(conf);
    ASSERT_EQ(0, Command(kQueryInfo, Fill(kIdCmd, id)));
    long trans = step == Step::RandomString ? Server().Next().lTransId : Server().Run(2043).lTransId;
    m_pTransport->InjectTransportError(trans);
    m_pTransport->Flush();
    Note note = OnlyNote();
    EXPECT_EQ(kNtfEnded, note.nCode) << Hex(note.nCode);
    EXPECT_EQ("id,result,end-time", ChildNames(note.strDoc));
    EXPECT_EQ("-106", XPath(note.strDoc, "/wem/result"));
    const std::string endTime = XPath(note.strDoc, "/wem/end-time");
    EXPECT_TRUE(endTime.size() == 6 && std::all_of(endTime.begin(), endTime.end(), ::isdigit) &&
                endTime.compare(0, 2, "24") < 0)
        << "hhmmss: " << note.strDoc;
    EXPECT_EQ(kErrConfNotExist, Command(kStop, Fill(kIdCmd, id)));
  }
}

// Refused authentication, on a conference command and on the list query alike.
TEST_F(ServiceE2e, RefusedAuthentication) {
  const long id = StartMeeting(4711);
  const struct {
    const char* label;
    const char* szBody;
    const char* szResult;
  } kRows[] = {
      {"res 0", "<inf><cmd>1022</cmd><res>0</res></inf>", "-100"},
      {"res 1", "<inf><cmd>1022</cmd><res>1</res></inf>", "-101"},
      {"res 2", "<inf><cmd>1022</cmd><res>2</res></inf>", "-102"},
      {"res 7", "<inf><cmd>1022</cmd><res>7</res></inf>", "-1"},
      {"res with a blank", "<inf><cmd>1022</cmd><res> 0</res></inf>", "-1"},
      {"res missing", "<inf><cmd>1022</cmd></inf>", "-100"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.label);
    ASSERT_EQ(0, Command(kPlay, Fill(kPlayCmd, id)));
    Server().Answer(Server().Next().lTransId, row.szBody);
    Note play = OnlyNote();
    EXPECT_EQ(kNtfPlayed, play.nCode);
    EXPECT_EQ("<wem><id>" + std::to_string(id) + "</id><result>" + row.szResult + "</result></wem>", play.strDoc);

    ASSERT_EQ(0, Command(kList, kListCmd));
    Server().Answer(Server().Next().lTransId, row.szBody);
    Note list = OnlyNote();
    EXPECT_EQ(kNtfList, list.nCode);
    EXPECT_EQ(std::string("<wem><result>") + row.szResult + "</result></wem>", list.strDoc);
    EXPECT_EQ(0u, Server().Unread());
  }
}

// Answers that are not final, or final without a body, and answers that come twice.
TEST_F(ServiceE2e, ProvisionalEmptyAndRepeatedAnswers) {
  const long id = StartMeeting(4711);
  ASSERT_EQ(0, Command(kPlay, Fill(kPlayCmd, id)));
  Info rand = Server().Next();
  Server().Answer(rand.lTransId, "", 183);
  Server().Answer(rand.lTransId, "", 100);
  EXPECT_EQ(0u, Server().Unread());
  EXPECT_TRUE(m_notes.All().empty());
  // The final answer still finds its command.
  Server().AnswerChallenge(rand);
  Info req = Server().Command(2011);
  Server().Answer(req.lTransId, "", 180);
  Server().Answer(req.lTransId, "<inf><cmd>2012</cmd><res>0</res></inf>");
  Server().Answer(req.lTransId, "<inf><cmd>2012</cmd><res>0</res></inf>");
  EXPECT_EQ(kNtfPlayed, OnlyNote().nCode) << "the second answer finds no command";

  // A redirection is final in SIP and the service follows none: the command ends unread.
  m_notes.Take();
  ASSERT_EQ(0, Command(kPlay, Fill(kPlayCmd, id)));
  Server().Answer(Server().Run(2011).lTransId, "", 302);
  Note redirected = OnlyNote();
  EXPECT_EQ(kNtfPlayed, redirected.nCode);
  EXPECT_EQ("<wem><id>" + std::to_string(id) + "</id><result>-107</result></wem>", redirected.strDoc);

  // An empty 200 to the random string ends the command with its failure; a late random string
  // finds nothing to release.
  m_notes.Take();
  ASSERT_EQ(0, Command(kStop, Fill(kIdCmd, id)));
  rand = Server().Next();
  Server().Answer(rand.lTransId, "");
  Server().Answer(rand.lTransId, "<inf><cmd>1021</cmd><rdes>AAAAAAAAAAAAAAAAAAAAAA==</rdes></inf>");
  EXPECT_EQ(0u, Server().Unread());
  Note unread = OnlyNote();
  EXPECT_EQ(kNtfStopped, unread.nCode);
  EXPECT_EQ("<wem><id>" + std::to_string(id) + "</id><result>-107</result></wem>", unread.strDoc);
}

// An answer with a command number the conference does not know ends the command it answers,
// and the conference goes on.
TEST_F(ServiceE2e, UnknownCmdInAnAnswer) {
  const long id = StartMeeting(4711);
  m_notes.Take();
  ASSERT_EQ(0, Command(kStop, Fill(kIdCmd, id)));
  Server().Answer(Server().Run(2013).lTransId, "<inf><cmd>2099</cmd><res>0</res></inf>");
  Note unread = OnlyNote();
  EXPECT_EQ(kNtfStopped, unread.nCode);
  EXPECT_EQ("<wem><id>" + std::to_string(id) + "</id><result>-107</result></wem>", unread.strDoc);

  ASSERT_EQ(0, Command(kStop, Fill(kIdCmd, id)));
  Server().Answer(Server().Run(2013).lTransId, "<inf><cmd>2014</cmd><res>0</res></inf>");
  Note stopped = OnlyNote();
  EXPECT_EQ(kNtfStopped, stopped.nCode);
  EXPECT_EQ("<wem><id>" + std::to_string(id) + "</id><result>0</result></wem>", stopped.strDoc);
}

}  // namespace
}  // namespace e2e
