// The stack's own answers to received requests, decided on parsed requests without a socket.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <osipparser2/osip_parser.h>

#include "platform/SipServerRules.h"

namespace {

// An INFO as a server sends it; each case swaps the start line or adds headers and a body.
const char kVia[] = "Via: SIP/2.0/UDP 10.0.0.9:5999;branch=z9hG4bK-rules-1;rport\r\n";
const char kDialog[] =
    "From: <sip:server@10.0.0.9>;tag=srv1\r\n"
    "To: <sip:conf@10.0.0.1>\r\n"
    "Call-ID: rules@test\r\n"
    "Max-Forwards: 70\r\n";
const char kBody[] = "<inf><cmd>2031</cmd><id>1001</id></inf>";

struct Parsed {
  osip_message_t* p = nullptr;
  explicit Parsed(const std::string& text) {
    parser_init();
    if (osip_message_init(&p) == 0 && osip_message_parse(p, text.data(), text.size()) != 0) {
      osip_message_free(p);
      p = nullptr;
    }
  }
  ~Parsed() {
    if (p) osip_message_free(p);
  }
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;
};

// A request: start line, CSeq method, extra header lines, body (Content-Length counts it unless
// the extra lines set their own).
std::string Request(const std::string& method, const std::string& extra = "", const std::string& body = "",
                    const std::string& uri = "sip:conf@10.0.0.1", const std::string& cseqMethod = "") {
  std::string strText = method + " " + uri + " SIP/2.0\r\n" + kVia + kDialog + "CSeq: 7 " +
                        (cseqMethod.empty() ? method : cseqMethod) + "\r\n" + extra;
  if (extra.find("Content-Length") == std::string::npos)
    strText += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return strText + "\r\n" + body;
}

std::string HeaderOf(const SipStackAnswer& answer, const std::string& name) {
  for (const auto& header : answer.vecHeaders)
    if (header.first == name) return header.second;
  return "<absent>";
}

std::string TopViaText(const osip_message_t* sip) {
  char* pText = nullptr;
  osip_via_to_str(static_cast<osip_via_t*>(osip_list_get(&sip->vias, 0)), &pText);
  std::string strText = pText ? pText : "";
  osip_free(pText);
  return strText;
}

TEST(SipScreenRequest, AnswersEachRequestAsRfc3261Section8_2Orders) {
  struct Case {
    const char* label;
    std::string strText;
    SipRequestFacts facts;
    int nStatus;
    std::vector<std::pair<std::string, std::string>> vecHeaders;   // each must be there, as given
  };
  const SipRequestFacts known{true, false};
  const std::string strXml = "Content-Type: text/xml\r\n";
  const Case cases[] = {
      {"INFO with an XML body goes on", Request("INFO", strXml, kBody), known, 0, {}},
      {"application/xml with a charset goes on", Request("INFO", "Content-Type: application/xml;charset=UTF-8\r\n", kBody),
       known, 0, {}},
      {"media types are compared without case", Request("INFO", "Content-Type: TEXT/XML\r\n", kBody), known, 0, {}},
      {"identity encoding goes on", Request("INFO", strXml + "Content-Encoding: identity\r\n", kBody), known, 0, {}},
      {"a foreign type without a body goes on", Request("INFO", "Content-Type: image/png\r\n"), known, 0, {}},
      {"a body without Content-Type goes on, read as XML", Request("INFO", "", kBody), known, 0, {}},
      {"an unknown source is refused first", Request("FOO"), SipRequestFacts{false, false}, 403, {}},
      {"OPTIONS is answered by the stack", Request("OPTIONS"), known, 200,
       {{"Allow", "INFO, OPTIONS, CANCEL"}, {"Accept", "application/xml, text/xml"}, {"Accept-Encoding", "identity"},
        {"Supported", ""}}},
      {"an unknown method is 501", Request("FOO"), known, 501, {}},
      {"methods are case-sensitive", Request("info", strXml, kBody), known, 501, {}},
      {"a known method we do not serve is 405", Request("SUBSCRIBE"), known, 405, {{"Allow", "INFO, OPTIONS, CANCEL"}}},
      {"a CANCEL of nothing is 481", Request("CANCEL"), known, 481, {}},
      {"a CANCEL of a live INFO is 200", Request("CANCEL"), SipRequestFacts{true, true}, 200, {}},
      {"a CANCEL's Require is ignored", Request("CANCEL", "Require: x-unknown\r\n"), known, 481, {}},
      {"an unknown option is 420", Request("INFO", strXml + "Require: x-unknown\r\n", kBody), known, 420,
       {{"Unsupported", "x-unknown"}}},
      {"every unknown option is named", Request("INFO", "Require: x-a, x-b\r\nRequire: x-c\r\n"), known, 420,
       {{"Unsupported", "x-a, x-b, x-c"}}},
      {"OPTIONS with an unknown option is 420", Request("OPTIONS", "Require: 100rel\r\n"), known, 420,
       {{"Unsupported", "100rel"}}},
      {"a body of another type is 415", Request("INFO", "Content-Type: application/sdp\r\n", "v=0\r\n"), known, 415,
       {{"Accept", "application/xml, text/xml"}}},
      {"a compressed body is 415", Request("INFO", strXml + "Content-Encoding: gzip\r\n", kBody), known, 415,
       {{"Accept-Encoding", "identity"}}},
      {"identity listed beside gzip is still 415", Request("INFO", strXml + "Content-Encoding: identity, gzip\r\n", kBody),
       known, 415, {{"Accept-Encoding", "identity"}}},
      {"a tel: URI is 416", Request("INFO", "", "", "tel:+15551234"), known, 416, {}},
      {"SIP/3.0 is 505", "INFO sip:conf@10.0.0.1 SIP/3.0\r\n" + std::string(kVia) + kDialog +
                             "CSeq: 7 INFO\r\nContent-Length: 0\r\n\r\n", known, 505, {}},
      {"a CSeq of another method is 400", Request("INFO", "", "", "sip:conf@10.0.0.1", "OPTIONS"), known, 400, {}},
      {"no Call-ID is 400", "INFO sip:conf@10.0.0.1 SIP/2.0\r\n" + std::string(kVia) +
                                "From: <sip:s@h>;tag=1\r\nTo: <sip:c@h>\r\nCSeq: 7 INFO\r\nContent-Length: 0\r\n\r\n",
       known, 400, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Parsed req(c.strText);
    ASSERT_TRUE(req.p) << c.strText;
    const SipStackAnswer answer = SipScreenRequest(req.p, c.facts);
    EXPECT_EQ(answer.nStatus, c.nStatus);
    for (const auto& header : c.vecHeaders) EXPECT_EQ(HeaderOf(answer, header.first), header.second) << header.first;
    if (c.nStatus == 501 || c.nStatus == 405) {
      EXPECT_EQ(HeaderOf(answer, "Allow"), kSipAllowedMethods);
    }
  }
}

TEST(SipLeftRequestStatus, MissingOrUnreadableBodyIs400AndAReadableOne481) {
  struct Case {
    const char* label;
    std::string strText;
    int nStatus;
  };
  const std::string strXml = "Content-Type: text/xml\r\n";
  const Case cases[] = {
      {"no body", Request("INFO"), 400},
      {"not XML", Request("INFO", strXml, "cmd=2031&id=1001"), 400},
      {"blank", Request("INFO", strXml, "  \t "), 400},
      // osip keeps Content-Length bytes of a datagram; the rest is dropped, as RFC 3261 18.3 says.
      {"Content-Length shorter than the body", Request("INFO", strXml + "Content-Length: 12\r\n", kBody), 400},
      {"an XML body nothing took", Request("INFO", strXml, kBody), 481},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Parsed req(c.strText);
    ASSERT_TRUE(req.p);
    EXPECT_EQ(SipLeftRequestStatus(req.p), c.nStatus);
  }
}

TEST(SipDerivedTag, SameForRetransmissionsAndTheirCancelDifferentOtherwise) {
  SipTagKey key;
  ASSERT_TRUE(SipNewTagKey(&key));
  Parsed info(Request("INFO", "", ""));
  Parsed again(Request("INFO", "", ""));
  Parsed cancel(Request("CANCEL"));
  std::string strOther = Request("INFO");
  strOther.replace(strOther.find("rules-1"), 7, "rules-2");
  Parsed other(strOther);
  ASSERT_TRUE(info.p && again.p && cancel.p && other.p);

  const std::string strTag = SipDerivedTagOf(key, info.p);
  EXPECT_EQ(strTag.size(), 16u);
  EXPECT_EQ(strTag.find_first_not_of("0123456789abcdef"), std::string::npos) << strTag;
  EXPECT_EQ(SipDerivedTagOf(key, again.p), strTag);
  EXPECT_EQ(SipDerivedTagOf(key, cancel.p), strTag);
  EXPECT_NE(SipDerivedTagOf(key, other.p), strTag);
  SipTagKey otherKey;
  ASSERT_TRUE(SipNewTagKey(&otherKey));
  EXPECT_NE(SipDerivedTagOf(otherKey, info.p), strTag);
  // Field boundaries count: moving a character from one field to the next changes the tag.
  EXPECT_NE(SipDerivedTag(key, "ab", "c", "1", "z9hG4bK"), SipDerivedTag(key, "a", "bc", "1", "z9hG4bK"));
}

// Vectors of the SipHash paper (Aumasson and Bernstein, 2012, appendix A and the reference
// implementation's table): key 00..0f, message 00..(n-1).
TEST(SipDerivedTag, KeyedHashMatchesThePublishedSipHashVectors) {
  struct Case {
    size_t nLength;
    uint64_t nExpected;
  };
  const Case cases[] = {{0, 0x726fdb47dd0e0e31ULL}, {1, 0x74f839c593dc67fdULL}, {15, 0xa129ca6149be45e5ULL}};
  SipTagKey key;
  for (int i = 0; i < 16; ++i) key.nKey[i / 8] |= static_cast<uint64_t>(i) << (8 * (i % 8));
  for (const Case& c : cases) {
    std::string strMessage;
    for (size_t i = 0; i < c.nLength; ++i) strMessage.push_back(static_cast<char>(i));
    EXPECT_EQ(SipHash24(key, strMessage), c.nExpected) << "message of " << c.nLength << " bytes";
  }
}

TEST(SipFinishStatelessResponse, DerivesTheToTagAndAddsTheHeaders) {
  SipTagKey key;
  ASSERT_TRUE(SipNewTagKey(&key));
  struct Case {
    const char* label;
    std::string strTo;       // the request's To
    bool bDerived;           // the answer's tag is the derived one, else the request's
  };
  const Case cases[] = {
      {"untagged To gets the derived tag", "To: <sip:conf@10.0.0.1>\r\n", true},
      {"a tagged To keeps its tag", "To: <sip:conf@10.0.0.1>;tag=dialog7\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string strText = Request("OPTIONS");
    strText.replace(strText.find("To: "), strlen("To: <sip:conf@10.0.0.1>\r\n"), c.strTo);
    Parsed req(strText);
    ASSERT_TRUE(req.p);
    // The message library's answer: the request's To with a random tag when it had none.
    const std::string strRandomTag = c.bDerived ? ";tag=0123random" : "";
    Parsed rsp("SIP/2.0 200 OK\r\n" + std::string(kVia) + "From: <sip:server@10.0.0.9>;tag=srv1\r\n" +
               c.strTo.substr(0, c.strTo.size() - 2) + strRandomTag +
               "\r\nCall-ID: rules@test\r\nCSeq: 7 OPTIONS\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(rsp.p);
    const SipStackAnswer answer = SipScreenRequest(req.p, SipRequestFacts{true, false});
    ASSERT_EQ(SipFinishStatelessResponse(rsp.p, req.p, answer, key), 0);
    osip_generic_param_t* pTag = nullptr;
    ASSERT_EQ(osip_to_get_tag(rsp.p->to, &pTag), 0);
    EXPECT_EQ(pTag->gvalue, c.bDerived ? SipDerivedTagOf(key, req.p) : std::string("dialog7"));
    osip_header_t* pAllow = nullptr;
    EXPECT_GE(osip_message_header_get_byname(rsp.p, "allow", 0, &pAllow), 0);
  }
}

TEST(SipStampReceived, FillsRportAndReceivedAsRfc3581Section4Says) {
  struct Case {
    const char* label;
    std::string strVia;
    std::string strExpected;   // the top Via afterwards, from 10.0.0.9:40000
  };
  const Case cases[] = {
      {"rport asked for: filled, and received even though the host is the source",
       "SIP/2.0/UDP 10.0.0.9:5999;branch=z9hG4bK-a;rport",
       "SIP/2.0/UDP 10.0.0.9:5999;branch=z9hG4bK-a;rport=40000;received=10.0.0.9"},
      {"rport behind a NAT", "SIP/2.0/UDP 192.168.1.2:5060;rport;branch=z9hG4bK-b",
       "SIP/2.0/UDP 192.168.1.2:5060;rport=40000;branch=z9hG4bK-b;received=10.0.0.9"},
      {"no rport, the host is the source: unchanged", "SIP/2.0/UDP 10.0.0.9:5999;branch=z9hG4bK-c",
       "SIP/2.0/UDP 10.0.0.9:5999;branch=z9hG4bK-c"},
      {"no rport, another host: received", "SIP/2.0/UDP host.example:5999;branch=z9hG4bK-d",
       "SIP/2.0/UDP host.example:5999;branch=z9hG4bK-d;received=10.0.0.9"},
      {"a stale received is replaced", "SIP/2.0/UDP host.example;received=1.1.1.1;branch=z9hG4bK-e",
       "SIP/2.0/UDP host.example;received=10.0.0.9;branch=z9hG4bK-e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string strText = Request("INFO");
    strText.replace(strText.find("Via: ") + 5, strlen(kVia) - 7, c.strVia);
    Parsed req(strText);
    ASSERT_TRUE(req.p) << strText;
    ASSERT_EQ(SipStampReceived(req.p, "10.0.0.9", 40000), 0);
    EXPECT_EQ(TopViaText(req.p), c.strExpected);
    // The raw 400's copy of the same field, with a second Via behind it left alone.
    EXPECT_EQ(SipStampReceivedText(c.strVia + ", SIP/2.0/UDP p.example;branch=z9hG4bK-p", "10.0.0.9", 40000),
              c.strExpected + ", SIP/2.0/UDP p.example;branch=z9hG4bK-p");
  }
  EXPECT_EQ(SipStampReceivedText("not a via", "10.0.0.9", 40000), "not a via");
}

TEST(SipAnswerPort, SourcePortOnlyWhenRportIsAskedFor) {
  struct Case {
    const char* label;
    std::string strVia;
    int nPort;   // for a request from port 40000
  };
  const Case cases[] = {
      {"rport", "SIP/2.0/UDP 10.0.0.9:5999;branch=z9hG4bK-a;rport", 40000},
      {"rport already filled", "SIP/2.0/UDP 10.0.0.9:5999;branch=z9hG4bK-a;rport=40000", 40000},
      {"sent-by port", "SIP/2.0/UDP 10.0.0.9:5999;branch=z9hG4bK-a", 5999},
      {"no port is 5060", "SIP/2.0/UDP 10.0.0.9;branch=z9hG4bK-a", 5060},
      {"maddr does not move the port off sent-by", "SIP/2.0/UDP 10.0.0.9:5999;maddr=224.0.1.75;branch=z9hG4bK-a", 5999},
      {"IPv6 sent-by", "SIP/2.0/UDP [::1]:5998;branch=z9hG4bK-a", 5998},
      {"unparsable: the source", "garbage", 40000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(SipAnswerPortOfText(c.strVia, 40000), c.nPort);
  }
  EXPECT_EQ(SipAnswerPort(nullptr, 40000), 40000);
}

}  // namespace
