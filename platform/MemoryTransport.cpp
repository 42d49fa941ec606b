#include "platform/MemoryTransport.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace {

constexpr const char* kLocalHostPort = "127.0.0.1:5062";
constexpr const char* kServerUri = "sip:wem-server@127.0.0.1:5060";
constexpr const char* kUserUri = "sip:user@127.0.0.1:5062";

SipMessagePtr ParseText(const std::string& text) { return SipMsgOwn(SipMsgParse(text.data(), text.size())); }

std::string RandomHex(size_t len) {
  std::string strHex(len, '\0');
  SipRandomHex(&strHex[0], len);  // writes the terminator into the string's own slot
  return strHex;
}

// Wire text of an INFO request, as a peer's stack would put it on the network.
std::string InfoText(const char* from, const char* to, const std::string& body) {
  std::string strText = std::string("INFO ") + to + " SIP/2.0\r\n";
  strText += "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK" + RandomHex(16) + ";rport\r\n";
  strText += "Max-Forwards: 70\r\n";
  strText += std::string("From: <") + from + ">;tag=" + RandomHex(8) + "\r\n";
  strText += std::string("To: <") + to + ">\r\n";
  strText += "Call-ID: " + RandomHex(24) + "@127.0.0.1\r\n";
  strText += "CSeq: 1 INFO\r\n";
  if (!body.empty()) strText += "Content-Type: text/xml\r\n";
  strText += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return strText + body;
}

// What a UDP stack adds on the way out: the top Via with our branch, and a Contact.
void AddTransportHeaders(osip_message_t* sip) {
  if (osip_list_size(&sip->vias) == 0) {
    const std::string strVia =
        std::string("SIP/2.0/UDP ") + kLocalHostPort + ";branch=z9hG4bK" + RandomHex(16) + ";rport";
    osip_message_set_via(sip, strVia.c_str());
  }
  if (osip_list_size(&sip->contacts) == 0) {
    const char* pUser = sip->from && sip->from->url ? sip->from->url->username : nullptr;
    const std::string strContact =
        std::string("<sip:") + (pUser ? std::string(pUser) + "@" : "") + kLocalHostPort + ">";
    osip_message_set_contact(sip, strContact.c_str());
  }
  osip_message_force_update(sip);
}

std::string FirstBody(const osip_message_t* sip) {
  auto* pBody = static_cast<osip_body_t*>(osip_list_get(&sip->bodies, 0));
  return pBody && pBody->body ? std::string(pBody->body, pBody->length) : std::string();
}

bool ToText(SipMessage* msg, std::string* out) {
  char* pText = nullptr;
  size_t nLen = 0;
  if (SipMsgToText(msg, &pText, &nLen) != 0) return false;
  out->assign(pText, nLen);
  SipFree(pText);
  return true;
}

struct QueuedEvent {
  long lEventType;
  SipMessagePtr pMessage;
  long lTransId;
};

}  // namespace

// Everything the worker thread touches; shared with it so that it outlives the transport object
// when the last owner lets go from inside a sink on that very thread.
struct TransportCore {
  mutable std::mutex m_csLock;
  mutable std::condition_variable m_cvSent;  // a request was recorded
  std::condition_variable m_cvQueue;         // the queue or the delivery state changed

  std::vector<MemoryTransport::SentRequest> m_vecSent;
  std::vector<MemoryTransport::SentResponse> m_vecResponses;
  std::map<long, std::string> m_mapSentText;     // trans id -> our request's wire text, for answers
  std::map<long, SipMessagePtr> m_mapReceived;   // trans id -> the peer's request, owned, for answers
  std::deque<QueuedEvent> m_queEvents;           // waiting for the worker, owned
  bool m_bFailNextSend = false;
  bool m_bDelivering = false;
  bool m_bStopped = false;
  std::thread::id m_idWorker;

  void RunWorker() {
    std::unique_lock<std::mutex> lock(m_csLock);
    for (;;) {
      m_cvQueue.wait(lock, [&] { return m_bStopped || !m_queEvents.empty(); });
      if (m_bStopped) return;
      QueuedEvent event = std::move(m_queEvents.front());
      m_queEvents.pop_front();
      m_bDelivering = true;
      lock.unlock();
      SipEvent sipEvent{event.lEventType, event.pMessage.get(), event.lTransId};
      SipStackDeliver(&sipEvent);
      event.pMessage.reset();
      lock.lock();
      m_bDelivering = false;
      m_cvQueue.notify_all();
    }
  }

  void Dispatch(long eventType, SipMessagePtr msg, long transId, MemoryTransport::Delivery d) {
    if (!msg) return;
    std::unique_lock<std::mutex> lock(m_csLock);
    if (m_bStopped) return;
    if (d == MemoryTransport::Delivery::StackThread) {
      m_queEvents.push_back(QueuedEvent{eventType, std::move(msg), transId});
      m_cvQueue.notify_all();
      return;
    }
    lock.unlock();
    SipEvent sipEvent{eventType, msg.get(), transId};
    SipStackDeliver(&sipEvent);
  }
};

struct MemoryTransport::Impl {
  std::shared_ptr<TransportCore> m_pCore = std::make_shared<TransportCore>();
  std::thread m_thWorker;
};

MemoryTransport::MemoryTransport() : m_pImpl(std::make_unique<Impl>()) {
  std::shared_ptr<TransportCore> pCore = m_pImpl->m_pCore;
  std::lock_guard<std::mutex> lock(pCore->m_csLock);
  m_pImpl->m_thWorker = std::thread([pCore] { pCore->RunWorker(); });
  pCore->m_idWorker = m_pImpl->m_thWorker.get_id();
}

MemoryTransport::~MemoryTransport() {
  Shutdown();
  if (!m_pImpl->m_thWorker.joinable()) return;
  if (m_pImpl->m_thWorker.get_id() == std::this_thread::get_id())
    m_pImpl->m_thWorker.detach();  // the worker holds the core and leaves after this delivery
  else
    m_pImpl->m_thWorker.join();
}

long MemoryTransport::SendRequest(SipMessage* msg) {
  SipMessagePtr pMsg = SipMsgOwn(msg);
  if (!pMsg || !pMsg->pOsip) return -1;
  TransportCore& core = *m_pImpl->m_pCore;
  try {
    {
      std::lock_guard<std::mutex> lock(core.m_csLock);
      if (core.m_bStopped || std::exchange(core.m_bFailNextSend, false)) return -1;
    }
    AddTransportHeaders(pMsg->pOsip);
    SentRequest sent{0, {}, FirstBody(pMsg->pOsip)};
    if (!ToText(pMsg.get(), &sent.strText)) return -1;
    sent.lTransId = SipStackNextTransId();
    {
      std::lock_guard<std::mutex> lock(core.m_csLock);
      core.m_mapSentText[sent.lTransId] = sent.strText;
      core.m_vecSent.push_back(sent);
    }
    core.m_cvSent.notify_all();
    return sent.lTransId;
  } catch (...) {
    return -1;
  }
}

long MemoryTransport::BuildResponse(SipMessage** out, int status, long transId) {
  if (!out) return -1;
  *out = nullptr;
  if (status < 100 || status > 699) return -1;
  TransportCore& core = *m_pImpl->m_pCore;
  osip_message_t* pRsp = nullptr;
  {
    std::lock_guard<std::mutex> lock(core.m_csLock);
    auto it = core.m_mapReceived.find(transId);
    if (it == core.m_mapReceived.end()) return -1;
    pRsp = SipMakeResponse(it->second->pOsip, status);
  }
  *out = SipMsgWrap(pRsp);
  return *out ? 0 : -1;
}

long MemoryTransport::SendResponse(long transId, SipMessage* rsp) {
  SipMessagePtr pRsp = SipMsgOwn(rsp);
  if (!pRsp || !pRsp->pOsip) return -1;
  TransportCore& core = *m_pImpl->m_pCore;
  try {
    SentResponse sent{transId, pRsp->pOsip->status_code, {}};
    if (!ToText(pRsp.get(), &sent.strText)) return -1;
    std::lock_guard<std::mutex> lock(core.m_csLock);
    if (core.m_bStopped || core.m_mapReceived.count(transId) == 0) return -1;
    core.m_vecResponses.push_back(std::move(sent));
    return 0;
  } catch (...) {
    return -1;
  }
}

void MemoryTransport::Shutdown() {
  TransportCore& core = *m_pImpl->m_pCore;
  std::deque<QueuedEvent> queDropped;
  {
    std::lock_guard<std::mutex> lock(core.m_csLock);
    core.m_bStopped = true;
    queDropped.swap(core.m_queEvents);
  }
  core.m_cvQueue.notify_all();
  // From inside a sink on the worker there is nothing to join: it leaves once the sink returns.
  if (m_pImpl->m_thWorker.joinable() && m_pImpl->m_thWorker.get_id() != std::this_thread::get_id())
    m_pImpl->m_thWorker.join();
}

std::vector<MemoryTransport::SentRequest> MemoryTransport::SentRequests() const {
  std::lock_guard<std::mutex> lock(m_pImpl->m_pCore->m_csLock);
  return m_pImpl->m_pCore->m_vecSent;
}

std::vector<MemoryTransport::SentResponse> MemoryTransport::SentResponses() const {
  std::lock_guard<std::mutex> lock(m_pImpl->m_pCore->m_csLock);
  return m_pImpl->m_pCore->m_vecResponses;
}

bool MemoryTransport::WaitForRequests(size_t count, int timeoutMs) const {
  TransportCore& core = *m_pImpl->m_pCore;
  std::unique_lock<std::mutex> lock(core.m_csLock);
  return core.m_cvSent.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&] { return core.m_vecSent.size() >= count; });
}

void MemoryTransport::ClearRecords() {
  std::lock_guard<std::mutex> lock(m_pImpl->m_pCore->m_csLock);
  m_pImpl->m_pCore->m_vecSent.clear();
  m_pImpl->m_pCore->m_vecResponses.clear();
}

void MemoryTransport::FailNextBuild() { SipInfoFailNextBuild(); }

void MemoryTransport::FailNextSend() {
  std::lock_guard<std::mutex> lock(m_pImpl->m_pCore->m_csLock);
  m_pImpl->m_pCore->m_bFailNextSend = true;
}

void MemoryTransport::InjectResponse(long transId, int status, const std::string& body, Delivery d) {
  TransportCore& core = *m_pImpl->m_pCore;
  std::string strRequest;
  {
    std::lock_guard<std::mutex> lock(core.m_csLock);
    auto it = core.m_mapSentText.find(transId);
    strRequest = it != core.m_mapSentText.end() ? it->second : InfoText(kUserUri, kServerUri, "");
  }
  SipMessagePtr pRequest = ParseText(strRequest);
  if (!pRequest) return;
  SipMessagePtr pBuilt = SipMsgOwn(SipMsgWrap(SipMakeResponse(pRequest->pOsip, status)));
  if (!pBuilt) return;
  if (!body.empty()) {
    SipMsgSetContentType(pBuilt.get(), "text/xml");
    SipMsgSetBody(pBuilt.get(), body.data(), body.size());
  }
  std::string strWire;
  if (!ToText(pBuilt.get(), &strWire)) return;
  core.Dispatch(SIP_EVENT_RESPONSE, ParseText(strWire), transId, d);
}

void MemoryTransport::InjectTimeout(long transId, Delivery d) {
  m_pImpl->m_pCore->Dispatch(SIP_EVENT_TIMEOUT, SipMsgOwn(SipMsgSynthetic(408)), transId, d);
}

void MemoryTransport::InjectTransportError(long transId, Delivery d) {
  m_pImpl->m_pCore->Dispatch(SIP_EVENT_TRANSPORT_ERROR, SipMsgOwn(SipMsgSynthetic(503)), transId, d);
}

long MemoryTransport::InjectRequest(const std::string& body, Delivery d) {
  const std::string strWire = InfoText(kServerUri, kUserUri, body);
  SipMessagePtr pDelivered = ParseText(strWire);
  SipMessagePtr pKept = ParseText(strWire);
  if (!pDelivered || !pKept) return -1;
  const long lTransId = SipStackNextTransId();
  {
    std::lock_guard<std::mutex> lock(m_pImpl->m_pCore->m_csLock);
    m_pImpl->m_pCore->m_mapReceived.emplace(lTransId, std::move(pKept));
  }
  m_pImpl->m_pCore->Dispatch(SIP_EVENT_REQUEST, std::move(pDelivered), lTransId, d);
  return lTransId;
}

void MemoryTransport::Flush() {
  TransportCore& core = *m_pImpl->m_pCore;
  std::unique_lock<std::mutex> lock(core.m_csLock);
  // A sink on the worker that flushes would wait for itself.
  if (std::this_thread::get_id() == core.m_idWorker) return;
  core.m_cvQueue.wait(lock, [&] { return core.m_bStopped || (core.m_queEvents.empty() && !core.m_bDelivering); });
}
