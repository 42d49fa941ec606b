// The stream transport against raw TCP ends: connections made on demand and reused, framing,
// answers on the request's connection, lost connections, the caps, and requests that move from
// UDP to TCP for their size.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/SipMessage.h"
#include "tests/sip_tcp/StreamPeer.h"
#include "tests/sip_udp/UdpTestKit.h"

namespace {

const char kBody[] = "<inf><cmd>2031</cmd><id>9</id></inf>";

long SendInfoTo(const std::string& uri, const std::string& body = kBody) {
  SipMessage* pMsg = nullptr;
  if (SipInfoBuild(&pMsg, uri.c_str(), "sip:8001@127.0.0.1") != 0) return -100;
  SipMsgSetContentType(pMsg, "text/xml");
  SipMsgSetBody(pMsg, body.data(), body.size());
  return SipInfoSend(pMsg);
}

std::string TcpUri(int port) { return "sip:conf@127.0.0.1:" + std::to_string(port) + ";transport=tcp"; }

// An INFO a server sends over a connection it opened from 127.0.0.1.
std::string ServerInfo(int localPort, int stackPort, const std::string& branch, const std::string& body = kBody) {
  return InfoText("127.0.0.1:" + std::to_string(localPort), "127.0.0.1:" + std::to_string(stackPort), "TCP", branch,
                  body);
}

// An attendee list of count entries, as large as the server's real ones.
std::string Attendees(int count) {
  std::string strBody = "<inf><cmd>1030</cmd><res>0</res><id>1001</id><list>";
  for (int i = 0; i < count; ++i) strBody += "<att><num>" + std::to_string(80000 + i) + "</num><right>1</right></att>";
  return strBody + "</list></inf>";
}

class TcpStackTest : public UdpStackTest {
 protected:
  // The stack serving 127.0.0.1 and answering its requests with 200.
  std::shared_ptr<NetTransport> StartServing(NetOptions options = NetOptions()) {
    options.vecAllowedPeers = {"127.0.0.1"};
    m_sink.AnswerRequests(200);
    return StartStack(options);
  }
  // A server connection sends one INFO and reads its answer: the stack serves streams.
  void ExpectServes(int stackPort, const std::string& branch) {
    std::unique_ptr<StreamConn> pConn = StreamConn::Dial(stackPort);
    ASSERT_TRUE(pConn);
    ASSERT_TRUE(pConn->Send(ServerInfo(pConn->LocalPort(), stackPort, branch)));
    EXPECT_EQ(StatusOf(pConn->ReadMessage(2000)), 200);
  }
};

TEST_F(TcpStackTest, RequestsToOnePeerShareOneConnectionWithoutRetransmissions) {
  NetOptions options;
  options.lT1Ms = 20;   // over UDP a retransmission would come within the wait below
  std::shared_ptr<NetTransport> pStack = StartStack(options);
  ASSERT_TRUE(pStack);
  StreamListener server;
  ASSERT_TRUE(server.Ok());
  const long lFirst = SendInfoTo(TcpUri(server.Port()));
  const long lSecond = SendInfoTo(TcpUri(server.Port()));
  ASSERT_GT(lFirst, 0);
  ASSERT_GT(lSecond, 0);
  std::unique_ptr<StreamConn> pConn = server.Accept(2000);
  ASSERT_TRUE(pConn);
  const std::string strFirst = pConn->ReadMessage(2000);
  const std::string strSecond = pConn->ReadMessage(2000);
  EXPECT_EQ(HeaderOf(strFirst, "Via").compare(0, 16, "SIP/2.0/TCP 127."), 0) << strFirst;
  EXPECT_NE(HeaderOf(strFirst, "Contact").find(";transport=tcp"), std::string::npos) << strFirst;
  EXPECT_EQ(pConn->ReadMessage(300), "") << "retransmitted over a stream";
  EXPECT_EQ(server.Accept(100), nullptr) << "a second connection to the same peer";
  ASSERT_TRUE(pConn->Send(ResponseTo(strSecond, 200) + ResponseTo(strFirst, 486)));
  const std::vector<SeenEvent> vecFirst = m_sink.WaitForTrans(lFirst, 1, 2000);
  const std::vector<SeenEvent> vecSecond = m_sink.WaitForTrans(lSecond, 1, 2000);
  ASSERT_EQ(vecFirst.size(), 1u);
  ASSERT_EQ(vecSecond.size(), 1u);
  EXPECT_EQ(vecFirst[0].lStatus, 486);
  EXPECT_EQ(vecSecond[0].lStatus, 200);
  EXPECT_EQ(pStack->Connections(), 1u);
}

// The stack listens for TCP on its UDP port and answers on the connection the request came on,
// however the stream cuts the messages.
TEST_F(TcpStackTest, ServerRequestsAreFramedAndAnsweredOnTheirConnection) {
  std::shared_ptr<NetTransport> pStack = StartServing();
  ASSERT_TRUE(pStack);
  std::unique_ptr<StreamConn> pConn = StreamConn::Dial(pStack->Port());
  ASSERT_TRUE(pConn);
  const int nLocal = pConn->LocalPort();
  const std::string strTwo = ServerInfo(nLocal, pStack->Port(), "z9hG4bK-two-0001") + "\r\n\r\n" +
                             ServerInfo(nLocal, pStack->Port(), "z9hG4bK-two-0002");
  const std::string strSplit = ServerInfo(nLocal, pStack->Port(), "z9hG4bK-split-01");
  ASSERT_TRUE(pConn->Send(strTwo));   // two at once, a keep-alive between them
  ASSERT_TRUE(pConn->Send(strSplit.substr(0, 100)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(pConn->Send(strSplit.substr(100)));
  for (const char* branch : {"z9hG4bK-two-0001", "z9hG4bK-two-0002", "z9hG4bK-split-01"}) {
    const std::string strReply = pConn->ReadMessage(2000);
    EXPECT_EQ(StatusOf(strReply), 200) << branch;
    EXPECT_NE(HeaderOf(strReply, "Via").find(branch), std::string::npos) << strReply;
  }
  EXPECT_EQ(m_sink.EventsOfType(SIP_EVENT_REQUEST).size(), 3u);
}

// Over a stream nothing is sent twice: an unanswered request times out at 64*T1 with one event.
TEST_F(TcpStackTest, UnansweredRequestTimesOutOnceWithoutRetransmission) {
  NetOptions options;
  options.lT1Ms = 20;
  std::shared_ptr<NetTransport> pStack = StartStack(options);
  ASSERT_TRUE(pStack);
  StreamListener server;
  const long lId = SendInfoTo(TcpUri(server.Port()));
  std::unique_ptr<StreamConn> pConn = server.Accept(2000);
  ASSERT_TRUE(pConn);
  ASSERT_NE(pConn->ReadMessage(2000), "");
  std::vector<SeenEvent> vecSeen = m_sink.WaitForTrans(lId, 1, 64 * 20 + 1000);
  ASSERT_EQ(vecSeen.size(), 1u);
  EXPECT_EQ(vecSeen[0].lType, SIP_EVENT_TIMEOUT);
  EXPECT_EQ(pConn->ReadMessage(200), "") << "retransmitted over a stream";
  vecSeen = m_sink.WaitForTrans(lId, 2, 0);
  EXPECT_EQ(vecSeen.size(), 1u) << "more than one outcome";
}

// A peer that closes a connection while our requests wait on it has not answered them: each goes
// once more, as it was sent, on a new connection; only a second loss is a transport error.
TEST_F(TcpStackTest, LostConnectionSendsEachWaitingRequestOnceMore) {
  enum class Peer { ReadsThenCloses, ClosesUnread };
  struct Case {
    const char* label;
    Peer eFirst;        // what the peer does with the first connection
    bool bSecondLost;   // it closes the second one too, after reading
  };
  const Case cases[] = {
      {"read, closed, answered on the new connection", Peer::ReadsThenCloses, false},
      {"closed before reading, answered on the new connection", Peer::ClosesUnread, false},
      {"read and closed twice", Peer::ReadsThenCloses, true},
  };
  std::shared_ptr<NetTransport> pStack = StartStack();
  ASSERT_TRUE(pStack);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    StreamListener server;
    const long arrIds[] = {SendInfoTo(TcpUri(server.Port())), SendInfoTo(TcpUri(server.Port()))};
    std::unique_ptr<StreamConn> pConn = server.Accept(2000);
    ASSERT_TRUE(pConn);
    std::vector<std::string> vecFirst;
    if (c.eFirst == Peer::ReadsThenCloses)
      for (int i = 0; i < 2; ++i) vecFirst.push_back(pConn->ReadMessage(2000));
    pConn.reset();
    pConn = server.Accept(2000);
    ASSERT_TRUE(pConn) << "no new connection";
    std::vector<std::string> vecSecond;
    for (int i = 0; i < 2; ++i) vecSecond.push_back(pConn->ReadMessage(2000));
    for (const std::string& strText : vecSecond) {
      ASSERT_NE(strText, "");
    }
    // The same text: the same branch, Call-ID and CSeq for the server's transaction to match.
    if (!vecFirst.empty()) {
      EXPECT_EQ(vecSecond, vecFirst);
    }
    if (c.bSecondLost) {
      pConn.reset();
    } else {
      ASSERT_TRUE(pConn->Send(ResponseTo(vecSecond[0], 200) + ResponseTo(vecSecond[1], 200)));
    }
    for (long lId : arrIds) {
      const std::vector<SeenEvent> vecSeen = m_sink.WaitForTrans(lId, 1, 2000);
      ASSERT_EQ(vecSeen.size(), 1u) << lId;
      EXPECT_EQ(vecSeen[0].lType, c.bSecondLost ? SIP_EVENT_TRANSPORT_ERROR : SIP_EVENT_RESPONSE);
    }
    if (c.bSecondLost) {
      EXPECT_EQ(server.Accept(300), nullptr) << "sent a third time";
    }
    // Nothing more comes for either: one outcome each.
    for (long lId : arrIds) EXPECT_EQ(m_sink.WaitForTrans(lId, 2, 100).size(), 1u) << lId;
  }
}

// Each fault ends the connection it came on, delivers nothing of the broken message, and leaves
// the stack serving the next connection.
TEST_F(TcpStackTest, BrokenStreamsEndTheirConnectionOnly) {
  struct Case {
    const char* label;
    std::string (*text)(int local, int stack);
    bool bCloseAfter;   // the peer ends its side after sending
  };
  const Case cases[] = {
      {"closed mid-message",
       [](int local, int stack) { return ServerInfo(local, stack, "z9hG4bK-cut-0001").substr(0, 200); }, true},
      {"Content-Length beyond the stream",
       [](int local, int stack) {
         std::string strText = ServerInfo(local, stack, "z9hG4bK-long-001");
         return strText.replace(strText.find("Content-Length: "), 20, "Content-Length: 9999");
       },
       true},
      {"no Content-Length",
       [](int local, int stack) {
         std::string strText = ServerInfo(local, stack, "z9hG4bK-none-001");
         const size_t nAt = strText.find("Content-Length: ");
         return strText.erase(nAt, strText.find("\r\n", nAt) + 2 - nAt);
       },
       false},
      {"Content-Length not a number",
       [](int local, int stack) {
         std::string strText = ServerInfo(local, stack, "z9hG4bK-nan-0001");
         return strText.replace(strText.find("Content-Length: "), 17, "Content-Length: x");
       },
       false},
  };
  std::shared_ptr<NetTransport> pStack = StartServing();
  ASSERT_TRUE(pStack);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const size_t nBefore = m_sink.EventsOfType(SIP_EVENT_REQUEST).size();
    std::unique_ptr<StreamConn> pConn = StreamConn::Dial(pStack->Port());
    ASSERT_TRUE(pConn);
    ASSERT_TRUE(pConn->Send(c.text(pConn->LocalPort(), pStack->Port())));
    if (c.bCloseAfter) {
      pConn.reset();
    } else {
      EXPECT_TRUE(pConn->WaitClosed(2000)) << "the stack kept a stream it cannot frame";
    }
    ExpectServes(pStack->Port(), std::string("z9hG4bK-after-") + c.label[0] + c.label[1]);
    EXPECT_EQ(m_sink.EventsOfType(SIP_EVENT_REQUEST).size(), nBefore + 1);
  }
}

TEST_F(TcpStackTest, ConnectionsBeyondTheCapAreClosedAndTheStackRecovers) {
  NetOptions options;
  options.nMaxConnections = 3;
  std::shared_ptr<NetTransport> pStack = StartServing(options);
  ASSERT_TRUE(pStack);
  std::vector<std::unique_ptr<StreamConn>> vecFlood;
  for (int i = 0; i < 8; ++i) vecFlood.push_back(StreamConn::Dial(pStack->Port()));
  size_t nClosed = 0;
  for (auto& pConn : vecFlood) {
    ASSERT_TRUE(pConn);
    if (pConn->WaitClosed(300)) ++nClosed;
  }
  EXPECT_EQ(nClosed, 5u);
  EXPECT_EQ(pStack->Connections(), 3u);
  vecFlood.clear();
  for (int i = 0; i < 100 && pStack->Connections() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ExpectServes(pStack->Port(), "z9hG4bK-after-flood");
}

TEST_F(TcpStackTest, IdleConnectionIsClosed) {
  NetOptions options;
  options.lIdleMs = 200;
  std::shared_ptr<NetTransport> pStack = StartServing(options);
  ASSERT_TRUE(pStack);
  std::unique_ptr<StreamConn> pConn = StreamConn::Dial(pStack->Port());
  ASSERT_TRUE(pConn);
  ASSERT_TRUE(pConn->Send(ServerInfo(pConn->LocalPort(), pStack->Port(), "z9hG4bK-idle-0001")));
  EXPECT_EQ(StatusOf(pConn->ReadMessage(2000)), 200);
  EXPECT_TRUE(pConn->WaitClosed(2000));
  EXPECT_EQ(pStack->Connections(), 0u);
}

// A peer that never reads gets no more than the cap held for it; then its connection goes.
TEST_F(TcpStackTest, SlowReaderIsCutOffAtTheBufferCap) {
  std::shared_ptr<NetTransport> pStack = StartServing();
  ASSERT_TRUE(pStack);
  std::unique_ptr<StreamConn> pConn = StreamConn::Dial(pStack->Port());
  ASSERT_TRUE(pConn);
  const int nLocal = pConn->LocalPort();
  bool bCut = false;
  // Large requests: each answer repeats their long Via, so the answers pile up quickly.
  const std::string strPad(1000, 'p');
  for (int i = 0; i < 20000 && !bCut; ++i) {
    std::string strInfo = ServerInfo(nLocal, pStack->Port(), "z9hG4bK-slow-" + std::to_string(i) + ";x=" + strPad);
    bCut = !pConn->Send(strInfo);
  }
  EXPECT_TRUE(bCut || pConn->WaitClosed(2000)) << "the stack buffered without end";
  // Cut for what it held, not for what it sent: it had served a good many first.
  EXPECT_GT(m_sink.EventsOfType(SIP_EVENT_REQUEST).size(), 100u);
  ExpectServes(pStack->Port(), "z9hG4bK-after-slow");
}

// ---------------------------------------------------------------- Timer J

// The same request as another method, without a body: its CANCEL, or an OPTIONS.
std::string AsMethod(const std::string& info, const std::string& method) {
  std::string strText = info.substr(0, info.find("Content-Type:"));
  strText.replace(0, 4, method);
  strText.replace(strText.find("CSeq: 7 INFO"), 12, "CSeq: 7 " + method);
  return strText + "Content-Length: 0\r\n\r\n";
}

// RFC 3261 17.2.2: Timer J is 64*T1 over UDP and zero over a stream, whose peer never sends
// again. A stream's answered transaction is gone with its answer: the same request once more
// is a new one, and a CANCEL of it matches nothing.
TEST_F(TcpStackTest, AnsweredStreamTransactionEndsAtItsFinalAnswer) {
  struct Case {
    const char* label;
    bool bTcp;
    size_t nEntriesAfter;   // server transactions once the 200 has gone
    int nCancelStatus;
    size_t nRepeatEvents;   // request events the same request raises once more
  };
  const Case cases[] = {
      {"UDP: kept until Timer J", false, 1, 200, 0},
      {"TCP: ended by its answer", true, 0, 481, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    NetOptions options;
    options.lT1Ms = 5000;   // Timer J at 320 s: nothing below waits for it
    std::shared_ptr<NetTransport> pStack = StartServing(options);
    ASSERT_TRUE(pStack);
    RawPeer udp;
    std::unique_ptr<StreamConn> pConn = c.bTcp ? StreamConn::Dial(pStack->Port()) : nullptr;
    ASSERT_TRUE(!c.bTcp || pConn);
    auto exchange = [&](const std::string& text) {
      if (!c.bTcp) return udp.SendTo("127.0.0.1", pStack->Port(), text) ? udp.Receive(2000) : std::string();
      return pConn->Send(text) ? pConn->ReadMessage(2000) : std::string();
    };
    auto textOf = [&](const std::string& branch) {
      if (!c.bTcp) return InfoFrom(udp, "127.0.0.1", pStack->Port(), branch, kBody);
      return ServerInfo(pConn->LocalPort(), pStack->Port(), branch);
    };
    const std::string strInfo = textOf("z9hG4bK-timer-j-01");
    const size_t nBefore = m_sink.EventsOfType(SIP_EVENT_REQUEST).size();
    ASSERT_EQ(StatusOf(exchange(strInfo)), 200);
    // Answered in a later turn than the INFO's: the load figures have seen that turn's end.
    ASSERT_EQ(StatusOf(exchange(AsMethod(textOf("z9hG4bK-timer-j-02"), "OPTIONS"))), 200);
    EXPECT_EQ(pStack->ServerLoad().nEntries, c.nEntriesAfter);
    EXPECT_EQ(StatusOf(exchange(AsMethod(strInfo, "CANCEL"))), c.nCancelStatus);
    EXPECT_EQ(StatusOf(exchange(strInfo)), 200);
    EXPECT_EQ(m_sink.EventsOfType(SIP_EVENT_REQUEST).size(), nBefore + 1 + c.nRepeatEvents);
    SipStackStop();
    SipStackUnregisterSink(&m_sink);
  }
}

// ---------------------------------------------------------------- choosing the transport

TEST_F(TcpStackTest, RequestUriChoosesTheTransport) {
  struct Case {
    const char* label;
    const char* params;
    SipProto eDefault;
    bool bTcp;
  };
  const Case cases[] = {
      {"transport=tcp", ";transport=tcp", SipProto::Udp, true},
      {"transport=TCP in capitals", ";transport=TCP", SipProto::Udp, true},
      {"none: the default UDP", "", SipProto::Udp, false},
      {"none: the default TCP", "", SipProto::Tcp, true},
      {"transport=udp over a TCP default", ";transport=udp", SipProto::Tcp, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    NetOptions options;
    options.eTransport = c.eDefault;
    options.lT1Ms = 5000;
    std::shared_ptr<NetTransport> pStack = StartStack(options);
    ASSERT_TRUE(pStack);
    UdpAndTcpPeer peer = BindUdpAndTcp();
    ASSERT_TRUE(peer.pTcp);
    RawPeer& udp = *peer.pUdp;
    StreamListener& tcp = *peer.pTcp;
    ASSERT_GT(SendInfoTo("sip:conf@127.0.0.1:" + std::to_string(udp.Port()) + c.params), 0);
    std::unique_ptr<StreamConn> pConn = tcp.Accept(c.bTcp ? 2000 : 200);
    const std::string strUdp = udp.Receive(c.bTcp ? 200 : 2000);
    EXPECT_EQ(pConn != nullptr, c.bTcp);
    EXPECT_EQ(strUdp.empty(), c.bTcp) << strUdp;
    SipStackStop();
  }
  EXPECT_LT(SendInfoTo("sip:conf@127.0.0.1:5060;transport=sctp"), 0);
}

// RFC 3261 18.1.1: over 1,300 bytes a UDP request goes over TCP to the same address; refused or
// reset there, it goes once over UDP.
TEST_F(TcpStackTest, LargeUdpRequestGoesOverTcpAndBackToUdpWhenRefused) {
  const std::string strInvite = Attendees(600);   // as large as a 600-attendee invite
  ASSERT_GT(strInvite.size(), 5000u);
  enum class Peer { Listens, Resets, Refuses };
  struct Case {
    const char* label;
    Peer ePeer;
  };
  const Case cases[] = {
      {"TCP listener takes it", Peer::Listens},
      {"TCP reset before a byte", Peer::Resets},
      {"TCP refused", Peer::Refuses},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    NetOptions options;
    options.lT1Ms = 5000;
    std::shared_ptr<NetTransport> pStack = StartStack(options);
    ASSERT_TRUE(pStack);
    UdpAndTcpPeer peer = BindUdpAndTcp();
    ASSERT_TRUE(peer.pTcp);
    RawPeer& udp = *peer.pUdp;
    std::unique_ptr<StreamListener> pTcp = std::move(peer.pTcp);
    if (c.ePeer == Peer::Refuses) pTcp.reset();   // its port was free a moment ago: now refused
    const long lId = SendInfoTo("sip:conf@127.0.0.1:" + std::to_string(udp.Port()), strInvite);
    ASSERT_GT(lId, 0);
    std::string strOverTcp;
    if (pTcp) {
      std::unique_ptr<StreamConn> pConn = pTcp->Accept(2000);
      ASSERT_TRUE(pConn);
      if (c.ePeer == Peer::Resets)
        pConn->Reset();
      else
        strOverTcp = pConn->ReadMessage(2000);
    }
    const std::string strOverUdp = udp.Receive(c.ePeer == Peer::Listens ? 300 : 2000);
    if (c.ePeer == Peer::Listens) {
      EXPECT_NE(strOverTcp.find(strInvite), std::string::npos);
      EXPECT_EQ(HeaderOf(strOverTcp, "Via").compare(0, 11, "SIP/2.0/TCP"), 0);
      EXPECT_EQ(strOverUdp, "");
    } else {
      EXPECT_NE(strOverUdp.find(strInvite), std::string::npos);
      EXPECT_EQ(HeaderOf(strOverUdp, "Via").compare(0, 11, "SIP/2.0/UDP"), 0) << strOverUdp;
      EXPECT_TRUE(udp.SendTo("127.0.0.1", pStack->Port(), ResponseTo(strOverUdp, 200)));
      const std::vector<SeenEvent> vecSeen = m_sink.WaitForTrans(lId, 2, 1000);
      ASSERT_EQ(vecSeen.size(), 1u);
      EXPECT_EQ(vecSeen[0].lStatus, 200);
    }
    SipStackStop();
  }
}

// The other way: a server's large request reaches the stack over TCP on its UDP port.
TEST_F(TcpStackTest, LargeServerRequestArrivesOverTcp) {
  std::shared_ptr<NetTransport> pStack = StartServing();
  ASSERT_TRUE(pStack);
  NetOptions serverOptions;
  serverOptions.vecAllowedPeers = {"127.0.0.1"};
  std::string strError;
  std::shared_ptr<NetTransport> pServer = NetTransport::Start(serverOptions, &strError);
  ASSERT_TRUE(pServer) << strError;
  // The server side sends through its own transport object directly, not through the stack.
  const std::string strList = Attendees(700);
  SipMessage* pMsg = nullptr;
  const std::string strUri = "sip:8001@127.0.0.1:" + std::to_string(pStack->Port());
  ASSERT_EQ(SipInfoBuild(&pMsg, strUri.c_str(), "sip:conf@127.0.0.1"), 0);
  SipMsgSetContentType(pMsg, "text/xml");
  SipMsgSetBody(pMsg, strList.data(), strList.size());
  ASSERT_GT(pServer->SendRequest(pMsg), 0);
  ASSERT_TRUE(m_sink.WaitUntil([](const std::vector<SeenEvent>& seen) { return !seen.empty(); }, 2000));
  const std::vector<SeenEvent> vecSeen = m_sink.EventsOfType(SIP_EVENT_REQUEST);
  ASSERT_EQ(vecSeen.size(), 1u);
  EXPECT_EQ(vecSeen[0].strBody, strList);
  EXPECT_EQ(pServer->Connections(), 1u);
  pServer->Shutdown();
}

}  // namespace
