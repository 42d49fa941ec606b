// The ladder page on its own: secrets masked in every body it shows, and a page that needs
// nothing from the network and keeps outside text from becoming markup.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "tools/wemhost/HostLadder.h"

namespace {

TEST(LadderMask, SecretsAreMaskedWhereverTheyStand) {
  struct Row {
    const char* label;
    const char* pBody;
    const char* pSecret;   // must not survive
    const char* pKept;     // must survive
  };
  const Row kRows[] = {
      {"challenge answer", "<inf><cmd>2001</cmd><uc>800</uc><pw>5f4dcc3b</pw></inf>", "5f4dcc3b", "<pw>***</pw>"},
      {"contact passwords in nums", "<inf><nums>801|1|cp-one,802|0|cp-two</nums></inf>", "cp-",
       "801|1|***,802|0|***"},
      {"contact password holding a comma", "<inf><nums>801|1|a,b|c,802|0|zz</nums></inf>", "a,b",
       "801|1|***,***,802|0|***"},
      {"conference password attribute", "<inf><opt confpw=\"hush\" size=\"8\"/></inf>", "hush", "size=\"8\""},
      {"host create", "<wem><password>conf-pw</password><chairman><no>800</no>"
                      "<contact-password>chair-pw</contact-password></chairman></wem>",
       "-pw", "<no>800</no>"},
      {"system settings", "<system-settings><uc-number>800</uc-number><uc-password>secret</uc-password>"
                          "<inner-key>0123456789</inner-key></system-settings>",
       "secret", "<uc-number>800</uc-number>"},
      {"nested below the root", "<inf><res><pw>deep</pw></res></inf>", "deep", "<res>"},
      {"not XML at all", "<inf><pw>open-secret", "open-secret", "not XML"},
  };
  for (const Row& row : kRows) {
    const std::string strMasked = MaskLadderBody(row.pBody);
    EXPECT_EQ(std::string::npos, strMasked.find(row.pSecret)) << row.label << "\n" << strMasked;
    EXPECT_NE(std::string::npos, strMasked.find(row.pKept)) << row.label << "\n" << strMasked;
  }
  // An empty secret is shown as empty: the mask must not suggest a value that was never sent.
  EXPECT_NE(std::string::npos, MaskLadderBody("<inf><pw/></inf>").find("<pw />"));
}

TEST(LadderPage, ArrowsCarryLanesLabelsAndEscapedBodies) {
  std::ostringstream page;
  CLadder ladder(page);
  ladder.Arrow(ELane::Host, ELane::Service, "cmd 0x120001 (create)", "<wem><subject>a&lt;b</subject></wem>");
  ladder.Arrow(ELane::Service, ELane::Server, "INFO \u00b7 cmd 1023", "<inf><cmd>1023</cmd></inf>");
  ladder.Arrow(ELane::Server, ELane::Service, "200 <script>", "");
  std::string strError;
  ASSERT_TRUE(ladder.Finish(&strError)) << strError;
  const std::string strPage = page.str();

  for (const char* pArrow : {"id=\"arrow-0\" data-index=\"0\" data-from=\"host\" data-to=\"service\"",
                             "id=\"arrow-1\" data-index=\"1\" data-from=\"service\" data-to=\"server\"",
                             "id=\"arrow-2\" data-index=\"2\" data-from=\"server\" data-to=\"service\""})
    EXPECT_NE(std::string::npos, strPage.find(pArrow)) << pArrow;
  EXPECT_EQ(std::string::npos, strPage.find("200 <script>")) << "a label is text, never markup";
  EXPECT_NE(std::string::npos, strPage.find("200 &lt;script&gt;"));
  EXPECT_NE(std::string::npos, strPage.find("&lt;subject&gt;a&amp;lt;b&lt;/subject&gt;")) << strPage;
  // Self-contained: nothing is loaded from anywhere.
  for (const char* pFetch : {"src=", "href=", "url(", "@import", "http"})
    EXPECT_EQ(std::string::npos, strPage.find(pFetch)) << pFetch;
}

// A label longer than its arrow is squeezed into the space between the two lanes (300 px less
// a margin each side); one that fits is drawn as it is.
TEST(LadderPage, LongLabelsAreSqueezedBetweenTheirLanes) {
  std::ostringstream page;
  CLadder ladder(page);
  ladder.Arrow(ELane::Service, ELane::Host, "event 0x120008 (right changed) \u00b7 result 0", "");
  ladder.Arrow(ELane::Service, ELane::Host, "event 0x120002 (created) \u00b7 result 0", "");
  ladder.Arrow(ELane::Host, ELane::Server, "a label as long as this one spans two lanes easily", "");
  const std::string strPage = page.str();
  EXPECT_NE(std::string::npos,
            strPage.find("textLength=\"276\" lengthAdjust=\"spacingAndGlyphs\">event 0x120008 (right changed)"))
      << strPage;
  EXPECT_NE(std::string::npos, strPage.find("y=\"14\">event 0x120002 (created)")) << "fits: drawn as it is";
  EXPECT_NE(std::string::npos, strPage.find("y=\"14\">a label as long")) << "two lanes wide: fits";
}

std::string FileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The page grows in the file with each arrow, before the run ends, and keeps no more than the
// cap of any body; a cut never splits a character and is said where it happens.
TEST(LadderPage, ArrowsReachTheFileAsTheyComeWithCappedBodies) {
  const std::string strPath = ::testing::TempDir() + "ladder-stream-" + std::to_string(getpid()) + ".html";
  std::string strError;
  std::unique_ptr<CLadder> pLadder = CLadder::Open(strPath, &strError);
  ASSERT_TRUE(pLadder) << strError;
  EXPECT_NE(std::string::npos, FileText(strPath).find("at most " + std::to_string(CLadder::kBodyCap) + " bytes"))
      << "the page states the cap";

  // "é" (two bytes) straddles the cap, wherever the indentation puts it: the cut goes before it.
  std::string strLong = "<inf><cmd>2030</cmd><x>";
  for (size_t i = 0; i < CLadder::kBodyCap; ++i) strLong += "\xC3\xA9";
  strLong += "</x><tail>END-OF-BODY</tail></inf>";
  pLadder->Arrow(ELane::Server, ELane::Service, "INFO \u00b7 cmd 2030", strLong);
  std::string strPage = FileText(strPath);
  const size_t nBody = strPage.find("<pre hidden id=\"body-0\">");
  ASSERT_NE(std::string::npos, nBody) << "the arrow is not in the file yet";
  const std::string strShown = strPage.substr(nBody, strPage.find("</pre>", nBody) - nBody);
  EXPECT_EQ(std::string::npos, strShown.find("END-OF-BODY"));
  EXPECT_LT(strShown.size(), CLadder::kBodyCap + 200);
  const size_t nNote = strShown.find("more bytes not kept");
  ASSERT_NE(std::string::npos, nNote);
  const size_t nCut = strShown.rfind("\xC3\xA9", nNote);
  ASSERT_NE(std::string::npos, nCut);
  EXPECT_EQ('\n', strShown[nCut + 2]) << "the cut split a character";

  pLadder->Arrow(ELane::Service, ELane::Server, "200 \u00b7 cmd 2030", "<inf><res>0</res></inf>");
  strPage = FileText(strPath);
  EXPECT_NE(std::string::npos, strPage.find("id=\"arrow-1\""));
  EXPECT_EQ(std::string::npos, strPage.find("</html>")) << "ended before the run";
  ASSERT_TRUE(pLadder->Finish(&strError)) << strError;
  strPage = FileText(strPath);
  EXPECT_EQ(strPage.size() - std::string("</body></html>\n").size(), strPage.rfind("</body></html>\n"));
  pLadder.reset();
  EXPECT_EQ(strPage, FileText(strPath)) << "the page was ended twice";
  std::remove(strPath.c_str());
}

}  // namespace
