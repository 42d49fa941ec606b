// Received requests under load: the bounds of the server transactions and of the requests waiting
// for the sinks, the 503s the stack gives past them, what it keeps of an unanswered request, the
// priority of answers to our own requests, and memory handed back after a flood.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/NetTransport.h"
#include "platform/SipMessage.h"
#include "tests/sip_udp/SippPeer.h"
#include "tests/sip_udp/UdpTestKit.h"

namespace {

const std::string kBody = "<inf><cmd>2030</cmd><id>1001</id></inf>";

std::string Branch(int n) {
  char szBranch[32];
  snprintf(szBranch, sizeof(szBranch), "z9hG4bK-flood-%04d", n);
  return szBranch;
}

// The header line name: ... of a message, "" when absent.
std::string HeaderLine(const std::string& text, const std::string& name) {
  const size_t nAt = text.find("\r\n" + name + ": ");
  if (nAt == std::string::npos) return "";
  return text.substr(nAt + 2, text.find("\r\n", nAt + 2) - nAt - 2);
}

// Waits until pred holds, checking every few milliseconds; false on time-out.
template <typename Pred>
bool Eventually(Pred pred, int timeoutMs = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

size_t RequestsIn(const std::vector<SeenEvent>& events) {
  size_t nCount = 0;
  for (const SeenEvent& event : events) nCount += event.lType == SIP_EVENT_REQUEST ? 1 : 0;
  return nCount;
}

// Holds the stack thread inside its first received request until released, as a slow service does.
class HoldingSink : public SipStackSink {
 public:
  long OnSipStackEvent(SipEvent* pSipEvent) override {
    if (pSipEvent->lEventType != SIP_EVENT_REQUEST) return 0;
    std::unique_lock<std::mutex> lock(m_csLock);
    if (m_bHeldOnce) return 0;
    m_bHeldOnce = m_bHolding = true;
    m_cvChanged.notify_all();
    m_cvChanged.wait_for(lock, std::chrono::seconds(10), [this] { return !m_bHolding; });
    m_bHolding = false;
    return 0;
  }
  std::string GetServiceName() override { return "UDP_HOLD"; }
  bool WaitHolding() {
    std::unique_lock<std::mutex> lock(m_csLock);
    return m_cvChanged.wait_for(lock, std::chrono::seconds(5), [this] { return m_bHolding; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m_csLock);
    m_bHolding = false;
    m_cvChanged.notify_all();
  }

 private:
  std::mutex m_csLock;
  std::condition_variable m_cvChanged;
  bool m_bHolding = false;    // guarded by m_csLock
  bool m_bHeldOnce = false;   // guarded by m_csLock
};

class UdpFloodTest : public UdpStackTest {
 protected:
  // Requests the sinks leave stay open for a later answer, as with a host that answers from
  // another thread: they are what fills the bounds.
  static NetOptions HeldOptions() {
    NetOptions options;
    options.vecAllowedPeers = {"127.0.0.1"};
    options.bAnswerLeftRequests = false;
    return options;
  }

  void TearDown() override {
    m_holding.Release();
    SipStackUnregisterSink(&m_holding);
    UdpStackTest::TearDown();
  }

  // Every datagram the peer receives within waitMs of quiet.
  static std::vector<std::string> Drain(RawPeer& peer, int waitMs = 300) {
    std::vector<std::string> vecGot;
    for (std::string strText = peer.Receive(waitMs); !strText.empty(); strText = peer.Receive(waitMs))
      vecGot.push_back(strText);
    return vecGot;
  }

  HoldingSink m_holding;
};

struct BoundCase {
  const char* pName;
  size_t nEntries;
  size_t nBytes;
  size_t nBodyBytes;
};

// Past either bound a new request is answered 503 with Retry-After by the stack and never reaches
// the sink; a retransmission of a kept one is still absorbed; once the kept ones end, requests
// are delivered again.
TEST_F(UdpFloodTest, CacheBoundRefusesNewRequestsUntilKeptOnesEnd) {
  const BoundCase cases[] = {
      {"entries", 3, 96u << 20, 40},
      // Three requests of some 3.4 kB pass the byte bound, whatever their number.
      {"bytes", 1000, 9000, 3000},
  };
  for (const BoundCase& test : cases) {
    SCOPED_TRACE(test.pName);
    NetOptions options = HeldOptions();
    options.lT1Ms = 10;   // unanswered requests end after 640 ms
    options.nServerEntries = test.nEntries;
    options.nServerBytes = test.nBytes;
    m_sink.AnswerRequests(0);
    std::shared_ptr<NetTransport> pStack = StartStack(options);
    ASSERT_TRUE(pStack);
    RawPeer peer;
    const std::string strBody = std::string(test.nBodyBytes, 'x');
    const size_t nBase = RequestsIn(m_sink.Events());   // the cases share the sink
    auto seen = [&](const std::vector<SeenEvent>& events) { return RequestsIn(events) - nBase; };
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(peer.SendTo("127.0.0.1", pStack->Port(), InfoFrom(peer, "127.0.0.1", pStack->Port(), Branch(i), strBody)));
      ASSERT_TRUE(m_sink.WaitUntil([&](const std::vector<SeenEvent>& all) { return seen(all) == size_t(i) + 1; }, 2000));
    }
    for (int i = 3; i < 5; ++i) {
      ASSERT_TRUE(peer.SendTo("127.0.0.1", pStack->Port(), InfoFrom(peer, "127.0.0.1", pStack->Port(), Branch(i), strBody)));
      const std::string strBusy = peer.Receive(2000);
      EXPECT_EQ(StatusOf(strBusy), 503) << strBusy;
      EXPECT_EQ(HeaderLine(strBusy, "Retry-After"), "Retry-After: 5") << strBusy;
      EXPECT_NE(strBusy.find("branch=" + Branch(i)), std::string::npos) << strBusy;
    }
    ASSERT_TRUE(peer.SendTo("127.0.0.1", pStack->Port(), InfoFrom(peer, "127.0.0.1", pStack->Port(), Branch(1), strBody)));
    EXPECT_EQ(peer.Receive(200), "") << "a kept request's retransmission is absorbed, not refused";
    EXPECT_EQ(seen(m_sink.Events()), 3u);
    EXPECT_TRUE(Eventually([&] { return pStack->ServerLoad().lRefused == 2; }));

    ASSERT_TRUE(Eventually([&] { return pStack->ServerLoad().nEntries == 0; })) << "unanswered ones end at 64*T1";
    ASSERT_TRUE(peer.SendTo("127.0.0.1", pStack->Port(), InfoFrom(peer, "127.0.0.1", pStack->Port(), Branch(5), strBody)));
    EXPECT_TRUE(m_sink.WaitUntil([&](const std::vector<SeenEvent>& all) { return seen(all) == 4; }, 2000));
    EXPECT_EQ(peer.Receive(100), "");
    SipStackStop();
  }
}

// An unanswered request is kept as text once delivered, at about its own size; an answer built
// from that text later carries what one built at once does: the same Via with its rport= filled
// in, From, To, Call-ID and CSeq.
TEST_F(UdpFloodTest, LateAnswerFromKeptTextEqualsAnAnswerAtOnce) {
  NetOptions options = HeldOptions();
  std::shared_ptr<NetTransport> pStack = StartStack(options);
  ASSERT_TRUE(pStack);
  RawPeer peer;
  const std::string strLate = InfoFrom(peer, "127.0.0.1", pStack->Port(), Branch(1), kBody);
  const std::string strAtOnce = InfoFrom(peer, "127.0.0.1", pStack->Port(), Branch(2), kBody);

  ASSERT_TRUE(peer.SendTo("127.0.0.1", pStack->Port(), strLate));
  ASSERT_TRUE(m_sink.WaitUntil([](const std::vector<SeenEvent>& all) { return all.size() == 1; }, 2000));
  ASSERT_TRUE(Eventually([&] { return pStack->ServerLoad().nEntries == 1; }));
  EXPECT_LT(pStack->ServerLoad().nBytes, strLate.size() + 1024) << "no parse kept, only text";
  SipMessage* pRsp = nullptr;
  ASSERT_EQ(pStack->BuildResponse(&pRsp, 200, m_sink.Events()[0].lTransId), 0);
  ASSERT_EQ(pStack->SendResponse(m_sink.Events()[0].lTransId, pRsp), 0);
  const std::string strLateAnswer = peer.Receive(2000);

  m_sink.AnswerRequests(200);
  ASSERT_TRUE(peer.SendTo("127.0.0.1", pStack->Port(), strAtOnce));
  const std::string strAnswer = peer.Receive(2000);
  ASSERT_EQ(StatusOf(strLateAnswer), 200) << strLateAnswer;
  ASSERT_EQ(StatusOf(strAnswer), 200) << strAnswer;
  const std::string strRport = ";rport=" + std::to_string(peer.Port());
  EXPECT_NE(HeaderLine(strLateAnswer, "Via").find(strRport), std::string::npos) << strLateAnswer;
  for (const char* pName : {"Via", "From", "Call-ID", "CSeq", "Content-Length"}) {
    std::string strExpected = HeaderLine(strAnswer, pName);
    for (size_t nAt; (nAt = strExpected.find(Branch(2))) != std::string::npos;) strExpected.replace(nAt, Branch(2).size(), Branch(1));
    for (size_t nAt; (nAt = strExpected.find("srv0002")) != std::string::npos;) strExpected.replace(nAt, 7, "srv0001");
    EXPECT_EQ(HeaderLine(strLateAnswer, pName), strExpected) << pName;
  }
  const std::string strTo = HeaderLine(strLateAnswer, "To");
  EXPECT_EQ(strTo.substr(0, strTo.find(";tag=")), HeaderLine(strAnswer, "To").substr(0, strTo.find(";tag=")));
}

// While a sink holds the stack thread, requests pile up as they are read. Once it returns, no more
// than the backlog bound of them wait for the sinks; the rest are answered 503 by the stack.
TEST_F(UdpFloodTest, RequestsPastTheBacklogBoundAreRefusedBeforeTheSink) {
  NetOptions options = HeldOptions();
  options.nServerBacklog = 4;
  std::shared_ptr<NetTransport> pStack = StartStack(options);
  ASSERT_TRUE(pStack);
  SipStackRegisterSink(&m_holding);
  RawPeer peer;
  ASSERT_TRUE(peer.SendTo("127.0.0.1", pStack->Port(), InfoFrom(peer, "127.0.0.1", pStack->Port(), Branch(0), kBody)));
  ASSERT_TRUE(m_holding.WaitHolding());
  for (int i = 1; i <= 10; ++i)
    ASSERT_TRUE(peer.SendTo("127.0.0.1", pStack->Port(), InfoFrom(peer, "127.0.0.1", pStack->Port(), Branch(i), kBody)));
  ASSERT_TRUE(Eventually([&] { return pStack->ServerLoad().nReceived == 10; })) << "all read while the sink holds";
  m_holding.Release();

  ASSERT_TRUE(m_sink.WaitUntil([](const std::vector<SeenEvent>& all) { return all.size() >= 5; }, 2000));
  int nBusy = 0;
  for (const std::string& strText : Drain(peer)) {
    EXPECT_EQ(StatusOf(strText), 503) << strText;
    EXPECT_EQ(HeaderLine(strText, "Retry-After"), "Retry-After: 5") << strText;
    ++nBusy;
  }
  EXPECT_EQ(nBusy, 6);
  EXPECT_EQ(RequestsIn(m_sink.Events()), 5u) << "the held one and the four that waited";
  EXPECT_EQ(pStack->ServerLoad().lRefused, 6);
}

// An answer to our own request that arrives behind a pile of requests reaches the sinks before them.
TEST_F(UdpFloodTest, AnswerToOurRequestGoesBeforeWaitingRequests) {
  NetOptions options;
  options.vecAllowedPeers = {"127.0.0.1"};
  std::shared_ptr<NetTransport> pStack = StartStack(options);
  ASSERT_TRUE(pStack);
  SipStackRegisterSink(&m_holding);
  RawPeer peer;
  const long lOurs = SendInfo(peer.Port());
  ASSERT_GT(lOurs, 0);
  const std::string strOurs = peer.Receive(2000);
  ASSERT_EQ(strOurs.compare(0, 5, "INFO "), 0) << strOurs;
  ASSERT_TRUE(peer.SendTo("127.0.0.1", pStack->Port(), InfoFrom(peer, "127.0.0.1", pStack->Port(), Branch(0), kBody)));
  ASSERT_TRUE(m_holding.WaitHolding());
  for (int i = 1; i <= 5; ++i)
    ASSERT_TRUE(peer.SendTo("127.0.0.1", pStack->Port(), InfoFrom(peer, "127.0.0.1", pStack->Port(), Branch(i), kBody)));
  ASSERT_TRUE(peer.SendTo("127.0.0.1", pStack->Port(), AnswerTo(strOurs, 200)));
  ASSERT_TRUE(Eventually([&] { return pStack->ServerLoad().nReceived == 6; })) << "all read while the sink holds";
  m_holding.Release();

  ASSERT_TRUE(m_sink.WaitUntil([](const std::vector<SeenEvent>& all) { return all.size() == 7; }, 2000));
  const std::vector<SeenEvent> vecSeen = m_sink.Events();
  EXPECT_EQ(vecSeen[0].lType, SIP_EVENT_REQUEST);
  EXPECT_EQ(vecSeen[1].lType, SIP_EVENT_RESPONSE);
  EXPECT_EQ(vecSeen[1].lTransId, lOurs);
  for (size_t i = 2; i < vecSeen.size(); ++i) EXPECT_EQ(vecSeen[i].lType, SIP_EVENT_REQUEST) << i;
}

// Once what a flood left in the server transactions has ended, freed memory goes back to the system.
TEST_F(UdpFloodTest, MemoryIsHandedBackOnceAFloodHasEnded) {
  NetOptions options = HeldOptions();
  options.lT1Ms = 5;                    // unanswered requests end after 320 ms
  options.nServerBytes = 1u << 20;      // a peak of 128 kB counts as a flood
  std::shared_ptr<NetTransport> pStack = StartStack(options);
  ASSERT_TRUE(pStack);
  RawPeer peer;
  const std::string strBody(1000, 'y');
  for (int i = 0; i < 300; ++i)
    ASSERT_TRUE(peer.SendTo("127.0.0.1", pStack->Port(), InfoFrom(peer, "127.0.0.1", pStack->Port(), Branch(i), strBody)));
  ASSERT_TRUE(m_sink.WaitUntil([](const std::vector<SeenEvent>& all) { return all.size() == 300; }, 5000));
  EXPECT_TRUE(Eventually([&] { return pStack->ServerLoad().nEntries == 0 && pStack->ServerLoad().lTrims >= 1; }));
  EXPECT_EQ(pStack->ServerLoad().lRefused, 0);
}

// The backlog a flood parsed is handed back once it is delivered, not only once the requests it
// left answered have ended: over UDP they are kept for Timer J, 64*T1 after their answers.
TEST_F(UdpFloodTest, MemoryIsHandedBackWhileAnsweredRequestsWaitForTimerJ) {
  NetOptions options = HeldOptions();
  options.nServerBytes = 8u << 20;   // a fall of 1 MiB is worth a trim
  m_sink.AnswerRequests(200);
  std::shared_ptr<NetTransport> pStack = StartStack(options);
  ASSERT_TRUE(pStack);
  SipStackRegisterSink(&m_holding);
  RawPeer peer;
  const std::string strBody(4000, 'y');
  ASSERT_TRUE(peer.SendTo("127.0.0.1", pStack->Port(), InfoFrom(peer, "127.0.0.1", pStack->Port(), Branch(0), strBody)));
  ASSERT_TRUE(m_holding.WaitHolding());
  for (int i = 1; i <= 300; ++i)
    ASSERT_TRUE(peer.SendTo("127.0.0.1", pStack->Port(), InfoFrom(peer, "127.0.0.1", pStack->Port(), Branch(i), strBody)));
  ASSERT_TRUE(Eventually([&] { return pStack->ServerLoad().nReceived == 300; })) << "all read while the sink holds";
  EXPECT_EQ(pStack->ServerLoad().lTrims, 0);
  m_holding.Release();

  ASSERT_TRUE(m_sink.WaitUntil([](const std::vector<SeenEvent>& all) { return RequestsIn(all) == 301; }, 5000));
  // Each answered one is kept for its Timer J, 32 s away.
  EXPECT_TRUE(Eventually([&] { return pStack->ServerLoad().lTrims >= 1 && pStack->ServerLoad().nEntries == 301; }))
      << pStack->ServerLoad().lTrims << " trims, " << pStack->ServerLoad().nEntries << " entries";
  EXPECT_EQ(pStack->ServerLoad().lRefused, 0);
}

}  // namespace
