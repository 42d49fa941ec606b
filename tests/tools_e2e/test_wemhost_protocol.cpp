// wemhost's machine interface as a reader of its output sees it: start lines, results, errors,
// waits, the end of input and the exit status.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tools_e2e/ToolsFixture.h"

namespace tools_e2e {
namespace {

using ProtocolTest = CToolsTest;

// Every remaining output line, in order.
std::vector<std::string> Drain(CToolProcess& process, int timeoutMs = kWaitMs) {
  // An empty prefix matches whatever line is next, and an empty answer means that none came in
  // time, which ends the loop. Called after Finish, this gives the complete remaining output.
  std::vector<std::string> vecLines;
  for (std::string strLine; !(strLine = process.Take("", timeoutMs)).empty();) vecLines.push_back(strLine);
  return vecLines;
}

TEST_F(ProtocolTest, StartsWithTheBoundAddressAndTheModule) {
  // The process is made directly because StartHost already consumes the start lines: tests that
  // drain the output after it see only answers.
  m_pHost = std::make_unique<CToolProcess>(WEMHOST_PATH, std::vector<std::string>{"--listen", "127.0.0.1:0"});
  const std::string strFirst = m_pHost->Take("", kWaitMs);
  ASSERT_EQ(0u, strFirst.find("sip-listen 127.0.0.1:")) << m_pHost->Transcript();
  EXPECT_NE("sip-listen 127.0.0.1:0", strFirst);
  EXPECT_EQ("module 18", m_pHost->Take("", kWaitMs));
  EXPECT_EQ(0, m_pHost->Finish(kWaitMs)) << m_pHost->Transcript();
}

// Without a server: everything here is answered by the service or by wemhost itself.
TEST_F(ProtocolTest, EachLineGetsItsResultAndBadLinesDoNotStopTheProgram) {
  struct Row {
    const char* pLine;
    const char* pOutput;   // "" when the line prints nothing
  };
  // Codes may come in decimal but are always answered in hex: 1179650 comes back as 0x120002. The
  // create without a chairman returns a document with id 1, yet the last row gets the same refusal
  // for conference 1 as the invite does for conference 7, which was never created.
  const Row kRows[] = {
      {"", ""},
      {"   # a comment", ""},
      {"cmd 0x120002", "return 0x120002 1073741826"},
      {"cmd 1179650", "return 0x120002 1073741826"},
      {"cmd 0x70001", "return 0x70001 1073741828"},
      {"cmd 0x120003 <wem><id>7</id></wem>", "return 0x120003 180000901"},
      {"cmd 0x120003 <wem><id>abc</id></wem>", "return 0x120003 -1"},
      {"cmd 0x120001 <wem><subject>no chairman</subject></wem>", "return 0x120001 180000903 <wem><id>1</id></wem>"},
      {"host 0x60005", "return 0x60005 0"},
      {"host 0x60001 <system-settings/>", "return 0x60001 -1"},
      {"host 0x70001", "return 0x70001 none"},
      {"bogus line", "error unknown command bogus"},
      {"cmd", "error usage: cmd CODE [XML]"},
      {"cmd 0xZZ", "error bad code 0xZZ"},
      {"cmd 0x120001 <wem>", "error bad XML: <wem>"},
      {"wait", "error usage: wait CODE [SECONDS]"},
      {"wait 0x120002 soon", "error bad seconds soon"},
      {"sleep", "error usage: sleep MS"},
      {"sleep 10", ""},
      {"kick 1", "error usage: kick ID NUM"},
      {"wait 0x120002 0.2", "timeout 0x120002"},
      {"cmd 0x120018 <wem><id>1</id></wem>", "return 0x120018 180000901"},
  };
  StartHost();
  std::vector<std::string> vecExpected;
  for (const Row& row : kRows) {
    // All lines are sent before any output is read, and the answers are then compared as one list,
    // so they must come in the order of the input.
    ASSERT_TRUE(m_pHost->Send(row.pLine));
    if (*row.pOutput) vecExpected.push_back(row.pOutput);
  }
  EXPECT_EQ(1, m_pHost->Finish(kWaitMs)) << "a wait ran out of time, a line failed";
  EXPECT_EQ(vecExpected, Drain(*m_pHost, 1000)) << m_pHost->Transcript();
}

TEST_F(ProtocolTest, QuitStopsReadingAndTheExitIsClean) {
  StartHost();
  ASSERT_TRUE(m_pHost->Send("host 0x70001"));
  ASSERT_TRUE(m_pHost->Send("quit"));
  // If this line were still read, it would add "return 0x70002 none" to the output below.
  ASSERT_TRUE(m_pHost->Send("host 0x70002"));
  EXPECT_EQ(0, m_pHost->Finish(kWaitMs));
  EXPECT_EQ(std::vector<std::string>{"return 0x70001 none"}, Drain(*m_pHost, 1000));
}

TEST_F(ProtocolTest, ScriptFileIsReadInsteadOfInput) {
  char szPath[] = "/tmp/wemhost-script-XXXXXX";
  const int nFd = mkstemp(szPath);
  ASSERT_GE(nFd, 0);
  close(nFd);
  // The first line ends as a Windows editor would write it. The carriage return must be dropped
  // before the code is parsed, because a code with anything after its digits is refused.
  std::ofstream(szPath) << "host 0x70001\r\ncmd 0x120002\n";
  StartHost({"--script", szPath});
  // A result other than 0 is an answer and not a failed line, so the second command leaves the
  // exit status at 0.
  EXPECT_EQ(0, m_pHost->Finish(kWaitMs));
  EXPECT_EQ((std::vector<std::string>{"return 0x70001 none", "return 0x120002 1073741826"}), Drain(*m_pHost, 1000));
  std::remove(szPath);
}

TEST_F(ProtocolTest, BadOptionsAndHelp) {
  struct Row {
    std::vector<std::string> vecArgs;
    int nExit;
  };
  // An address without a port and a port above 65535 are usage errors, status 2. A service library
  // or script that cannot be opened is found out only on use, status 1.
  const Row kRows[] = {
      {{"--help"}, 0},
      {{"--bogus"}, 2},
      {{"--t1"}, 2},
      {{"--t1", "0"}, 2},
      {{"--listen", "127.0.0.1"}, 2},
      {{"--listen", "127.0.0.1:70000"}, 2},
      {{"--service", "/nonexistent/libWemService.so"}, 1},
      {{"--script", "/nonexistent/script.wem"}, 1},
  };
  for (const Row& row : kRows) {
    CToolProcess process(WEMHOST_PATH, row.vecArgs);
    EXPECT_EQ(row.nExit, process.Finish(kWaitMs)) << row.vecArgs[0] << "\n" << process.Transcript();
    if (row.nExit == 0) {
      EXPECT_FALSE(process.Take("usage: wemhost", 1000).empty());
    }
  }
}

// A wait claims one notification: one that came before the wait counts, and none counts twice.
TEST_F(ProtocolTest, WaitClaimsEachNotificationOnce) {
  StartBoth({"--join-delay", "50"});
  ASSERT_TRUE(m_pHost->Send("create chairman=800"));
  // This makes sure that both notifications are in before the first wait is sent. Take claims the
  // line only for the test; inside wemhost the notification is still free for a wait.
  ASSERT_FALSE(m_pHost->Take("event 0x12000F", kWaitMs).empty()) << Transcripts();
  for (const char* pLine : {"wait 0x120002", "wait 0x12000F", "wait 0x12000F 0.3", "wait 0x120002 0.1"})
    ASSERT_TRUE(m_pHost->Send(pLine));
  EXPECT_EQ(1, m_pHost->Finish(kWaitMs)) << "a wait ran out of time";
  // The first two waits are met by the notifications already in. The last two find theirs used up
  // and run out, in the order they were sent.
  EXPECT_EQ((std::vector<std::string>{"timeout 0x12000F", "timeout 0x120002"}), m_pHost->Untaken("timeout "))
      << Transcripts();
}

}  // namespace
}  // namespace tools_e2e
