// A conference from creation to its end, between wemhost and confsim over loopback UDP: every
// command of the host, and the server's own events triggered through confsim's control input.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tools/toolkit/ToolKit.h"
#include "tools_e2e/ToolsFixture.h"

namespace tools_e2e {
namespace {

using ConferenceLife = CToolsTest;

TEST_F(ConferenceLife, EveryCommandFromCreateToTerminate) {
  // The music is set to last far longer than the test, so the stop command below ends it and no
  // end-of-music event is left for the final check.
  StartBoth({"--join-delay", "50", "--music-ms", "60000"});
  ASSERT_FALSE(HasFatalFailure());
  CreateInMeeting();

  // One command with two numbers gives a single invited event listing both, followed by a separate
  // joined event for each.
  EXPECT_EQ("0", Call("invite 1 802 803:1", kInvite));
  const std::string strInvited = Event(kNtfInvited);
  EXPECT_EQ("0", XPath(strInvited, "/wem/result"));
  EXPECT_EQ("802", XPath(strInvited, "/wem/attendee-list/attendee[1]/no"));
  EXPECT_EQ("803", XPath(strInvited, "/wem/attendee-list/attendee[2]/no"));
  // A set, because the two joins may come in either order. Two joins of 802 would collapse into
  // one element and fail the comparison.
  const std::set<std::string> setJoined{XPath(Event(kNtfJoined), "/wem/attendee/no"),
                                        XPath(Event(kNtfJoined), "/wem/attendee/no")};
  EXPECT_EQ((std::set<std::string>{"802", "803"}), setJoined);

  // The right set here is read twice: in this event and again in the attendee list further down.
  EXPECT_EQ("0", Call("right 1 802 1", kModifyRight));
  const std::string strRight = Event(kNtfRight);
  EXPECT_EQ("0", XPath(strRight, "/wem/result"));
  EXPECT_EQ("802", XPath(strRight, "/wem/attendee/no"));
  EXPECT_EQ("1", XPath(strRight, "/wem/attendee/right"));

  EXPECT_EQ("0", Call("kick 1 803", kKick));
  const std::string strKicked = Event(kNtfKicked);
  EXPECT_EQ("0", XPath(strKicked, "/wem/result"));
  EXPECT_EQ("803", XPath(strKicked, "/wem/attendee/no"));
  // The kicked attendee has left the service's roster, not only the server's.
  EXPECT_EQ(std::to_string(kErrAttendeeNotExist), Call("kick 1 803", kKick));

  EXPECT_EQ("0", Call("play 1 song7 1", kPlay));
  // The played event is awaited before the stop, so the stop meets music that has been reported as
  // started.
  EXPECT_EQ("0", XPath(Event(kNtfPlayed), "/wem/result"));
  EXPECT_EQ("0", Call("stop 1", kStop));
  EXPECT_EQ("0", XPath(Event(kNtfStopped), "/wem/result"));

  EXPECT_EQ("0", Call("info 1", kQueryInfo));
  const std::string strInfo = Event(kNtfInfo);
  EXPECT_EQ("0", XPath(strInfo, "/wem/result"));
  // Subject, chairman and size are the values that CreateInMeeting passed to the create command.
  EXPECT_EQ("Weekly sync", XPath(strInfo, "/wem/subject"));
  EXPECT_EQ(kNumber, XPath(strInfo, "/wem/chairman"));
  EXPECT_EQ("3", XPath(strInfo, "/wem/state")) << "in the meeting";
  EXPECT_EQ("8", XPath(strInfo, "/wem/size"));

  EXPECT_EQ("0", Call("attendees 1", kQueryAttendees));
  const std::string strAttendees = Event(kNtfAttendees);
  // Attendees are selected by number, so their order in the list does not matter. The kicked 803
  // is still listed, with state 5 in place of 3, although a second kick was refused.
  EXPECT_EQ("3", XPath(strAttendees, "/wem/attendee-list/attendee[no='800']/state")) << strAttendees;
  EXPECT_EQ("3", XPath(strAttendees, "/wem/attendee-list/attendee[no='802']/state")) << strAttendees;
  EXPECT_EQ("1", XPath(strAttendees, "/wem/attendee-list/attendee[no='802']/right")) << strAttendees;
  EXPECT_EQ("5", XPath(strAttendees, "/wem/attendee-list/attendee[no='803']/state")) << "gone: " << strAttendees;

  EXPECT_EQ("0", Call("list", kList));
  const std::string strList = Event(kNtfList);
  EXPECT_EQ("1", XPath(strList, "/wem/total")) << strList;
  // The id is an attribute here, and it is the host's local 1, not the id that confsim gave the
  // conference.
  EXPECT_EQ("1", XPath(strList, "/wem/conference-list/conference/@id")) << "the server's conference is local 1";

  EXPECT_EQ("0", Call("terminate 1", kTerminate));
  const std::string strTerminated = Event(kNtfTerminated);
  EXPECT_EQ("0", XPath(strTerminated, "/wem/result"));
  // The end time differs from run to run, so only its length of 14 characters is checked.
  EXPECT_EQ(14u, XPath(strTerminated, "/wem/end-time").size()) << strTerminated;
  EXPECT_EQ(std::to_string(kErrConfNotExist), Call("info 1", kQueryInfo));

  // Every expected event was taken above, so whatever remains is surplus. This has to come before
  // StopAll, which destroys m_pHost.
  EXPECT_TRUE(m_pHost->Untaken("event ").empty()) << "unexpected notifications\n" << Transcripts();
  EXPECT_TRUE(m_pHost->Untaken("error ").empty()) << Transcripts();
  EXPECT_EQ(0, StopAll());
}

TEST_F(ConferenceLife, ServerEventsReachTheHost) {
  // Here the music lasts briefly, so that it ends by itself within the time Event waits.
  StartBoth({"--join-delay", "50", "--music-ms", "200"});
  ASSERT_FALSE(HasFatalFailure());
  // Control lines name the conference by this server id, while commands to the host use the local
  // id 1.
  const std::string strConf = CreateInMeeting();
  InviteAndJoin("802");

  EXPECT_EQ("0", Call("play 1 song7", kPlay));
  EXPECT_EQ("0", XPath(Event(kNtfPlayed), "/wem/result"));
  EXPECT_EQ("1", XPath(Event(kNtfBgOver), "/wem/id")) << "the music ends by itself";

  // Each Control returns only once confsim has processed the line, and the Event after it then
  // waits for the news to reach the host.
  Control("hold " + strConf + " 802");
  EXPECT_EQ("802", XPath(Event(kNtfCondition4), "/wem/attendee/no"));
  Control("resume " + strConf + " 802");
  EXPECT_EQ("802", XPath(Event(kNtfCondition3), "/wem/attendee/no"));
  Control("music-fail " + strConf + " -7");
  // The -7 given to confsim has to arrive unchanged as the result in the host's event.
  EXPECT_EQ("-7", XPath(Event(kNtfBgFailed), "/wem/result"));

  Control("leave " + strConf + " 802");
  EXPECT_EQ("802", XPath(Event(kNtfLeft), "/wem/attendee/no"));
  // Gone from the roster: the service refuses to kick it.
  EXPECT_EQ(std::to_string(kErrAttendeeNotExist), Call("kick 1 802", kKick));

  Control("refuse-join 804");
  // The invitation itself still succeeds with result 0. The refusal shows only in the joined
  // event, whose result is 3, and 804 never enters the roster, so the kick is refused.
  EXPECT_EQ("0", Call("invite 1 804", kInvite));
  EXPECT_EQ("0", XPath(Event(kNtfInvited), "/wem/result"));
  const std::string strRefused = Event(kNtfJoined);
  EXPECT_EQ("804", XPath(strRefused, "/wem/attendee/no"));
  EXPECT_EQ("3", XPath(strRefused, "/wem/result")) << strRefused;
  EXPECT_EQ(std::to_string(kErrAttendeeNotExist), Call("kick 1 804", kKick));

  // The end comes from the server, yet the host must drop the conference just as after its own
  // terminate: info then returns the not-exist code.
  Control("end " + strConf);
  EXPECT_EQ("1", XPath(Event(kNtfEnded), "/wem/id"));
  EXPECT_EQ(std::to_string(kErrConfNotExist), Call("info 1", kQueryInfo));
  EXPECT_TRUE(m_pHost->Untaken("event ").empty()) << "unexpected notifications\n" << Transcripts();
}

// Both tools on IPv6 loopback only: the Via, the Contact, the Request-URI and the server's
// answers all carry a bracketed address.
TEST_F(ConferenceLife, AnIpv6OnlyConferenceRunsEndToEnd) {
  if (toolkit::FirstBindable({"::1"}).empty()) GTEST_SKIP() << "this machine cannot bind ::1";
  // Set before StartBoth, because both tools get this value as their --listen argument; port 0
  // again leaves the choice to the system.
  m_strListen = "[::1]:0";
  StartBoth({"--join-delay", "50"});
  ASSERT_FALSE(HasFatalFailure());
  // A find result of 0 means that the announced address begins with the bracketed form. Stopping
  // here keeps a wrong bind from showing up as later time-outs.
  ASSERT_EQ(0u, m_strServer.find("[::1]:")) << m_strServer;
  ASSERT_EQ(0u, m_strHost.find("[::1]:")) << m_strHost;
  const std::string strConf = CreateInMeeting();
  InviteAndJoin("802");
  Control("leave " + strConf + " 802");
  EXPECT_EQ("802", XPath(Event(kNtfLeft), "/wem/attendee/no"));
  EXPECT_EQ("0", Call("list", kList));
  // The attendee's leaving must not end the conference: it is still listed, and the terminate
  // below still succeeds.
  EXPECT_EQ("1", XPath(Event(kNtfList), "/wem/total"));
  EXPECT_EQ("0", Call("terminate 1", kTerminate));
  EXPECT_EQ("0", XPath(Event(kNtfTerminated), "/wem/result"));
  EXPECT_TRUE(m_pHost->Untaken("event ").empty()) << "unexpected notifications\n" << Transcripts();
  EXPECT_EQ(0, StopAll());
}

}  // namespace
}  // namespace tools_e2e
