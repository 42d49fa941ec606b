// Wire functions: INFO sending, body access, the envelope, and the masking of logged bodies.
#include "MgrFixture.h"
#include "src/ServiceContext/ServiceContext.h"
#include "tools/simcrypto/SimCrypto.h"

namespace {

using WireTest = ServiceTest;

// A body that is not XML, a root other than inf and an absent element all read as the empty
// string, so the value alone cannot tell a caller which case it met. In the id rows the element
// wins when it has text (9 over 5), and a missing or empty one gives the res attribute, 5. The
// total row shows that no other name gets this fallback.
TEST(GetInfoElemTest, ReadsChildrenOfTheInfRootOnly) {
  struct Row {
    const char* label;
    const char* szBody;
    const char* szElem;
    const char* szValue;
  } rows[] = {
      {"cmd", "<inf><cmd>2002</cmd></inf>", "cmd", "2002"},
      {"root is not inf", "<wem><cmd>2002</cmd></wem>", "cmd", ""},
      {"not xml", "cmd=2002", "cmd", ""},
      {"id element wins", "<inf><res id=\"5\">1</res><id>9</id></inf>", "id", "9"},
      {"id from the res attribute", "<inf><cmd>2002</cmd><res id=\"5\">1</res></inf>", "id", "5"},
      {"empty id falls back too", "<inf><id></id><res id=\"5\">1</res></inf>", "id", "5"},
      {"neither", "<inf><res>1</res></inf>", "id", ""},
      {"fallback is for id only", "<inf><res id=\"5\">1</res></inf>", "total", ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.szValue, GetInfoElem(row.szBody, row.szElem)) << row.label;
  }
}

// The match is on the exact text, not on its numeric value: " 0" and "00" would both parse as
// zero, yet they must give -1 like an unknown reason or an empty one.
TEST(ResToResultTest, MapsTheThreeReasonsOnly) {
  const std::pair<const char*, int> rows[] = {
      {"0", -100}, {"1", -101}, {"2", -102}, {"3", -1}, {" 0", -1}, {"", -1}, {"00", -1}};
  for (const auto& row : rows) EXPECT_EQ(row.second, ResToResult(row.first)) << '"' << row.first << '"';
}

TEST(MaskSecretsTest, NoSecretSurvivesAndNothingElseIsLost) {
  // vecSecrets lists what must be gone from the masked text and vecKept what must still be in it.
  // In nums only the third field of an entry is secret, so 801|1|cpw1 keeps 801|1| and the already
  // empty third field of 802|0| stays as it is. The unterminated and garbage rows are not
  // well-formed XML, so the masking cannot depend on a successful parse.
  struct Row {
    const char* label;
    const char* szBody;
    std::vector<std::string> vecSecrets;
    std::vector<std::string> vecKept;
  } rows[] = {
      {"create request",
       "<inf><cmd>2001</cmd><uc>801</uc><pw>0123456789ABCDEF0123456789ABCDEF</pw><rdes>QUJD</rdes>"
       "<nums>801|1|cpw1,802|0|,803|2|cpw3,</nums><opt sbj=\"s\" bg=\"0\" confpw=\"roompw\"/></inf>",
       {"0123456789ABCDEF", "cpw1", "cpw3", "roompw"},
       {"<uc>801</uc>", "<rdes>QUJD</rdes>", "801|1|", "802|0|,", "803|2|", "sbj=\"s\"", "bg=\"0\""}},
      {"nested pw", "<inf><conf><pw>deep</pw></conf></inf>", {"deep"}, {"<conf>"}},
      {"escaped password", "<inf><pw>a&amp;b</pw></inf>", {"a&amp;b", "a&b"}, {"<inf>"}},
      {"unterminated pw", "<inf><pw>opensecret", {"opensecret"}, {"<inf>"}},
      {"unterminated confpw", "<inf><opt confpw='half", {"half"}, {"<inf>"}},
      {"garbage around secrets", "junk confpw=\"zz\" <nums>1|2|cc,3|4|dd", {"zz", "cc", "dd"}, {"junk", "1|2|", "3|4|"}},
      {"other names untouched", "<inf><pwd>keep</pwd><nums2>a|b|c</nums2></inf>", {}, {"keep", "a|b|c"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::string masked = MaskSecrets(row.szBody);
    // The first row looks for half of its pw value, so a mask that covered just one half would
    // fail here too.
    for (const std::string& secret : row.vecSecrets) EXPECT_EQ(std::string::npos, masked.find(secret)) << masked;
    for (const std::string& kept : row.vecKept) EXPECT_NE(std::string::npos, masked.find(kept)) << masked;
  }
  EXPECT_EQ("", MaskSecrets(""));
}

TEST_F(WireTest, InfoRequestCarriesTheBodyAsIs) {
  const std::string body = "<inf><cmd>2043</cmd><uc>801</uc><id>1234567890</id></inf>";
  // The cmd part with the opening inf takes 20 bytes, uc 12, id 19 and the closing tag 6, which
  // makes 57.
  ASSERT_EQ(57u, body.size());
  long transId = SipxSendInfo(Service(), body);
  ASSERT_GT(transId, 0);
  ASSERT_EQ(1u, Sent().size());
  const MemoryTransport::SentRequest sent = Sent()[0];
  // The value SipxSendInfo returns is the transaction id the transport recorded, which is how a
  // caller can match a later answer to its request.
  EXPECT_EQ(transId, sent.lTransId);
  EXPECT_EQ(body, sent.strBody);
  for (const char* part : {"INFO sip:8000@127.0.0.1 SIP/2.0", "sip:alice@127.0.0.1", "Dorvi v1.0",
                           "Client Request", "text/xml"}) {
    EXPECT_NE(std::string::npos, sent.strText.find(part)) << part << " in\n" << sent.strText;
  }
  // This body has no pw, nums or confpw, so masking leaves the logged text equal to what was sent.
  EXPECT_EQ(1, m_log.Count("Send SIP Body:" + body));
}

// The leave line tells the two failures apart: a failed build returns before it is logged, a
// failed send still logs it. The log is cleared once, so the count of 1 covers both calls, and it
// also shows that the forced build failure did not last into the second call.
TEST_F(WireTest, FailedBuildOrSendIsNegative) {
  m_pTransport->FailNextBuild();
  m_log.Clear();
  EXPECT_LT(SipxSendInfo(Service(), "<inf/>"), 0);
  EXPECT_EQ(0, m_log.Count("Leave SipxSendInfo()."));
  m_pTransport->FailNextSend();
  EXPECT_LT(SipxSendInfo(Service(), "<inf/>"), 0);
  EXPECT_EQ(1, m_log.Count("Leave SipxSendInfo()."));
  EXPECT_TRUE(Sent().empty());
}

TEST_F(WireTest, LoggedBodiesAreMasked) {
  SipxSendInfo(Service(), "<inf><cmd>2001</cmd><pw>ANSWER</pw><nums>801|1|contact,</nums></inf>");
  std::string text = m_log.Text();
  EXPECT_EQ(std::string::npos, text.find("ANSWER"));
  EXPECT_EQ(std::string::npos, text.find("contact"));
  // Each secret becomes three stars whatever its length, and the comma that ends the nums entry
  // stays outside the mask.
  EXPECT_EQ(1, m_log.Count("Send SIP Body:<inf><cmd>2001</cmd><pw>***</pw><nums>801|1|***,</nums></inf>"));
}

TEST_F(WireTest, RandomStringRequestOfAnEmptyNumberKeepsTheElement) {
  std::string none;
  ServiceContext::Instance().SetCredentialSource(&none, &none);
  ASSERT_GT(SipxSendRandStrReq(Service()), 0);
  // The credential source belongs to the shared ServiceContext instance, so the service's own
  // number and password are set again before the body is examined.
  ServiceContext::Instance().SetCredentialSource(&Service().m_strUcNumber, &Service().m_strUcPassword);
  XmlCursor body(LastBody());
  // GetInfoElem gives "" for an absent element as well as for an empty one, so the cursor is
  // needed to prove that uc is really there.
  EXPECT_TRUE(body.SeekChild("uc"));
  EXPECT_EQ("", body.ChildText());
  EXPECT_EQ("1023", GetInfoElem(LastBody(), "cmd"));
}

// The challenge answer as the server checks it: MD5 of number, password and the decrypted random
// string.
TEST_F(WireTest, EnvelopeCarriesTheChallengeAnswer) {
  // The explicit length of 8 keeps the zero byte and what follows it. Built from the literal
  // alone, the string would end after "R4nd", and the test would miss code that cuts the decrypted
  // text at its first zero.
  const std::string random("R4nd\0m!!", 8);
  // strDecrypted is what the expected answer is computed from. When strRdes yields nothing the
  // envelope is still built, with an answer over number, password and an empty string.
  struct Row {
    const char* label;
    std::string strRdes;
    std::string strDecrypted;
  } rows[] = {
      {"whole block", simcrypto::EncryptWithPairKey("801", "secret", random, "IVIVIVIV"), random},
      {"not base64", "***", ""},
      {"IV only", "SVZJVklWSVY=", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    XmlCursor doc;
    // The cursor must be left where AppendChild adds to the inf root, because GetInfoElem reads
    // the root's children and would not find an id placed deeper.
    BuildBaseCmdBody(doc, row.strRdes, 2009);
    doc.AppendChild("id", 77);
    std::string body = doc.DocText();
    EXPECT_EQ("2009", GetInfoElem(body, "cmd"));
    EXPECT_EQ("801", GetInfoElem(body, "uc"));
    EXPECT_EQ(simcrypto::ExpectedPw("801", "secret", row.strDecrypted), GetInfoElem(body, "pw"));
    // The received string goes back unchanged, even where it could not be decrypted.
    EXPECT_EQ(row.strRdes, GetInfoElem(body, "rdes"));
    EXPECT_EQ("77", GetInfoElem(body, "id")) << "the command's own elements follow the envelope";
  }
}

TEST_F(WireTest, ServerRequestIsAnsweredWith200) {
  // Logged out: the manager drops the request, which leaves the answer to this test.
  Mgr().m_lGuiStatus = E_STATUS_LOGOUT;
  long transId = m_pTransport->InjectRequest("<inf><cmd>2036</cmd></inf>", Delivery::Synchronous);
  // The event carries a synthetic message, not the injected request, so the transaction id is what
  // ties the answer to that request.
  SipMessage* pMsg = SipMsgSynthetic(0);
  SipEvent ev{SIP_EVENT_REQUEST, pMsg, transId};
  EXPECT_EQ(0, SipxSendRspForInfo(&ev));
  SipMsgFree(pMsg);
  auto responses = m_pTransport->SentResponses();
  ASSERT_EQ(1u, responses.size());
  EXPECT_EQ(transId, responses[0].lTransId);
  EXPECT_EQ(200, responses[0].nStatus);

  // No request was injected under this id, so there is nothing to answer and the call must report
  // -1.
  ev.lTransId = transId + 1000;
  EXPECT_EQ(-1, SipxSendRspForInfo(&ev));
}

// An event whose message has no body must read as empty text and log the error, rather than fail
// the caller.
TEST_F(WireTest, MissingBodyReadsEmpty) {
  SipMessage* pMsg = SipMsgSynthetic(408);
  SipEvent ev{SIP_EVENT_TIMEOUT, pMsg, 1};
  EXPECT_EQ("", GetSipBody(&ev));
  EXPECT_EQ(1, m_log.Count("[Error] Get msg body error.\nLeave GetSipBody()."));
  SipMsgFree(pMsg);
}

}  // namespace
