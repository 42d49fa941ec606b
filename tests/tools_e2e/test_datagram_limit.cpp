// The datagram limit seen from the host: an invite is one INFO request, and one too long for a
// UDP datagram must fail as a send, not end the conference the server still runs.
#include <gtest/gtest.h>

#include <string>

#include "tools_e2e/ToolsFixture.h"

namespace tools_e2e {
namespace {

using DatagramLimit = CToolsTest;

// count attendees of seven-digit numbers with right 1: each a "NNNNNNN|1|," entry of 11 bytes
// in the request's "nums".
std::string InviteLine(int count) {
  std::string strLine = "invite 1";
  for (int i = 0; i < count; ++i) strLine += " " + std::to_string(2000000 + i) + ":1";
  return strLine;
}

// The request's headers, envelope and the rest of its body come to about 600 bytes; the counts
// put the whole datagram some 100 bytes either side of the 65,507-byte limit.
constexpr int kJustUnder = (65507 - 600 - 100) / 11;
constexpr int kJustOver = (65507 - 600 + 100) / 11;

TEST_F(DatagramLimit, InviteOverTheLimitFailsWith103AndTheConferenceLivesOn) {
  StartBoth({"--join-delay", "50"});
  ASSERT_FALSE(HasFatalFailure());
  CreateInMeeting();

  EXPECT_EQ("0", Call(InviteLine(kJustOver), kInvite));
  const std::string strFailed = Event(kNtfInvited);
  EXPECT_EQ("-103", XPath(strFailed, "/wem/result"));
  EXPECT_EQ(std::to_string(kJustOver), XPath(strFailed, "count(/wem/attendee-list/attendee)"));
  EXPECT_EQ("0", Call("info 1", kQueryInfo));
  const std::string strInfo = Event(kNtfInfo);
  EXPECT_EQ("0", XPath(strInfo, "/wem/result")) << strInfo;
  EXPECT_EQ("3", XPath(strInfo, "/wem/state")) << "still in the meeting: " << strInfo;

  EXPECT_EQ("0", Call(InviteLine(kJustUnder), kInvite));
  const std::string strInvited = Event(kNtfInvited);
  EXPECT_EQ("0", XPath(strInvited, "/wem/result"));
  EXPECT_EQ(std::to_string(kJustUnder), XPath(strInvited, "count(/wem/attendee-list/attendee)"));
}

}  // namespace
}  // namespace tools_e2e
