// SIP message library: building INFO requests, bodies, header getters and renderers, and
// parsing of malformed or hostile wire text.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/common/TortureDir.h"
#include "platform/MemoryTransport.h"
#include "platform/SipMessage.h"
#include "platform/SipStack.h"

namespace {

// Both URIs are later compared character for character with what the renderer gives back, so they
// must stay in the form it writes, including the explicit port 5060 here.
constexpr char kDest[] = "sip:wemconf@10.1.2.3:5060";
constexpr char kLocal[] = "sip:8001@10.1.2.4";

// A server request carrying every header the accessors read, some of them in odd letter case.
constexpr char kFullMessage[] =
    "INFO sip:8001@10.1.2.4:5062 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 10.1.2.3:5060;branch=z9hG4bK776asdhds\r\n"
    "Max-Forwards: 70\r\n"
    "From: \"Conf\" <sip:wemconf@10.1.2.3>;tag=1928301774\r\n"
    "To: <sip:8001@10.1.2.4>;tag=a6c85cf\r\n"
    "Call-ID: a84b4c76e66710@10.1.2.3\r\n"
    "CSeq: 314159 INFO\r\n"
    "Contact: <sip:wemconf@10.1.2.3:5060;transport=udp>\r\n"
    "EVENT: conference;id=7\r\n"
    "Subscription-State: active;expires=3600\r\n"
    "Referred-By: <sip:referrer@10.1.2.9>\r\n"
    "P-Asserted-Identity: \"Alice\" <sip:alice@10.1.2.3>\r\n"
    "P-Asserted-Identity: <tel:+15551234>\r\n"
    "User-agent: ServerSim 2\r\n"
    "Warning: 399 sim \"busy\"\r\n"
    "Warning: 399 sim \"late\"\r\n"
    "Content-Type: text/xml\r\n"
    "Content-Length: 26\r\n"
    "\r\n"
    "<inf><cmd>2030</cmd></inf>";

// The same request with none of the optional headers and no body.
constexpr char kBareMessage[] =
    "INFO sip:8001@10.1.2.4 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 10.1.2.3:5060;branch=z9hG4bK776asdhds\r\n"
    "From: <sip:wemconf@10.1.2.3>;tag=1\r\n"
    "To: <sip:8001@10.1.2.4>\r\n"
    "Call-ID: x@10.1.2.3\r\n"
    "CSeq: 1 INFO\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

// Compact header names a peer may use instead of the long ones.
constexpr char kCompactMessage[] =
    "INFO sip:8001@10.1.2.4 SIP/2.0\r\n"
    "v: SIP/2.0/UDP 10.1.2.3:5060;branch=z9hG4bK1\r\n"
    "f: <sip:wemconf@10.1.2.3>;tag=1\r\n"
    "t: <sip:8001@10.1.2.4>\r\n"
    "i: y@10.1.2.3\r\n"
    "CSeq: 1 INFO\r\n"
    "o: conference\r\n"
    "b: <sip:referrer@10.1.2.9>\r\n"
    "s: Client Request\r\n"
    "l: 0\r\n"
    "\r\n";

// The size goes along with the pointer, so text with NUL bytes inside reaches the parser whole. A
// rejected text gives an empty pointer, which callers must test before use.
SipMessagePtr Parse(const std::string& text) { return SipMsgOwn(SipMsgParse(text.data(), text.size())); }

// Uses EXPECT rather than ASSERT because a gtest ASSERT can only return from a void function.
// After a failed build the caller may get an empty pointer, so the tests check the result before
// reading through it.
SipMessagePtr Build(const char* dest = kDest, const char* local = kLocal) {
  SipMessage* pMsg = nullptr;
  EXPECT_EQ(0, SipInfoBuild(&pMsg, dest, local));
  return SipMsgOwn(pMsg);
}

// Copies the text by its length, so a body with NUL bytes survives, then releases the library's
// buffer with SipFree. The failure path frees nothing, which relies on the text pointer being null
// after a failure; EveryCallIsSafeOnNullRecords checks that for a null message.
std::string WireText(SipMessage* msg) {
  char* pText = nullptr;
  size_t nLen = 0;
  if (SipMsgToText(msg, &pText, &nLen) != 0) return "<no text>";
  std::string strText(pText, nLen);
  SipFree(pText);
  return strText;
}

// Calls a renderer and takes its text; "<fail>" when it reports failure or gives no text.
template <typename T>
std::string Rendered(long (*render)(T*, char**), T* record) {
  // Starts from an invalid non-null pointer so that a renderer which fails without writing its
  // output is noticed: the result is then "<fail, text not cleared>" instead of the "<fail>" the
  // tests expect.
  char* pText = reinterpret_cast<char*>(1);
  if (render(record, &pText) != 0) return pText ? "<fail, text not cleared>" : "<fail>";
  std::string strText = pText ? pText : "<null text>";
  SipFree(pText);
  return strText;
}

// The position counts from 0 among headers of the same name. A failed lookup and a header found
// without a value give different markers, so a test can tell them apart. The header record is only
// borrowed from the message and is not freed here.
std::string Header(SipMessage* msg, const char* name, int pos = 0) {
  osip_header_t* pHeader = nullptr;
  if (SipMsgGetHeaderByName(msg, name, pos, &pHeader) != 0) return "<none>";
  return pHeader && pHeader->hvalue ? pHeader->hvalue : "<null value>";
}

std::string Body(SipMessage* msg, int pos = 0) {
  osip_body_t* pBody = nullptr;
  if (SipMsgGetBody(msg, pos, &pBody) != 0) return "<none>";
  char* pText = nullptr;
  size_t nLen = 0;
  if (SipBodyToText(pBody, &pText, &nLen) != 0) return "<fail>";
  std::string strText(pText, nLen);
  SipFree(pText);
  return strText;
}

std::string Tag(osip_from_t* from) {
  osip_generic_param_t* pTag = nullptr;
  if (!from || osip_from_get_tag(from, &pTag) != 0 || !pTag) return "<none>";
  return pTag->gvalue ? pTag->gvalue : "";
}

// Every getter and renderer must cope with whatever a parse produced, however odd.
void ReadEverything(SipMessage* msg) {
  (void)WireText(msg);
  (void)Body(msg);
  (void)Rendered(&SipContentTypeToText, SipMsgGetContentType(msg));
  (void)Rendered(&SipFromToText, SipMsgGetFrom(msg));
  (void)Rendered(&SipFromToText, SipMsgGetTo(msg));
  // The record must be tested before its url is read. The url itself may be null, since the
  // renderer is expected to answer that with a failure.
  if (SipMsgGetFrom(msg)) (void)Rendered(&SipUriToText, SipMsgGetFrom(msg)->url);
  osip_contact_t* pContact = nullptr;
  if (SipMsgGetContact(msg, 0, &pContact) == 0) (void)Rendered(&SipContactToText, pContact);
  (void)Rendered(&SipAcceptEncodingToText, SipMsgGetEvent(msg));
  (void)Rendered(&SipAcceptEncodingToText, SipMsgGetSubscriptionState(msg));
  (void)Rendered(&SipFromToText, SipMsgGetReferredBy(msg));
  osip_from_t* pPai = nullptr;
  // The record is rendered only after a successful lookup. The texts are thrown away here and
  // throughout this helper, because the point is to run the code over odd records, not to compare
  // results.
  if (SipMsgGetPAssertedIdentity(msg, 0, &pPai) == 0) (void)Rendered(&SipFromToText, pPai);
  (void)Header(msg, "subject");
}

// ---- building ----

TEST(SipInfoBuild, MakesACompleteInfoRequest) {
  SipMessagePtr pMsg = Build();
  ASSERT_TRUE(pMsg);
  // A request has no status line, so its status stays 0; a parsed response carries its code
  // instead, such as 486 in StatusComesFromTheStatusLine.
  EXPECT_EQ(0, pMsg->lStatusCode);
  // Read back through the parser, as the peer would see it.
  const std::string strText = WireText(pMsg.get());
  SipMessagePtr pBack = Parse(strText);
  ASSERT_TRUE(pBack) << strText;
  osip_message_t* pSip = pBack->pOsip;

  ASSERT_TRUE(pSip->sip_method);
  EXPECT_STREQ("INFO", pSip->sip_method);
  EXPECT_STREQ("SIP/2.0", pSip->sip_version);
  EXPECT_EQ(kDest, Rendered(&SipUriToText, pSip->req_uri));
  ASSERT_TRUE(SipMsgGetTo(pBack.get()));
  EXPECT_EQ(kDest, Rendered(&SipUriToText, SipMsgGetTo(pBack.get())->url));
  // A request that opens a dialog has no To tag; the answering side adds it.
  EXPECT_EQ("<none>", Tag(SipMsgGetTo(pBack.get())));
  ASSERT_TRUE(SipMsgGetFrom(pBack.get()));
  EXPECT_EQ(kLocal, Rendered(&SipUriToText, SipMsgGetFrom(pBack.get())->url));
  EXPECT_GE(Tag(SipMsgGetFrom(pBack.get())).size(), 8u);
  // Asserts come before the reads that follow, because a null pointer passed to strlen would crash
  // the whole test program instead of failing this one test.
  ASSERT_TRUE(pSip->call_id && pSip->call_id->number);
  EXPECT_GE(strlen(pSip->call_id->number), 8u);
  ASSERT_TRUE(pSip->cseq && pSip->cseq->method && pSip->cseq->number);
  EXPECT_STREQ("INFO", pSip->cseq->method);
  // atol gives 0 for text that does not start with a number, so this rejects a non-numeric
  // sequence number as well as zero.
  EXPECT_GT(atol(pSip->cseq->number), 0);
  EXPECT_EQ("70", Header(pBack.get(), "Max-Forwards"));
}

TEST(SipInfoBuild, EachRequestHasItsOwnTagAndCallId) {
  SipMessagePtr pFirst = Build();
  SipMessagePtr pSecond = Build();
  ASSERT_TRUE(pFirst && pSecond);
  EXPECT_NE(Tag(SipMsgGetFrom(pFirst.get())), Tag(SipMsgGetFrom(pSecond.get())));
  EXPECT_STRNE(pFirst->pOsip->call_id->number, pSecond->pOsip->call_id->number);
}

TEST(SipInfoBuild, RejectsBadUris) {
  struct Case {
    const char* label;
    const char* pDest;
    const char* pLocal;
  };
  // Each row spoils just one of the two URIs and keeps the other valid, so a refusal can only come
  // from the URI named in the label.
  const Case kCases[] = {
      {"empty destination", "", kLocal},
      {"destination without scheme", "wemconf@10.1.2.3", kLocal},
      {"scheme only", "sip:", kLocal},
      {"user without host", "sip:wemconf@", kLocal},
      {"name-addr instead of URI", "<sip:wemconf@10.1.2.3>", kLocal},
      {"null destination", nullptr, kLocal},
      {"bad local URI", kDest, "8001"},
      {"null local URI", kDest, nullptr},
  };
  for (const Case& c : kCases) {
    // The output starts at a real local object, so finding it null afterwards proves that the
    // failing call cleared it and did not merely leave it alone.
    SipMessage dummy{};
    SipMessage* pOut = &dummy;
    EXPECT_EQ(-1, SipInfoBuild(&pOut, c.pDest, c.pLocal)) << c.label;
    EXPECT_EQ(nullptr, pOut) << c.label;
  }
  EXPECT_EQ(-1, SipInfoBuild(nullptr, kDest, kLocal));
}

// ---- headers and bodies of an outgoing request ----

TEST(SipMsgSetBody, SendsExactlyTheBytesWithTheirLength) {
  const std::string strBody = "<inf><cmd>1023</cmd><uc>80012345</uc><x>abcdefg</x></inf>";
  // Pins the length that the literal 57 below stands for; if the body text is edited, this stops
  // the test before the header checks give a misleading failure.
  ASSERT_EQ(57u, strBody.size());
  SipMessagePtr pMsg = Build();
  ASSERT_EQ(0, SipMsgSetContentType(pMsg.get(), "text/xml"));  // osip reads no body without one
  ASSERT_EQ(0, SipMsgSetBody(pMsg.get(), strBody.data(), strBody.size()));

  const std::string strText = WireText(pMsg.get());
  // The line breaks on both sides make the match cover the whole header line, so a longer value
  // such as 570 would not pass.
  EXPECT_NE(std::string::npos, strText.find("\r\nContent-Length: 57\r\n")) << strText;
  // Without this guard a text shorter than the body plus four bytes would make the subtraction in
  // substr wrap around, and substr would throw.
  ASSERT_GE(strText.size(), strBody.size() + 4);
  // Looks at the last 57 + 4 = 61 bytes: the blank line must come directly before the body, and
  // nothing may follow it.
  EXPECT_EQ("\r\n\r\n" + strBody, strText.substr(strText.size() - strBody.size() - 4)) << strText;
  SipMessagePtr pBack = Parse(strText);
  ASSERT_TRUE(pBack && pBack->pOsip->content_length);
  EXPECT_STREQ("57", pBack->pOsip->content_length->value);
  EXPECT_EQ(strBody, Body(pBack.get()));
}

TEST(SipMsgSetBody, ReplacesAnEarlierBodyAndKeepsBinaryBytes) {
  SipMessagePtr pMsg = Build();
  const std::string strLong(300, 'L');
  // The length argument is needed because a string built from a plain pointer would stop at the
  // NUL and hold only "a". The five bytes are a, NUL, b, CR and LF.
  const std::string strShort("a\0b\r\n", 5);  // no terminator, a NUL inside
  ASSERT_EQ(0, SipMsgSetBody(pMsg.get(), strLong.data(), strLong.size()));
  ASSERT_EQ(0, SipMsgSetBody(pMsg.get(), strShort.data(), strShort.size()));
  // Read straight from the built message rather than through the parser, as no Content-Type has
  // been set and the parser would then read no body.
  EXPECT_EQ(strShort, Body(pMsg.get()));
  // Nothing at position 1 shows that the second call replaced the first body and did not append to
  // it.
  EXPECT_EQ("<none>", Body(pMsg.get(), 1));
  const std::string strText = WireText(pMsg.get());
  EXPECT_NE(std::string::npos, strText.find("\r\nContent-Length: 5\r\n")) << strText;
  // The last 9 bytes are the four of the blank line and the five of the body, so the 300 earlier
  // bytes have left no trace behind it.
  EXPECT_EQ("\r\n\r\n" + strShort, strText.substr(strText.size() - 9));

  // A null pointer with size 0 removes the body. The message must still state Content-Length: 0,
  // followed directly by the blank line.
  ASSERT_EQ(0, SipMsgSetBody(pMsg.get(), nullptr, 0));
  EXPECT_EQ("<none>", Body(pMsg.get()));
  EXPECT_NE(std::string::npos, WireText(pMsg.get()).find("\r\nContent-Length: 0\r\n\r\n"));
}

TEST(SipMsgSetHeader, HeadersGoOutAsWritten) {
  SipMessagePtr pMsg = Build();
  ASSERT_EQ(0, SipMsgSetHeader(pMsg.get(), "User-Agent", "Dorvi v1.0"));
  ASSERT_EQ(0, SipMsgSetHeader(pMsg.get(), "Subject", "Client Request"));
  ASSERT_EQ(0, SipMsgSetContentType(pMsg.get(), "application/json"));
  ASSERT_EQ(0, SipMsgSetContentType(pMsg.get(), "text/xml"));  // the later one wins
  const std::string strText = WireText(pMsg.get());
  EXPECT_NE(std::string::npos, strText.find("\r\nUser-Agent: Dorvi v1.0\r\n")) << strText;
  EXPECT_NE(std::string::npos, strText.find("\r\nSubject: Client Request\r\n")) << strText;
  EXPECT_NE(std::string::npos, strText.find("\r\nContent-Type: text/xml\r\n")) << strText;
  // Checks that the first Content-Type was replaced; a second header beside it would still satisfy
  // the search for text/xml above.
  EXPECT_EQ(std::string::npos, strText.find("json")) << strText;

  // A type that cannot be parsed is refused and must leave the earlier one in place, which the
  // next line reads back.
  EXPECT_EQ(-1, SipMsgSetContentType(pMsg.get(), "not a type"));
  EXPECT_EQ("text/xml", Rendered(&SipContentTypeToText, SipMsgGetContentType(pMsg.get())));
}

// ---- reading a received message ----

TEST(SipMsgGetHeaderByName, MatchesNamesWithoutCaseAndByPosition) {
  SipMessagePtr pMsg = Parse(kFullMessage);
  ASSERT_TRUE(pMsg);
  struct Case {
    const char* pName;
    int nPos;
    const char* pValue;
  };
  // Positions count per name: the message has two Warning headers, so 0 and 1 find them in wire
  // order, while 2 and -1 find nothing. The message spells "EVENT" and "User-agent", so the rows
  // for those names also test letter case.
  const Case kCases[] = {
      {"User-Agent", 0, "ServerSim 2"},
      {"USER-AGENT", 0, "ServerSim 2"},
      {"user-agent", 1, "<none>"},
      {"Warning", 0, "399 sim \"busy\""},
      {"warning", 1, "399 sim \"late\""},
      {"warning", 2, "<none>"},
      {"warning", -1, "<none>"},
      {"Event", 0, "conference;id=7"},
      {"subject", 0, "<none>"},
      {"", 0, "<none>"},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(c.pValue, Header(pMsg.get(), c.pName, c.nPos)) << c.pName << " #" << c.nPos;
  osip_header_t* pHeader = nullptr;
  EXPECT_EQ(-1, SipMsgGetHeaderByName(pMsg.get(), nullptr, 0, &pHeader));
}

TEST(SipMessageGetters, ReadEveryRecordOfAFullMessage) {
  SipMessagePtr pMsg = Parse(kFullMessage);
  ASSERT_TRUE(pMsg);
  EXPECT_EQ(0, pMsg->lStatusCode);
  // A borrowed pointer for the C-style calls; pMsg stays the owner, and the records fetched below
  // are used only while it lives.
  SipMessage* pRaw = pMsg.get();

  ASSERT_TRUE(SipMsgGetFrom(pRaw));
  EXPECT_EQ("sip:wemconf@10.1.2.3", Rendered(&SipUriToText, SipMsgGetFrom(pRaw)->url));
  ASSERT_TRUE(SipMsgGetTo(pRaw));
  EXPECT_EQ("sip:8001@10.1.2.4", Rendered(&SipUriToText, SipMsgGetTo(pRaw)->url));

  osip_contact_t* pContact = nullptr;
  ASSERT_EQ(0, SipMsgGetContact(pRaw, 0, &pContact));
  EXPECT_EQ("<sip:wemconf@10.1.2.3:5060;transport=udp>", Rendered(&SipContactToText, pContact));
  // The message has a single Contact, so position 1 is past the end. pContact still holds the
  // record found above, which makes the null check below prove that a failed lookup clears it.
  EXPECT_EQ(-1, SipMsgGetContact(pRaw, 1, &pContact));
  EXPECT_EQ(nullptr, pContact);

  osip_accept_encoding_t* pEvent = SipMsgGetEvent(pRaw);
  ASSERT_TRUE(pEvent);
  EXPECT_STREQ("conference", pEvent->element);
  EXPECT_EQ("conference;id=7", Rendered(&SipAcceptEncodingToText, pEvent));
  // Two calls must return the same pointer, so a caller may keep the record as long as the message
  // but must not free it.
  EXPECT_EQ(pEvent, SipMsgGetEvent(pRaw)) << "the record belongs to the message, parsed once";

  osip_accept_encoding_t* pState = SipMsgGetSubscriptionState(pRaw);
  ASSERT_TRUE(pState);
  EXPECT_STREQ("active", pState->element);
  EXPECT_EQ("active;expires=3600", Rendered(&SipAcceptEncodingToText, pState));

  EXPECT_EQ("<sip:referrer@10.1.2.9>", Rendered(&SipFromToText, SipMsgGetReferredBy(pRaw)));

  osip_from_t* pPai = nullptr;
  // The two P-Asserted-Identity headers come back in wire order, the sip URI at 0 and the tel URI
  // at 1, and position 2 fails with the pointer cleared.
  ASSERT_EQ(0, SipMsgGetPAssertedIdentity(pRaw, 0, &pPai));
  EXPECT_EQ("sip:alice@10.1.2.3", Rendered(&SipUriToText, pPai->url));
  ASSERT_EQ(0, SipMsgGetPAssertedIdentity(pRaw, 1, &pPai));
  EXPECT_EQ("tel:+15551234", Rendered(&SipUriToText, pPai->url));
  EXPECT_EQ(-1, SipMsgGetPAssertedIdentity(pRaw, 2, &pPai));
  EXPECT_EQ(nullptr, pPai);

  osip_body_t* pBody = nullptr;
  ASSERT_EQ(0, SipMsgGetBody(pRaw, 0, &pBody));
  EXPECT_EQ(nullptr, pBody->content_type) << "a single body carries no Content-Type of its own";
  EXPECT_EQ("<inf><cmd>2030</cmd></inf>", Body(pRaw));
  EXPECT_EQ("text/xml", Rendered(&SipContentTypeToText, SipMsgGetContentType(pRaw)));
}

// The accessors are asked for long names while the wire text has only the one-letter forms: o is
// found as Event, b as Referred-By, s as Subject and t as To.
TEST(SipMessageGetters, CompactHeaderNamesAreFound) {
  SipMessagePtr pMsg = Parse(kCompactMessage);
  ASSERT_TRUE(pMsg);
  ASSERT_TRUE(SipMsgGetEvent(pMsg.get()));
  EXPECT_STREQ("conference", SipMsgGetEvent(pMsg.get())->element);
  EXPECT_EQ("<sip:referrer@10.1.2.9>", Rendered(&SipFromToText, SipMsgGetReferredBy(pMsg.get())));
  EXPECT_EQ("Client Request", Header(pMsg.get(), "Subject"));
  EXPECT_EQ("sip:8001@10.1.2.4", Rendered(&SipUriToText, SipMsgGetTo(pMsg.get())->url));
}

TEST(SipMessageGetters, MissingHeadersGiveNothing) {
  SipMessagePtr pMsg = Parse(kBareMessage);
  ASSERT_TRUE(pMsg);
  SipMessage* pRaw = pMsg.get();
  EXPECT_EQ(nullptr, SipMsgGetEvent(pRaw));
  EXPECT_EQ(nullptr, SipMsgGetSubscriptionState(pRaw));
  EXPECT_EQ(nullptr, SipMsgGetReferredBy(pRaw));
  EXPECT_EQ(nullptr, SipMsgGetContentType(pRaw));
  // This output pointer and the two below start at an invalid non-null value, so each null check
  // afterwards proves that the getter itself cleared it on failure.
  osip_from_t* pPai = reinterpret_cast<osip_from_t*>(1);
  EXPECT_EQ(-1, SipMsgGetPAssertedIdentity(pRaw, 0, &pPai));
  EXPECT_EQ(nullptr, pPai);
  osip_contact_t* pContact = reinterpret_cast<osip_contact_t*>(1);
  EXPECT_EQ(-1, SipMsgGetContact(pRaw, 0, &pContact));
  EXPECT_EQ(nullptr, pContact);
  osip_body_t* pBody = reinterpret_cast<osip_body_t*>(1);
  EXPECT_EQ(-1, SipMsgGetBody(pRaw, 0, &pBody));
  EXPECT_EQ(nullptr, pBody);
  EXPECT_EQ("<none>", Header(pRaw, "user-agent"));
  // A renderer handed the missing record fails cleanly, as the accessors expect.
  EXPECT_EQ("<fail>", Rendered(&SipContentTypeToText, SipMsgGetContentType(pRaw)));
}

TEST(SipMessageGetters, HeadersWithoutValuesCountAsMissing) {
  // The three lines are inserted before Content-Length so that they stay inside the header block.
  // They cover a header with nothing after the colon, one with only a space, and an address with
  // empty brackets.
  const std::string strText = std::string(kBareMessage).insert(
      std::string(kBareMessage).find("Content-Length"), "Event:\r\nReferred-By: \r\nP-Asserted-Identity: <>\r\n");
  SipMessagePtr pMsg = Parse(strText);
  ASSERT_TRUE(pMsg) << strText;
  EXPECT_EQ(nullptr, SipMsgGetEvent(pMsg.get()));
  EXPECT_EQ(nullptr, SipMsgGetReferredBy(pMsg.get()));
  osip_from_t* pPai = nullptr;
  EXPECT_EQ(-1, SipMsgGetPAssertedIdentity(pMsg.get(), 0, &pPai));
}

TEST(SipMessageLibrary, EveryCallIsSafeOnNullRecords) {
  // Text and length start at non-zero values, so the first failing SipMsgToText has to reset both
  // to pass the two checks after it.
  char* pText = reinterpret_cast<char*>(1);
  size_t nLen = 7;
  osip_body_t* pBody = nullptr;
  osip_header_t* pHeader = nullptr;
  osip_contact_t* pContact = nullptr;
  osip_from_t* pPai = nullptr;
  EXPECT_EQ(-1, SipMsgSetHeader(nullptr, "Subject", "x"));
  EXPECT_EQ(-1, SipMsgSetContentType(nullptr, "text/xml"));
  EXPECT_EQ(-1, SipMsgSetBody(nullptr, "x", 1));
  EXPECT_EQ(-1, SipInfoSend(nullptr));
  EXPECT_EQ(-1, SipInfoSendResponse(1, nullptr));
  EXPECT_EQ(nullptr, SipMsgWrap(nullptr));
  EXPECT_EQ(nullptr, SipMsgParse(nullptr, 10));
  EXPECT_EQ(-1, SipMsgToText(nullptr, &pText, &nLen));
  EXPECT_EQ(nullptr, pText);
  EXPECT_EQ(0u, nLen);
  EXPECT_EQ(-1, SipMsgGetBody(nullptr, 0, &pBody));
  EXPECT_EQ(-1, SipBodyToText(nullptr, &pText, &nLen));
  EXPECT_EQ(nullptr, SipMsgGetContentType(nullptr));
  EXPECT_EQ(-1, SipMsgGetHeaderByName(nullptr, "subject", 0, &pHeader));
  EXPECT_EQ(nullptr, SipMsgGetFrom(nullptr));
  EXPECT_EQ(nullptr, SipMsgGetTo(nullptr));
  EXPECT_EQ(-1, SipMsgGetContact(nullptr, 0, &pContact));
  EXPECT_EQ(nullptr, SipMsgGetEvent(nullptr));
  EXPECT_EQ(nullptr, SipMsgGetSubscriptionState(nullptr));
  EXPECT_EQ(nullptr, SipMsgGetReferredBy(nullptr));
  EXPECT_EQ(-1, SipMsgGetPAssertedIdentity(nullptr, 0, &pPai));
  // The casts are required: the template takes its record type from the arguments, and it cannot
  // deduce a pointer type from a bare nullptr.
  EXPECT_EQ("<fail>", Rendered(&SipUriToText, static_cast<osip_uri_t*>(nullptr)));
  EXPECT_EQ("<fail>", Rendered(&SipFromToText, static_cast<osip_from_t*>(nullptr)));
  EXPECT_EQ("<fail>", Rendered(&SipContactToText, static_cast<osip_contact_t*>(nullptr)));
  EXPECT_EQ("<fail>", Rendered(&SipAcceptEncodingToText, static_cast<osip_accept_encoding_t*>(nullptr)));
  EXPECT_EQ("<fail>", Rendered(&SipContentTypeToText, static_cast<osip_content_type_t*>(nullptr)));
  SipMsgFree(nullptr);
  SipFree(nullptr);

  // A synthetic event record has no parsed message behind it.
  SipMessagePtr pSynthetic = SipMsgOwn(SipMsgSynthetic(408));
  ASSERT_TRUE(pSynthetic);
  EXPECT_EQ(408, pSynthetic->lStatusCode);
  // Here the wrapper exists but its parsed message is null, so testing the wrapper pointer alone
  // is not enough: every accessor must also cope with a null pOsip, which the remaining lines
  // exercise.
  EXPECT_EQ(nullptr, pSynthetic->pOsip);
  EXPECT_EQ("<none>", Body(pSynthetic.get()));
  EXPECT_EQ("<no text>", WireText(pSynthetic.get()));
  EXPECT_EQ(-1, SipMsgSetBody(pSynthetic.get(), "x", 1));
  ReadEverything(pSynthetic.get());
}

TEST(SipMsgParse, StatusComesFromTheStatusLine) {
  const std::string strResponse =
      "SIP/2.0 486 Busy Here\r\n"
      "Via: SIP/2.0/UDP 10.1.2.4:5062;branch=z9hG4bK1\r\n"
      "From: <sip:8001@10.1.2.4>;tag=1\r\n"
      "To: <sip:wemconf@10.1.2.3>;tag=2\r\n"
      "Call-ID: z@10.1.2.4\r\n"
      "CSeq: 5 INFO\r\n"
      "Content-Length: 0\r\n\r\n";
  SipMessagePtr pMsg = Parse(strResponse);
  ASSERT_TRUE(pMsg);
  EXPECT_EQ(486, pMsg->lStatusCode);
}

// ---- hostile input ----

TEST(SipMsgParse, GarbageIsRejected) {
  // The rows with NUL or control bytes pass an explicit length, as a string built from
  // "\0\0\0\0INFO" without it would be empty. The last row is 4096 letters with no line end.
  const std::string kCases[] = {
      std::string("garbage"),
      std::string("\r\n\r\n"),
      std::string("INFO\r\n\r\n"),
      std::string("INFO sip:a@b\r\n\r\n"),
      std::string("SIP/2.0\r\n\r\n"),
      std::string("\0\0\0\0INFO", 8),
      std::string("\xff\xfe\x01\x02\x03", 5),
      std::string(4096, 'A'),
  };
  for (const std::string& strText : kCases) {
    SipMessagePtr pMsg = Parse(strText);
    EXPECT_FALSE(pMsg) << "accepted: " << ::testing::PrintToString(strText.substr(0, 40));
  }
}

TEST(SipMsgParse, DamagedMessagesNeitherCrashNorOverread) {
  const std::string strFull = kFullMessage;
  // Every prefix, in a buffer of exactly that size so that ASan sees any read past it.
  for (size_t nLen = 1; nLen <= strFull.size(); ++nLen) {
    // No terminator is added, so a parser that looks for a closing NUL would leave the buffer. A
    // prefix may be accepted or refused; the test only demands that whatever is accepted can be
    // read.
    std::unique_ptr<char[]> pExact(new char[nLen]);
    memcpy(pExact.get(), strFull.data(), nLen);
    SipMessagePtr pMsg = SipMsgOwn(SipMsgParse(pExact.get(), nLen));
    if (pMsg) ReadEverything(pMsg.get());
  }
  // Each row damages one spot: a length larger than the data, a negative length, a missing
  // sequence number, a missing colon, unbalanced brackets and quotes, and bare parameter
  // separators. As with the prefixes, no row has to be rejected.
  const std::string kMangled[] = {
      std::string(kBareMessage).replace(std::string(kBareMessage).find("Content-Length: 0"), 17,
                                        "Content-Length: 99999"),
      std::string(kBareMessage).replace(std::string(kBareMessage).find("Content-Length: 0"), 17,
                                        "Content-Length: -5"),
      std::string(kBareMessage).replace(std::string(kBareMessage).find("CSeq: 1 INFO"), 12, "CSeq: INFO"),
      std::string(kBareMessage).replace(std::string(kBareMessage).find("To: "), 4, "To "),
      std::string(kFullMessage).replace(std::string(kFullMessage).find("<sip:alice"), 10, "<<<<\"\"\"\"\"\""),
      std::string(kFullMessage).replace(std::string(kFullMessage).find("conference;"), 11, ";;;;=;=;;=;"),
  };
  for (const std::string& strText : kMangled) {
    SipMessagePtr pMsg = Parse(strText);
    if (pMsg) ReadEverything(pMsg.get());
  }
}

// The RFC 4475 torture messages, when the shared fixtures are present on this machine.
TEST(SipMsgParse, TortureMessagesLeaveTheLibraryWorking) {
  const std::string strDir = TortureDir();
  DIR* pDir = opendir(strDir.c_str());
  if (!pDir) GTEST_SKIP() << "no torture fixtures at " << strDir;
  std::vector<std::string> vecFiles;
  while (dirent* pEntry = readdir(pDir)) {
    // Copied at once, because the next readdir call may overwrite the entry.
    const std::string strName = pEntry->d_name;
    // The size test must come first: for a name shorter than four characters the subtraction would
    // wrap around and compare would throw.
    if (strName.size() > 4 && strName.compare(strName.size() - 4, 4, ".dat") == 0) vecFiles.push_back(strName);
  }
  closedir(pDir);
  // A directory that exists but holds no .dat file fails the test instead of skipping it;
  // otherwise the loop below would run zero times and pass without checking anything.
  ASSERT_FALSE(vecFiles.empty());

  // The well-formed ones a real peer may send; osip alone rejects intmeth's unusual method token.
  const std::set<std::string> setMustParse = {"wsinv.dat",  "esc01.dat",     "escnull.dat",    "esc02.dat",
                                              "lwsdisp.dat", "longreq.dat",  "dblreq.dat",     "semiuri.dat",
                                              "transports.dat", "mpart01.dat", "unreason.dat", "noreason.dat"};
  for (const std::string& strName : vecFiles) {
    std::ifstream in(strDir + "/" + strName, std::ios::binary);
    // The extra parentheses around the first iterator keep the compiler from reading this line as
    // a function declaration.
    const std::string strText((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The buffer is one byte longer than the file, but the parser is told only the file's size.
    std::unique_ptr<char[]> pExact(new char[strText.size() + 1]);
    memcpy(pExact.get(), strText.data(), strText.size());
    SipMessagePtr pMsg = SipMsgOwn(SipMsgParse(pExact.get(), strText.size()));
    // Only the files in the set have to parse. The others may be accepted or refused, and those
    // accepted go through the same reading as the rest.
    EXPECT_TRUE(pMsg || setMustParse.count(strName) == 0) << strName << " was rejected";
    if (!pMsg) continue;
    ReadEverything(pMsg.get());
    // Renders the accepted message and parses the result once more, so the library also has to
    // cope with its own output for odd input. A refusal the second time is allowed.
    const std::string strAgain = WireText(pMsg.get());
    SipMessagePtr pAgain = Parse(strAgain);
    if (pAgain) ReadEverything(pAgain.get());
  }
  // Afterwards the whole road still works: build, send, answer.
  auto pTransport = std::make_shared<MemoryTransport>();
  // The stack has to be started before the send. The test keeps its own reference to the transport
  // so that it can look at what was sent.
  SipStackStart(pTransport);
  SipMessagePtr pInfo = Build();
  ASSERT_TRUE(pInfo);
  ASSERT_EQ(0, SipMsgSetBody(pInfo.get(), "<inf/>", 6));
  // release gives up ownership, so the message is not freed a second time when pInfo goes out of
  // scope; pInfo is empty from here on.
  const long lTransId = SipInfoSend(pInfo.release());
  EXPECT_GT(lTransId, 0);
  // Asserted before the element is read, as indexing an empty list would be undefined behaviour.
  ASSERT_EQ(1u, pTransport->SentRequests().size());
  EXPECT_EQ("<inf/>", pTransport->SentRequests()[0].strBody);
  SipStackStop();
}

}  // namespace
