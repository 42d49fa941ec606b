/*
 * Gives the UDP tests both ends of a conversation. The fixture starts a transport and registers
 * its sink; the sink stores each event as a plain copy under one mutex and wakes the waiting test,
 * which looks at those copies by transaction or type. At the other end a raw socket trades whole
 * datagrams with the stack, using request text built here. Received requests are answered from the
 * sink's callback or from a thread that sleeps first, and those threads are joined when the sink
 * goes away.
 */
#include "tests/sip_udp/UdpTestKit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "platform/SipMessage.h"
#include "tools/toolkit/ToolNet.h"

// ---------------------------------------------------------------- RecordingSink

RecordingSink::~RecordingSink() {
  // Each answerer holds this, so all must end before the members do, and destroying a joinable
  // std::thread would terminate the program. The swap lets the joins wait out the delays without
  // holding m_csLock.
  std::vector<std::thread> vecThreads;
  {
    std::lock_guard<std::mutex> lock(m_csLock);
    vecThreads.swap(m_vecAnswerers);
  }
  for (std::thread& thread : vecThreads) thread.join();
}

long RecordingSink::OnSipStackEvent(SipEvent* pSipEvent) {
  SeenEvent seen{pSipEvent->lEventType, pSipEvent->lTransId, pSipEvent->pMessage->lStatusCode,
                 toolkit::SipBodyText(pSipEvent->pMessage), ""};
  osip_header_t* pReason = nullptr;
  if (SipMsgGetHeaderByName(pSipEvent->pMessage, "Reason", 0, &pReason) >= 0 && pReason && pReason->hvalue)
    seen.strReason = pReason->hvalue;
  // An undelayed answer is sent before the request is recorded, so a test that sees the request
  // knows Answer has returned. m_csLock is not held meanwhile, so an event raised from inside the
  // call could still be recorded.
  if (seen.lType == SIP_EVENT_REQUEST && m_nAnswerStatus != 0) {
    if (m_nAnswerDelayMs == 0) {
      Answer(seen.lTransId);
    } else {
      std::lock_guard<std::mutex> lock(m_csLock);
      // The id is copied because seen is gone by the time the thread wakes. Delay and status are
      // read in the thread, so a later AnswerRequests can still change them.
      m_vecAnswerers.emplace_back([this, id = seen.lTransId] {
        std::this_thread::sleep_for(std::chrono::milliseconds(m_nAnswerDelayMs.load()));
        Answer(id);
      });
    }
  }
  {
    std::lock_guard<std::mutex> lock(m_csLock);
    m_vecSeen.push_back(seen);
  }
  m_cvSeen.notify_all();
  return 0;
}

void RecordingSink::Answer(long transId) {
  SipMessage* pRsp = nullptr;
  if (SipInfoBuildResponse(&pRsp, m_nAnswerStatus, transId) == 0) SipInfoSendResponse(transId, pRsp);
}

// Call it before requests arrive: the two values are stored separately, not as a pair.
void RecordingSink::AnswerRequests(int status, int delayMs) {
  m_nAnswerStatus = status;
  m_nAnswerDelayMs = delayMs;
}

// pred runs with m_csLock held, so it must use the vector it is given; calling Events() from it
// would deadlock. Events already recorded count, as pred is tested before the first wait.
bool RecordingSink::WaitUntil(const std::function<bool(const std::vector<SeenEvent>&)>& pred, int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_csLock);
  return m_cvSeen.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return pred(m_vecSeen); });
}

std::vector<SeenEvent> RecordingSink::WaitForTrans(long transId, size_t count, int timeoutMs) {
  auto mine = [transId](const std::vector<SeenEvent>& all) {
    std::vector<SeenEvent> vecMine;
    for (const SeenEvent& seen : all)
      if (seen.lTransId == transId) vecMine.push_back(seen);
    return vecMine;
  };
  // The result is ignored: after a time-out the fresh copy below simply holds fewer than count
  // events, and it may hold more if others came in.
  WaitUntil([&](const std::vector<SeenEvent>& all) { return mine(all).size() >= count; }, timeoutMs);
  return mine(Events());
}

std::vector<SeenEvent> RecordingSink::Events() const {
  std::lock_guard<std::mutex> lock(m_csLock);
  return m_vecSeen;
}

std::vector<SeenEvent> RecordingSink::EventsOfType(long type) const {
  std::vector<SeenEvent> vecOfType;
  for (const SeenEvent& seen : Events())
    if (seen.lType == type) vecOfType.push_back(seen);
  return vecOfType;
}

// ---------------------------------------------------------------- RawPeer

RawPeer::RawPeer(const char* ip) : m_strIp(ip) {
  const bool bV6 = m_strIp.find(':') != std::string::npos;
  m_nSocket = socket(bV6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  if (m_nSocket < 0) return;
  // Zeroed, so the port is 0 and the kernel picks a free one, which getsockname reads back into
  // the same storage.
  sockaddr_storage addr{};
  socklen_t nLen = 0;
  if (bV6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(addr);
    v6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, ip, &v6.sin6_addr);
    nLen = sizeof(v6);
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(addr);
    v4.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &v4.sin_addr);
    nLen = sizeof(v4);
  }
  if (bind(m_nSocket, reinterpret_cast<sockaddr*>(&addr), nLen) != 0 ||
      getsockname(m_nSocket, reinterpret_cast<sockaddr*>(&addr), &nLen) != 0) {
    close(m_nSocket);
    m_nSocket = -1;
    return;
  }
  m_nPort = ntohs(bV6 ? reinterpret_cast<sockaddr_in6&>(addr).sin6_port : reinterpret_cast<sockaddr_in&>(addr).sin_port);
}

RawPeer::~RawPeer() {
  if (m_nSocket >= 0) close(m_nSocket);
}

bool RawPeer::SendTo(const std::string& ip, int port, const std::string& text) {
  sockaddr_storage addr{};
  socklen_t nLen = 0;
  if (ip.find(':') != std::string::npos) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(addr);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, ip.c_str(), &v6.sin6_addr);
    nLen = sizeof(v6);
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(addr);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &v4.sin_addr);
    nLen = sizeof(v4);
  }
  return sendto(m_nSocket, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&addr), nLen) ==
         static_cast<ssize_t>(text.size());
}

std::string RawPeer::Receive(int timeoutMs) {
  pollfd fd{m_nSocket, POLLIN, 0};
  // A time-out and a poll error both give "", and so does an empty datagram below.
  if (poll(&fd, 1, timeoutMs) <= 0) return "";
  // Larger than any UDP payload over IPv4 (65507 bytes), so recv cuts nothing off.
  char szBuffer[65536];
  const ssize_t nLen = recv(m_nSocket, szBuffer, sizeof(szBuffer), 0);
  return nLen > 0 ? std::string(szBuffer, static_cast<size_t>(nLen)) : std::string();
}

std::string InfoFrom(const RawPeer& peer, const std::string& stackIp, int stackPort, const std::string& branch,
                     const std::string& body) {
  // The stack's address decides the brackets for both sides, so the peer must be of the same
  // family: "::1" and 5060 become "[::1]:5060".
  const bool bV6 = stackIp.find(':') != std::string::npos;
  const std::string strStack = (bV6 ? "[" + stackIp + "]" : stackIp) + ":" + std::to_string(stackPort);
  const std::string strPeer = (bV6 ? "[" + peer.Ip() + "]" : peer.Ip()) + ":" + std::to_string(peer.Port());
  return InfoText(strPeer, strStack, "UDP", branch, body);
}

std::string InfoText(const std::string& peer, const std::string& stack, const char* proto, const std::string& branch,
                     const std::string& body) {
  // branch needs at least four characters, or substr throws; "z9hG4bK-raw-1" gives the tag
  // "srvaw-1". Tag and Call-ID both derive from it, so repeating a branch with the same other
  // arguments yields an identical request, as a retransmission needs.
  return "INFO sip:conf@" + stack + " SIP/2.0\r\n"
         "Via: SIP/2.0/" + proto + " " + peer + ";branch=" + branch + ";rport\r\n"
         "From: <sip:server@" + peer + ">;tag=srv" + branch.substr(branch.size() - 4) + "\r\n"
         "To: <sip:conf@" + stack + ">\r\n"
         "Call-ID: " + branch + "@test\r\n"
         "CSeq: 7 INFO\r\n"
         "Max-Forwards: 70\r\n"
         "Content-Type: text/xml\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

int StatusOf(const std::string& text) {
  if (text.compare(0, 8, "SIP/2.0 ") != 0) return 0;
  // atoi stops at the space after the code: "SIP/2.0 200 OK" gives 200.
  return atoi(text.c_str() + 8);
}

// ---------------------------------------------------------------- fixture

void UdpStackTest::TearDown() {
  // Runs before m_sink is destroyed, so the stack is not left with a registered sink that no
  // longer exists.
  SipStackStop();
  SipStackUnregisterSink(&m_sink);
}

std::shared_ptr<NetTransport> UdpStackTest::StartStack(NetOptions options) {
  std::string strError;
  std::shared_ptr<NetTransport> pTransport = NetTransport::Start(options, &strError);
  EXPECT_TRUE(pTransport) << strError;
  // ASSERT macros need a void function, so the failure is recorded above and callers must check
  // for null.
  if (!pTransport) return nullptr;
  // Registered before the stack starts, so the sink misses no early event.
  SipStackRegisterSink(&m_sink);
  SipStackStart(pTransport);
  return pTransport;
}

// The stack answers leftovers itself only for a sink that answers at once: status 200 with delay 0
// turns that on, while 200 with delay 300, or status 0, turns it off.
std::shared_ptr<NetTransport> UdpStackTest::StartServingStack(int answerStatus, int delayMs) {
  NetOptions options;
  options.vecAllowedPeers = {"127.0.0.1"};
  // A sink that answers late, or not at all, must not be overtaken by the stack's own answer.
  options.bAnswerLeftRequests = answerStatus != 0 && delayMs == 0;
  m_sink.AnswerRequests(answerStatus, delayMs);
  return StartStack(options);
}

// host is pasted into the URI as given, so an IPv6 address must bring its own brackets. A failed
// build returns -100, which fails a caller's check for an id above 0.
long UdpStackTest::SendInfo(int port, const std::string& body, const std::string& host) {
  SipMessage* pMsg = nullptr;
  const std::string strDest = "sip:conf@" + host + ":" + std::to_string(port);
  if (SipInfoBuild(&pMsg, strDest.c_str(), "sip:8001@127.0.0.1") != 0) return -100;
  SipMsgSetContentType(pMsg, "text/xml");
  SipMsgSetBody(pMsg, body.data(), body.size());
  return SipInfoSend(pMsg);
}
