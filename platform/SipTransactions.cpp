#include "platform/SipTransactions.h"

#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <ctime>

// After <sys/time.h> and <ctime>: osip's records embed struct timeval and time_t.
#include <osip2/osip.h>

#include "platform/OsipAdapter.h"
#include "platform/OsipAllocator.h"
#include "platform/SipMessage.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTimerKMs = 5000;   // T4: how long a completed client transaction absorbs responses

// osip_init and the message library both set up osip's parser tables on first use, and neither
// may run while another thread parses; doing both while the library loads keeps them apart.
const bool g_bOsipReady = [] {
  for (int i = 0; i < END_TRACE_LEVEL; ++i) osip_trace_disable_level(static_cast<osip_trace_level_t>(i));
  SipMsgFree(SipMsgParse("\r\n", 2));
  osip_t* pOsip = nullptr;
  if (osip_init(&pOsip) != 0) return false;
  osip_release(pOsip);
  return true;
}();

}  // namespace

const char* SipTopBranch(const osip_message_t* sip) {
  auto* pVia = static_cast<osip_via_t*>(osip_list_get(&sip->vias, 0));
  osip_generic_param_t* pBranch = nullptr;
  if (pVia) osip_via_param_get_byname(pVia, const_cast<char*>("branch"), &pBranch);
  return pBranch && pBranch->gvalue ? pBranch->gvalue : "";
}

// ---------------------------------------------------------------- client transactions

struct CClientTransactions::Txn {
  CClientTransactions* pOwner = nullptr;
  osip_transaction_t* pTr = nullptr;   // owned; null once completed
  long lTransId = 0;
  SipFlow flow;                        // where the request goes
  std::string strKey;                  // the branch of our Via
  bool bUnreachable = false;           // its next send fails
  std::string strUdpText;              // see Start; "" once used
  Clock::time_point tDue;              // the deadline of Timer E or F last queued
  Clock::time_point tTimerF;           // the end of Timer F, kept across a fresh record
  bool bResent = false;                // went once more on a new connection after a loss
  std::string strText;                 // the request as sent
};

CClientTransactions::CClientTransactions(ISipTransactionUser* user, long t1Ms) : m_pUser(user), m_lT1Ms(t1Ms) {}

CClientTransactions::~CClientTransactions() { Clear(); }

bool CClientTransactions::Open(std::string* error) {
  if (!g_bOsipReady) {
    *error = "osip could not be initialised";
    return false;
  }
  if (osip_init(&m_pOsip) != 0) {
    *error = "osip_init failed";
    return false;
  }
  osip_set_cb_send_message(m_pOsip, &CClientTransactions::OnSend);
  for (int type = OSIP_NICT_STATUS_1XX_RECEIVED; type <= OSIP_NICT_STATUS_6XX_RECEIVED; ++type)
    if (type != OSIP_NICT_STATUS_2XX_RECEIVED_AGAIN) osip_set_message_callback(m_pOsip, type, &CClientTransactions::OnMessage);
  osip_set_message_callback(m_pOsip, OSIP_NICT_STATUS_TIMEOUT, &CClientTransactions::OnTimeout);
  osip_set_transport_error_callback(m_pOsip, OSIP_NICT_TRANSPORT_ERROR, &CClientTransactions::OnTransportError);
  osip_set_kill_transaction_callback(m_pOsip, OSIP_NICT_KILL_TRANSACTION, &CClientTransactions::OnKill);
  return true;
}

void CClientTransactions::Clear() {
  m_vecDead.clear();
  for (auto& entry : m_mapTxn)
    if (entry.second->pTr) osip_transaction_free2(entry.second->pTr);
  m_mapTxn.clear();
  m_mapByBranch.clear();
  m_setAnsweringConns.clear();
  m_heapDue = {};
  m_queTimerK.clear();
  m_vecTouched.clear();
  if (m_pOsip) osip_release(m_pOsip);
  m_pOsip = nullptr;
}

void CClientTransactions::Start(long transId, osip_message_t* sip, const SipFlow& to, std::string branch,
                                std::string text, std::string udpText) {
  auto pTxn = std::make_unique<Txn>();
  pTxn->pOwner = this;
  pTxn->lTransId = transId;
  pTxn->flow = to;
  pTxn->strKey = std::move(branch);
  pTxn->strText = std::move(text);
  pTxn->strUdpText = std::move(udpText);
  pTxn->tTimerF = Clock::now() + std::chrono::milliseconds(64 * m_lT1Ms);
  if (!Init(pTxn.get(), sip)) {
    m_pUser->RaiseEvent(SIP_EVENT_TRANSPORT_ERROR, transId, SipMsgSynthetic(503));
    return;
  }
  m_mapByBranch[pTxn->strKey] = pTxn.get();
  m_vecTouched.push_back(pTxn.get());
  osip_transaction_t* pTr = pTxn->pTr;
  m_mapTxn[transId] = std::move(pTxn);
  osip_transaction_add_event(pTr, osip_new_outgoing_sipmessage(sip));
}

// Gives txn osip's record for sip (freeing sip on failure), with our timers, out of osip's lists:
// completed transactions wait out Timer K there, and osip walks every one of them on every turn.
bool CClientTransactions::Init(Txn* txn, osip_message_t* sip) {
  // A stream neither loses nor repeats messages: no Timer E, and no Timer K (RFC 3261 17.1.2.2).
  const bool bStream = txn->flow.eProto != SipProto::Udp;
  const long long llTimerFMs = std::chrono::duration_cast<std::chrono::milliseconds>(txn->tTimerF - Clock::now()).count();
  const OsipNictTimers timers{bStream ? -1 : static_cast<int>(m_lT1Ms), static_cast<int>(std::max(llTimerFMs, 1LL)),
                              bStream ? 0 : kTimerKMs};
  txn->pTr = OsipNictOpen(m_pOsip, sip, timers, txn);
  return txn->pTr != nullptr;
}

// A peer may close a connection it finds idle, or one it cannot write to, while our request
// waits on it: that is no answer. The request goes once more as it was sent (same branch,
// Call-ID and CSeq), on a new connection; a copy that had arrived is absorbed by the peer's
// transaction. A request sent between the loss and its report went on the new connection
// already and goes on it twice, which the peer absorbs the same way.
void CClientTransactions::FailFlow(const SipFlow& flow, bool refused) {
  std::vector<Txn*> vecLost;
  for (auto& entry : m_mapTxn) {
    Txn* txn = entry.second.get();
    if (OsipNictWaiting(txn->pTr) && txn->flow.eProto == flow.eProto && SamePeer(txn->flow.peer, flow.peer))
      vecLost.push_back(txn);
  }
  // A TLS connection that never carried an answer may have failed the peer's checks (our
  // certificate is refused after our side of the handshake): the same would fail again.
  const bool bWasUp = flow.eProto != SipProto::Tls || m_setAnsweringConns.erase(flow.lConn) != 0;
  // Ids grow with each request: they go again in the order they first went.
  std::sort(vecLost.begin(), vecLost.end(), [](const Txn* a, const Txn* b) { return a->lTransId < b->lTransId; });
  for (Txn* txn : vecLost) {
    osip_transaction_free2(txn->pTr);
    txn->pTr = nullptr;
    if (refused && !txn->strUdpText.empty()) {
      // Once: the datagram's text goes out as it is, with the datagram's timers.
      txn->strText.swap(txn->strUdpText);
      txn->strUdpText.clear();
      txn->flow = SipFlow();
      txn->flow.peer = flow.peer;
      if (Restart(txn)) continue;
    } else if (!txn->bResent && bWasUp) {
      txn->bResent = true;
      if (Restart(txn)) continue;
    }
    m_pUser->RaiseEvent(SIP_EVENT_TRANSPORT_ERROR, txn->lTransId, SipMsgSyntheticBecause(503, flow.strWhy));
    m_vecDead.push_back(txn);
  }
}

// A fresh osip record for txn's text, queued to be sent; the transaction keeps its Timer F.
bool CClientTransactions::Restart(Txn* txn) {
  osip_message_t* pSip = nullptr;
  if (osip_message_init(&pSip) != 0) return false;
  if (osip_message_parse(pSip, txn->strText.data(), txn->strText.size()) != 0) {
    osip_message_free(pSip);
    return false;
  }
  if (!Init(txn, pSip)) return false;
  m_vecTouched.push_back(txn);
  osip_transaction_add_event(txn->pTr, osip_new_outgoing_sipmessage(pSip));
  return true;
}

// Branches can be guessed or overheard; only the peer we sent to may end a transaction.
void CClientTransactions::Receive(osip_event_t* evt, const SipFlow& from) {
  const osip_message_t* pSip = evt->sip;
  auto it = m_mapByBranch.find(SipTopBranch(pSip));
  // A completed transaction absorbs what still comes for it until Timer K.
  if (pSip->status_code < 100 || pSip->status_code > 699 || it == m_mapByBranch.end() || !it->second->pTr ||
      !pSip->cseq || !pSip->cseq->method || strcmp(pSip->cseq->method, OsipTransactionMethod(it->second->pTr)) != 0 ||
      from.eProto != it->second->flow.eProto || !SamePeer(from.peer, it->second->flow.peer)) {
    osip_event_free(evt);
    return;
  }
  if (from.eProto == SipProto::Tls) m_setAnsweringConns.insert(from.lConn);
  osip_transaction_add_event(it->second->pTr, evt);
  m_vecTouched.push_back(it->second);
}

// Makes the transaction's retransmission due now and its send fail, so that osip ends it on
// its own transport-error path instead of retransmitting into the void until Timer F.
void CClientTransactions::MarkUnreachable(const std::string& branch) {
  auto it = m_mapByBranch.find(branch);
  if (branch.empty() || it == m_mapByBranch.end()) return;
  if (!OsipNictWaiting(it->second->pTr)) return;
  it->second->bUnreachable = true;
  OsipNictRetransmitNow(it->second->pTr);
  Schedule(it->second);
}

void CClientTransactions::Free(Txn* txn) {
  auto it = m_mapByBranch.find(txn->strKey);
  if (it != m_mapByBranch.end() && it->second == txn) m_mapByBranch.erase(it);
  if (txn->pTr) osip_transaction_free2(txn->pTr);
  m_mapTxn.erase(txn->lTransId);
}

void CClientTransactions::FreeDead() {
  for (Txn* txn : SipTakeBatch(m_vecDead, m_vecBatchDead)) Free(txn);
}

// The transactions run outside osip's lists (see Start), so their events are executed here
// rather than by osip_nict_execute.
void CClientTransactions::Execute() {
  for (Txn* txn : SipTakeBatch(m_vecTouched, m_vecBatchTouched)) {
    if (!txn->pTr) continue;
    OsipTransactionRunQueued(txn->pTr);
    AfterEvents(txn);
  }
}

// A completed transaction only absorbs retransmitted answers until Timer K: its branch is enough
// for that, so osip's record goes. One still waiting gets its next Timer E or F.
void CClientTransactions::AfterEvents(Txn* txn) {
  if (OsipNictCompleted(txn->pTr)) {
    osip_transaction_free2(txn->pTr);
    txn->pTr = nullptr;
    if (txn->flow.eProto != SipProto::Udp)
      m_vecDead.push_back(txn);
    else
      m_queTimerK.emplace_back(Clock::now() + std::chrono::milliseconds(kTimerKMs), txn->lTransId);
  } else if (OsipNictWaiting(txn->pTr)) {
    Schedule(txn);
  }
}

// osip keeps its timers as deadlines on its own clock; the queue runs on ours, so each deadline
// goes in as the time left until it.
void CClientTransactions::Schedule(Txn* txn) {
  txn->tDue = Clock::now() + std::chrono::microseconds(OsipNictMicrosToTimer(txn->pTr));
  m_heapDue.emplace(txn->tDue, txn->lTransId);
}

CClientTransactions::Clock::time_point CClientTransactions::NextDue() const {
  Clock::time_point due = Clock::time_point::max();
  if (!m_heapDue.empty()) due = m_heapDue.top().first;
  if (!m_queTimerK.empty()) due = std::min(due, m_queTimerK.front().first);
  return due;
}

// What osip_timers_nict_execute does for the transactions in osip's list, for ours.
void CClientTransactions::ServeTimers() {
  const auto now = Clock::now();
  while (!m_heapDue.empty() && m_heapDue.top().first <= now) {
    const Due due = m_heapDue.top();
    m_heapDue.pop();
    auto it = m_mapTxn.find(due.second);
    if (it == m_mapTxn.end()) continue;
    Txn* txn = it->second.get();
    if (txn->tDue != due.first || !OsipNictWaiting(txn->pTr)) continue;
    // Not due: the two clocks' rounding put it a little early. Or no memory: try again later.
    if (OsipNictQueueDueTimer(txn->pTr) <= 0) {
      Schedule(txn);
      continue;
    }
    txn->tDue = Clock::time_point::max();   // one timer event per turn; executing it reschedules
    m_vecTouched.push_back(txn);
  }
  while (!m_queTimerK.empty() && m_queTimerK.front().first <= now) {
    auto it = m_mapTxn.find(m_queTimerK.front().second);
    m_queTimerK.pop_front();
    if (it != m_mapTxn.end() && !it->second->pTr) Free(it->second.get());
  }
}

// ---- osip callbacks (inside osip's execute)

CClientTransactions::Txn* CClientTransactions::TxnOf(osip_transaction_t* tr) {
  return tr ? static_cast<Txn*>(osip_transaction_get_reserved1(tr)) : nullptr;
}

int CClientTransactions::OnSend(osip_transaction_t* tr, osip_message_t*, char*, int, int) {
  // osip's host and port come from the Request-URI or the Via; ours are already resolved.
  Txn* pTxn = TxnOf(tr);
  if (!pTxn || pTxn->bUnreachable) return -1;
  return pTxn->pOwner->m_pUser->SendText(pTxn->strText, pTxn->flow);
}

void CClientTransactions::OnMessage(int, osip_transaction_t* tr, osip_message_t* sip) {
  Txn* pTxn = TxnOf(tr);
  if (!pTxn || !sip) return;
  // A response gets its own copy: osip frees a provisional one when the final one arrives.
  osip_message_t* pCopy = nullptr;
  if (osip_message_clone(sip, &pCopy) == 0) pTxn->pOwner->m_pUser->RaiseEvent(SIP_EVENT_RESPONSE, pTxn->lTransId, SipMsgWrap(pCopy));
}

void CClientTransactions::OnTimeout(int, osip_transaction_t* tr, osip_message_t*) {
  Txn* pTxn = TxnOf(tr);
  if (pTxn) pTxn->pOwner->m_pUser->RaiseEvent(SIP_EVENT_TIMEOUT, pTxn->lTransId, SipMsgSynthetic(408));
}

void CClientTransactions::OnTransportError(int, osip_transaction_t* tr, int) {
  Txn* pTxn = TxnOf(tr);
  if (pTxn) pTxn->pOwner->m_pUser->RaiseEvent(SIP_EVENT_TRANSPORT_ERROR, pTxn->lTransId, SipMsgSynthetic(503));
}

void CClientTransactions::OnKill(int, osip_transaction_t* tr) {
  Txn* pTxn = TxnOf(tr);
  if (!pTxn) return;
  try {
    pTxn->pOwner->m_vecDead.push_back(pTxn);
  } catch (...) {
    // Left for Clear; osip ignores a terminated transaction meanwhile.
  }
}

// ---------------------------------------------------------------- server transactions

std::string CServerTransactions::Key(const osip_message_t* request, const char* method) {
  if (!method) method = request->cseq->method;
  auto* pVia = static_cast<osip_via_t*>(osip_list_get(&request->vias, 0));
  const std::string strSentBy = std::string(pVia->host) + ":" + (pVia->port ? pVia->port : "5060");
  osip_generic_param_t* pBranch = nullptr;
  osip_via_param_get_byname(pVia, const_cast<char*>("branch"), &pBranch);
  const std::string strBranch = pBranch && pBranch->gvalue ? pBranch->gvalue : "";
  if (strBranch.compare(0, 7, "z9hG4bK") == 0) return strBranch + "|" + strSentBy + "|" + method;
  osip_generic_param_t* pTag = nullptr;
  osip_from_get_tag(request->from, &pTag);
  return std::string(request->call_id->number) + "|" + (pTag && pTag->gvalue ? pTag->gvalue : "") + "|" +
         request->cseq->number + " " + method + "|" + strSentBy + "|" + strBranch;
}

CServerTransactions::CompactFlow::CompactFlow(const SipFlow& flow)
    : m_eProto(flow.eProto),
      m_bVerified(flow.bVerified),
      m_nLen(std::min<socklen_t>(flow.peer.len, sizeof(m_addr))),
      m_lConn(flow.lConn) {
  memcpy(&m_addr, &flow.peer.addr, m_nLen);
}

SipFlow CServerTransactions::CompactFlow::Flow() const {
  SipFlow flow;
  flow.eProto = m_eProto;
  flow.bVerified = m_bVerified;
  flow.lConn = m_lConn;
  memcpy(&flow.peer.addr, &m_addr, m_nLen);
  flow.peer.len = m_nLen;
  return flow;
}

namespace {

// What an entry costs beyond its texts: the entry, its nodes in both maps, its places in the
// deadline queue.
constexpr size_t kEntryCost = 256;

}  // namespace

const CServerTransactions::Entry* CServerTransactions::Find(const std::string& key) const {
  const auto range = m_mapByKey.equal_range(HashOf(key));
  for (auto it = range.first; it != range.second; ++it)
    if (it->second->strKey == key) return it->second;
  return nullptr;
}

bool CServerTransactions::Full() const {
  return m_mapEntries.size() >= m_limits.nEntries || m_nBytes >= m_limits.nBytes;
}

void CServerTransactions::Count(Entry* entry, size_t bytes) {
  m_nBytes = m_nBytes - entry->nBytes + bytes;
  entry->nBytes = bytes;
}

bool CServerTransactions::Add(long transId, std::string key, const SipFlow& from, const osip_message_t* request,
                              size_t len) {
  try {
    auto placed = m_mapEntries.try_emplace(transId);
    if (!placed.second) return false;
    Entry* pEntry = &placed.first->second;
    pEntry->lTransId = transId;
    pEntry->flow = CompactFlow(from);
    pEntry->strKey = std::move(key);
    Count(pEntry, kEntryCost + pEntry->strKey.size() + len);
    {
      std::lock_guard<std::mutex> lock(m_csRequests);
      m_mapHeld[transId].pLent = request;
    }
    m_queDue.emplace_back(Clock::now() + std::chrono::milliseconds(m_lLifetimeMs), transId);
    m_mapByKey.emplace(HashOf(pEntry->strKey), pEntry);
    return true;
  } catch (...) {
    Erase(transId);
    return false;
  }
}

void CServerTransactions::Delivered(long transId) {
  std::string strText;
  {
    std::lock_guard<std::mutex> lock(m_csRequests);
    auto it = m_mapHeld.find(transId);
    if (it == m_mapHeld.end() || !it->second.pLent) return;
    // Rendered with received= and rport= as the request now reads, so a parse of the text
    // answers as the lent request would have.
    COsipArena arena;
    auto* pLent = const_cast<osip_message_t*>(it->second.pLent);
    arena.Run([&] {
      char* pText = nullptr;
      size_t nLen = 0;
      osip_message_force_update(pLent);
      if (osip_message_to_str(pLent, &pText, &nLen) == 0) {
        it->second.strText.assign(pText, nLen);
        osip_free(pText);
      }
    });
    it->second.pLent = nullptr;
    strText = it->second.strText;
  }
  auto it = m_mapEntries.find(transId);
  if (it != m_mapEntries.end()) Count(&it->second, kEntryCost + it->second.strKey.size() + strText.size());
}

CServerTransactions::Entry* CServerTransactions::Unanswered(long transId) {
  auto it = m_mapEntries.find(transId);
  return it == m_mapEntries.end() || it->second.bAnswered ? nullptr : &it->second;
}

void CServerTransactions::Answered(Entry* entry, std::string text, bool final) {
  // RFC 3261 17.2.2: Timer J is zero on a stream, whose peer never retransmits. Kept for 64*T1,
  // 400,000 requests over 16 connections filled the entries bound within 2 s.
  if (final && entry->flow.Proto() != SipProto::Udp) {
    Erase(entry->lTransId);
    return;
  }
  entry->strText = std::move(text);
  if (final) {
    entry->bAnswered = true;
    entry->tTimerJ = Clock::now() + std::chrono::milliseconds(m_lLifetimeMs);
    m_queDue.emplace_back(entry->tTimerJ, entry->lTransId);
    // Nothing more may be built or sent for it.
    std::lock_guard<std::mutex> lock(m_csRequests);
    m_mapHeld.erase(entry->lTransId);
  }
  Count(entry, kEntryCost + entry->strKey.size() + entry->strText.size());
}

void CServerTransactions::Expire(Clock::time_point now) {
  while (!m_queDue.empty() && m_queDue.front().first <= now) {
    const long lTransId = m_queDue.front().second;
    m_queDue.pop_front();
    auto it = m_mapEntries.find(lTransId);
    // An answered request's arrival deadline gives way to its Timer J.
    if (it != m_mapEntries.end() && (!it->second.bAnswered || it->second.tTimerJ <= now)) Erase(it);
  }
}

CServerTransactions::Clock::time_point CServerTransactions::NextDue() const {
  return m_queDue.empty() ? Clock::time_point::max() : m_queDue.front().first;
}

void CServerTransactions::Clear() {
  {
    std::lock_guard<std::mutex> lock(m_csRequests);
    m_mapHeld.clear();
  }
  m_mapByKey.clear();
  m_mapEntries.clear();
  m_queDue.clear();
  m_nBytes = 0;
}

osip_message_t* CServerTransactions::BuildAnswer(long transId, int status) const {
  return BuildAnswer(transId, [status](const osip_message_t*) { return status; });
}

osip_message_t* CServerTransactions::BuildAnswer(long transId,
                                                 const std::function<int(const osip_message_t*)>& decide) const {
  std::lock_guard<std::mutex> lock(m_csRequests);
  auto it = m_mapHeld.find(transId);
  if (it == m_mapHeld.end()) return nullptr;
  if (it->second.pLent) {
    COsipArena arena;   // the answer's records go together when it has been rendered
    return arena.Run([&] { return SipMakeResponse(it->second.pLent, decide(it->second.pLent)); });
  }
  osip_message_t* pRequest = nullptr;
  if (osip_message_init(&pRequest) != 0) return nullptr;
  osip_message_t* pAnswer = nullptr;
  if (osip_message_parse(pRequest, it->second.strText.data(), it->second.strText.size()) == 0) {
    COsipArena arena;
    pAnswer = arena.Run([&] { return SipMakeResponse(pRequest, decide(pRequest)); });
  }
  osip_message_free(pRequest);
  return pAnswer;
}

bool CServerTransactions::IsOpen(long transId) const {
  std::lock_guard<std::mutex> lock(m_csRequests);
  return m_mapHeld.count(transId) != 0;
}

void CServerTransactions::Erase(long transId) {
  auto it = m_mapEntries.find(transId);
  if (it != m_mapEntries.end()) {
    Erase(it);
    return;
  }
  std::lock_guard<std::mutex> lock(m_csRequests);
  m_mapHeld.erase(transId);
}

void CServerTransactions::Erase(std::unordered_map<long, Entry>::iterator it) {
  Entry* pEntry = &it->second;
  if (!pEntry->bAnswered) {
    // An answered one let its request go then.
    std::lock_guard<std::mutex> lock(m_csRequests);
    m_mapHeld.erase(pEntry->lTransId);
  }
  const auto range = m_mapByKey.equal_range(HashOf(pEntry->strKey));
  for (auto byKey = range.first; byKey != range.second; ++byKey) {
    if (byKey->second != pEntry) continue;
    m_mapByKey.erase(byKey);
    break;
  }
  m_nBytes -= pEntry->nBytes;
  m_mapEntries.erase(it);
}
