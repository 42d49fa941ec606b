// The stream transport against raw TCP ends: connections made on demand and reused, framing,
// answers on the request's connection, lost connections, the caps, screening and deadlines of
// new connections, keep-alives, and requests that move from UDP to TCP for their size.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
    options.vecAllowedPeers.push_back("127.0.0.1");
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
  // RFC 3261 7.3.1: a header may be folded onto continuation lines, Content-Length too.
  std::string strFolded = ServerInfo(nLocal, pStack->Port(), "z9hG4bK-folded-1");
  strFolded.replace(strFolded.find("Content-Length: "), 16, "Content-Length:\r\n ");
  ASSERT_TRUE(pConn->Send(strTwo));   // two at once, a keep-alive between them
  ASSERT_TRUE(pConn->Send(strSplit.substr(0, 100)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(pConn->Send(strSplit.substr(100)));
  ASSERT_TRUE(pConn->Send(strFolded));
  for (const char* branch : {"z9hG4bK-two-0001", "z9hG4bK-two-0002", "z9hG4bK-split-01", "z9hG4bK-folded-1"}) {
    const std::string strReply = pConn->ReadMessage(2000);
    EXPECT_EQ(StatusOf(strReply), 200) << branch;
    EXPECT_NE(HeaderOf(strReply, "Via").find(branch), std::string::npos) << strReply;
  }
  EXPECT_EQ(m_sink.EventsOfType(SIP_EVENT_REQUEST).size(), 4u);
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

// A flood from one address takes no more than its cap; one from many no more than the total.
TEST_F(TcpStackTest, ConnectionsBeyondTheCapAreClosedAndTheStackRecovers) {
  struct Case {
    const char* label;
    size_t nMaxInbound;
    size_t nMaxPerAddress;
    const char* fromIp;   // the flood's
  };
  const Case cases[] = {
      {"beyond all inbound connections", 3, 16, "127.0.0.1"},
      {"beyond one address's share", 256, 3, "127.0.0.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    NetOptions options;
    options.nMaxInbound = c.nMaxInbound;
    options.nMaxPerAddress = c.nMaxPerAddress;
    options.lFirstMessageMs = 60000;   // the kept ones stay while they are counted
    options.vecAllowedPeers = {"127.0.0.2"};
    std::shared_ptr<NetTransport> pStack = StartServing(options);
    ASSERT_TRUE(pStack);
    std::vector<std::unique_ptr<StreamConn>> vecFlood;
    for (int i = 0; i < 8; ++i) vecFlood.push_back(StreamConn::Dial(pStack->Port(), c.fromIp));
    size_t nClosed = 0;
    for (auto& pConn : vecFlood) {
      ASSERT_TRUE(pConn);
      if (pConn->WaitClosed(300)) ++nClosed;
    }
    EXPECT_EQ(nClosed, 5u);
    EXPECT_EQ(pStack->Connections(), 3u);
    // Another address is served beside a flood held at its own cap.
    if (c.nMaxPerAddress > 3) {
      vecFlood.clear();
      for (int i = 0; i < 100 && pStack->Connections() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ExpectServes(pStack->Port(), "z9hG4bK-after-flood");
    SipStackStop();
  }
}

// What a peer does once connected, and what becomes of its connection: screening closes it
// before the first-message deadline could, the deadline closes one that has framed no message
// (line breaks and a partial message hold nothing), and a whole message keeps it.
TEST_F(TcpStackTest, NewConnectionIsClosedAtOnceAtItsFirstMessageDeadlineOrKept) {
  enum class Fate { AtOnce, AtDeadline, Kept };
  struct Case {
    const char* label;
    const char* fromIp;
    bool bServeAnyPeer;
    std::string (*text)(int local, int stack);
    Fate eFate;
  };
  auto nothing = [](int, int) { return std::string(); };
  const Case cases[] = {
      {"a stranger's address", "127.0.0.2", false, nothing, Fate::AtOnce},
      {"a stranger's address, to a server", "127.0.0.2", true, nothing, Fate::AtDeadline},
      {"a TLS ClientHello on the TCP port",
       "127.0.0.1", false, [](int, int) { return std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11); },
       Fate::AtOnce},
      {"a start line opened by a space", "127.0.0.1", false,
       [](int local, int stack) { return " " + ServerInfo(local, stack, "z9hG4bK-space-01"); }, Fate::AtOnce},
      {"nothing", "127.0.0.1", false, nothing, Fate::AtDeadline},
      {"one line break", "127.0.0.1", false, [](int, int) { return std::string("\r\n"); }, Fate::AtDeadline},
      {"a ping", "127.0.0.1", false, [](int, int) { return std::string("\r\n\r\n"); }, Fate::AtDeadline},
      {"half a message", "127.0.0.1", false,
       [](int local, int stack) { return ServerInfo(local, stack, "z9hG4bK-half-001").substr(0, 120); },
       Fate::AtDeadline},
      {"a whole message", "127.0.0.1", false,
       [](int local, int stack) { return ServerInfo(local, stack, "z9hG4bK-whole-01"); }, Fate::Kept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    NetOptions options;
    // At once is told from the deadline by a deadline that cannot come within the wait.
    options.lFirstMessageMs = c.eFate == Fate::AtOnce ? 600000 : 300;
    options.bServeAnyPeer = c.bServeAnyPeer;
    std::shared_ptr<NetTransport> pStack = StartServing(options);
    ASSERT_TRUE(pStack);
    std::unique_ptr<StreamConn> pConn = StreamConn::Dial(pStack->Port(), c.fromIp);
    ASSERT_TRUE(pConn);
    const std::string strText = c.text(pConn->LocalPort(), pStack->Port());
    if (!strText.empty()) {
      ASSERT_TRUE(pConn->Send(strText));
    }
    if (c.eFate != Fate::Kept) {
      EXPECT_TRUE(pConn->WaitClosed(5000)) << "still open";
    } else {
      EXPECT_EQ(StatusOf(pConn->ReadMessage(2000)), 200);
      // A silent connection opened after it shows the deadline has passed for both.
      std::unique_ptr<StreamConn> pSilent = StreamConn::Dial(pStack->Port());
      ASSERT_TRUE(pSilent);
      ASSERT_TRUE(pSilent->WaitClosed(5000));
      ASSERT_TRUE(pConn->Send(ServerInfo(pConn->LocalPort(), pStack->Port(), "z9hG4bK-again-01")));
      EXPECT_EQ(StatusOf(pConn->ReadMessage(2000)), 200);
    }
    SipStackStop();
  }
}

// The stack's own connections have a pool of their own: inbound ones at their cap take none.
TEST_F(TcpStackTest, OwnConnectionsDoNotWaitForInboundSlots) {
  NetOptions options;
  options.nMaxInbound = 2;
  options.lFirstMessageMs = 600000;
  std::shared_ptr<NetTransport> pStack = StartServing(options);
  ASSERT_TRUE(pStack);
  std::vector<std::unique_ptr<StreamConn>> vecHeld;
  for (int i = 0; i < 2; ++i) vecHeld.push_back(StreamConn::Dial(pStack->Port()));
  for (int i = 0; i < 100 && pStack->Connections() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(pStack->Connections(), 2u);
  StreamListener server;
  const long lId = SendInfoTo(TcpUri(server.Port()));
  ASSERT_GT(lId, 0);
  std::unique_ptr<StreamConn> pConn = server.Accept(2000);
  ASSERT_TRUE(pConn);
  const std::string strInfo = pConn->ReadMessage(2000);
  ASSERT_NE(strInfo, "");
  ASSERT_TRUE(pConn->Send(ResponseTo(strInfo, 200)));
  const std::vector<SeenEvent> vecSeen = m_sink.WaitForTrans(lId, 1, 2000);
  ASSERT_EQ(vecSeen.size(), 1u);
  EXPECT_EQ(vecSeen[0].lStatus, 200);
}

// RFC 5626 4.4.1: a CRLFCRLF ping is answered with a CRLF pong, on a connection either end
// opened; a pong is no ping and gets nothing.
TEST_F(TcpStackTest, PingGetsAPongOnEitherEndOfAConnection) {
  for (const bool bOurs : {false, true}) {
    SCOPED_TRACE(bOurs ? "on the connection the stack opened" : "on a connection the peer opened");
    std::shared_ptr<NetTransport> pStack = StartServing();
    ASSERT_TRUE(pStack);
    StreamListener server;
    std::unique_ptr<StreamConn> pConn;
    if (bOurs) {
      ASSERT_GT(SendInfoTo(TcpUri(server.Port())), 0);
      pConn = server.Accept(2000);
      ASSERT_TRUE(pConn);
      ASSERT_NE(pConn->ReadMessage(2000), "");
    } else {
      pConn = StreamConn::Dial(pStack->Port());
      ASSERT_TRUE(pConn);
    }
    ASSERT_TRUE(pConn->Send("\r\n\r\n"));
    EXPECT_EQ(pConn->ReadBytes(2, 2000), "\r\n");
    ASSERT_TRUE(pConn->Send("\r\n" + ServerInfo(pConn->LocalPort(), pStack->Port(), "z9hG4bK-pong-0001")));
    EXPECT_EQ(pConn->ReadBytes(7, 2000), "SIP/2.0") << "a pong answered";
    SipStackStop();
  }
}

// Idle time runs from the last whole message: keep-alives count only on a connection that has
// framed one, and the bytes of a message that never ends count for nothing.
TEST_F(TcpStackTest, IdleTimeCountsFromTheLastWholeMessage) {
  NetOptions options;
  options.lIdleMs = 300;
  options.lFirstMessageMs = 300;
  std::shared_ptr<NetTransport> pStack = StartServing(options);
  ASSERT_TRUE(pStack);
  auto framed = [&](const char* branch) {
    std::unique_ptr<StreamConn> pConn = StreamConn::Dial(pStack->Port());
    if (pConn && (!pConn->Send(ServerInfo(pConn->LocalPort(), pStack->Port(), branch)) ||
                  StatusOf(pConn->ReadMessage(2000)) != 200))
      pConn.reset();
    return pConn;
  };
  std::unique_ptr<StreamConn> pPinging = framed("z9hG4bK-pinging-1");
  std::unique_ptr<StreamConn> pTrickling = framed("z9hG4bK-trickle-1");
  std::unique_ptr<StreamConn> pUnframed = StreamConn::Dial(pStack->Port());
  ASSERT_TRUE(pPinging && pTrickling && pUnframed);
  ASSERT_TRUE(pTrickling->Send("INFO sip:conf@127.0.0.1 SIP/2.0\r\nX-Pad: "));
  bool bTricklingClosed = false;
  bool bUnframedClosed = false;
  for (int i = 0; i < 200 && !(bTricklingClosed && bUnframedClosed); ++i) {
    ASSERT_TRUE(pPinging->Send("\r\n\r\n")) << "the pinging connection was closed";
    bTricklingClosed = bTricklingClosed || !pTrickling->Send("a") || pTrickling->WaitClosed(25);
    bUnframedClosed = bUnframedClosed || !pUnframed->Send("\r\n\r\n") || pUnframed->WaitClosed(25);
  }
  EXPECT_TRUE(bTricklingClosed) << "a message that never ends kept its connection";
  EXPECT_TRUE(bUnframedClosed) << "keep-alives kept a connection that never sent a message";
  ASSERT_TRUE(pPinging->Send(ServerInfo(pPinging->LocalPort(), pStack->Port(), "z9hG4bK-pinging-2")));
  EXPECT_EQ(StatusOf(pPinging->ReadMessage(2000)), 200);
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

// A peer that reads slower than the stack answers is held back by its connection (the stack
// stops reading it) and loses nothing; only one that takes nothing for the stall bound is cut.
TEST_F(TcpStackTest, SlowReaderIsHeldBackAndOnlyAStalledOneIsCutOff) {
  struct Case {
    const char* label;
    bool bReads;     // starts reading after a pause
    long lStallMs;
  };
  const Case cases[] = {
      {"reads after a pause: every request answered", true, 600000},
      {"reads nothing: cut at the stall bound", false, 300},
  };
  constexpr int kRequests = 20000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    NetOptions options;
    options.lStallMs = c.lStallMs;
    std::shared_ptr<NetTransport> pStack = StartServing(options);
    ASSERT_TRUE(pStack);
    std::unique_ptr<StreamConn> pConn = StreamConn::Dial(pStack->Port());
    ASSERT_TRUE(pConn);
    const int nLocal = pConn->LocalPort();
    // Large requests: each answer repeats their long Via, so tens of megabytes of answers wait
    // for the reader, far past the buffer cap and what the kernel holds.
    const std::string strPad(1000, 'p');
    int nAnswered = 0;
    std::thread reader;
    if (c.bReads) {
      reader = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));   // the hold, not a check
        while (nAnswered < kRequests && StatusOf(pConn->ReadMessage(10000)) == 200) ++nAnswered;
      });
    }
    bool bCut = false;
    for (int i = 0; i < kRequests && !bCut; ++i)
      bCut = !pConn->Send(ServerInfo(nLocal, pStack->Port(), "z9hG4bK-slow-" + std::to_string(i) + ";x=" + strPad));
    if (reader.joinable()) reader.join();
    if (c.bReads) {
      EXPECT_FALSE(bCut) << "a peer that reads was cut off";
      EXPECT_EQ(kRequests, nAnswered);
      EXPECT_EQ(1u, pStack->Connections());
    } else {
      EXPECT_TRUE(pConn->WaitClosed(10000) || bCut) << "a peer that reads nothing kept its connection";
      EXPECT_TRUE(bCut) << "the stack read every request of a peer that reads nothing";
    }
    ExpectServes(pStack->Port(), "z9hG4bK-after-slow");
    SipStackStop();
  }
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

// Our own requests to a peer that reads slowly wait for room on its connection, in order,
// instead of cutting it with every request on it; one that reads nothing is cut at the stall
// bound, its requests go once more on a new connection, and when that cannot be had each ends
// once with a transport error.
TEST_F(TcpStackTest, OurRequestsWaitForRoomOnASlowReadersConnection) {
  struct Case {
    const char* label;
    bool bReads;
    long lStallMs;
  };
  const Case cases[] = {
      {"reads after a pause: every request answered in order", true, 600000},
      {"reads nothing: each request ends with a transport error", false, 300},
  };
  constexpr int kRequests = 600;
  // Several megabytes in all: more than the buffer cap and the kernel's buffers together.
  const std::string strBody = "<inf><cmd>2031</cmd><pad>" + std::string(8000, 'j') + "</pad></inf>";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    NetOptions options;
    options.lT1Ms = 5000;   // Timer F far beyond the test
    options.lStallMs = c.lStallMs;
    std::shared_ptr<NetTransport> pStack = StartStack(options);
    ASSERT_TRUE(pStack);
    auto pServer = std::make_unique<StreamListener>(0, 16, 16384);
    ASSERT_TRUE(pServer->Ok());
    const size_t nBefore = m_sink.Events().size();
    std::vector<long> vecIds;
    for (int i = 0; i < kRequests; ++i) {
      vecIds.push_back(SendInfoTo(TcpUri(pServer->Port()), strBody));
      ASSERT_GT(vecIds.back(), 0);
    }
    std::unique_ptr<StreamConn> pConn = pServer->Accept(2000);
    ASSERT_TRUE(pConn);
    // A peer that reads nothing takes no new connection either: the second try is refused.
    if (!c.bReads) pServer.reset();
    auto failures = [](const std::vector<SeenEvent>& seen) {
      return std::count_if(seen.begin(), seen.end(), [](const SeenEvent& e) { return e.lType == SIP_EVENT_TRANSPORT_ERROR; });
    };
    if (!c.bReads) {
      EXPECT_TRUE(m_sink.WaitUntil([&](const std::vector<SeenEvent>& seen) { return failures(seen) >= kRequests; }, 10000));
      EXPECT_EQ(static_cast<size_t>(kRequests), m_sink.Events().size() - nBefore) << "one event per request";
      SipStackStop();
      continue;
    }
    // The hold: a stack that cuts the connection at its buffer cap fails the requests by now.
    m_sink.WaitUntil([&](const std::vector<SeenEvent>& seen) { return failures(seen) > 0; }, 500);
    for (int i = 0; i < kRequests; ++i) {
      const std::string strRequest = pConn->ReadMessage(10000);
      ASSERT_FALSE(strRequest.empty()) << "request " << i << " never came";
      ASSERT_TRUE(pConn->Send(ResponseTo(strRequest, 200)));
    }
    EXPECT_TRUE(m_sink.WaitUntil(
        [&](const std::vector<SeenEvent>& seen) {
          return std::count_if(seen.begin(), seen.end(), [](const SeenEvent& e) { return e.lType == SIP_EVENT_RESPONSE; }) >= kRequests;
        },
        10000));
    EXPECT_EQ(0, failures(m_sink.Events()));
    // Answered in the order they were read: the waiting requests left in the order they came.
    std::vector<long> vecAnswered;
    const std::vector<SeenEvent> vecSeen = m_sink.Events();
    for (size_t i = nBefore; i < vecSeen.size(); ++i)
      if (vecSeen[i].lType == SIP_EVENT_RESPONSE) vecAnswered.push_back(vecSeen[i].lTransId);
    EXPECT_EQ(vecIds, vecAnswered);
    SipStackStop();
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

// Connections to port that will never complete: a listener that takes none, its accept queue
// filled, drops every further SYN. Held while the result lives.
struct StalledListener {
  std::unique_ptr<StreamListener> pListener;
  std::vector<int> vecFillers;
  ~StalledListener() {
    for (int nFd : vecFillers) close(nFd);
  }
};
std::unique_ptr<StalledListener> StallPort(int port) {
  auto pStalled = std::make_unique<StalledListener>();
  pStalled->pListener = std::make_unique<StreamListener>(port, 0);
  if (!pStalled->pListener->Ok()) return nullptr;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  for (int i = 0; i < 4; ++i) {
    const int nFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (nFd < 0) return nullptr;
    pStalled->vecFillers.push_back(nFd);
    if (connect(nFd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0 && errno != EINPROGRESS) return nullptr;
  }
  return pStalled;
}

// RFC 3261 18.1.1: over 1,300 bytes a UDP request goes over TCP to the same address; when that
// connection cannot be had (refused, reset before a byte, no slot for it, not connected in
// time), it goes once over UDP.
TEST_F(TcpStackTest, LargeUdpRequestGoesOverTcpAndBackToUdpWhenRefused) {
  const std::string strInvite = Attendees(600);   // as large as a 600-attendee invite
  ASSERT_GT(strInvite.size(), 5000u);
  enum class Peer { Listens, Resets, Refuses, NoSlot, NeverConnects };
  struct Case {
    const char* label;
    Peer ePeer;
  };
  const Case cases[] = {
      {"TCP listener takes it", Peer::Listens},
      {"TCP reset before a byte", Peer::Resets},
      {"TCP refused", Peer::Refuses},
      {"no outgoing connection left", Peer::NoSlot},
      {"TCP not connected in time", Peer::NeverConnects},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    NetOptions options;
    options.lT1Ms = 5000;
    if (c.ePeer == Peer::NoSlot) options.nMaxOutbound = 0;
    options.lConnectMs = 200;
    std::shared_ptr<NetTransport> pStack = StartStack(options);
    ASSERT_TRUE(pStack);
    UdpAndTcpPeer peer = BindUdpAndTcp();
    ASSERT_TRUE(peer.pTcp);
    RawPeer& udp = *peer.pUdp;
    std::unique_ptr<StreamListener> pTcp = std::move(peer.pTcp);
    std::unique_ptr<StalledListener> pStalled;
    // Its port was free a moment ago: now refused, or stalled.
    if (c.ePeer == Peer::Refuses || c.ePeer == Peer::NeverConnects) pTcp.reset();
    if (c.ePeer == Peer::NeverConnects) {
      pStalled = StallPort(udp.Port());
      ASSERT_TRUE(pStalled);
    }
    const long lId = SendInfoTo("sip:conf@127.0.0.1:" + std::to_string(udp.Port()), strInvite);
    ASSERT_GT(lId, 0);
    std::string strOverTcp;
    if (pTcp && c.ePeer != Peer::NoSlot) {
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
