// The UDP transport against SIPp as the peer: answered, silent and absent servers, and a server
// that sends INFO requests (once, and retransmitted around the answer).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/sip_udp/SippPeer.h"
#include "tests/sip_udp/UdpTestKit.h"

namespace {

using Clock = std::chrono::steady_clock;

// Carries no line end of its own, so a test that gets it back from SIPp compares with
// SippBody(kXmlAnswer).
const char kXmlAnswer[] = "<inf><cmd>1021</cmd><res>1</res><rdes>Zm9vYmFy</rdes></inf>";

// SIPp ends the last line of a body with CRLF like every other line.
std::string SippBody(const std::string& body) { return body.empty() ? body : body + "\r\n"; }

// Takes one INFO and never answers. The 1800 ms pause outlasts the 1280 ms Timer F of the test
// that uses it, so the port stays open: a closed one would end the request with a transport error
// instead of a time-out.
const char kSilentUas[] = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="silent">
  <recv request="INFO"/>
  <pause milliseconds="1800"/>
</scenario>
)";

// The same INFO three times: twice before the answer, once after it, which is answered again.
std::string DuplicateUacScenario() {
  const std::string strSend = std::string("  <send><![CDATA[") + kSippInfoRequest + "]]></send>\n";
  const std::string strRecv = "  <recv response=\"200\"/>\n";
  // SIPp finishes cleanly only after two 200s. The second copy leaves 100 ms after the first, so a
  // host that answers sooner than that would break the intended order.
  return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"uac-dup\">\n" + strSend +
         "  <pause milliseconds=\"100\"/>\n" + strSend + strRecv + strSend + strRecv + "</scenario>\n";
}

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class UdpSippTest : public UdpStackTest {
 protected:
  // Returns void because ASSERT_TRUE needs it. A failed start ends this helper alone; the calling
  // test goes on with the failure recorded.
  void StartSipp(SippPeer* sipp, const SippPeer::Options& options) {
    std::string strError;
    ASSERT_TRUE(sipp->Start(options, &strError)) << strError;
  }
};

TEST_F(UdpSippTest, ResponsesOfTheServerBecomeOneEventEach) {
  struct Case {
    const char* label;
    std::string strStatusLine;
    std::string strBody;
    long lStatus;
  };
  const Case cases[] = {
      {"200 with an XML body", "200 OK", kXmlAnswer, 200},
      {"403 refused", "403 Forbidden", "", 403},
      {"503 overloaded", "503 Service Unavailable", "", 503},
  };
  // One stack serves all three cases, so its sink keeps the events of earlier ones; each case
  // picks out its own by transaction id.
  std::shared_ptr<NetTransport> pStack = StartStack();
  ASSERT_TRUE(pStack);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SippPeer sipp;
    // In order: the scenario, the address SIPp calls (filled in only by the client scenarios), the
    // number of calls and extra SIPp arguments.
    StartSipp(&sipp, {SippUasScenario(c.strStatusLine, c.strBody), "", 1, {}});
    const long lId = SendInfo(sipp.Port());
    ASSERT_GT(lId, 0);
    EXPECT_EQ(sipp.Wait(5000), 0) << sipp.Output();
    std::vector<SeenEvent> vecSeen = m_sink.WaitForTrans(lId, 1, 3000);
    // Anything retransmitted in between would show as a second event.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Asks for two events without waiting: getting just one back shows that no second was
    // recorded.
    vecSeen = m_sink.WaitForTrans(lId, 2, 0);
    ASSERT_EQ(vecSeen.size(), 1u);
    EXPECT_EQ(vecSeen[0].lType, SIP_EVENT_RESPONSE);
    EXPECT_EQ(vecSeen[0].lStatus, c.lStatus);
    EXPECT_EQ(vecSeen[0].strBody, SippBody(c.strBody));
  }
}

TEST_F(UdpSippTest, RequestCarriesTheBoundAddressInViaAndContact) {
  std::shared_ptr<NetTransport> pStack = StartStack();
  ASSERT_TRUE(pStack);
  SippPeer sipp;
  StartSipp(&sipp, {SippUasScenario("200 OK", ""), "", 1, {}});
  ASSERT_GT(SendInfo(sipp.Port()), 0);
  ASSERT_EQ(sipp.Wait(5000), 0) << sipp.Output();
  // Read after SIPp has ended, so the log holds the whole exchange.
  const std::string strLog = sipp.MessageLog();
  // Built from the port the stack reports, as peers must be able to reach the address written into
  // Via and Contact.
  const std::string strSentBy = "127.0.0.1:" + std::to_string(pStack->Port());
  EXPECT_NE(strLog.find("Via: SIP/2.0/UDP " + strSentBy + ";branch=z9hG4bK"), std::string::npos) << strLog;
  // A bare rport asks the server to send its answer to the port the request came from.
  EXPECT_NE(strLog.find(";rport"), std::string::npos) << strLog;
  EXPECT_NE(strLog.find("Contact: <sip:8001@" + strSentBy + ">"), std::string::npos) << strLog;
}

TEST_F(UdpSippTest, SilentServerTimesOutAfterShortenedTimerFWithRetransmissions) {
  NetOptions options;
  options.lT1Ms = 20;   // Timer F = 1280 ms
  std::shared_ptr<NetTransport> pStack = StartStack(options);
  ASSERT_TRUE(pStack);
  SippPeer sipp;
  StartSipp(&sipp, {kSilentUas, "", 1, {}});
  const auto start = Clock::now();
  const long lId = SendInfo(sipp.Port());
  ASSERT_GT(lId, 0);
  const std::vector<SeenEvent> vecSeen = m_sink.WaitForTrans(lId, 1, 5000);
  const long long llElapsed = MsSince(start);
  ASSERT_EQ(vecSeen.size(), 1u);
  EXPECT_EQ(vecSeen[0].lType, SIP_EVENT_TIMEOUT);
  EXPECT_EQ(vecSeen[0].lStatus, 408);
  EXPECT_EQ(vecSeen[0].strBody, "");
  // Timer F is 64 * T1 = 64 * 20 = 1280 ms. The lower bound allows 80 ms of timer slack yet
  // catches an early end; the upper one leaves room for a busy machine.
  EXPECT_GE(llElapsed, 1200);
  EXPECT_LT(llElapsed, 2500);
  // SIPp is still in its pause when the time-out arrives; waiting for its end makes the log
  // complete before it is counted.
  ASSERT_EQ(sipp.Wait(5000), 0) << sipp.Output();
  // Sent at 0, T1 and T1 + 520 ms (osip grows short intervals by 500 ms); F stops the next.
  EXPECT_EQ(CountOf(sipp.MessageLog(), "INFO sip:conf@"), 3) << sipp.MessageLog();
}

TEST_F(UdpSippTest, ClosedPortEndsTheTransactionWithinASecond) {
  std::shared_ptr<NetTransport> pStack = StartStack();   // default T1: Timer F would take 32 s
  ASSERT_TRUE(pStack);
  // Nothing listens on this port, so the kernel answers the INFO with an ICMP port unreachable
  // error.
  const int nClosed = PickFreeUdpPort();
  const auto start = Clock::now();
  const long lId = SendInfo(nClosed);
  ASSERT_GT(lId, 0);
  // The 3 s limit is far below the 32 s of Timer F, so an event seen here cannot come from that
  // timer.
  const std::vector<SeenEvent> vecSeen = m_sink.WaitForTrans(lId, 1, 3000);
  ASSERT_EQ(vecSeen.size(), 1u);
  EXPECT_EQ(vecSeen[0].lType, SIP_EVENT_TRANSPORT_ERROR);
  EXPECT_EQ(vecSeen[0].lStatus, 503);
  EXPECT_LT(MsSince(start), 1000);
}

// An ICMP error still queued on the shared socket fails the next send to anyone.
TEST_F(UdpSippTest, IcmpErrorOfOnePeerDoesNotFailAHealthyPeer) {
  // Being constexpr, it can be used in the lambda below without a capture.
  constexpr int kPairs = 5;
  std::shared_ptr<NetTransport> pStack = StartStack();
  ASSERT_TRUE(pStack);
  SippPeer sipp;
  StartSipp(&sipp, {SippUasScenario("200 OK", ""), "", kPairs, {}});
  const int nClosed = PickFreeUdpPort();
  std::vector<long> vecClosed;
  std::vector<long> vecHealthy;
  for (int i = 0; i < kPairs; ++i) {
    // Queued back to back, so that the stack sends both in one turn.
    vecClosed.push_back(SendInfo(nClosed));
    vecHealthy.push_back(SendInfo(sipp.Port()));
  }
  EXPECT_EQ(sipp.Wait(5000), 0) << sipp.Output();
  // Each pair yields two events, one per request, so five pairs make ten. With all of them in, the
  // lookups below need no waiting time.
  ASSERT_TRUE(m_sink.WaitUntil([](const std::vector<SeenEvent>& all) { return all.size() >= 2 * kPairs; }, 3000));
  for (int i = 0; i < kPairs; ++i) {
    SCOPED_TRACE(i);
    const std::vector<SeenEvent> vecBad = m_sink.WaitForTrans(vecClosed[i], 1, 0);
    const std::vector<SeenEvent> vecGood = m_sink.WaitForTrans(vecHealthy[i], 1, 0);
    ASSERT_EQ(vecBad.size(), 1u);
    EXPECT_EQ(vecBad[0].lType, SIP_EVENT_TRANSPORT_ERROR);
    ASSERT_EQ(vecGood.size(), 1u);
    EXPECT_EQ(vecGood[0].lType, SIP_EVENT_RESPONSE);
    EXPECT_EQ(vecGood[0].lStatus, 200);
  }
}

TEST_F(UdpSippTest, ManyHostThreadsGetUniqueIdsAndOneAnswerEach) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  std::shared_ptr<NetTransport> pStack = StartStack();
  ASSERT_TRUE(pStack);
  SippPeer sipp;
  StartSipp(&sipp, {SippUasScenario("200 OK", kXmlAnswer), "", kThreads * kPerThread, {}});
  // Sized before the threads start and never resized: each thread appends only to its own inner
  // vector, so no lock is needed, and the ids are read only after the joins.
  std::vector<std::vector<long>> vecIds(kThreads);
  std::vector<std::thread> vecThreads;
  for (int t = 0; t < kThreads; ++t)
    vecThreads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) vecIds[t].push_back(SendInfo(sipp.Port()));
    });
  for (std::thread& thread : vecThreads) thread.join();
  std::set<long> setIds;
  for (const auto& ids : vecIds)
    for (long lId : ids) {
      EXPECT_GT(lId, 0);
      setIds.insert(lId);
    }
  // The set drops duplicates, so 8 * 25 = 200 entries prove that no two threads got the same id.
  EXPECT_EQ(setIds.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(sipp.Wait(10000), 0) << sipp.Output();
  ASSERT_TRUE(m_sink.WaitUntil(
      [&](const std::vector<SeenEvent>& all) { return all.size() >= setIds.size(); }, 5000));
  // Leaves time for a surplus answer to show up in the counts below.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::map<long, int> mapAnswers;
  for (const SeenEvent& seen : m_sink.Events()) {
    EXPECT_EQ(seen.lType, SIP_EVENT_RESPONSE);
    EXPECT_EQ(seen.lStatus, 200);
    EXPECT_EQ(seen.strBody, SippBody(kXmlAnswer));
    ++mapAnswers[seen.lTransId];
  }
  // operator[] creates a zero for an id without an answer, so a missing answer fails here just as
  // a double one does.
  for (long lId : setIds) EXPECT_EQ(mapAnswers[lId], 1) << "transaction " << lId;
}

TEST_F(UdpSippTest, ServerInfoIsDeliveredOnceAndAnswered) {
  std::shared_ptr<NetTransport> pStack = StartServingStack(200);
  ASSERT_TRUE(pStack);
  SippPeer sipp;
  StartSipp(&sipp, {SippUacScenario(), "127.0.0.1:" + std::to_string(pStack->Port()), 1, {}});
  ASSERT_EQ(sipp.Wait(5000), 0) << sipp.Output();
  const std::vector<SeenEvent> vecSeen = m_sink.Events();
  ASSERT_EQ(vecSeen.size(), 1u);
  EXPECT_EQ(vecSeen[0].lType, SIP_EVENT_REQUEST);
  // A request has no status code, hence 0.
  EXPECT_EQ(vecSeen[0].lStatus, 0);
  EXPECT_EQ(vecSeen[0].strBody, SippBody("<inf><cmd>2030</cmd><id>42</id></inf>"));
}

TEST_F(UdpSippTest, RetransmittedInfoIsAbsorbedThenAnsweredAgain) {
  // The second copy arrives while the host still thinks.
  std::shared_ptr<NetTransport> pStack = StartServingStack(200, 300);
  ASSERT_TRUE(pStack);
  SippPeer sipp;
  // -nr: SIPp takes a byte-identical 200 for a retransmission and would resend its INFO.
  StartSipp(&sipp, {DuplicateUacScenario(), "127.0.0.1:" + std::to_string(pStack->Port()), 1, {"-nr"}});
  ASSERT_EQ(sipp.Wait(5000), 0) << sipp.Output();
  EXPECT_EQ(m_sink.EventsOfType(SIP_EVENT_REQUEST).size(), 1u);
  // Counting every type as well shows that the copies raised no other event either.
  EXPECT_EQ(m_sink.Events().size(), 1u);
  const std::string strLog = sipp.MessageLog();
  EXPECT_EQ(CountOf(strLog, "INFO sip:conf@"), 3) << strLog;
  // Three INFOs but two 200s: the first answer covers the first two copies, and the third copy
  // gets that answer repeated without reaching the sink.
  EXPECT_EQ(CountOf(strLog, "SIP/2.0 200 OK"), 2) << strLog;
}

}  // namespace
