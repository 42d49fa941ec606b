// The UDP transport against raw datagrams: hostile and torture input, peers it does not know,
// refused sends, start-up errors and stopping with work in flight.
#include <dirent.h>
#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/TortureDir.h"
#include "platform/SipMessage.h"
#include "tests/sip_udp/SippPeer.h"
#include "tests/sip_udp/UdpTestKit.h"

namespace {

const char kBody[] = "<inf><cmd>2031</cmd><id>9</id></inf>";

// The stack answers rx's INFO with 200 and the peer gets it: the stack is alive and well.
void ExpectServesInfo(RecordingSink* sink, RawPeer* peer, const NetTransport& stack, const std::string& branch) {
  const size_t nBefore = sink->EventsOfType(SIP_EVENT_REQUEST).size();
  ASSERT_TRUE(peer->SendTo(stack.ListenIp(), stack.Port(), InfoFrom(*peer, stack.ListenIp(), stack.Port(), branch, kBody)));
  const std::string strReply = peer->Receive(2000);
  EXPECT_EQ(StatusOf(strReply), 200) << strReply;
  EXPECT_EQ(sink->EventsOfType(SIP_EVENT_REQUEST).size(), nBefore + 1);
}

TEST_F(UdpStackTest, RequestFromUnknownAddressIsRefusedUnlessAllowed) {
  struct Case {
    const char* label;
    std::vector<std::string> vecAllowed;
    int nStatus;
    size_t nDelivered;
  };
  const Case cases[] = {
      {"never sent to 127.0.0.2", {}, 403, 0},
      {"127.0.0.2 allowed by option", {"127.0.0.2"}, 200, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    NetOptions options;
    options.vecAllowedPeers = c.vecAllowed;
    std::shared_ptr<NetTransport> pStack = StartStack(options);
    ASSERT_TRUE(pStack);
    m_sink.AnswerRequests(200);
    const size_t nDeliveredBefore = m_sink.EventsOfType(SIP_EVENT_REQUEST).size();
    RawPeer spoofer("127.0.0.2");   // loopback takes the whole 127/8
    ASSERT_TRUE(spoofer.Ok());
    ASSERT_TRUE(spoofer.SendTo("127.0.0.1", pStack->Port(),
                               InfoFrom(spoofer, "127.0.0.1", pStack->Port(), "z9hG4bK-spoof-0001", kBody)));
    const std::string strReply = spoofer.Receive(2000);
    EXPECT_EQ(StatusOf(strReply), c.nStatus) << strReply;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(m_sink.EventsOfType(SIP_EVENT_REQUEST).size() - nDeliveredBefore, c.nDelivered);
  }
}

TEST_F(UdpStackTest, PeerWeSentToMaySendRequests) {
  std::shared_ptr<NetTransport> pStack = StartStack();
  ASSERT_TRUE(pStack);
  m_sink.AnswerRequests(200);
  RawPeer server;
  ASSERT_TRUE(server.Ok());
  ASSERT_GT(SendInfo(server.Port()), 0);
  ASSERT_NE(server.Receive(2000), "");   // our INFO, left unanswered
  ExpectServesInfo(&m_sink, &server, *pStack, "z9hG4bK-known-0001");
}

// Status lines expected back for requests the stack refuses before any transaction.
TEST_F(UdpStackTest, RefusedRequestsGetTheirStatus) {
  struct Case {
    const char* label;
    std::string strText;
    int nStatus;
  };
  // rport: the answers come back to the test's port, not to sent-by's 5999.
  const std::string strVia = "Via: SIP/2.0/UDP 127.0.0.1:5999;rport;branch=z9hG4bK-";
  const std::string strRest =
      "From: <sip:s@127.0.0.1>;tag=1\r\nTo: <sip:c@127.0.0.1>\r\nCall-ID: refused@test\r\nMax-Forwards: 70\r\n";
  const Case cases[] = {
      {"REGISTER is not served", "REGISTER sip:c@127.0.0.1 SIP/2.0\r\n" + strVia + "reg\r\n" + strRest +
                                     "CSeq: 1 REGISTER\r\nContent-Length: 0\r\n\r\n", 405},
      {"CSeq method differs", "INFO sip:c@127.0.0.1 SIP/2.0\r\n" + strVia + "mis\r\n" + strRest +
                                  "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n", 400},
      {"Call-ID missing", "INFO sip:c@127.0.0.1 SIP/2.0\r\n" + strVia + "cid\r\nFrom: <sip:s@h>;tag=1\r\n"
                              "To: <sip:c@h>\r\nCSeq: 1 INFO\r\nContent-Length: 0\r\n\r\n", 400},
      {"From unparsable", "INFO sip:c@127.0.0.1 SIP/2.0\r\n" + strVia + "frm\r\nFrom: \"unterminated <sip:s@h>;tag=1\r\n"
                              "To: <sip:c@h>\r\nCall-ID: x@y\r\nCSeq: 1 INFO\r\nContent-Length: 0\r\n\r\n", 400},
      {"unknown version", "INFO sip:c@127.0.0.1 SIP/3.0\r\n" + strVia + "ver\r\n" + strRest +
                              "CSeq: 1 INFO\r\nContent-Length: 0\r\n\r\n", 505},
      {"unknown URI scheme", "INFO tel:+15551234 SIP/2.0\r\n" + strVia + "tel\r\n" + strRest +
                                 "CSeq: 1 INFO\r\nContent-Length: 0\r\n\r\n", 416},
  };
  std::shared_ptr<NetTransport> pStack = StartServingStack(0);
  ASSERT_TRUE(pStack);
  RawPeer peer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(peer.SendTo("127.0.0.1", pStack->Port(), c.strText));
    const std::string strReply = peer.Receive(2000);
    EXPECT_EQ(StatusOf(strReply), c.nStatus) << strReply;
    if (c.nStatus == 405) {
      EXPECT_NE(strReply.find("Allow: INFO"), std::string::npos) << strReply;
    }
  }
  EXPECT_TRUE(m_sink.Events().empty());
}

TEST_F(UdpStackTest, UnparsableDatagramsAreDroppedAndCounted) {
  std::shared_ptr<NetTransport> pStack = StartServingStack(200);
  ASSERT_TRUE(pStack);
  RawPeer peer;
  const std::string strGarbage[] = {
      "",                                   // empty datagram
      "\r\n\r\n",                           // keep-alive
      std::string(1400, '\0'),
      "INFO\r\n\r\n",
      "SIP/2.0 200\r\nVia: SIP/2.0/UDP x;branch=z9hG4bK1\r\n",
      std::string("INFO sip:c@127.0.0.1 SIP/2.0\r\nContent-Length: 99999\r\n\r\n") + "\xff\xfe",
  };
  for (const std::string& strDatagram : strGarbage) ASSERT_TRUE(peer.SendTo("127.0.0.1", pStack->Port(), strDatagram));
  ExpectServesInfo(&m_sink, &peer, *pStack, "z9hG4bK-after-garbage");
  EXPECT_GE(pStack->DroppedDatagrams(), 5);
  EXPECT_EQ(m_sink.Events().size(), 1u);
}

// The Call-ID of the first message in text (names compared without case, compact form too).
std::string CallIdOf(const std::string& text) {
  for (size_t nLine = text.find("\r\n"); nLine != std::string::npos && text.compare(nLine, 4, "\r\n\r\n") != 0;
       nLine = text.find("\r\n", nLine + 2)) {
    const size_t nColon = text.find(':', nLine);
    const size_t nEnd = text.find("\r\n", nLine + 2);
    if (nColon == std::string::npos || nColon > nEnd) continue;
    const std::string strName = text.substr(nLine + 2, nColon - nLine - 2);
    if (strcasecmp(strName.c_str(), "call-id") != 0 && strcasecmp(strName.c_str(), "i") != 0) continue;
    const size_t nValue = text.find_first_not_of(' ', nColon + 1);
    return text.substr(nValue, nEnd - nValue);
  }
  return "";
}

// The message as a proxy beside the test would pass it on: with a top Via of the test's own that
// asks for rport, so that the answer comes back here rather than to the message's own sent-by.
std::string ThroughTestVia(const std::string& text, const RawPeer& peer, size_t index) {
  const size_t nEnd = text.find("\r\n");
  if (nEnd == std::string::npos) return text;
  return text.substr(0, nEnd + 2) + "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.Port()) +
         ";rport;branch=z9hG4bK-torture-" + std::to_string(index) + "\r\n" + text.substr(nEnd + 2);
}

// RFC 4475's messages: valid requests get a final status (we serve only INFO and OPTIONS), the
// responses among them match nothing and stay unanswered, and the invalid ones may be answered
// with an error or dropped; the stack serves on afterwards.
TEST_F(UdpStackTest, TortureMessagesNeitherBreakNorFoolTheStack) {
  const std::string strDir = TortureDir();
  DIR* pDir = opendir(strDir.c_str());
  if (!pDir) GTEST_SKIP() << "no torture messages at " << strDir;
  std::vector<std::string> vecNames;
  while (dirent* pEntry = readdir(pDir)) {
    const std::string strName = pEntry->d_name;
    if (strName.size() > 4 && strName.compare(strName.size() - 4, 4, ".dat") == 0) vecNames.push_back(strName);
  }
  closedir(pDir);
  std::sort(vecNames.begin(), vecNames.end());

  enum Expect { Refused, Silent, ErrorOrNothing };
  // RFC 4475 3.1.1 valid, 3.2-3.4 semantic cases: requests, each with a final status.
  const std::map<std::string, Expect> mapExpect = {
      {"wsinv", Refused},    {"intmeth", Refused},  {"esc01", Refused},     {"escnull", Refused},
      {"esc02", Refused},    {"lwsdisp", Refused},  {"longreq", Refused},   {"dblreq", Refused},
      {"semiuri", Refused},  {"transports", Refused}, {"mpart01", Refused}, {"badbranch", Refused},
      {"insuf", Refused},    {"unkscm", Refused},   {"novelsc", Refused},   {"unksm2", Refused},
      {"bext01", Refused},   {"invut", Refused},    {"regaut01", Refused},  {"multi01", Refused},
      {"mcl01", Refused},    {"zeromf", Refused},   {"cparam01", Refused},  {"cparam02", Refused},
      {"regescrt", Refused}, {"sdp01", Refused},    {"inv2543", Refused},
      // Responses: no transaction of ours, no answer.
      {"unreason", Silent},  {"noreason", Silent},  {"bcast", Silent},      {"bigcode", Silent},
      {"scalarlg", Silent},
  };

  std::shared_ptr<NetTransport> pStack = StartServingStack(200);
  ASSERT_TRUE(pStack);
  RawPeer peer;
  std::map<std::string, std::string> mapSent;   // Call-ID -> file name
  for (const std::string& strName : vecNames) {
    const std::string strText = ReadWholeFile(strDir + "/" + strName);
    mapSent[CallIdOf(strText)] = strName;
    ASSERT_TRUE(peer.SendTo("127.0.0.1", pStack->Port(), ThroughTestVia(strText, peer, mapSent.size()))) << strName;
  }
  std::map<std::string, std::vector<int>> mapAnswers;   // file name -> statuses received
  for (std::string strReply = peer.Receive(1000); !strReply.empty(); strReply = peer.Receive(300)) {
    auto it = mapSent.find(CallIdOf(strReply));
    mapAnswers[it == mapSent.end() ? "?" + CallIdOf(strReply) : it->second].push_back(StatusOf(strReply));
  }
  for (const std::string& strName : vecNames) {
    SCOPED_TRACE(strName);
    const std::string strTag = strName.substr(0, strName.size() - 4);
    auto it = mapExpect.find(strTag);
    const Expect eExpect = it == mapExpect.end() ? ErrorOrNothing : it->second;
    const std::vector<int>& vecStatus = mapAnswers[strName];
    // 200 only for the OPTIONS among them.
    for (int nStatus : vecStatus) EXPECT_GE(nStatus, 200);
    if (eExpect == Refused) {
      EXPECT_FALSE(vecStatus.empty());
    } else if (eExpect == Silent) {
      EXPECT_TRUE(vecStatus.empty());
    }
  }
  EXPECT_EQ(mapAnswers.count("?"), 0u);
  EXPECT_TRUE(m_sink.Events().empty());
  ExpectServesInfo(&m_sink, &peer, *pStack, "z9hG4bK-after-torture");
}

TEST_F(UdpStackTest, SpoofedResponsesAreDroppedAndTheRealAnswerStillCompletes) {
  std::shared_ptr<NetTransport> pStack = StartStack();
  ASSERT_TRUE(pStack);
  RawPeer server;
  RawPeer otherPort;
  RawPeer otherIp("127.0.0.2");
  ASSERT_TRUE(server.Ok() && otherPort.Ok() && otherIp.Ok());
  const long lId = SendInfo(server.Port());
  ASSERT_GT(lId, 0);
  const std::string strRequest = server.Receive(2000);
  ASSERT_NE(strRequest, "");
  struct Case {
    const char* label;
    RawPeer* pSender;
    std::string strText;
  };
  const Case cases[] = {
      {"right branch from 127.0.0.2", &otherIp, AnswerTo(strRequest, 200)},
      {"right branch from the server's IP, another port", &otherPort, AnswerTo(strRequest, 200)},
      {"from the server, top Via not ours", &server, AnswerTo(strRequest, 200, "10.9.9.9:5060")},
      {"from the server, our IP with another port in Via", &server,
       AnswerTo(strRequest, 200, "127.0.0.1:" + std::to_string(otherPort.Port()))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(c.pSender->SendTo("127.0.0.1", pStack->Port(), c.strText));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(m_sink.Events().empty());
  ASSERT_TRUE(server.SendTo("127.0.0.1", pStack->Port(), AnswerTo(strRequest, 200)));
  const std::vector<SeenEvent> vecEvents = m_sink.WaitForTrans(lId, 1, 2000);
  ASSERT_EQ(vecEvents.size(), 1u);
  EXPECT_EQ(vecEvents[0].lType, SIP_EVENT_RESPONSE);
  EXPECT_EQ(vecEvents[0].lStatus, 200);
}

// A server transaction repeats its last response (provisional, then final) to retransmissions,
// and its final answer until Timer J; after that the same request is a new one.
TEST_F(UdpStackTest, ReceivedRequestRepeatsItsLastResponseUntilTimerJ) {
  NetOptions options;
  options.lT1Ms = 20;   // Timer J and the unanswered limit at 1.28 s
  options.vecAllowedPeers = {"127.0.0.1"};
  options.bAnswerLeftRequests = false;   // the test answers, later
  std::shared_ptr<NetTransport> pStack = StartStack(options);
  ASSERT_TRUE(pStack);
  RawPeer peer;
  const std::string strInfo = InfoFrom(peer, "127.0.0.1", pStack->Port(), "z9hG4bK-repeat-0001", kBody);
  auto sendInfo = [&] { ASSERT_TRUE(peer.SendTo("127.0.0.1", pStack->Port(), strInfo)); };
  auto answer = [&](long transId, int status) {
    SipMessage* pRsp = nullptr;
    ASSERT_EQ(pStack->BuildResponse(&pRsp, status, transId), 0);
    ASSERT_EQ(pStack->SendResponse(transId, pRsp), 0);
  };
  sendInfo();
  ASSERT_TRUE(m_sink.WaitUntil([](const std::vector<SeenEvent>& all) { return all.size() == 1; }, 2000));
  const long lId = m_sink.Events()[0].lTransId;
  sendInfo();
  EXPECT_EQ(peer.Receive(200), "") << "absorbed while unanswered";
  answer(lId, 180);
  const std::string strRinging = peer.Receive(2000);
  EXPECT_EQ(StatusOf(strRinging), 180) << strRinging;
  sendInfo();
  EXPECT_EQ(peer.Receive(2000), strRinging);
  answer(lId, 200);
  const std::string strOk = peer.Receive(2000);
  EXPECT_EQ(StatusOf(strOk), 200) << strOk;
  sendInfo();
  EXPECT_EQ(peer.Receive(2000), strOk);
  SipMessage* pLate = nullptr;
  EXPECT_NE(pStack->BuildResponse(&pLate, 200, lId), 0) << "answered: nothing more to build";
  EXPECT_EQ(m_sink.Events().size(), 1u);

  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  sendInfo();
  EXPECT_TRUE(m_sink.WaitUntil([](const std::vector<SeenEvent>& all) { return all.size() == 2; }, 2000))
      << "past Timer J the request is delivered afresh";
}

// A request the host leaves unanswered, with the stack's own answer off, ends silently at 64*T1;
// a late answer is refused.
TEST_F(UdpStackTest, UnansweredRequestEndsSilentlyAt64T1) {
  NetOptions options;
  options.lT1Ms = 20;
  options.vecAllowedPeers = {"127.0.0.1"};
  options.bAnswerLeftRequests = false;
  std::shared_ptr<NetTransport> pStack = StartStack(options);
  ASSERT_TRUE(pStack);
  RawPeer peer;
  ASSERT_TRUE(peer.SendTo("127.0.0.1", pStack->Port(),
                          InfoFrom(peer, "127.0.0.1", pStack->Port(), "z9hG4bK-silent-0001", kBody)));
  ASSERT_TRUE(m_sink.WaitUntil([](const std::vector<SeenEvent>& all) { return all.size() == 1; }, 2000));
  const long lId = m_sink.Events()[0].lTransId;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  SipMessage* pLate = nullptr;
  EXPECT_NE(pStack->BuildResponse(&pLate, 200, lId), 0);
  EXPECT_EQ(pLate, nullptr);
  EXPECT_EQ(peer.Receive(100), "");
  EXPECT_EQ(m_sink.Events().size(), 1u);
}

// Once answered, a request is neither sent again nor answered twice: what still comes for it
// (the answer again, a late provisional, another final) raises nothing.
TEST_F(UdpStackTest, CompletedRequestAbsorbsLateAnswersAndStopsRetransmitting) {
  NetOptions options;
  options.lT1Ms = 100;
  std::shared_ptr<NetTransport> pStack = StartStack(options);
  ASSERT_TRUE(pStack);
  RawPeer server;
  const long lId = SendInfo(server.Port());
  ASSERT_GT(lId, 0);
  const std::string strRequest = server.Receive(2000);
  ASSERT_NE(strRequest, "");
  for (int nStatus : {200, 200, 180, 486}) ASSERT_TRUE(server.SendTo("127.0.0.1", pStack->Port(), AnswerTo(strRequest, nStatus)));
  ASSERT_EQ(m_sink.WaitForTrans(lId, 1, 2000).size(), 1u);
  // Past several of Timer E's intervals at T1 100 ms; a retransmission sent before the answer
  // arrived may still be on its way, so only later ones count.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  while (!server.Receive(0).empty()) {
  }
  EXPECT_EQ(server.Receive(700), "");
  const std::vector<SeenEvent> vecSeen = m_sink.WaitForTrans(lId, 2, 0);
  ASSERT_EQ(vecSeen.size(), 1u);
  EXPECT_EQ(vecSeen[0].lStatus, 200);
}

// The limit counts the Via and Contact the stack adds: a request that renders to exactly the
// limit leaves whole, one byte more is refused at once and raises no transport error.
TEST_F(UdpStackTest, RequestLongerThanOneDatagramIsRefusedAtOnce) {
  NetOptions options;
  options.lT1Ms = 10000;   // no retransmission may arrive while the test listens
  options.bListenTcp = false;   // UDP alone: nothing moves to TCP for its size
  std::shared_ptr<NetTransport> pStack = StartStack(options);
  ASSERT_TRUE(pStack);
  RawPeer server;
  ASSERT_GT(SendInfo(server.Port(), std::string(60000, 'a')), 0);
  const size_t nOverhead = server.Receive(2000).size() - 60000;
  ASSERT_LT(nOverhead, 2000u);
  struct Case {
    const char* label;
    size_t nBody;
    bool bSent;
  };
  const Case cases[] = {
      {"exactly the limit", kSipUdpMaxMessage - nOverhead, true},
      {"one byte over", kSipUdpMaxMessage - nOverhead + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const long lId = SendInfo(server.Port(), std::string(c.nBody, 'b'));
    const std::string strWire = server.Receive(c.bSent ? 2000 : 300);
    if (c.bSent) {
      EXPECT_GT(lId, 0);
      EXPECT_EQ(strWire.size(), kSipUdpMaxMessage);
    } else {
      EXPECT_LT(lId, 0);
      EXPECT_EQ(strWire, "");
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(m_sink.Events().empty());
}

TEST_F(UdpStackTest, SendIsRefusedWhenTheRequestCannotGoAnywhere) {
  struct Case {
    const char* label;
    const char* dest;
  };
  const Case cases[] = {
      {"port out of range", "sip:conf@127.0.0.1:70000"},
      {"port not a number", "sip:conf@127.0.0.1:50x"},
      {"unresolvable host", "sip:conf@no-such-host.invalid"},
      {"IPv6 host on an IPv4 socket", "sip:conf@[::1]:5060"},
  };
  std::shared_ptr<NetTransport> pStack = StartStack();
  ASSERT_TRUE(pStack);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SipMessage* pMsg = nullptr;
    if (SipInfoBuild(&pMsg, c.dest, "sip:8001@127.0.0.1") != 0) continue;   // refused even earlier
    EXPECT_LT(SipInfoSend(pMsg), 0);
  }
  EXPECT_LT(pStack->SendRequest(nullptr), 0);
  SipMessage* pOut = nullptr;
  EXPECT_NE(pStack->BuildResponse(&pOut, 200, 999999), 0);
  EXPECT_EQ(pOut, nullptr);
  EXPECT_NE(pStack->SendResponse(999999, SipMsgSynthetic(200)), 0);
  EXPECT_TRUE(m_sink.Events().empty());
}

TEST_F(UdpStackTest, StartReportsBadOptions) {
  RawPeer holder;   // keeps its port taken
  struct Case {
    const char* label;
    std::string strIp;
    int nPort;
    long lT1Ms;
    std::vector<std::string> vecAllowed;
  };
  const Case cases[] = {
      {"not an address", "localhost", 0, 500, {}},
      {"port taken", "127.0.0.1", holder.Port(), 500, {}},
      {"port out of range", "127.0.0.1", 65536, 500, {}},
      {"T1 zero", "127.0.0.1", 0, 0, {}},
      {"allowed peer not an address", "127.0.0.1", 0, 500, {"server.example.com"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    NetOptions options;
    options.strListenIp = c.strIp;
    options.nListenPort = c.nPort;
    options.lT1Ms = c.lT1Ms;
    options.vecAllowedPeers = c.vecAllowed;
    std::string strError;
    EXPECT_EQ(NetTransport::Start(options, &strError), nullptr);
    EXPECT_NE(strError, "");
  }
}

TEST_F(UdpStackTest, StopEndsPendingTransactionsSilently) {
  std::shared_ptr<NetTransport> pStack = StartServingStack(0);
  ASSERT_TRUE(pStack);
  RawPeer silent;
  for (int i = 0; i < 20; ++i) ASSERT_GT(SendInfo(silent.Port()), 0);
  // And a received request the host never answers.
  ASSERT_TRUE(silent.SendTo("127.0.0.1", pStack->Port(),
                            InfoFrom(silent, "127.0.0.1", pStack->Port(), "z9hG4bK-pending-01", kBody)));
  ASSERT_TRUE(m_sink.WaitUntil([](const std::vector<SeenEvent>& all) { return !all.empty(); }, 2000));
  const size_t nSeen = m_sink.Events().size();
  const auto start = std::chrono::steady_clock::now();
  pStack->Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_LT(pStack->SendRequest(nullptr), 0);
  SipMessage* pMsg = nullptr;
  ASSERT_EQ(SipInfoBuild(&pMsg, "sip:conf@127.0.0.1:5060", "sip:8001@127.0.0.1"), 0);
  EXPECT_LT(pStack->SendRequest(pMsg), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));   // past the first retransmission
  EXPECT_EQ(m_sink.Events().size(), nSeen);
}

TEST_F(UdpStackTest, ServesIpv6Loopback) {
  NetOptions options;
  options.strListenIp = "::1";
  options.vecAllowedPeers = {"::1"};
  std::string strError;
  if (!NetTransport::Start(options, &strError)) GTEST_SKIP() << "no IPv6 loopback: " << strError;
  std::shared_ptr<NetTransport> pStack = StartStack(options);
  ASSERT_TRUE(pStack);
  m_sink.AnswerRequests(200);
  RawPeer peer("::1");
  ASSERT_TRUE(peer.Ok());
  ExpectServesInfo(&m_sink, &peer, *pStack, "z9hG4bK-v6-000001");
  const long lId = SendInfo(peer.Port(), kBody, "[::1]");
  ASSERT_GT(lId, 0);
  const std::string strRequest = peer.Receive(2000);
  EXPECT_NE(strRequest.find("Via: SIP/2.0/UDP [::1]:" + std::to_string(pStack->Port())), std::string::npos)
      << strRequest;
  EXPECT_NE(strRequest.find("Contact: <sip:8001@[::1]:" + std::to_string(pStack->Port()) + ">"), std::string::npos)
      << strRequest;
}

}  // namespace
