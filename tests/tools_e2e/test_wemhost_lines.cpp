// The text side of wemhost's line protocol: how codes are read and printed, and the host
// documents that the friendly commands produce.
#include <gtest/gtest.h>

#include <string>

#include "platform/XmlCursor.h"
#include "tools/wemhost/HostLines.h"
#include "tools/wemhost/HostRender.h"

using namespace wemhost;

namespace {

// Any value that fits 32 bits is accepted, signed or unsigned, and the whole text must be part of
// the number.
TEST(HostLines, CodesAreReadAsDecimalOrHexWithin32Bits) {
  struct Row {
    const char* pText;
    bool bOk;
    int nCode;
  };
  // Values above the int range keep their bits: 4294967295 has all 32 set and reads as -1, the
  // same as the text "-1". One more, 4294967296, needs a 33rd bit and is refused. A sign is taken
  // before a decimal number but not after 0x.
  const Row kRows[] = {
      {"0x120001", true, 0x120001},
      {"1179649", true, 0x120001},
      {"0X12000f", true, 0x12000F},
      {"0xFFFF0001", true, static_cast<int>(0xFFFF0001u)},
      {"4294967295", true, -1},
      {"-1", true, -1},
      {"010", true, 10},   // decimal, not octal
      {"4294967296", false, 0},
      {"0x100000000", false, 0},
      {"0x", false, 0},
      {"0x-1", false, 0},
      {"12a", false, 0},
      {" 12", false, 0},
      {"-", false, 0},
      {"", false, 0},
  };
  // The code is compared only for accepted texts. What a refused one leaves in nCode is not part
  // of the contract.
  for (const Row& row : kRows) {
    int nCode = 0;
    EXPECT_EQ(row.bOk, ParseCode(row.pText, &nCode)) << "text \"" << row.pText << "\"";
    if (row.bOk) {
      EXPECT_EQ(row.nCode, nCode) << "text \"" << row.pText << "\"";
    }
  }
}

// There is no padding, so 0x60001 keeps five digits, and a negative int is printed as its unsigned
// 32 bits rather than with a minus sign. ParseCode reads each of these forms back.
TEST(HostLines, CodesArePrintedAsUppercaseHex) {
  EXPECT_EQ("0x120002", FormatCode(0x120002));
  EXPECT_EQ("0x12000F", FormatCode(0x12000F));
  EXPECT_EQ("0x60001", FormatCode(0x60001));
  EXPECT_EQ("0xFFFF0001", FormatCode(static_cast<int>(0xFFFF0001u)));
}

// One document must fit on one line because the protocol is read line by line; a raw break would
// cut it in two.
TEST(HostLines, DocumentWithLineBreaksStaysOneLineAndKeepsItsText) {
  XmlCursor doc;
  doc.AppendElem("wem");
  doc.AppendChild("subject", "two\nlines\r\n");
  const std::string strLine = OneLine(doc.DocText());
  EXPECT_EQ(std::string::npos, strLine.find_first_of("\r\n")) << strLine;
  // Reading the line back shows that the breaks were encoded and not just dropped or turned into
  // blanks, which the check above would let pass. The carriage return matters too: an XML parser
  // turns a raw one into a line feed, so it survives only in encoded form.
  XmlCursor back(strLine);
  ASSERT_TRUE(back.SeekChild("subject")) << strLine;
  EXPECT_EQ("two\nlines\r\n", back.ChildText());
}

TEST(HostLines, QuotesGroupWordsAndAnOpenQuoteIsAnError) {
  std::vector<std::string> vecWords;
  std::string strError;
  // A quote may open in the middle of a word and is removed from it, so subject="Weekly sync"
  // becomes the single word subject=Weekly sync. The double blank and the one at the end add no
  // empty words.
  ASSERT_TRUE(SplitWords("create  subject=\"Weekly sync\" chairman=801 ", &vecWords, &strError));
  EXPECT_EQ((std::vector<std::string>{"create", "subject=Weekly sync", "chairman=801"}), vecWords);
  // A quoted nothing is still a word, which lets a command tell an empty argument from a missing
  // one. The result replaces the three words of the call before and is not added to them.
  ASSERT_TRUE(SplitWords("a \"\" b", &vecWords, &strError));
  EXPECT_EQ((std::vector<std::string>{"a", "", "b"}), vecWords);
  EXPECT_FALSE(SplitWords("subject=\"open", &vecWords, &strError));
}

// The documents are the host interface: element names and nesting as the service reads them.
TEST(HostLines, FriendlyCommandsBecomeMachineLines) {
  struct Row {
    const char* pLine;
    const char* pMachine;
  };
  // The order of the elements is fixed, whatever order the keys were typed in: music comes last in
  // the first line but second in its document. The keys right and contact go inside the chairman
  // element. A key that was not typed leaves no element, as the second row shows. An attendee is
  // NUM, NUM:RIGHT or NUM:RIGHT:PASSWORD, and each part adds one element.
  const Row kRows[] = {
      {"create subject=\"Weekly sync\" chairman=801 right=1 contact=c9 size=8 type=1 password=pw music=7",
       "cmd 0x120001 <wem><subject>Weekly sync</subject><background-music>7</background-music><size>8</size>"
       "<type>1</type><password>pw</password><chairman><no>801</no><right>1</right>"
       "<contact-password>c9</contact-password></chairman></wem>"},
      {"create subject=\"a<b&c\"", "cmd 0x120001 <wem><subject>a&lt;b&amp;c</subject></wem>"},
      {"invite 3 802 803:1 804:0:cpw",
       "cmd 0x120003 <wem><id>3</id><attendee-list><attendee><no>802</no></attendee>"
       "<attendee><no>803</no><right>1</right></attendee>"
       "<attendee><no>804</no><right>0</right><contact-password>cpw</contact-password></attendee>"
       "</attendee-list></wem>"},
      {"kick 3 803", "cmd 0x120005 <wem><id>3</id><attendee><no>803</no></attendee></wem>"},
      {"right 3 803 2", "cmd 0x120007 <wem><id>3</id><attendee><no>803</no><right>2</right></attendee></wem>"},
      {"play 3 song7 1", "cmd 0x120009 <wem><id>3</id><file-id>song7</file-id><play-mode>1</play-mode></wem>"},
      {"stop 3", "cmd 0x12000B <wem><id>3</id></wem>"},
      {"terminate 3", "cmd 0x120014 <wem><id>3</id></wem>"},
      {"info 3", "cmd 0x120018 <wem><id>3</id></wem>"},
      {"attendees 3", "cmd 0x12001A <wem><id>3</id></wem>"},
      {"list", "cmd 0x120016"},
      {"login", "host 0x60005"},
      {"logout", "host 0x60003"},
      {"account 800 secret 127.0.0.1:5070 user=alice",
       "host 0x60001 <system-settings><log-switch><wem>1</wem></log-switch><user-uri>alice</user-uri>"
       "<password>-</password><inner-key>000000000000000000000000</inner-key><proxy-ip>127.0.0.1:5070</proxy-ip>"
       "<access-number>8800</access-number><uc-number>800</uc-number><uc-password>secret</uc-password>"
       "</system-settings>"},
  };
  for (const Row& row : kRows) {
    std::string strOut;
    // On success strOut holds the machine line; on an error the same string holds the reason, so
    // the result must be looked at before the text is used.
    EXPECT_EQ(EFriendly::Machine, TranslateFriendly(row.pLine, &strOut)) << row.pLine << "\n  " << strOut;
    EXPECT_EQ(row.pMachine, strOut) << row.pLine;
  }
}

TEST(HostLines, FriendlyCommandsUsedWronglySayWhy) {
  struct Row {
    const char* pLine;
    const char* pReasonStart;
  };
  // Too many words are a usage error just as too few are, hence "list 3". A number here is digits
  // only: a minus sign, a trailing letter and an empty value are all refused, although ParseCode
  // would take "-1" as a code.
  const Row kRows[] = {
      {"create colour=red", "unknown key colour"},
      {"create chairman", "expected key=value, got chairman"},
      {"create subject=\"open", "unclosed quote"},
      {"kick 3", "usage: kick ID NUM"},
      {"right 3 803", "usage: right ID NUM RIGHT"},
      {"invite 3", "usage: invite"},
      {"list 3", "usage: list"},
      {"account 800 secret 127.0.0.1:5070 colour=red", "unknown key colour"},
      {"settings /nonexistent/settings.xml", "cannot read /nonexistent/settings.xml"},
      // What is not a number is refused with the field named, before the service sees it.
      {"create chairman=800 size=big", "size must be a number, got \"big\""},
      {"create chairman=800 type=-1", "type must be a number, got \"-1\""},
      {"create chairman=800 right=", "right must be a number, got \"\""},
      {"invite x 802", "the conference ID must be a number, got \"x\""},
      {"invite 1 802 803:chair", "the right must be a number, got \"chair\""},
      {"kick 1x 803", "the conference ID must be a number, got \"1x\""},
      {"right 1 803 high", "the right must be a number, got \"high\""},
      {"play 1 song fast", "the play mode must be a number, got \"fast\""},
      {"terminate \"\"", "the conference ID must be a number, got \"\""},
  };
  for (const Row& row : kRows) {
    std::string strOut;
    EXPECT_EQ(EFriendly::Error, TranslateFriendly(row.pLine, &strOut)) << row.pLine;
    // Only the start of the reason is fixed, so a usage text may go on with its arguments without
    // a change here.
    EXPECT_EQ(0u, strOut.find(row.pReasonStart)) << row.pLine << "\n  expected: " << row.pReasonStart
                                                 << "...\n  actual:   " << strOut;
  }
  std::string strOut;
  // Numbers with a contact password that is not a number stay what the person typed.
  EXPECT_EQ(EFriendly::Machine, TranslateFriendly("invite 12 802:1:abc", &strOut)) << strOut;
  EXPECT_EQ(EFriendly::None, TranslateFriendly("cmd 0x120016", &strOut));
  // The first word must match a command in full: "lists" begins with "list" but is left to the
  // caller, as machine lines are.
  EXPECT_EQ(EFriendly::None, TranslateFriendly("lists", &strOut));
}

// The echo is what scripts/demo prints for all to see: no secret survives it, whichever way it was typed.
TEST(HostLines, EchoedLinesShowNoSecret) {
  struct Row {
    const char* pLine;
    const char* pEcho;
  };
  // Masking goes by position or key. The third word of account is hidden even when the line is
  // incomplete, and everything after the second colon of an attendee goes, so a password with
  // colons leaves no tail. An empty password is shown as empty. Where the text cannot be split or
  // parsed, nothing of it is shown: "<wem><password>open" is reported only as its 5 + 10 + 4 = 19
  // bytes. A wait has no echo at all.
  const Row kRows[] = {
      {"create chairman=800 contact=cpw-xyz password=confpw-abc",
       "> create chairman=800 contact=*** password=***"},
      {"create subject=\"Weekly sync\" password=\"two words\"", "> create subject=\"Weekly sync\" password=***"},
      {"create password= chairman=800", "> create password=\"\" chairman=800"},
      {"create password=\"unclosed secret", "> create *** (unclosed quote)"},
      {"invite 1 802:1:cpw-802 803:0 804", "> invite 1 802:1:*** 803:0 804"},
      {"invite 1 805::cpw:with:colons", "> invite 1 805::***"},
      {"kick 1 802:1:cpw-802", "> kick 1 802:1:***"},
      {"account 800 secret 127.0.0.1:5070 user=alice", "> account 800 *** 127.0.0.1:5070 user=alice"},
      {"account 800 secret", "> account 800 ***"},
      {"host 0x60001 <system-settings><uc-password>secret</uc-password></system-settings>",
       "> host 0x60001 (system settings)"},
      {"cmd 0x120001 <wem><password>confpw-abc</password><chairman><no>800</no>"
       "<contact-password>cpw-xyz</contact-password></chairman></wem>",
       "> cmd 0x120001 <wem><password>***</password><chairman><no>800</no>"
       "<contact-password>***</contact-password></chairman></wem>"},
      {"host 0x120003 <wem><nums>802|1|cpw-802</nums></wem>", "> host 0x120003 <wem><nums>802|1|***</nums></wem>"},
      {"cmd 0x120001 <wem><password>open",
       "> cmd 0x120001 (19 bytes that are not XML; not shown, they might hold a secret)"},
      {"cmd 0x120016", "> cmd 0x120016"},
      {"list", "> list"},
      {"wait 0x120002 3", ""},
  };
  for (const Row& row : kRows) EXPECT_EQ(row.pEcho, EchoText(SplitHead(row.pLine))) << row.pLine;
}

// A person reads the sentence, not the code: success only where the result says 0, whatever
// the notification. A create the server refused must never read "created".
TEST(HostRender, SentencesFollowTheResult) {
  struct Row {
    int nCode;
    const char* pDoc;
    const char* pSentence;
  };
  // Results with a known meaning get words; others, such as 7 or 180000901, are shown as the
  // number. A missing result or an unreadable document leaves the number blank and still counts as
  // a failure, so it is never taken for 0.
  const Row kRows[] = {
      {0x120002, "<wem><id>3</id><result>0</result></wem>", "conference 3 created"},
      {0x120002, "<wem><id>3</id><result>-105</result></wem>", "could not create conference 3: the server did not answer"},
      {0x120002, "<wem><id>3</id><result>-108</result></wem>", "could not create conference 3: the server refused the conference"},
      {0x120004, "<wem><id>3</id><result>-107</result></wem>",
       "could not invite to conference 3: the server's answer could not be read"},
      {0x120002, "<wem><id>3</id><result>7</result></wem>", "could not create conference 3: the server's result is 7"},
      {0x120002, "<wem><id>3</id></wem>", "could not create conference 3: the server's result is "},
      {0x120002, "not a document", "could not create conference : the server's result is "},
      {0x120004, "<wem><id>3</id><result>-1</result></wem>", "could not invite to conference 3: it failed"},
      {0x120015, "<wem><id>3</id><result>0</result></wem>", "conference 3 terminated"},
      {0x120015, "<wem><id>3</id><result>180000901</result></wem>",
       "could not terminate conference 3: the server's result is 180000901"},
  };
  // Without the third argument there is no server id to show, so the sentence for a created
  // conference ends after the word "created".
  for (const Row& row : kRows)
    EXPECT_EQ(row.pSentence, DescribeEvent(row.nCode, row.pDoc)) << FormatCode(row.nCode) << " " << row.pDoc;
  // The server's id, which confsim's control lines take, only where the conference exists.
  EXPECT_EQ("conference 3 created (the server's conference 1001)",
            DescribeEvent(0x120002, "<wem><id>3</id><result>0</result></wem>", "1001"));
  EXPECT_EQ("could not create conference 3: the server did not answer",
            DescribeEvent(0x120002, "<wem><id>3</id><result>-105</result></wem>", "1001"));
}

}  // namespace
