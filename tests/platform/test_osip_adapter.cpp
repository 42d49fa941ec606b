// The message edits osip has no setter for: what they change shows in the rendered text, the
// replaced strings go (the sanitizer builds catch a leak or a double free), and a refused edit
// leaves what it was given with the caller.
#include <gtest/gtest.h>

#include <osipparser2/osip_parser.h>

#include <string>

#include "platform/OsipAdapter.h"

namespace {

const char kAnswer[] =
    "SIP/2.0 200 OK\r\n"
    "Via: SIP/2.0/UDP 127.0.0.1:5080;branch=z9hG4bK-1;rport=5080\r\n"
    "Via: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK-2\r\n"
    "From: <sip:800@127.0.0.1>;tag=8c2e41f0\r\n"
    "To: <sip:conf@127.0.0.1>;tag=a93b\r\n"
    "Call-ID: 3f6b@127.0.0.1\r\n"
    "CSeq: 17 INFO\r\n"
    "Contact: <sip:conf@127.0.0.1:5070>\r\n"
    "x-conf-id: 4711\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 4\r\n"
    "\r\n"
    "body";

struct Parsed {
  Parsed() {
    static const int nParserReady = parser_init();   // osip's header tables, before any parse
    (void)nParserReady;
    osip_message_init(&pSip);
    ok = pSip && osip_message_parse(pSip, kAnswer, sizeof(kAnswer) - 1) == 0;
  }
  ~Parsed() { osip_message_free(pSip); }
  std::string Text() {
    osip_message_force_update(pSip);
    char* pText = nullptr;
    size_t nLen = 0;
    if (osip_message_to_str(pSip, &pText, &nLen) != 0) return "";
    std::string strText(pText, nLen);
    osip_free(pText);
    return strText;
  }
  osip_message_t* pSip = nullptr;
  bool ok = false;
};

TEST(OsipAdapter, EditsShowInTheRenderedText) {
  struct Case {
    const char* label;
    void (*edit)(osip_message_t*);
    const char* gone;    // text the edit removes
    const char* added;   // text the edit brings, or null
  };
  const Case cases[] = {
      {"reason", [](osip_message_t* s) { EXPECT_EQ(0, OsipMessageReplaceReason(s, "Fine")); }, "200 OK", "200 Fine"},
      {"tag",
       [](osip_message_t* s) {
         osip_generic_param_t* pTag = nullptr;
         ASSERT_EQ(0, osip_to_get_tag(s->to, &pTag));
         EXPECT_EQ(0, OsipParamReplaceValue(pTag, "b7c1"));
       },
       "tag=a93b", "tag=b7c1"},
      {"header name",
       [](osip_message_t* s) {
         osip_header_t* pHeader = nullptr;
         ASSERT_GE(osip_message_header_get_byname(s, "x-conf-id", 0, &pHeader), 0);
         EXPECT_EQ(0, OsipHeaderRename(pHeader, "X-Conf-Id"));
       },
       "x-conf-id:", "X-Conf-Id: 4711"},
      {"vias", &OsipMessageClearVias, "Via:", nullptr},
      {"contacts", &OsipMessageClearContacts, "Contact:", nullptr},
      {"bodies", &OsipMessageClearBodies, "\r\n\r\nbody", nullptr},
  };
  for (const Case& c : cases) {
    Parsed parsed;
    ASSERT_TRUE(parsed.ok);
    c.edit(parsed.pSip);
    const std::string strText = parsed.Text();
    EXPECT_EQ(std::string::npos, strText.find(c.gone)) << c.label << " in:\n" << strText;
    if (c.added) {
      EXPECT_NE(std::string::npos, strText.find(c.added)) << c.label << " in:\n" << strText;
    }
  }
}

TEST(OsipAdapter, AddedViaAndContactGoWhereAskedAndARefusedOneStaysTheCallers) {
  Parsed parsed;
  ASSERT_TRUE(parsed.ok);
  OsipMessageClearVias(parsed.pSip);
  OsipMessageClearContacts(parsed.pSip);
  osip_via_t* pVia = nullptr;
  ASSERT_EQ(0, osip_via_init(&pVia));
  ASSERT_EQ(0, osip_via_parse(pVia, "SIP/2.0/TCP 192.0.2.7:5070;branch=z9hG4bK-3"));
  EXPECT_EQ(-1, OsipMessageAddVia(nullptr, pVia, 0));
  ASSERT_EQ(0, OsipMessageAddVia(parsed.pSip, pVia, 0));
  osip_contact_t* pContact = nullptr;
  ASSERT_EQ(0, osip_contact_init(&pContact));
  ASSERT_EQ(0, osip_contact_parse(pContact, "<sip:conf@192.0.2.7:5070;transport=tcp>"));
  EXPECT_EQ(-1, OsipMessageAddContact(nullptr, pContact));
  ASSERT_EQ(0, OsipMessageAddContact(parsed.pSip, pContact));
  const std::string strText = parsed.Text();
  EXPECT_NE(std::string::npos, strText.find("Via: SIP/2.0/TCP 192.0.2.7:5070;branch=z9hG4bK-3\r\n")) << strText;
  EXPECT_NE(std::string::npos, strText.find("Contact: <sip:conf@192.0.2.7:5070;transport=tcp>\r\n")) << strText;
}

}  // namespace
