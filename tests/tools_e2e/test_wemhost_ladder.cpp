// The ladder page on its own: secrets masked in every body it shows, and a page that needs
// nothing from the network and keeps outside text from becoming markup.
#include <gtest/gtest.h>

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
  CLadder ladder;
  ladder.Arrow(ELane::Host, ELane::Service, "cmd 0x120001 (create)", "<wem><subject>a&lt;b</subject></wem>");
  ladder.Arrow(ELane::Service, ELane::Server, "INFO \u00b7 cmd 1023", "<inf><cmd>1023</cmd></inf>");
  ladder.Arrow(ELane::Server, ELane::Service, "200 <script>", "");
  const std::string strPage = ladder.Html();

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

}  // namespace
