// In-memory transport: what it records of sent requests and responses, what it injects, and on
// which thread and in which order injected events reach the sinks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/MemoryTransport.h"
#include "platform/SipMessage.h"
#include "platform/SipStack.h"

namespace {

using namespace std::chrono_literals;
using Delivery = MemoryTransport::Delivery;
constexpr int kPatienceMs = 5000;  // bounds every wait; reaching it means a hang

constexpr char kConfUri[] = "sip:wemconf@10.1.2.3";
constexpr char kUserUri[] = "sip:8001@10.1.2.4";
constexpr char kRandBody[] = "<inf><cmd>1021</cmd><res>1</res><rdes>QUJDRA==</rdes></inf>";
constexpr char kServerNtf[] = "<inf><cmd>2030</cmd><id>77</id><num>8002</num></inf>";

SipMessagePtr Parse(const std::string& text) { return SipMsgOwn(SipMsgParse(text.data(), text.size())); }

// The body bytes as the parser stored them.
std::string BodyOf(SipMessage* msg) {
  osip_body_t* pBody = nullptr;
  if (SipMsgGetBody(msg, 0, &pBody) != 0 || !pBody->body) return "";
  return std::string(pBody->body, pBody->length);
}

std::string ContentTypeOf(SipMessage* msg) {
  char* pText = nullptr;
  if (SipContentTypeToText(SipMsgGetContentType(msg), &pText) != 0) return "";
  std::string strText = pText;
  SipFree(pText);
  return strText;
}

std::string ToTagOf(SipMessage* msg) {
  osip_generic_param_t* pTag = nullptr;
  osip_to_t* pTo = SipMsgGetTo(msg);
  if (!pTo || osip_to_get_tag(pTo, &pTag) != 0 || !pTag || !pTag->gvalue) return "";
  return pTag->gvalue;
}

// What a sink saw of one event, copied while the event was alive.
struct SeenEvent {
  long lEventType;
  long lStatusCode;
  long lTransId;
  bool bParsed;
  std::string strBody;
  std::string strContentType;
  std::string strCallId;
  std::string strToTag;
  std::thread::id idThread;
};

// The parts of an event the tests compare, on one line so that a failure shows both sides whole.
std::string Summary(long eventType, long status, long transId, const std::string& body, const std::string& type) {
  return "event " + std::to_string(eventType) + ", status " + std::to_string(status) + ", id " +
         std::to_string(transId) + ", body '" + body + "', type '" + type + "'";
}

std::string Summary(const SeenEvent& e) {
  return Summary(e.lEventType, e.lStatusCode, e.lTransId, e.strBody, e.strContentType);
}

class RecordingSink : public SipStackSink {
 public:
  std::function<void(SipEvent*)> fnOnEvent;  // runs after the event is recorded

  long OnSipStackEvent(SipEvent* e) override {
    SipMessage* pMsg = e->pMessage;
    SeenEvent seen{e->lEventType, pMsg->lStatusCode, e->lTransId, pMsg->pOsip != nullptr, BodyOf(pMsg),
                   ContentTypeOf(pMsg), "", ToTagOf(pMsg), std::this_thread::get_id()};
    if (pMsg->pOsip && pMsg->pOsip->call_id && pMsg->pOsip->call_id->number)
      seen.strCallId = pMsg->pOsip->call_id->number;
    {
      std::lock_guard<std::mutex> lock(m_cs);
      m_vecSeen.push_back(seen);
    }
    m_cv.notify_all();
    if (fnOnEvent) fnOnEvent(e);
    return 0;
  }
  std::string GetServiceName() override { return "RECORDING_SINK"; }

  std::vector<SeenEvent> Seen() {
    std::lock_guard<std::mutex> lock(m_cs);
    return m_vecSeen;
  }
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(m_cs);
    return m_cv.wait_for(lock, std::chrono::milliseconds(kPatienceMs), [&] { return m_vecSeen.size() >= count; });
  }

 private:
  std::mutex m_cs;
  std::condition_variable m_cv;
  std::vector<SeenEvent> m_vecSeen;
};

class MemoryTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SipStackStart(m_pTransport);
    ASSERT_EQ(0, SipStackRegisterSink(&m_sink));
  }
  void TearDown() override {
    SipStackUnregisterSink(&m_sink);
    SipStackStop();
  }

  // Sends an INFO with body the way the service does; the transaction id or a negative value.
  static long SendInfo(const std::string& body) {
    SipMessage* pMsg = nullptr;
    if (SipInfoBuild(&pMsg, kConfUri, kUserUri) != 0) return -100;
    SipMsgSetHeader(pMsg, "User-Agent", "Dorvi v1.0");
    SipMsgSetContentType(pMsg, "text/xml");
    SipMsgSetBody(pMsg, body.data(), body.size());
    return SipInfoSend(pMsg);
  }

  std::shared_ptr<MemoryTransport> m_pTransport = std::make_shared<MemoryTransport>();
  RecordingSink m_sink;
};

TEST_F(MemoryTransportTest, SentRequestsAreRecordedUnderConsecutiveIds) {
  const long lFirst = SendInfo("<inf>1</inf>");
  const long lSecond = SendInfo("<inf>2</inf>");
  const long lThird = SendInfo("");
  ASSERT_GT(lFirst, 0);
  EXPECT_EQ(lFirst + 1, lSecond);
  EXPECT_EQ(lFirst + 2, lThird);

  const auto vecSent = m_pTransport->SentRequests();
  ASSERT_EQ(3u, vecSent.size());
  EXPECT_EQ(lFirst, vecSent[0].lTransId);
  EXPECT_EQ("<inf>1</inf>", vecSent[0].strBody);
  EXPECT_EQ("<inf>2</inf>", vecSent[1].strBody);
  EXPECT_EQ("", vecSent[2].strBody);

  // The text is what a server would read off the wire: Via and Contact of this host added.
  const std::string& strText = vecSent[0].strText;
  EXPECT_EQ(0u, strText.find("INFO sip:wemconf@10.1.2.3 SIP/2.0\r\n")) << strText;
  EXPECT_NE(std::string::npos, strText.find("\r\nVia: SIP/2.0/UDP 127.0.0.1:5062;branch=z9hG4bK")) << strText;
  EXPECT_NE(std::string::npos, strText.find(";rport\r\n")) << strText;
  EXPECT_NE(std::string::npos, strText.find("\r\nContact: <sip:8001@127.0.0.1:5062>\r\n")) << strText;
  EXPECT_NE(std::string::npos, strText.find("\r\nUser-Agent: Dorvi v1.0\r\n")) << strText;
  SipMessagePtr pBack = Parse(strText);
  ASSERT_TRUE(pBack);
  EXPECT_EQ("<inf>1</inf>", BodyOf(pBack.get()));

  m_pTransport->ClearRecords();
  EXPECT_TRUE(m_pTransport->SentRequests().empty());
}

TEST_F(MemoryTransportTest, EachRequestGetsItsOwnBranch) {
  SendInfo("a");
  SendInfo("b");
  const auto vecSent = m_pTransport->SentRequests();
  ASSERT_EQ(2u, vecSent.size());
  auto branchOf = [](const std::string& text) {
    const size_t nAt = text.find("branch=");
    return nAt == std::string::npos ? std::string() : text.substr(nAt, text.find(';', nAt) - nAt);
  };
  EXPECT_GT(branchOf(vecSent[0].strText).size(), 16u);
  EXPECT_NE(branchOf(vecSent[0].strText), branchOf(vecSent[1].strText));
}

TEST_F(MemoryTransportTest, ContactAlreadySetIsKept) {
  SipMessage* pMsg = nullptr;
  ASSERT_EQ(0, SipInfoBuild(&pMsg, kConfUri, kUserUri));
  ASSERT_EQ(0, SipMsgSetHeader(pMsg, "Contact", "<sip:8001@192.0.2.7:5070>"));
  ASSERT_GT(SipInfoSend(pMsg), 0);
  const std::string strText = m_pTransport->SentRequests().at(0).strText;
  EXPECT_NE(std::string::npos, strText.find("Contact: <sip:8001@192.0.2.7:5070>")) << strText;
  EXPECT_EQ(std::string::npos, strText.find("127.0.0.1:5062>")) << strText;
}

TEST_F(MemoryTransportTest, FailedSendsAndBuildsLeaveNoRecord) {
  m_pTransport->FailNextSend();
  EXPECT_LT(SendInfo("<inf/>"), 0);
  EXPECT_TRUE(m_pTransport->SentRequests().empty());
  EXPECT_GT(SendInfo("<inf/>"), 0) << "only the next send fails";

  m_pTransport->FailNextBuild();
  SipMessage* pMsg = reinterpret_cast<SipMessage*>(1);
  EXPECT_EQ(-1, SipInfoBuild(&pMsg, kConfUri, kUserUri));
  EXPECT_EQ(nullptr, pMsg);
  EXPECT_GT(SendInfo("<inf/>"), 0) << "only the next build fails";
  EXPECT_EQ(2u, m_pTransport->SentRequests().size());
}

TEST_F(MemoryTransportTest, InjectedResponseAnswersTheRecordedRequest) {
  const long lTransId = SendInfo("<inf><cmd>1023</cmd></inf>");
  ASSERT_GT(lTransId, 0);
  SipMessagePtr pRequest = Parse(m_pTransport->SentRequests().at(0).strText);
  ASSERT_TRUE(pRequest);

  m_pTransport->InjectResponse(lTransId, 200, kRandBody);
  ASSERT_TRUE(m_sink.WaitFor(1));
  const SeenEvent seen = m_sink.Seen().at(0);
  EXPECT_EQ(Summary(SIP_EVENT_RESPONSE, 200, lTransId, kRandBody, "text/xml"), Summary(seen));
  EXPECT_EQ(pRequest->pOsip->call_id->number, seen.strCallId);
  EXPECT_FALSE(seen.strToTag.empty()) << "the answering side tags To";
}

TEST_F(MemoryTransportTest, InjectedEventsCarryTheirTypeStatusAndBody) {
  struct Case {
    const char* label;
    std::function<long(MemoryTransport&, long)> fnInject;  // gives the id the event should carry
    long lEventType;
    long lStatus;
    bool bParsed;
    std::string strBody;
    std::string strContentType;
  };
  const Case kCases[] = {
      {"error status", [](MemoryTransport& t, long id) { t.InjectResponse(id, 486, ""); return id; },
       SIP_EVENT_RESPONSE, 486, true, "", ""},
      {"provisional", [](MemoryTransport& t, long id) { t.InjectResponse(id, 100, ""); return id; },
       SIP_EVENT_RESPONSE, 100, true, "", ""},
      {"time-out", [](MemoryTransport& t, long id) { t.InjectTimeout(id); return id; }, SIP_EVENT_TIMEOUT, 408,
       false, "", ""},
      {"transport error", [](MemoryTransport& t, long id) { t.InjectTransportError(id); return id; },
       SIP_EVENT_TRANSPORT_ERROR, 503, false, "", ""},
      {"answer to an unknown id",
       [](MemoryTransport& t, long) {
         t.InjectResponse(999999, 200, "<inf/>");
         return 999999L;
       },
       SIP_EVENT_RESPONSE, 200, true, "<inf/>", "text/xml"},
  };
  for (const Case& c : kCases) {
    const size_t nBefore = m_sink.Seen().size();
    const long lTransId = c.fnInject(*m_pTransport, SendInfo("<inf/>"));
    ASSERT_TRUE(m_sink.WaitFor(nBefore + 1)) << c.label;
    const SeenEvent seen = m_sink.Seen().back();
    EXPECT_EQ(Summary(c.lEventType, c.lStatus, lTransId, c.strBody, c.strContentType), Summary(seen)) << c.label;
    EXPECT_EQ(c.bParsed, seen.bParsed) << c.label;
  }
}

TEST_F(MemoryTransportTest, ServerRequestIsDeliveredAndCanBeAnsweredFromAnyThread) {
  const long lPending = SendInfo("<inf/>");
  const long lServer = m_pTransport->InjectRequest(kServerNtf);
  ASSERT_GT(lServer, 0);
  EXPECT_NE(lPending, lServer) << "a server request shares no id with a pending request";
  ASSERT_TRUE(m_sink.WaitFor(1));
  const SeenEvent seen = m_sink.Seen().at(0);
  EXPECT_EQ(Summary(SIP_EVENT_REQUEST, 0, lServer, kServerNtf, "text/xml"), Summary(seen));

  std::thread host([&] {
    SipMessage* pRsp = nullptr;
    ASSERT_EQ(0, SipInfoBuildResponse(&pRsp, 200, lServer));
    EXPECT_EQ(200, pRsp->lStatusCode);
    EXPECT_EQ(0, SipInfoSendResponse(lServer, pRsp));
  });
  host.join();
  const auto vecResponses = m_pTransport->SentResponses();
  ASSERT_EQ(1u, vecResponses.size());
  EXPECT_EQ(lServer, vecResponses[0].lTransId);
  EXPECT_EQ(200, vecResponses[0].nStatus);
  SipMessagePtr pRsp = Parse(vecResponses[0].strText);
  ASSERT_TRUE(pRsp) << vecResponses[0].strText;
  EXPECT_EQ(0u, vecResponses[0].strText.find("SIP/2.0 200 OK\r\n")) << vecResponses[0].strText;
  EXPECT_EQ(seen.strCallId, pRsp->pOsip->call_id->number);
  ASSERT_TRUE(pRsp->pOsip->cseq);
  EXPECT_STREQ("INFO", pRsp->pOsip->cseq->method);
  EXPECT_EQ(1, osip_list_size(&pRsp->pOsip->vias));
}

TEST_F(MemoryTransportTest, ResponsesNeedAReceivedRequest) {
  SipMessage* pRsp = reinterpret_cast<SipMessage*>(1);
  const long lOurs = SendInfo("<inf/>");
  EXPECT_EQ(-1, SipInfoBuildResponse(&pRsp, 200, lOurs)) << "our own request is not answered by us";
  EXPECT_EQ(nullptr, pRsp);
  const long lServer = m_pTransport->InjectRequest("");
  EXPECT_EQ(-1, SipInfoBuildResponse(&pRsp, 42, lServer)) << "not a status";
  EXPECT_EQ(-1, SipInfoSendResponse(lOurs, SipMsgSynthetic(200)));
  EXPECT_TRUE(m_pTransport->SentResponses().empty());
}

TEST_F(MemoryTransportTest, SinkMayAnswerFromInsideOnTheStackThread) {
  m_sink.fnOnEvent = [](SipEvent* e) {
    if (e->lEventType != SIP_EVENT_REQUEST) return;
    SipMessage* pRsp = nullptr;
    if (SipInfoBuildResponse(&pRsp, 200, e->lTransId) == 0) SipInfoSendResponse(e->lTransId, pRsp);
    SipMessage* pMsg = nullptr;
    if (SipInfoBuild(&pMsg, kConfUri, kUserUri) == 0) SipInfoSend(pMsg);
  };
  const long lServer = m_pTransport->InjectRequest(kServerNtf);
  ASSERT_TRUE(m_pTransport->WaitForRequests(1, kPatienceMs));
  m_pTransport->Flush();
  ASSERT_EQ(1u, m_pTransport->SentResponses().size());
  EXPECT_EQ(lServer, m_pTransport->SentResponses()[0].lTransId);
}

TEST_F(MemoryTransportTest, StackThreadDeliversInOrderOnOneOtherThread) {
  const long lTransId = SendInfo("<inf/>");
  for (int i = 0; i < 20; ++i) m_pTransport->InjectResponse(lTransId, 200 + i, "<inf>" + std::to_string(i) + "</inf>");
  m_pTransport->Flush();
  const auto vecSeen = m_sink.Seen();
  ASSERT_EQ(20u, vecSeen.size()) << "Flush returned before the queue was drained";
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(200 + i, vecSeen[i].lStatusCode) << "event " << i;
    EXPECT_EQ("<inf>" + std::to_string(i) + "</inf>", vecSeen[i].strBody) << "event " << i;
    EXPECT_EQ(vecSeen[0].idThread, vecSeen[i].idThread) << "event " << i;
  }
  EXPECT_NE(std::this_thread::get_id(), vecSeen[0].idThread);
}

TEST_F(MemoryTransportTest, SynchronousDeliversBeforeReturningOnTheCallersThread) {
  const long lTransId = SendInfo("<inf/>");
  m_pTransport->InjectTimeout(lTransId, Delivery::Synchronous);
  ASSERT_EQ(1u, m_sink.Seen().size());
  EXPECT_EQ(std::this_thread::get_id(), m_sink.Seen()[0].idThread);
  const long lServer = m_pTransport->InjectRequest("<inf/>", Delivery::Synchronous);
  ASSERT_EQ(2u, m_sink.Seen().size());
  EXPECT_EQ(lServer, m_sink.Seen()[1].lTransId);
}

TEST_F(MemoryTransportTest, FlushWaitsForTheDeliveryInProgress) {
  std::atomic<bool> bFinished{false};
  m_sink.fnOnEvent = [&](SipEvent*) {
    std::this_thread::sleep_for(50ms);
    bFinished = true;
  };
  m_pTransport->InjectTimeout(1);
  ASSERT_TRUE(m_sink.WaitFor(1));  // the handler is now running
  m_pTransport->Flush();
  EXPECT_TRUE(bFinished);
}

TEST_F(MemoryTransportTest, ShutdownDropsWhatIsStillQueued) {
  std::mutex cs;
  std::condition_variable cv;
  bool bRelease = false;
  m_sink.fnOnEvent = [&](SipEvent*) {
    std::unique_lock<std::mutex> lock(cs);
    cv.wait_for(lock, std::chrono::milliseconds(kPatienceMs), [&] { return bRelease; });
  };
  for (int i = 0; i < 5; ++i) m_pTransport->InjectTimeout(i + 1);
  ASSERT_TRUE(m_sink.WaitFor(1));
  std::thread stopper([&] { m_pTransport->Shutdown(); });
  std::this_thread::sleep_for(30ms);  // let Shutdown mark the transport stopped first
  {
    std::lock_guard<std::mutex> lock(cs);
    bRelease = true;
  }
  cv.notify_all();
  stopper.join();
  m_pTransport->InjectTimeout(9);
  m_pTransport->InjectTimeout(9, Delivery::Synchronous);
  m_pTransport->Flush();
  EXPECT_EQ(1u, m_sink.Seen().size());
  EXPECT_LT(SendInfo("<inf/>"), 0);
}

TEST_F(MemoryTransportTest, WaitForRequestsSeesSendsOfOtherThreads) {
  EXPECT_FALSE(m_pTransport->WaitForRequests(1, 20));
  std::thread sender([] {
    std::this_thread::sleep_for(20ms);
    SendInfo("<inf/>");
    SendInfo("<inf/>");
  });
  EXPECT_TRUE(m_pTransport->WaitForRequests(2, kPatienceMs));
  sender.join();
  EXPECT_FALSE(m_pTransport->WaitForRequests(3, 20));
}

TEST(MemoryTransportLifetime, DestroyedWithEventsQueuedAndASinkRunning) {
  RecordingSink sink;
  std::atomic<bool> bInside{false};
  sink.fnOnEvent = [&](SipEvent*) {
    bInside = true;
    std::this_thread::sleep_for(20ms);
  };
  SipStackRegisterSink(&sink);
  {
    auto pTransport = std::make_shared<MemoryTransport>();
    SipStackStart(pTransport);
    for (int i = 0; i < 50; ++i) pTransport->InjectRequest("<inf/>");
    EXPECT_TRUE(sink.WaitFor(1));
    SipStackStop();
  }  // the queued messages and the kept requests are freed here (ASan checks)
  EXPECT_LT(sink.Seen().size(), 50u);
  SipStackUnregisterSink(&sink);
}

}  // namespace
