// XmlCursor: positions, finders, builders, escaping and hostile input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/XmlCursor.h"

namespace {

const char kAttendeeList[] =
    "<wem><id>7</id>"
    "<attendee-list>"
    "<attendee><no>1001</no><right>1</right></attendee>"
    "<attendee><right>2</right></attendee>"
    "<attendee><no>1003</no></attendee>"
    "</attendee-list></wem>";

const char kSettings[] =
    "<system-settings><user-uri>sip:u@h</user-uri>"
    "<log-switch><wem>0</wem></log-switch>"
    "<uc-number>8001</uc-number></system-settings>";

const char kConfInfo[] =
    "<inf><cmd>2042</cmd><res>1</res><total>3</total>"
    "<conf-info><conf id=\"11\"/><conf id=\"x\"/><conf/><conf id=\"12\"/></conf-info></inf>";

struct LabelledText {
  const char* label;
  std::string text;
};

// Every finder on the document fails and nothing is written out.
void ExpectDead(XmlCursor& doc) {
  EXPECT_TRUE(doc.IsEmpty());
  EXPECT_EQ(doc.DocText(), "");
  EXPECT_EQ(doc.SeekElem("wem"), 0);
  EXPECT_EQ(doc.SeekChild("id"), 0);
  EXPECT_EQ(doc.SeekPath("/wem/id"), 0);
  EXPECT_EQ(doc.Descend(), 0);
  EXPECT_EQ(doc.Ascend(), 0);
  EXPECT_EQ(doc.ElemText(), "");
  EXPECT_EQ(doc.ChildText(), "");
  EXPECT_EQ(doc.ChildAttr("id"), "");
}

TEST(XmlCursorBuild, IntegerChildReadsBackWithSign) {
  XmlCursor doc;
  doc.AppendElem("wem");
  ASSERT_NE(doc.AppendChild("result", -104), 0);
  EXPECT_EQ(doc.ChildText(), "-104");
  doc.AppendChild("id", 2147483647L);
  EXPECT_EQ(doc.DocText(), "<wem><result>-104</result><id>2147483647</id></wem>");
}

TEST(XmlCursorBuild, DescendAppendWithIdsThenAscendToRoot) {
  XmlCursor doc;
  doc.AppendElem("wem");
  doc.AppendChild("result", 0);
  doc.AppendChild("conference-list");
  ASSERT_NE(doc.Descend(), 0);
  doc.AppendChild("conference");
  doc.SetChildAttr("id", 1);
  doc.AppendChild("conference");
  doc.SetChildAttr("id", 2L);
  ASSERT_NE(doc.Ascend(), 0);

  EXPECT_EQ(doc.ElemText(), "");
  EXPECT_EQ(doc.Ascend(), 0) << "main position should be the root";
  EXPECT_EQ(doc.DocText(),
            "<wem><result>0</result><conference-list>"
            "<conference id=\"1\"/><conference id=\"2\"/></conference-list></wem>");
  // The child position is the element we came from, so the root's children go on from there.
  doc.AppendChild("total", 2);
  EXPECT_EQ(doc.DocText(),
            "<wem><result>0</result><conference-list>"
            "<conference id=\"1\"/><conference id=\"2\"/></conference-list>"
            "<total>2</total></wem>");
}

TEST(XmlCursorBuild, AppendChildOrderAfterSeekAndRewind) {
  XmlCursor doc("<wem><a/><b/></wem>");
  ASSERT_NE(doc.SeekChild("a"), 0);
  doc.AppendChild("after-a", "1");    // right after the child position
  doc.AppendChild("next", "2");
  doc.RewindChild();
  doc.AppendChild("last", std::string("3"));   // rewound: at the end
  EXPECT_EQ(doc.DocText(), "<wem><a/><after-a>1</after-a><next>2</next><b/><last>3</last></wem>");
}

TEST(XmlCursorBuild, AppendElemRootThenSiblingsAtMainLevel) {
  XmlCursor doc;
  ASSERT_NE(doc.AppendElem("wem", "x"), 0);
  EXPECT_EQ(doc.ElemText(), "x");
  doc.AppendChild("id", 1);
  ASSERT_NE(doc.Descend(), 0);
  doc.AppendElem("result", "0");   // a sibling of "id", not a child of it
  EXPECT_EQ(doc.DocText(), "<wem>x<id>1</id><result>0</result></wem>");
  EXPECT_EQ(doc.ChildText(), "") << "child position should be reset by AppendElem";
}

TEST(XmlCursorBuild, SettersReplaceRatherThanAdd) {
  XmlCursor doc(kConfInfo);
  ASSERT_NE(doc.SeekChild("total"), 0);
  doc.SetChildText(4);
  doc.SetChildAttr("n", "a");
  doc.SetChildAttr("n", std::string("b"));
  EXPECT_EQ(doc.ChildText(), "4");
  EXPECT_EQ(doc.ChildAttr("n"), "b");
  EXPECT_NE(doc.DocText().find("<total n=\"b\">4</total>"), std::string::npos) << doc.DocText();
  doc.SetChildText("");
  EXPECT_EQ(doc.ChildText(), "");
}

TEST(XmlCursorBuild, NoChildNoNameNoEffect) {
  XmlCursor doc;
  EXPECT_EQ(doc.AppendChild("id", 1), 0) << "no root to append to";
  EXPECT_EQ(doc.AppendElem(nullptr), 0);
  EXPECT_EQ(doc.AppendElem(""), 0);
  doc.AppendElem("wem");
  EXPECT_EQ(doc.SetChildText(1), 0);
  EXPECT_EQ(doc.SetChildAttr("id", 1), 0);
  EXPECT_EQ(doc.AppendChild(nullptr, "x"), 0);
  doc.AppendChild("id", static_cast<const char*>(nullptr));
  EXPECT_EQ(doc.SetChildAttr(nullptr, "v"), 0);
  EXPECT_EQ(doc.DocText(), "<wem><id/></wem>");
}

TEST(XmlCursorRead, SeekChildLoopVisitsEveryAttendee) {
  XmlCursor doc(kAttendeeList);
  ASSERT_NE(doc.SeekElem("wem"), 0);
  ASSERT_NE(doc.SeekChild("attendee-list"), 0);
  ASSERT_NE(doc.Descend(), 0);
  std::vector<std::string> numbers;
  // Bounded: a cursor that does not move on would otherwise loop for ever.
  for (int guard = 0; guard < 10 && doc.SeekChild("attendee"); ++guard) {
    ASSERT_NE(doc.Descend(), 0);
    numbers.push_back(doc.SeekChild("no") ? doc.ChildText() : "<none>");
    ASSERT_NE(doc.Ascend(), 0);
  }
  EXPECT_EQ(numbers, (std::vector<std::string>{"1001", "<none>", "1003"}));
}

TEST(XmlCursorRead, SeekChildOnFreshDocumentStartsAtRoot) {
  XmlCursor doc(kAttendeeList);
  ASSERT_NE(doc.SeekChild("id"), 0);
  EXPECT_EQ(doc.ChildText(), "7");
  EXPECT_EQ(doc.SeekChild("id"), 0) << "only one id after the child position";
  EXPECT_EQ(doc.ChildText(), "7") << "a failed seek should leave the child position";
  doc.RewindChild();
  EXPECT_NE(doc.SeekChild("id"), 0);
}

TEST(XmlCursorRead, SeekElemWalksTheMainLevel) {
  XmlCursor doc(kAttendeeList);
  ASSERT_NE(doc.SeekElem("wem"), 0);
  EXPECT_EQ(doc.SeekElem("wem"), 0) << "no second root";
  ASSERT_NE(doc.SeekChild("attendee-list"), 0);
  ASSERT_NE(doc.Descend(), 0);
  ASSERT_NE(doc.SeekChild("attendee"), 0);
  ASSERT_NE(doc.Descend(), 0);
  ASSERT_NE(doc.SeekElem("attendee"), 0) << "the level is now the attendees";
  ASSERT_NE(doc.SeekChild("right"), 0);
  EXPECT_EQ(doc.ChildText(), "2");
  doc.Rewind();
  EXPECT_EQ(doc.SeekElem("attendee"), 0) << "Rewind should go back to the top level";
  EXPECT_NE(doc.SeekElem("wem"), 0);
}

TEST(XmlCursorRead, SeekPathIgnoresWhereThePositionsAre) {
  XmlCursor doc(kSettings);
  ASSERT_NE(doc.SeekPath("/system-settings/log-switch/wem"), 0);
  EXPECT_EQ(doc.ElemText(), "0");
  ASSERT_NE(doc.SeekPath("/system-settings/uc-number", 0), 0);
  EXPECT_EQ(doc.ElemText(), "8001");
  EXPECT_EQ(doc.SeekPath("/system-settings/password"), 0);
  EXPECT_EQ(doc.ElemText(), "8001") << "a failed path should leave the main position";
  EXPECT_EQ(doc.SeekPath("/uc-number"), 0) << "paths start at the root";
  EXPECT_EQ(doc.SeekPath(""), 0);
  EXPECT_EQ(doc.SeekPath(nullptr), 0);
  ASSERT_NE(doc.SeekPath("/system-settings"), 0);
  ASSERT_NE(doc.SeekChild("user-uri"), 0) << "child position should be reset by SeekPath";
  EXPECT_EQ(doc.ChildText(), "sip:u@h");
}

TEST(XmlCursorRead, AttributesOfRepeatedChildren) {
  XmlCursor doc(kConfInfo);
  ASSERT_NE(doc.SeekChild("conf-info"), 0);
  ASSERT_NE(doc.Descend(), 0);
  std::vector<std::string> ids;
  for (int guard = 0; guard < 10 && doc.SeekChild("conf"); ++guard) {
    ids.push_back(doc.ChildAttr("id"));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"11", "x", "", "12"}));
  EXPECT_EQ(doc.ChildAttr(nullptr), "");
}

TEST(XmlCursorRead, TextJoinsSplitPiecesAndCdata) {
  XmlCursor doc("<wem><a>x<b>in</b>y<![CDATA[<z>]]></a><e></e></wem>");
  ASSERT_NE(doc.SeekChild("a"), 0);
  EXPECT_EQ(doc.ChildText(), "xy<z>");
  ASSERT_NE(doc.SeekChild("e"), 0);
  EXPECT_EQ(doc.ChildText(), "");
}

TEST(XmlCursorRead, DeclarationAndDoctypeAreDroppedEntitiesNotExpanded) {
  XmlCursor doc(
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"
      "<!DOCTYPE wem [<!ENTITY big \"boom\"><!ENTITY ext SYSTEM \"file:///etc/passwd\">]>"
      "<wem><a>&big;&ext;&amp;&#65;</a></wem>");
  ASSERT_FALSE(doc.IsEmpty());
  ASSERT_NE(doc.SeekChild("a"), 0);
  EXPECT_EQ(doc.ChildText(), "&big;&ext;&A");
  EXPECT_EQ(doc.DocText().rfind("<wem>", 0), 0u) << doc.DocText();
}

// Host texts must survive DocText and a new parse unchanged, in text and in attributes.
TEST(XmlCursorEscape, TextsRoundTrip) {
  const LabelledText cases[] = {
      {"markup", "<wem>a</wem>"},
      {"ampersand and entity look-alike", "R&D &amp; &lt;"},
      {"quotes", "say \"hi\" 'there'"},
      {"greater and CDATA end", "a > b ]]> c"},
      {"utf-8", "\xE4\xBC\x9A\xE8\xAE\xAE caf\xC3\xA9"},
      {"local code page bytes", "\xC4\xE3\xBA\xC3\x80\xFF"},
      {"line breaks and tab", "l1\r\nl2\rl3\tend"},
      {"surrounding spaces", "  padded  "},
      {"blanks alone", "   "},
      {"a line break alone", "\n"},
  };
  for (const auto& c : cases) {
    XmlCursor built;
    built.AppendElem("wem");
    built.AppendChild("subject", c.text);
    built.SetChildAttr("name", c.text);
    const std::string text = built.DocText();

    XmlCursor parsed(text);
    ASSERT_NE(parsed.SeekChild("subject"), 0) << c.label << ": " << text;
    EXPECT_EQ(parsed.ChildText(), c.text) << c.label << ": " << text;
    EXPECT_EQ(parsed.ChildAttr("name"), c.text) << c.label << ": " << text;
  }
}

// The parser drops raw blanks between tags as formatting, except as an element's whole content.
// A text of blanks that came in as references, or was built, is content: DocText must write it
// so that it reads back, and must still drop nothing else or add indentation.
TEST(XmlCursorEscape, BlankTextBesideElementsRoundTrips) {
  const struct {
    const char* label;
    const char* input;     // parsed, or with "wem" built on: AppendElem(text) + a child
    const char* written;   // DocText
    const char* text;      // ElemText of the root
  } cases[] = {
      {"reference before a child", "<a>&#10;<b/></a>", "<a>&#10;<b/></a>", "\n"},
      {"references after a child", "<a><b/>&#32;&#9;</a>", "<a><b/>&#32;&#09;</a>", " \t"},
      {"carriage return", "<a>&#13;<b/></a>", "<a>&#13;<b/></a>", "\r"},
      {"beside CDATA", "<a>&#32;<![CDATA[x]]></a>", "<a>&#32;<![CDATA[x]]></a>", " x"},
      {"the whole content stays raw", "<a>&#10;</a>", "<a>\n</a>", "\n"},
      {"raw formatting is dropped", "<a>\n  <b> </b>\n</a>", "<a><b> </b></a>", ""},
      {"pieces joined by a dropped comment", "<a>&#10;<!--c-->x<b/></a>", "<a>\nx<b/></a>", "\nx"},
      {"a text emptied by a nul reference", "<a><b>&#0;x</b></a>", "<a><b/></a>", ""},
      {"greater sign and blank in an attribute", "<a x=\"1> \"><b/>&#32;</a>",
       "<a x=\"1> \"><b/>&#32;</a>", " "},
  };
  for (const auto& c : cases) {
    XmlCursor doc(c.input);
    const std::string written = doc.DocText();
    EXPECT_EQ(written, c.written) << c.label;
    XmlCursor reread(written);
    EXPECT_EQ(reread.DocText(), written) << c.label;
    ASSERT_NE(reread.SeekElem("a"), 0) << c.label << ": " << written;
    EXPECT_EQ(reread.ElemText(), c.text) << c.label;
  }

  XmlCursor built;
  built.AppendElem("wem", " ");
  built.AppendChild("id", 1);
  EXPECT_EQ(built.DocText(), "<wem>&#32;<id>1</id></wem>");
  XmlCursor reread(built.DocText());
  ASSERT_NE(reread.SeekElem("wem"), 0);
  EXPECT_EQ(reread.ElemText(), " ");
}

TEST(XmlCursorHostile, BrokenDocumentsLeaveNothing) {
  const LabelledText cases[] = {
      {"empty", ""},
      {"only spaces", "  \n "},
      {"plain text", "not xml"},
      {"truncated", "<wem><id>1</id>"},
      {"cut in a tag", "<wem><id>1</i"},
      {"mismatched", "<wem><id>1</wem></id>"},
      {"bad attribute", "<wem a=1/>"},
      {"unclosed comment", "<wem><!-- x</wem>"},
      {"unclosed CDATA", "<wem><![CDATA[x</wem>"},
      {"declaration only", "<?xml version=\"1.0\"?>"},
      {"nul inside", std::string("<wem>\0</wem>", 12)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    XmlCursor doc(c.text);
    ExpectDead(doc);
    // A failed parse must also drop the document parsed before it.
    XmlCursor reused(kAttendeeList);
    EXPECT_FALSE(reused.Parse(c.text));
    ExpectDead(reused);
  }
}

TEST(XmlCursorHostile, NullNamesAreNotFound) {
  XmlCursor doc(kAttendeeList);
  EXPECT_EQ(doc.SeekElem(nullptr), 0);
  EXPECT_EQ(doc.SeekChild(nullptr), 0);
  EXPECT_EQ(doc.SeekChild(""), 0);
  EXPECT_NE(doc.SeekChild("id"), 0) << "positions should be unharmed";
}

TEST(XmlCursorHostile, DeepAndHugeDocuments) {
  const int depth = 100000;
  std::string deep;
  for (int i = 0; i < depth; ++i) deep += "<a>";
  deep += "x";
  for (int i = 0; i < depth; ++i) deep += "</a>";
  XmlCursor doc(deep);
  ASSERT_FALSE(doc.IsEmpty());
  EXPECT_EQ(doc.DocText(), deep);

  const std::string big(8 << 20, 'z');
  XmlCursor built;
  built.AppendElem("wem");
  built.AppendChild("blob", big);
  XmlCursor parsed(built.DocText());
  ASSERT_NE(parsed.SeekChild("blob"), 0);
  EXPECT_EQ(parsed.ChildText().size(), big.size());
}

TEST(XmlCursorLifecycle, ResetAndParseReplaceTheDocument) {
  XmlCursor doc(kSettings);
  ASSERT_NE(doc.SeekPath("/system-settings/uc-number"), 0);
  doc.Reset();
  ExpectDead(doc);
  ASSERT_TRUE(doc.Parse(kAttendeeList));
  EXPECT_EQ(doc.ElemText(), "") << "positions should start over after Parse";
  ASSERT_NE(doc.SeekChild("id"), 0);
  EXPECT_EQ(doc.ChildText(), "7");
}

}  // namespace
