// wemhost --ladder over a real conference: the page draws every INFO the server received, an
// answer to each, every host command and notification, and shows no secret.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tools_e2e/ToolsFixture.h"

namespace tools_e2e {
namespace {

using LadderRun = CToolsTest;

struct DrawnArrow {
  std::string strFrom;
  std::string strTo;
  std::string strLabel;
};

// The text between after and the next until, from *pos on; "" when absent (pos at the end).
std::string Between(const std::string& text, const std::string& after, const char* until, size_t* pos) {
  const size_t nStart = text.find(after, *pos);
  if (nStart == std::string::npos) {
    *pos = text.size();
    return "";
  }
  const size_t nValue = nStart + after.size();
  const size_t nEnd = text.find(until, nValue);
  *pos = nEnd == std::string::npos ? text.size() : nEnd;
  return text.substr(nValue, *pos - nValue);
}

std::vector<DrawnArrow> ArrowsOf(const std::string& page) {
  std::vector<DrawnArrow> vecArrows;
  for (size_t nPos = 0; page.find("data-from=\"", nPos) != std::string::npos;) {
    DrawnArrow arrow;
    arrow.strFrom = Between(page, "data-from=\"", "\"", &nPos);
    arrow.strTo = Between(page, "data-to=\"", "\"", &nPos);
    Between(page, "<text class=\"label\"", ">", &nPos);
    arrow.strLabel = Between(page, ">", "<", &nPos);
    vecArrows.push_back(arrow);
  }
  return vecArrows;
}

// The number after "cmd " in a label, "" when it names none.
std::string CmdOf(const std::string& label) {
  const size_t nCmd = label.find("cmd ");
  if (nCmd == std::string::npos) return "";
  const size_t nStart = nCmd + 4;
  return label.substr(nStart, label.find_first_not_of("0123456789", nStart) - nStart);
}

// Arrows from -> to whose label starts with start.
size_t Count(const std::vector<DrawnArrow>& arrows, const char* from, const char* to, const std::string& start) {
  size_t nCount = 0;
  for (const DrawnArrow& arrow : arrows)
    nCount += arrow.strFrom == from && arrow.strTo == to && arrow.strLabel.compare(0, start.size(), start) == 0;
  return nCount;
}

// Arrows from -> to whose label starts with start and names exactly "cmd CMD".
size_t CountCmd(const std::vector<DrawnArrow>& arrows, const char* from, const char* to, const std::string& start,
                const std::string& cmd) {
  size_t nCount = 0;
  for (const DrawnArrow& arrow : arrows)
    nCount += arrow.strFrom == from && arrow.strTo == to && arrow.strLabel.compare(0, start.size(), start) == 0 &&
              CmdOf(arrow.strLabel) == cmd;
  return nCount;
}

TEST_F(LadderRun, EveryInfoAnswerCommandAndNotificationIsDrawnWithoutSecrets) {
  char szPath[] = "/tmp/wemhost-ladder-XXXXXX";
  const int nFd = mkstemp(szPath);
  ASSERT_GE(nFd, 0);
  close(nFd);
  const std::string strPath = szPath;
  StartServer({"--join-delay", "50"});
  const Account account;
  StartHost({"--ladder", strPath}, &account);
  CreateInMeeting();
  InviteAndJoin("802");
  ASSERT_TRUE(m_pHost->Send("cmd 0x120014 <wem><id>1</id></wem>"));
  Event(kNtfTerminated);
  ASSERT_EQ(0, m_pHost->Finish(kWaitMs)) << Transcripts();
  const size_t nEvents = m_pHost->Untaken("event ").size() + 5;   // the five taken above
  // The server's own log is the oracle for what went over the wire: "recv CMD from ..." for a
  // request, "reply CMD ..." for its answer, "send CMD ..." for an event of the server.
  std::map<std::string, std::map<std::string, size_t>> mapLogged;   // log word -> cmd -> lines
  for (const char* pWord : {"recv", "reply", "send"}) {
    const size_t nSkip = std::string(pWord).size() + 1;
    for (const std::string& line : m_pServer->Untaken(std::string(pWord) + " "))
      ++mapLogged[pWord][line.substr(nSkip, line.find(' ', nSkip) - nSkip)];
  }

  std::ifstream file(strPath);
  std::stringstream text;
  text << file.rdbuf();
  std::remove(strPath.c_str());
  const std::string strPage = text.str();
  const std::vector<DrawnArrow> vecArrows = ArrowsOf(strPage);
  ASSERT_FALSE(vecArrows.empty()) << strPage.substr(0, 2000);

  ASSERT_GE(mapLogged["recv"].size(), 4u) << "challenge, create, invite, terminate\n" << Transcripts();
  ASSERT_GE(mapLogged["send"].size(), 2u) << "the joins\n" << Transcripts();
  const struct {
    const char* pWord;
    const char* pFrom;
    const char* pTo;
    const char* pStart;
  } kDrawn[] = {{"recv", "service", "server", "INFO"},
                {"reply", "server", "service", "200"},
                {"send", "server", "service", "INFO"}};
  for (const auto& drawn : kDrawn) {
    for (const auto& logged : mapLogged[drawn.pWord])
      EXPECT_EQ(logged.second, CountCmd(vecArrows, drawn.pFrom, drawn.pTo, drawn.pStart, logged.first))
          << drawn.pWord << " " << logged.first << "\n" << Transcripts();
  }
  EXPECT_EQ(Count(vecArrows, "server", "service", "INFO"), Count(vecArrows, "service", "server", "200"))
      << "every server event has our answer drawn";
  EXPECT_EQ(1u, Count(vecArrows, "host", "service", "host 0x60001 (settings)"));
  EXPECT_EQ(1u, Count(vecArrows, "host", "service", "cmd 0x120001 (create)"));
  EXPECT_EQ(nEvents, Count(vecArrows, "service", "host", "event 0x")) << "one arrow per notification";
  EXPECT_EQ(1u, Count(vecArrows, "service", "host", "event 0x120002 (created) \u00b7 result 0"));

  EXPECT_EQ(std::string::npos, strPage.find(kPassword)) << "the account's password";
  const std::string strMasked = "&lt;pw&gt;***&lt;/pw&gt;";
  size_t nAnswers = 0;
  for (size_t nPos = strPage.find("&lt;pw&gt;"); nPos != std::string::npos; nPos = strPage.find("&lt;pw&gt;", nPos + 1)) {
    ++nAnswers;
    EXPECT_EQ(0, strPage.compare(nPos, strMasked.size(), strMasked)) << "a challenge answer in the clear: "
                                                                     << strPage.substr(nPos, 60);
  }
  EXPECT_GE(nAnswers, 3u) << "every command's challenge answer is shown, masked";
}

}  // namespace
}  // namespace tools_e2e
