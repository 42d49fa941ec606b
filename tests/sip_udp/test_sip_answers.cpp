// The answering side, one row per rule over UDP and again over TCP: what the stack itself
// answers, where the answer goes, and what it writes about itself; raw datagrams and raw TCP
// connections on loopback, then SIPp and sipsak as real peers.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "common/FindProgram.h"
#include "platform/SipMessage.h"
#include "tests/sip_tcp/StreamPeer.h"
#include "tests/sip_udp/SippPeer.h"
#include "tests/sip_udp/UdpTestKit.h"

namespace {

const char kConfBody[] = "<inf><cmd>2031</cmd><id>1001</id><nums>802</nums></inf>";

// A request from the test's peer. {via} is the top Via's sent-by and parameters, {stack} the
// stack's address, {branch} the row's branch.
const char kRequest[] =
    "{method} sip:conf@{stack} SIP/2.0\r\n"
    "Via: SIP/2.0/{proto} {via};branch={branch}\r\n"
    "From: <sip:server@127.0.0.1>;tag=srv-{branch}\r\n"
    "To: <sip:conf@{stack}>\r\n"
    "Call-ID: {branch}@answers\r\n"
    "CSeq: 7 {method}\r\n"
    "Max-Forwards: 70\r\n"
    "{headers}"
    "Content-Length: {length}\r\n\r\n"
    "{body}";

std::string Fill(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& value : values) {
    size_t nAt = text.find(value.first);
    while (nAt != std::string::npos) {
      text.replace(nAt, value.first.size(), value.second);
      nAt = text.find(value.first, nAt + value.second.size());
    }
  }
  return text;
}

// The value of the first header called name in a message's text; "<absent>" when there is none.
std::string HeaderValue(const std::string& text, const std::string& name) {
  const std::string strNeedle = "\r\n" + name + ":";
  const size_t nAt = text.find(strNeedle);
  if (nAt == std::string::npos) return "<absent>";
  const size_t nBegin = text.find_first_not_of(' ', nAt + strNeedle.size());
  return text.substr(nBegin, text.find("\r\n", nAt + 2) - nBegin);
}

// Top Vias: {peer} is the sending socket's port, {listener} another socket's. Over UDP an answer
// goes to the source address, at the source port only when rport is asked for; over TCP always
// on the request's connection.
const char kRport[] = "127.0.0.1:{peer};rport";
const char kSentBy[] = "127.0.0.1:{listener}";
const char kForeignSentBy[] = "192.0.2.1:{listener}";
const char kMaddr[] = "127.0.0.1:{peer};maddr=127.0.0.2;rport";

struct AnswerCase {
  const char* label;
  std::string strMethod = "INFO";
  std::string strHeaders;                 // lines, each with its CRLF
  std::string strBody;
  std::string strLength;                  // Content-Length when it must not be the body's
  int nSinkStatus = 0;                    // what the host answers inside its sink; 0 nothing
  std::string strFirstMethod;             // a request of the same branch sent (and answered) first
  const char* pVia;                       // sent-by and parameters: kRport, kSentBy, ...
  int nStatus;
  std::map<std::string, std::string> mapHeaders;   // header -> value the answer must carry
  size_t nDelivered = 0;                  // requests the host sees
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.label; }

enum class Wire { Udp, Tcp };

void PrintTo(Wire wire, std::ostream* os) { *os << (wire == Wire::Tcp ? "over TCP" : "over UDP"); }

// The rows of RFC 3261's answering side. Every row sends its request twice: a retransmission
// must get the same answer, To tag and all, whether the stack or the host made it. Over TCP,
// where Timer J is zero, the second copy of an answered request is a new request: delivered
// again, and answered alike.
const AnswerCase kAnswerCases[] = {
    {"OPTIONS: 200 with what we allow, accept and support", "OPTIONS", "", "", "", 0, "", kRport, 200,
     {{"Allow", "INFO, OPTIONS, CANCEL"}, {"Accept", "application/xml, text/xml"}, {"Supported", ""}}, 0},
    {"an unknown method: 501", "FOO", "", "", "", 0, "", kRport, 501, {}, 0},
    {"a CANCEL that matches nothing: 481", "CANCEL", "", "", "", 0, "", kRport, 481, {}, 0},
    {"a CANCEL of an INFO still in its transaction: 200", "CANCEL", "", "", "", 200, "INFO", kRport, 200, {}, 1},
    {"no rport: the answer goes to the sent-by port", "INFO", "Content-Type: text/xml\r\n", kConfBody, "", 200, "",
     kSentBy, 200, {}, 1},
    {"no rport, the stack's own answer: to the sent-by port too", "FOO", "", "", "", 0, "", kSentBy, 501, {}, 0},
    {"Require of an unknown option: 420 naming it", "INFO", "Require: x-unknown\r\nContent-Type: text/xml\r\n",
     kConfBody, "", 200, "", kRport, 420, {{"Unsupported", "x-unknown"}}, 0},
    {"a body that is not XML by type: 415 with Accept", "INFO", "Content-Type: application/sdp\r\n", "v=0\r\n", "",
     200, "", kRport, 415, {{"Accept", "application/xml, text/xml"}}, 0},
    {"a compressed body: 415 with Accept-Encoding", "INFO", "Content-Type: text/xml\r\nContent-Encoding: gzip\r\n",
     kConfBody, "", 200, "", kRport, 415, {{"Accept-Encoding", "identity"}}, 0},
    {"left unanswered without a body: 400", "INFO", "", "", "", 0, "", kRport, 400, {}, 1},
    {"left unanswered, not XML: 400", "INFO", "Content-Type: text/xml\r\n", "cmd=2031", "", 0, "", kRport, 400, {}, 1},
    {"left unanswered, Content-Length short of the body: 400", "INFO", "Content-Type: text/xml\r\n", kConfBody, "12",
     0, "", kRport, 400, {}, 1},
    {"left unanswered, a conference nobody knows: 481", "INFO", "Content-Type: text/xml\r\n", kConfBody, "", 0, "",
     kRport, 481, {}, 1},
    {"received: the source address, at the sent-by port", "FOO", "", "", "", 0, "", kForeignSentBy, 501, {}, 0},
    {"maddr is not followed", "FOO", "", "", "", 0, "", kMaddr, 501, {}, 0},
    {"the host's own answer stands", "INFO", "Content-Type: text/xml\r\n", kConfBody, "", 486, "", kRport, 486, {}, 1},
};

// Over a stream the Content-Length frames the message, and what follows it starts the next one:
// the short Content-Length row is a datagram's case only. So is the CANCEL of an answered INFO:
// over a stream the INFO's transaction ended with its answer (TcpStackTest holds that 481).
std::vector<AnswerCase> StreamCases() {
  std::vector<AnswerCase> vecCases;
  for (const AnswerCase& c : kAnswerCases)
    if (c.strLength.empty() && c.strFirstMethod.empty()) vecCases.push_back(c);
  return vecCases;
}

class AnswerTest : public UdpStackTest, public ::testing::WithParamInterface<std::tuple<AnswerCase, Wire>> {};

TEST_P(AnswerTest, StackAnswersAsRfc3261Says) {
  const AnswerCase& c = std::get<0>(GetParam());
  const bool bTcp = std::get<1>(GetParam()) == Wire::Tcp;
  NetOptions options;
  options.vecAllowedPeers = {"127.0.0.1"};
  std::shared_ptr<NetTransport> pStack = StartStack(options);
  ASSERT_TRUE(pStack);
  m_sink.AnswerRequests(c.nSinkStatus);
  RawPeer peer;
  RawPeer listener;   // where sent-by points when the Via asks for no rport
  ASSERT_TRUE(peer.Ok() && listener.Ok());
  std::unique_ptr<StreamConn> pConn = bTcp ? StreamConn::Dial(pStack->Port()) : nullptr;
  ASSERT_TRUE(!bTcp || pConn);
  const std::string strStack = "127.0.0.1:" + std::to_string(pStack->Port());
  const std::string strPeerPort = std::to_string(bTcp ? pConn->LocalPort() : peer.Port());
  auto request = [&](const std::string& method, const std::string& headers, const std::string& body,
                     const std::string& length) {
    const std::string strVia = Fill(c.pVia, {{"{peer}", strPeerPort}, {"{listener}", std::to_string(listener.Port())}});
    return Fill(kRequest, {{"{method}", method}, {"{stack}", strStack}, {"{proto}", bTcp ? "TCP" : "UDP"},
                           {"{via}", strVia}, {"{branch}", "z9hG4bK-answers-1"}, {"{headers}", headers},
                           {"{length}", length.empty() ? std::to_string(body.size()) : length}, {"{body}", body}});
  };
  const bool bAtListener = !bTcp && std::string(c.pVia).find("{listener}") != std::string::npos;
  RawPeer& answered = bAtListener ? listener : peer;
  auto send = [&](const std::string& text) {
    return bTcp ? pConn->Send(text) : peer.SendTo("127.0.0.1", pStack->Port(), text);
  };
  auto receive = [&] { return bTcp ? pConn->ReadMessage(2000) : answered.Receive(2000); };
  std::string strFirstAnswer;
  if (!c.strFirstMethod.empty()) {
    ASSERT_TRUE(send(request(c.strFirstMethod, "Content-Type: text/xml\r\n", kConfBody, "")));
    strFirstAnswer = receive();
    ASSERT_NE(strFirstAnswer, "");
  }
  const std::string strRequest = request(c.strMethod, c.strHeaders, c.strBody, c.strLength);
  ASSERT_TRUE(send(strRequest));
  const std::string strAnswer = receive();
  EXPECT_EQ(StatusOf(strAnswer), c.nStatus) << strAnswer;
  for (const auto& header : c.mapHeaders) EXPECT_EQ(HeaderValue(strAnswer, header.first), header.second) << strAnswer;
  EXPECT_NE(HeaderValue(strAnswer, "To").find(";tag="), std::string::npos) << strAnswer;
  // RFC 3261 section 9.2: a CANCEL's answer carries the tag of its request's answer.
  if (!strFirstAnswer.empty()) {
    EXPECT_EQ(HeaderValue(strAnswer, "To"), HeaderValue(strFirstAnswer, "To"));
  }
  if (bAtListener) {
    EXPECT_EQ(peer.Receive(100), "") << "the source port got an answer too";
  }

  ASSERT_TRUE(send(strRequest));
  EXPECT_EQ(receive(), strAnswer) << "a retransmission gets the same answer";
  EXPECT_EQ(m_sink.EventsOfType(SIP_EVENT_REQUEST).size(), c.nDelivered * (bTcp ? 2 : 1));
}

// The row's label in letters and digits, and its transport, as a test name.
std::string RowName(const ::testing::TestParamInfo<std::tuple<AnswerCase, Wire>>& info) {
  std::string strName = std::get<1>(info.param) == Wire::Tcp ? "Tcp" : "Udp";
  bool bUpper = true;
  for (const char* p = std::get<0>(info.param).label; *p; ++p) {
    if (!isalnum(static_cast<unsigned char>(*p))) {
      bUpper = true;
      continue;
    }
    strName += bUpper ? static_cast<char>(toupper(static_cast<unsigned char>(*p))) : *p;
    bUpper = false;
  }
  return strName;
}

INSTANTIATE_TEST_SUITE_P(Udp, AnswerTest,
                         ::testing::Combine(::testing::ValuesIn(kAnswerCases), ::testing::Values(Wire::Udp)), RowName);
INSTANTIATE_TEST_SUITE_P(Tcp, AnswerTest,
                         ::testing::Combine(::testing::ValuesIn(StreamCases()), ::testing::Values(Wire::Tcp)), RowName);

// RFC 3581 section 4: a request osip cannot parse still gets its 400, with the rport it asked
// for filled in and received beside it, and with one To tag for all its retransmissions.
TEST_F(UdpStackTest, RawBadRequestFillsRportAndKeepsItsTag) {
  std::shared_ptr<NetTransport> pStack = StartServingStack(200);
  ASSERT_TRUE(pStack);
  RawPeer peer;
  const std::string strBroken = "INFO sip:conf@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                                std::to_string(peer.Port()) +
                                ";rport;branch=z9hG4bK-raw-1\r\nFrom: \"unterminated <sip:s@127.0.0.1>;tag=1\r\n"
                                "To: <sip:c@127.0.0.1>\r\nCall-ID: raw@answers\r\nCSeq: 7 INFO\r\nContent-Length: 0\r\n\r\n";
  ASSERT_TRUE(peer.SendTo("127.0.0.1", pStack->Port(), strBroken));
  const std::string strAnswer = peer.Receive(2000);
  ASSERT_EQ(StatusOf(strAnswer), 400) << strAnswer;
  EXPECT_EQ(pStack->DroppedDatagrams(), 1) << "not the raw path";
  const std::string strVia = HeaderValue(strAnswer, "Via");
  EXPECT_NE(strVia.find("rport=" + std::to_string(peer.Port())), std::string::npos) << strVia;
  EXPECT_NE(strVia.find("received=127.0.0.1"), std::string::npos) << strVia;
  EXPECT_EQ(strVia.find(";rport;"), std::string::npos) << strVia;
  ASSERT_TRUE(peer.SendTo("127.0.0.1", pStack->Port(), strBroken));
  EXPECT_EQ(peer.Receive(2000), strAnswer);
}

// Bound to the wildcard, the stack writes the address that routes to the peer, and takes the
// answers that come back to it.
TEST_F(UdpStackTest, WildcardListenWritesTheRoutesAddress) {
  NetOptions options;
  options.strListenIp = "0.0.0.0";
  std::shared_ptr<NetTransport> pStack = StartStack(options);
  ASSERT_TRUE(pStack);
  RawPeer server;
  const long lId = SendInfo(server.Port());
  ASSERT_GT(lId, 0);
  const std::string strRequest = server.Receive(2000);
  const std::string strPort = std::to_string(pStack->Port());
  EXPECT_EQ(HeaderValue(strRequest, "Via").find("SIP/2.0/UDP 127.0.0.1:" + strPort + ";"), 0u) << strRequest;
  EXPECT_NE(HeaderValue(strRequest, "Contact").find("@127.0.0.1:" + strPort), std::string::npos) << strRequest;
  EXPECT_EQ(strRequest.find("0.0.0.0"), std::string::npos) << strRequest;
  ASSERT_TRUE(server.SendTo("127.0.0.1", pStack->Port(), AnswerTo(strRequest, 200)));
  const std::vector<SeenEvent> vecEvents = m_sink.WaitForTrans(lId, 1, 2000);
  ASSERT_EQ(vecEvents.size(), 1u);
  EXPECT_EQ(vecEvents[0].lStatus, 200);
}

// A SIPp UAC checks the answers as a monitor or a proxy would: its Via carries no rport, so each
// answer must find SIPp at its sent-by port.
TEST_F(UdpStackTest, SippPeerGetsTheStacksOwnAnswers) {
  struct Case {
    const char* label;
    const char* method;
    const char* extra;   // header lines
    const char* status;
  };
  const Case cases[] = {
      {"OPTIONS ping", "OPTIONS", "", "200"},
      {"unknown method", "FOO", "", "501"},
      {"unknown option", "INFO", "Require: x-unknown\r\n", "420"},
  };
  std::shared_ptr<NetTransport> pStack = StartServingStack(200);
  ASSERT_TRUE(pStack);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string strScenario =
        std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"answers\">\n"
                    "  <send retrans=\"500\"><![CDATA[\n") +
        c.method + " sip:conf@[remote_ip]:[remote_port] SIP/2.0\n"
        "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
        "From: <sip:monitor@[local_ip]:[local_port]>;tag=[pid]SIPpTag[call_number]\n"
        "To: <sip:conf@[remote_ip]:[remote_port]>\n"
        "Call-ID: [call_id]\n"
        "CSeq: 1 " + c.method + "\n"
        "Max-Forwards: 70\n" + c.extra +
        "Content-Length: 0\n\n"
        "  ]]></send>\n"
        "  <recv response=\"" + c.status + "\"/>\n</scenario>\n";
    SippPeer sipp;
    SippPeer::Options options;
    options.strScenario = strScenario;
    options.strRemote = "127.0.0.1:" + std::to_string(pStack->Port());
    std::string strError;
    if (!sipp.Start(options, &strError)) GTEST_SKIP() << "SIPp cannot run: " << strError;
    EXPECT_EQ(sipp.Wait(10000), 0) << sipp.Output() << sipp.MessageLog();
  }
}

// sipsak pings as a monitor does, its exit status being what a Nagios check reads: 0 only for a
// 200 to its OPTIONS.
TEST_F(UdpStackTest, SipsakOptionsPingSeesTheHostUp) {
  const std::string strSipsak = FindProgram("sipsak");
  if (strSipsak.empty()) GTEST_SKIP() << "sipsak is not installed";
  std::shared_ptr<NetTransport> pStack = StartServingStack(200);
  ASSERT_TRUE(pStack);
  const std::string strCommand =
      "timeout 10 " + strSipsak + " -s sip:conf@127.0.0.1:" + std::to_string(pStack->Port()) + " > /dev/null 2>&1";
  const int nStatus = std::system(strCommand.c_str());
  ASSERT_TRUE(WIFEXITED(nStatus));
  EXPECT_EQ(WEXITSTATUS(nStatus), 0) << "1: another final status, 3: no answer";
  EXPECT_TRUE(m_sink.Events().empty()) << "the stack answered, not the host";
}

}  // namespace
