// The host's SIP stack answering what the service leaves, seen from the server: confsim's own
// log of each answer it got.
#include <gtest/gtest.h>

#include <string>

#include "tools_e2e/ToolsFixture.h"

namespace tools_e2e {
namespace {

using StackAnswers = CToolsTest;

// A server request the service does not answer gets a final answer from the stack after the
// service's turn, so that the server stops retransmitting; what the service answers stands.
TEST_F(StackAnswers, ServerRequestsTheServiceLeavesGetTheStacksFinalAnswer) {
  StartBoth();
  const std::string strConf = CreateInMeeting();
  struct Row {
    const char* pLabel;
    std::string strBody;
    const char* pStatus;
  };
  const Row kRows[] = {
      {"not XML", "not xml at all", "400"},
      {"cut short", "<inf><cmd>2031</cmd><id>" + strConf, "400"},
      {"a conference the service does not know", "<inf><cmd>2036</cmd><id>9999</id></inf>", "481"},
      {"answered by the service itself", "<inf><cmd>2034</cmd><id>" + strConf + "</id><nums>800</nums></inf>", "200"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.pLabel);
    Control("send " + strConf + " " + row.strBody);
    EXPECT_EQ("answered raw conf " + strConf + " status " + row.pStatus,
              ServerLine("answered raw conf " + strConf, kWaitMs));
  }
  EXPECT_EQ(0, StopAll()) << Transcripts();
}

}  // namespace
}  // namespace tools_e2e
