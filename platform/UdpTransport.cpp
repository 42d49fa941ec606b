#include "platform/UdpTransport.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <queue>
#include <unordered_map>
#include <unordered_set>
#include <utility>

// After <sys/time.h> and <ctime>: osip's records embed struct timeval and time_t.
#include <osip2/osip.h>

#include "platform/OsipAllocator.h"
#include "platform/SipMessage.h"
#include "platform/UdpAddress.h"
#include "platform/UdpRawDatagram.h"
#include "platform/UdpServerCache.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTimerKMs = 5000;            // T4: how long a completed client transaction absorbs responses
// Datagrams read per turn before the timers run again. Small on purpose: what a turn allocates
// must still be in cache when the turn frees it; at 256, with osip's 15 kB record per request
// among it, a turn's working set outgrew the caches and halved the rate.
constexpr int kMaxBatch = 32;
constexpr size_t kMaxDatagram = 65535;
constexpr long long kMaxPollMs = 1000;
constexpr int kReceiveBuffer = 4 << 20;    // bursts of a fast peer must not overflow the socket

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

bool HasRequiredHeaders(const osip_message_t* sip) {
  return sip->from && sip->from->url && sip->to && sip->to->url && sip->call_id && sip->call_id->number &&
         sip->cseq && sip->cseq->number && sip->cseq->method;
}

const char* TopBranch(const osip_message_t* sip) {
  auto* pVia = static_cast<osip_via_t*>(osip_list_get(&sip->vias, 0));
  osip_generic_param_t* pBranch = nullptr;
  if (pVia) osip_via_param_get_byname(pVia, const_cast<char*>("branch"), &pBranch);
  return pBranch && pBranch->gvalue ? pBranch->gvalue : "";
}

template <typename T>
void FreeAll(osip_list_t* list, void (*release)(T*)) {
  while (osip_list_size(list) > 0) {
    auto* pItem = static_cast<T*>(osip_list_get(list, 0));
    osip_list_remove(list, 0);
    release(pItem);
  }
}

char* Dup(const std::string& text) { return osip_strdup(text.c_str()); }

// Takes the parsed message out of its record and frees the record.
osip_message_t* Detach(SipMessage* msg) {
  if (!msg) return nullptr;
  osip_message_t* pSip = msg->pOsip;
  msg->pOsip = nullptr;
  SipMsgFree(msg);
  return pSip;
}

// One client transaction as the stack thread knows it.
struct Txn {
  osip_transaction_t* pTr = nullptr;   // owned; null once completed
  long lTransId = 0;
  Peer peer;                           // where the request goes
  std::string strKey;                  // the branch of our Via
  bool bUnreachable = false;           // an ICMP error named it: its next send fails
  Clock::time_point tDue;              // the deadline of Timer E or F last queued
  std::string strText;                 // the request as sent
};

struct Work {
  enum class Kind { Request, Response } eKind;
  long lTransId;
  SipMessage* pMsg;     // owned
  Peer dest;            // requests only
  std::string strKey;   // requests: the branch of our Via
  std::string strText;  // requests: the wire text, sent as it is on every (re)transmission
};

struct PendingEvent {
  long lType;
  long lTransId;
  SipMessage* pMsg;   // owned; its pOsip is borrowed from the transaction when bBorrowed
  bool bBorrowed;
};

// Hands over what was queued in a turn, keeping both vectors' capacity: grown afresh every turn,
// they would ask malloc for blocks large enough to make glibc consolidate its free lists.
template <typename T>
std::vector<T>& TakeBatch(std::vector<T>& queue, std::vector<T>& scratch) {
  scratch.clear();
  scratch.swap(queue);
  return scratch;
}

void FreeEventMessage(PendingEvent& event) {
  if (event.bBorrowed) event.pMsg->pOsip = nullptr;
  SipMsgFree(event.pMsg);
}

}  // namespace

struct UdpTransport::Impl {
  explicit Impl(const UdpOptions& options) : m_options(options), m_cacheServer(64 * options.lT1Ms) {}
  ~Impl();

  bool Open(std::string* error);
  void Run();
  void RequestStop();

  long SendRequest(SipMessage* msg);
  long BuildResponse(SipMessage** out, int status, long transId);
  long SendResponse(long transId, SipMessage* rsp);

  // ---- stack thread ----
  void Turn();
  long long NextTimeoutMs();
  void RunQueuedWork();
  void StartClient(Work& work);
  void AnswerServer(Work& work);
  void ReadDatagrams();
  void HandleDatagram(const char* data, size_t len, const Peer& from);
  void HandleResponse(osip_event_t* evt, const Peer& from);
  bool IsOurVia(const osip_message_t* sip) const;
  void HandleRequest(osip_event_t* evt, const Peer& from);
  int Screen(const osip_message_t* req, const Peer& from) const;
  void StartServer(osip_event_t* evt, const Peer& from);
  void DrainErrorQueue();
  void MarkUnreachable(const std::string& branch);
  void DeliverEvents();
  void FreeDead();
  void ExecuteTouched();
  void ScheduleClient(Txn* txn);
  void ServeClientTimers();
  void AfterClientEvents(Txn* txn);
  void Free(Txn* txn);
  void Cleanup();
  bool StampLocalAddress(osip_message_t* sip, const std::string& branch);
  // Renders and sends sip.
  int SendMessage(osip_message_t* sip, const Peer& to);
  int SendDatagram(const char* data, size_t len, const Peer& to);
  void QueueEvent(long type, long transId, SipMessage* msg, bool borrowed = false);

  // ---- osip callbacks (stack thread, inside osip's execute) ----
  static Impl* Of(osip_transaction_t* tr);
  static int OnSend(osip_transaction_t* tr, osip_message_t* sip, char* host, int port, int socket);
  static void OnMessage(int type, osip_transaction_t* tr, osip_message_t* sip);
  static void OnTimeout(int type, osip_transaction_t* tr, osip_message_t* sip);
  static void OnTransportError(int type, osip_transaction_t* tr, int error);
  static void OnKill(int type, osip_transaction_t* tr);

  bool Enqueue(Work work);

  const UdpOptions m_options;
  int m_nSocket = -1;
  int m_nWake = -1;                     // eventfd; written and closed only under m_csQueue
  std::string m_strIp;
  int m_nPort = 0;
  std::string m_strSentBy;              // ip:port as Via and Contact show it
  osip_t* m_pOsip = nullptr;            // owned; touched by the stack thread only once running
  std::atomic<bool> m_bStop{false};
  std::atomic<long> m_lDropped{0};

  std::mutex m_csQueue;
  std::vector<Work> m_vecQueue;         // guarded by m_csQueue
  std::atomic<std::thread::id> m_idStackThread{};
  bool m_bAccepting = true;             // guarded by m_csQueue

  // Stack thread only.
  std::unordered_map<long, std::unique_ptr<Txn>> m_mapTxn;  // trans id -> client transaction, owned
  std::unordered_map<std::string, Txn*> m_mapClients;       // branch -> client transaction
  CUdpServerCache m_cacheServer;                            // received requests and their answers
  // Client transactions by the deadline of Timer E or F, earliest on top; an entry whose time is
  // no longer its transaction's tDue is stale and skipped.
  using Due = std::pair<Clock::time_point, long>;
  std::priority_queue<Due, std::vector<Due>, std::greater<Due>> m_heapClientDue;
  // Completed client transactions by the end of Timer K, always now + T4 when pushed.
  std::deque<Due> m_queClientDue;
  std::vector<Txn*> m_vecTouched;                           // client transactions with new events
  std::vector<Txn*> m_vecDead;                              // ended by osip, freed after delivery
  std::vector<PendingEvent> m_vecEvents;                    // raised during this turn
  // What each step of a turn works through (see TakeBatch).
  std::vector<Work> m_vecBatchWork;
  std::vector<Txn*> m_vecBatchTouched;
  std::vector<Txn*> m_vecBatchDead;
  std::vector<PendingEvent> m_vecBatchEvents;
  std::unordered_set<std::string> m_setPeers;               // IPs allowed to send us requests
  // kMaxBatch slots of kMaxDatagram + 1; left uninitialised so that only the pages datagrams
  // reach become resident.
  std::unique_ptr<char[]> m_pBuffer;
};

// ---------------------------------------------------------------- start and stop

bool UdpTransport::Impl::Open(std::string* error) {
  auto fail = [error](const std::string& text) {
    *error = text;
    return false;
  };
  if (!g_bOsipReady) return fail("osip could not be initialised");
  if (m_options.lT1Ms < 1 || m_options.lT1Ms > 60000) return fail("T1 must be 1 to 60000 ms");
  Peer local;
  if (m_options.nListenPort < 0 || m_options.nListenPort > 65535 ||
      !ParseIp(m_options.strListenIp, m_options.nListenPort, &local))
    return fail("bad listen address " + m_options.strListenIp);
  for (const std::string& strPeer : m_options.vecAllowedPeers) {
    Peer peer;
    if (!ParseIp(strPeer, 0, &peer)) return fail("bad allowed peer " + strPeer);
    m_setPeers.insert(IpText(peer));
  }
  const int nFamily = local.addr.ss_family;
  m_nSocket = socket(nFamily, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (m_nSocket < 0) return fail(std::string("socket: ") + strerror(errno));
  const int nOn = 1;
  if (nFamily == AF_INET6) setsockopt(m_nSocket, IPPROTO_IPV6, IPV6_V6ONLY, &nOn, sizeof(nOn));
  if (bind(m_nSocket, reinterpret_cast<sockaddr*>(&local.addr), local.len) != 0)
    return fail("bind " + m_options.strListenIp + ":" + std::to_string(m_options.nListenPort) + ": " +
                strerror(errno));
  // Without this Linux keeps ICMP errors of an unconnected socket to itself.
  const int nRecvErr = nFamily == AF_INET6 ? setsockopt(m_nSocket, IPPROTO_IPV6, IPV6_RECVERR, &nOn, sizeof(nOn))
                                           : setsockopt(m_nSocket, IPPROTO_IP, IP_RECVERR, &nOn, sizeof(nOn));
  if (nRecvErr != 0) return fail(std::string("IP_RECVERR: ") + strerror(errno));
  setsockopt(m_nSocket, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof(kReceiveBuffer));
  Peer bound;
  bound.len = sizeof(bound.addr);
  getsockname(m_nSocket, reinterpret_cast<sockaddr*>(&bound.addr), &bound.len);
  m_strIp = IpText(bound);
  m_nPort = PortOf(bound);
  m_strSentBy = (nFamily == AF_INET6 ? "[" + m_strIp + "]" : m_strIp) + ":" + std::to_string(m_nPort);

  m_nWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m_nWake < 0) return fail(std::string("eventfd: ") + strerror(errno));
  if (osip_init(&m_pOsip) != 0) return fail("osip_init failed");
  osip_set_application_context(m_pOsip, this);
  osip_set_cb_send_message(m_pOsip, &Impl::OnSend);
  for (int type = OSIP_NICT_STATUS_1XX_RECEIVED; type <= OSIP_NICT_STATUS_6XX_RECEIVED; ++type)
    if (type != OSIP_NICT_STATUS_2XX_RECEIVED_AGAIN) osip_set_message_callback(m_pOsip, type, &Impl::OnMessage);
  osip_set_message_callback(m_pOsip, OSIP_NICT_STATUS_TIMEOUT, &Impl::OnTimeout);
  osip_set_transport_error_callback(m_pOsip, OSIP_NICT_TRANSPORT_ERROR, &Impl::OnTransportError);
  osip_set_kill_transaction_callback(m_pOsip, OSIP_NICT_KILL_TRANSACTION, &Impl::OnKill);
  m_pBuffer.reset(new char[kMaxBatch * (kMaxDatagram + 1)]);
  return true;
}

UdpTransport::Impl::~Impl() {
  // Reached without Run only when Open failed or the thread never started.
  Cleanup();
}

void UdpTransport::Impl::RequestStop() {
  std::lock_guard<std::mutex> lock(m_csQueue);
  m_bAccepting = false;
  m_bStop = true;
  const uint64_t nOne = 1;
  if (m_nWake >= 0 && write(m_nWake, &nOne, sizeof(nOne)) < 0) {
    // The counter is saturated, so the thread is awake anyway.
  }
}

void UdpTransport::Impl::Cleanup() {
  {
    std::lock_guard<std::mutex> lock(m_csQueue);
    m_bAccepting = false;
    for (Work& work : m_vecQueue) SipMsgFree(work.pMsg);
    m_vecQueue.clear();
    if (m_nWake >= 0) close(m_nWake);
    m_nWake = -1;
  }
  for (PendingEvent& event : m_vecEvents) FreeEventMessage(event);
  m_vecEvents.clear();
  m_vecDead.clear();
  for (auto& entry : m_mapTxn) {
    if (!entry.second->pTr) continue;
    osip_transaction_free2(entry.second->pTr);
  }
  m_mapTxn.clear();
  m_mapClients.clear();
  m_cacheServer.Clear();
  m_heapClientDue = {};
  m_queClientDue.clear();
  m_vecTouched.clear();
  if (m_pOsip) osip_release(m_pOsip);
  m_pOsip = nullptr;
  if (m_nSocket >= 0) close(m_nSocket);
  m_nSocket = -1;
}

void UdpTransport::Impl::Run() {
  m_idStackThread = std::this_thread::get_id();
  while (!m_bStop) {
    try {
      Turn();
    } catch (...) {
      // Out of memory in one turn: what it held is dropped, the stack keeps serving.
    }
  }
  Cleanup();
}

void UdpTransport::Impl::Turn() {
  pollfd fds[2] = {{m_nSocket, POLLIN, 0}, {m_nWake, POLLIN, 0}};
  if (poll(fds, 2, static_cast<int>(NextTimeoutMs())) < 0 && errno != EINTR) return;
  if (fds[1].revents & POLLIN) {
    uint64_t nCount = 0;
    if (read(m_nWake, &nCount, sizeof(nCount)) < 0) {
      // Nothing was pending after all.
    }
  }
  if (m_bStop) return;
  RunQueuedWork();
  if (fds[0].revents & POLLERR) DrainErrorQueue();
  if (fds[0].revents & POLLIN) ReadDatagrams();
  ServeClientTimers();
  ExecuteTouched();
  DeliverEvents();
  m_cacheServer.Expire(Clock::now());
  // Only now: a transaction freed inside osip's kill callback is used again by the next execute.
  FreeDead();
}

long long UdpTransport::Impl::NextTimeoutMs() {
  {
    std::lock_guard<std::mutex> lock(m_csQueue);
    if (!m_vecQueue.empty()) return 0;   // queued by a sink during the last turn
  }
  const auto now = Clock::now();
  long long llMs = kMaxPollMs;
  // Rounded up: a deadline 0.4 ms away must not become a poll of 0 ms, again and again.
  auto wait = [&](Clock::time_point due) {
    const long long llDue = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1;
    llMs = std::min(llMs, std::max(llDue, 0LL));
  };
  if (m_cacheServer.NextDue() != Clock::time_point::max()) wait(m_cacheServer.NextDue());
  if (!m_heapClientDue.empty()) wait(m_heapClientDue.top().first);
  if (!m_queClientDue.empty()) wait(m_queClientDue.front().first);
  return llMs;
}

void UdpTransport::Impl::Free(Txn* txn) {
  auto it = m_mapClients.find(txn->strKey);
  if (it != m_mapClients.end() && it->second == txn) m_mapClients.erase(it);
  if (txn->pTr) osip_transaction_free2(txn->pTr);
  m_mapTxn.erase(txn->lTransId);
}

void UdpTransport::Impl::FreeDead() {
  for (Txn* txn : TakeBatch(m_vecDead, m_vecBatchDead)) Free(txn);
}

// Client transactions run outside osip's lists (see StartClient), so their events are executed
// here rather than by osip_nict_execute.
void UdpTransport::Impl::ExecuteTouched() {
  for (Txn* txn : TakeBatch(m_vecTouched, m_vecBatchTouched)) {
    osip_transaction_t* pTr = txn->pTr;
    if (!pTr) continue;
    while (auto* pEvt = static_cast<osip_event_t*>(osip_fifo_tryget(pTr->transactionff)))
      osip_transaction_execute(pTr, pEvt);
    AfterClientEvents(txn);
  }
}

// A completed client transaction only absorbs retransmitted answers until Timer K: its branch is
// enough for that, so osip's record goes. One still waiting gets its next Timer E or F.
void UdpTransport::Impl::AfterClientEvents(Txn* txn) {
  osip_transaction_t* pTr = txn->pTr;
  if (pTr->state == NICT_COMPLETED) {
    osip_transaction_free2(pTr);
    txn->pTr = nullptr;
    m_queClientDue.emplace_back(Clock::now() + std::chrono::milliseconds(kTimerKMs), txn->lTransId);
  } else if (pTr->state == NICT_TRYING || pTr->state == NICT_PROCEEDING) {
    ScheduleClient(txn);
  }
}

// osip keeps its timers as deadlines on its own clock; the queue runs on ours, so each deadline
// goes in as the time left until it.
void UdpTransport::Impl::ScheduleClient(Txn* txn) {
  const osip_nict_t* pNict = txn->pTr->nict_context;
  timeval now{};
  osip_gettimeofday(&now, nullptr);
  timeval due = pNict->timer_f_start;
  if (pNict->timer_e_start.tv_sec != -1 && osip_timercmp(&pNict->timer_e_start, &due, <)) due = pNict->timer_e_start;
  const long long llLeftUs = std::max(0LL, (static_cast<long long>(due.tv_sec) - now.tv_sec) * 1000000LL +
                                               (static_cast<long long>(due.tv_usec) - now.tv_usec));
  txn->tDue = Clock::now() + std::chrono::microseconds(llLeftUs);
  m_heapClientDue.emplace(txn->tDue, txn->lTransId);
}

// What osip_timers_nict_execute does for the transactions in osip's list, for ours.
void UdpTransport::Impl::ServeClientTimers() {
  const auto now = Clock::now();
  while (!m_heapClientDue.empty() && m_heapClientDue.top().first <= now) {
    const Due due = m_heapClientDue.top();
    m_heapClientDue.pop();
    auto it = m_mapTxn.find(due.second);
    if (it == m_mapTxn.end()) continue;
    Txn* txn = it->second.get();
    osip_transaction_t* pTr = txn->pTr;
    if (!pTr || txn->tDue != due.first || (pTr->state != NICT_TRYING && pTr->state != NICT_PROCEEDING)) continue;
    timeval osipNow{};
    osip_gettimeofday(&osipNow, nullptr);
    const osip_nict_t* pNict = pTr->nict_context;
    int nType = -1;
    if (osip_timercmp(&osipNow, &pNict->timer_f_start, >=))
      nType = TIMEOUT_F;
    else if (pNict->timer_e_start.tv_sec != -1 && osip_timercmp(&osipNow, &pNict->timer_e_start, >=))
      nType = TIMEOUT_E;
    if (nType < 0) {
      ScheduleClient(txn);   // the two clocks' rounding put it a little early
      continue;
    }
    // Built as osip builds its own timer events: osip_transaction_execute frees it with osip_free.
    auto* pEvt = static_cast<osip_event_t*>(osip_malloc(sizeof(osip_event_t)));
    if (!pEvt) {
      ScheduleClient(txn);
      continue;
    }
    *pEvt = osip_event_t{static_cast<type_t>(nType), pTr->transactionid, nullptr};
    osip_fifo_add(pTr->transactionff, pEvt);
    txn->tDue = Clock::time_point::max();   // one timer event per turn; executing it reschedules
    m_vecTouched.push_back(txn);
  }
  while (!m_queClientDue.empty() && m_queClientDue.front().first <= now) {
    auto it = m_mapTxn.find(m_queClientDue.front().second);
    m_queClientDue.pop_front();
    if (it != m_mapTxn.end() && !it->second->pTr) Free(it->second.get());
  }
}

// ---------------------------------------------------------------- host threads

bool UdpTransport::Impl::Enqueue(Work work) {
  std::lock_guard<std::mutex> lock(m_csQueue);
  if (!m_bAccepting) return false;
  const bool bWasEmpty = m_vecQueue.empty();
  m_vecQueue.push_back(std::move(work));
  // The stack thread drains the eventfd before it takes the queue, so one write per batch will
  // do; a sink on the stack thread needs none, the thread looks at the queue before it polls.
  const uint64_t nOne = 1;
  if (bWasEmpty && m_idStackThread.load() != std::this_thread::get_id() && write(m_nWake, &nOne, sizeof(nOne)) < 0) {
    // Saturated counter: the thread is awake anyway.
  }
  return true;
}

long UdpTransport::Impl::SendRequest(SipMessage* msg) {
  SipMessagePtr pOwned = SipMsgOwn(msg);
  if (!msg || !msg->pOsip || !MSG_IS_REQUEST(msg->pOsip) || !msg->pOsip->sip_method) return -1;
  Work work{Work::Kind::Request, 0, msg, {}, {}, {}};
  const int nFamily = m_strIp.find(':') == std::string::npos ? AF_INET : AF_INET6;
  if (!HasRequiredHeaders(msg->pOsip) || !ResolveRequestUri(msg->pOsip, nFamily, &work.dest)) return -1;
  // Rendered here, so that a request too long for one datagram fails as a send the caller
  // sees, rather than later as a transport error.
  char szBranch[25] = "z9hG4bK";
  SipRandomHex(szBranch + 7, 16);
  work.strKey = szBranch;
  char* pText = nullptr;
  size_t nLen = 0;
  if (!StampLocalAddress(msg->pOsip, work.strKey) || SipMsgToText(msg, &pText, &nLen) != 0) return -1;
  std::unique_ptr<char, void (*)(void*)> pOwnedText(pText, &SipFree);
  if (nLen > kSipUdpMaxMessage) return -1;
  work.strText.assign(pText, nLen);
  const long lTransId = work.lTransId = SipStackNextTransId();
  if (!Enqueue(std::move(work))) return -1;
  pOwned.release();
  return lTransId;
}

long UdpTransport::Impl::BuildResponse(SipMessage** out, int status, long transId) {
  if (!out) return -1;
  *out = nullptr;
  if (status < 100 || status > 699) return -1;
  osip_message_t* pRsp = m_cacheServer.BuildAnswer(transId, status);
  if (!pRsp) return -1;
  *out = SipMsgWrap(pRsp);
  return *out ? 0 : -1;
}

long UdpTransport::Impl::SendResponse(long transId, SipMessage* rsp) {
  SipMessagePtr pOwned = SipMsgOwn(rsp);
  if (!rsp || !rsp->pOsip || rsp->pOsip->status_code < 100 || rsp->pOsip->status_code > 699) return -1;
  if (!m_cacheServer.IsOpen(transId)) return -1;
  if (!Enqueue(Work{Work::Kind::Response, transId, rsp, {}, {}, {}})) return -1;
  pOwned.release();
  return 0;
}

// ---------------------------------------------------------------- queued work

void UdpTransport::Impl::RunQueuedWork() {
  {
    std::lock_guard<std::mutex> lock(m_csQueue);
    TakeBatch(m_vecQueue, m_vecBatchWork);
  }
  for (Work& work : m_vecBatchWork) {
    try {
      if (work.eKind == Work::Kind::Request)
        StartClient(work);
      else
        AnswerServer(work);
    } catch (...) {
      // Each item frees its message before anything can throw; the rest of the batch goes on.
    }
  }
}

bool UdpTransport::Impl::StampLocalAddress(osip_message_t* sip, const std::string& branch) {
  FreeAll<osip_via_t>(&sip->vias, &osip_via_free);
  const std::string strVia = "SIP/2.0/UDP " + m_strSentBy + ";branch=" + branch + ";rport";
  if (osip_message_set_via(sip, strVia.c_str()) != 0) return false;
  FreeAll<osip_contact_t>(&sip->contacts, &osip_contact_free);
  osip_contact_t* pContact = nullptr;
  if (osip_contact_init(&pContact) != 0) return false;
  if (osip_list_add(&sip->contacts, pContact, -1) < 0) {
    osip_contact_free(pContact);
    return false;
  }
  if (osip_uri_init(&pContact->url) != 0) return false;
  osip_uri_set_scheme(pContact->url, osip_strdup("sip"));
  if (sip->from->url->username) osip_uri_set_username(pContact->url, osip_strdup(sip->from->url->username));
  osip_uri_set_host(pContact->url, Dup(m_strIp));
  osip_uri_set_port(pContact->url, Dup(std::to_string(m_nPort)));
  osip_message_force_update(sip);
  return true;
}

void UdpTransport::Impl::StartClient(Work& work) {
  osip_message_t* pSip = Detach(work.pMsg);
  osip_transaction_t* pTr = nullptr;
  if (osip_transaction_init(&pTr, NICT, m_pOsip, pSip) != 0) {
    osip_message_free(pSip);
    QueueEvent(SIP_EVENT_TRANSPORT_ERROR, work.lTransId, SipMsgSynthetic(503));
    return;
  }
  // osip has no setter for its timers: they are fields of the context that osip_transaction_init
  // filled with the compiled defaults. Timer F's deadline was computed from the default already.
  osip_nict_t* pNict = pTr->nict_context;
  pNict->timer_e_length = static_cast<int>(m_options.lT1Ms);
  pNict->timer_k_length = kTimerKMs;
  pNict->timer_f_length = static_cast<int>(64 * m_options.lT1Ms);
  osip_gettimeofday(&pNict->timer_f_start, nullptr);
  add_gettimeofday(&pNict->timer_f_start, pNict->timer_f_length);

  auto pTxn = std::make_unique<Txn>();
  pTxn->pTr = pTr;
  pTxn->lTransId = work.lTransId;
  pTxn->peer = work.dest;
  pTxn->strKey = std::move(work.strKey);
  pTxn->strText = std::move(work.strText);
  osip_transaction_set_reserved1(pTr, pTxn.get());
  m_setPeers.insert(IpText(work.dest));
  // Out of osip's lists: completed transactions wait out Timer K there, and osip walks every one
  // of them on every turn.
  osip_remove_transaction(m_pOsip, pTr);
  m_mapClients[pTxn->strKey] = pTxn.get();
  m_vecTouched.push_back(pTxn.get());
  m_mapTxn[work.lTransId] = std::move(pTxn);
  osip_transaction_add_event(pTr, osip_new_outgoing_sipmessage(pSip));
}

// The answer is rendered once; its text is what retransmissions get (see CUdpServerCache).
void UdpTransport::Impl::AnswerServer(Work& work) {
  SipMessagePtr pRsp = SipMsgOwn(work.pMsg);
  CUdpServerCache::Entry* pEntry = m_cacheServer.Unanswered(work.lTransId);
  if (!pEntry) return;
  std::string strText;
  {
    COsipArena arena;   // osip's rendering: a buffer and a string per header, all gone at once
    char* pText = nullptr;
    size_t nLen = 0;
    if (SipMsgToText(pRsp.get(), &pText, &nLen) != 0) return;
    strText.assign(pText, nLen);
    SipFree(pText);
  }
  SendDatagram(strText.data(), strText.size(), pEntry->peer);
  // A provisional answer is repeated to retransmissions until the final one.
  m_cacheServer.Answered(pEntry, std::move(strText), pRsp->pOsip->status_code >= 200);
}

// ---------------------------------------------------------------- the wire

int UdpTransport::Impl::SendDatagram(const char* data, size_t len, const Peer& to) {
  for (int nTry = 0; nTry < 2;) {
    if (sendto(m_nSocket, data, len, 0, reinterpret_cast<const sockaddr*>(&to.addr), to.len) >= 0) return 0;
    switch (errno) {
      case EINTR:
        continue;
      case ECONNREFUSED:
      case EHOSTUNREACH:
      case ENETUNREACH:
        // An ICMP error queued for an earlier datagram, to whichever peer, fails this send.
        DrainErrorQueue();
        ++nTry;
        continue;
      case EAGAIN:
      case ENOBUFS:
        return 0;   // lost like any datagram; retransmissions cover it
      default:
        return -1;
    }
  }
  return -1;
}

int UdpTransport::Impl::SendMessage(osip_message_t* sip, const Peer& to) {
  SipMessage view{0, sip, nullptr};
  char* pText = nullptr;
  size_t nLen = 0;
  if (SipMsgToText(&view, &pText, &nLen) != 0) return -1;
  const int nResult = SendDatagram(pText, nLen, to);
  SipFree(pText);
  return nResult;
}

void UdpTransport::Impl::ReadDatagrams() {
  mmsghdr headers[kMaxBatch];
  iovec slots[kMaxBatch];
  Peer from[kMaxBatch];
  for (int i = 0; i < kMaxBatch; ++i) {
    slots[i] = {m_pBuffer.get() + i * (kMaxDatagram + 1), kMaxDatagram};
    headers[i] = {};
    headers[i].msg_hdr.msg_name = &from[i].addr;
    headers[i].msg_hdr.msg_namelen = sizeof(from[i].addr);
    headers[i].msg_hdr.msg_iov = &slots[i];
    headers[i].msg_hdr.msg_iovlen = 1;
  }
  int nCount = -1;
  // Bounded: each ICMP error reported here is taken off the queue, but more may keep coming.
  for (int nTry = 0; nTry < kMaxBatch; ++nTry) {
    nCount = recvmmsg(m_nSocket, headers, kMaxBatch, MSG_DONTWAIT, nullptr);
    if (nCount >= 0) break;
    if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH)
      DrainErrorQueue();
    else if (errno != EINTR)
      return;
  }
  for (int i = 0; i < nCount; ++i) {
    char* pData = static_cast<char*>(slots[i].iov_base);
    pData[headers[i].msg_len] = '\0';
    from[i].len = headers[i].msg_hdr.msg_namelen;
    HandleDatagram(pData, headers[i].msg_len, from[i]);
  }
}

void UdpTransport::Impl::DrainErrorQueue() {
  for (;;) {
    char szData[2048];
    char szControl[512];
    sockaddr_storage target{};
    iovec iov{szData, sizeof(szData)};
    msghdr header{};
    header.msg_name = &target;
    header.msg_namelen = sizeof(target);
    header.msg_iov = &iov;
    header.msg_iovlen = 1;
    header.msg_control = szControl;
    header.msg_controllen = sizeof(szControl);
    const ssize_t nLen = recvmsg(m_nSocket, &header, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (nLen < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bool bFatal = false;
    for (cmsghdr* pCmsg = CMSG_FIRSTHDR(&header); pCmsg; pCmsg = CMSG_NXTHDR(&header, pCmsg)) {
      const bool bErr = (pCmsg->cmsg_level == IPPROTO_IP && pCmsg->cmsg_type == IP_RECVERR) ||
                        (pCmsg->cmsg_level == IPPROTO_IPV6 && pCmsg->cmsg_type == IPV6_RECVERR);
      if (!bErr) continue;
      sock_extended_err ee;
      memcpy(&ee, CMSG_DATA(pCmsg), sizeof(ee));
      bFatal = ee.ee_errno == ECONNREFUSED || ee.ee_errno == EHOSTUNREACH || ee.ee_errno == ENETUNREACH;
    }
    // The datagram quoted by the ICMP error is ours: its top Via names the transaction.
    if (bFatal) MarkUnreachable(BranchOf(ScanHeaders(szData, static_cast<size_t>(nLen)).First("via", "v")));
  }
}

// Makes the transaction's retransmission due now and its send fail, so that osip ends it on
// its own transport-error path instead of retransmitting into the void until Timer F.
void UdpTransport::Impl::MarkUnreachable(const std::string& branch) {
  auto it = m_mapClients.find(branch);
  if (branch.empty() || it == m_mapClients.end()) return;
  osip_transaction_t* pTr = it->second->pTr;
  if (!pTr || (pTr->state != NICT_TRYING && pTr->state != NICT_PROCEEDING)) return;
  it->second->bUnreachable = true;
  osip_gettimeofday(&pTr->nict_context->timer_e_start, nullptr);
  ScheduleClient(it->second);
}

// ---------------------------------------------------------------- received messages

void UdpTransport::Impl::HandleDatagram(const char* data, size_t len, const Peer& from) {
  // The parsed message and whatever answers it is built here are freed together.
  COsipArena arena;
  osip_event_t* pEvt = osip_parse(data, len);
  if (!pEvt || !pEvt->sip) {
    if (pEvt) osip_event_free(pEvt);
    ++m_lDropped;
    if (m_setPeers.count(IpText(from)) == 0) return;
    const std::string strReply = RawBadRequest(data, len);
    if (!strReply.empty()) SendDatagram(strReply.data(), strReply.size(), from);
    return;
  }
  if (MSG_IS_RESPONSE(pEvt->sip))
    HandleResponse(pEvt, from);
  else
    HandleRequest(pEvt, from);
}

// RFC 3261 18.1.2: a response whose top Via names another sent-by was not meant for us.
bool UdpTransport::Impl::IsOurVia(const osip_message_t* sip) const {
  auto* pVia = static_cast<osip_via_t*>(osip_list_get(&sip->vias, 0));
  if (!pVia || !pVia->host) return false;
  std::string strHost = pVia->host;
  if (strHost.size() > 2 && strHost.front() == '[' && strHost.back() == ']') strHost = strHost.substr(1, strHost.size() - 2);
  const std::string strPort = pVia->port ? pVia->port : "5060";
  return strHost == m_strIp && strPort == std::to_string(m_nPort);
}

// Branches can be guessed or overheard; only the peer we sent to, answering the Via we wrote,
// may end a transaction.
void UdpTransport::Impl::HandleResponse(osip_event_t* evt, const Peer& from) {
  const osip_message_t* pSip = evt->sip;
  auto it = m_mapClients.find(TopBranch(pSip));
  // A completed transaction absorbs what still comes for it until Timer K.
  if (pSip->status_code < 100 || pSip->status_code > 699 || it == m_mapClients.end() || !it->second->pTr || !pSip->cseq ||
      !pSip->cseq->method || strcmp(pSip->cseq->method, it->second->pTr->cseq->method) != 0 ||
      !SamePeer(from, it->second->peer) || !IsOurVia(pSip)) {
    osip_event_free(evt);
    return;
  }
  osip_transaction_add_event(it->second->pTr, evt);
  m_vecTouched.push_back(it->second);
}

// The status a request is refused with before it reaches a transaction; 0 to accept it.
int UdpTransport::Impl::Screen(const osip_message_t* req, const Peer& from) const {
  if (m_setPeers.count(IpText(from)) == 0) return 403;
  if (!HasRequiredHeaders(req) || !req->req_uri) return 400;
  if (!req->sip_version || strcmp(req->sip_version, "SIP/2.0") != 0) return 505;
  if (strcmp(req->cseq->method, req->sip_method) != 0) return 400;
  if (!MSG_IS_INFO(req)) return 405;
  if (!req->req_uri->scheme || (strcasecmp(req->req_uri->scheme, "sip") != 0 &&
                                strcasecmp(req->req_uri->scheme, "sips") != 0))
    return 416;
  return 0;
}

void UdpTransport::Impl::HandleRequest(osip_event_t* evt, const Peer& from) {
  std::unique_ptr<osip_event_t, void (*)(osip_event_t*)> pOwned(evt, &osip_event_free);
  osip_message_t* pReq = evt->sip;
  auto* pVia = static_cast<osip_via_t*>(osip_list_get(&pReq->vias, 0));
  if (!pVia || !pVia->host || !pReq->sip_method) {
    ++m_lDropped;   // nowhere to send an answer
    return;
  }
  if (MSG_IS_ACK(pReq)) return;
  // received= and rport= for the record; the answer goes to the source address in any case.
  osip_message_fix_last_via_header(pReq, IpText(from).c_str(), PortOf(from));
  const int nStatus = Screen(pReq, from);
  if (nStatus == 0) {
    StartServer(pOwned.release(), from);
    return;
  }
  osip_message_t* pRsp = SipMakeResponse(pReq, nStatus);
  if (!pRsp) return;
  if (nStatus == 405) osip_message_set_allow(pRsp, "INFO");
  SendMessage(pRsp, from);
  osip_message_free(pRsp);
}

void UdpTransport::Impl::StartServer(osip_event_t* evt, const Peer& from) {
  std::unique_ptr<osip_event_t, void (*)(osip_event_t*)> pOwned(evt, &osip_event_free);
  std::string strKey = CUdpServerCache::Key(evt->sip);
  if (const CUdpServerCache::Entry* pEntry = m_cacheServer.Find(strKey)) {
    // A retransmission: answered again with the last answer sent, absorbed while there is none.
    if (!pEntry->strText.empty()) SendDatagram(pEntry->strText.data(), pEntry->strText.size(), pEntry->peer);
    return;
  }
  SipMessagePtr pView = SipMsgOwn(SipMsgSynthetic(0));
  if (!pView) return;
  const long lTransId = SipStackNextTransId();
  osip_message_t* pRequest = evt->sip;
  evt->sip = nullptr;   // the cache's from now on; the event only lends it to the sink
  if (!m_cacheServer.Add(lTransId, std::move(strKey), from, pRequest)) return;
  pView->pOsip = pRequest;
  QueueEvent(SIP_EVENT_REQUEST, lTransId, pView.release(), true);
}

// ---------------------------------------------------------------- events

void UdpTransport::Impl::QueueEvent(long type, long transId, SipMessage* msg, bool borrowed) {
  if (!msg) return;
  PendingEvent event{type, transId, msg, borrowed};
  try {
    m_vecEvents.push_back(event);
  } catch (...) {
    FreeEventMessage(event);
  }
}

void UdpTransport::Impl::DeliverEvents() {
  for (PendingEvent& event : TakeBatch(m_vecEvents, m_vecBatchEvents)) {
    if (!m_bStop) {
      SipEvent sipEvent{event.lType, event.pMsg, event.lTransId};
      SipStackDeliver(&sipEvent);
    }
    FreeEventMessage(event);
  }
}

UdpTransport::Impl* UdpTransport::Impl::Of(osip_transaction_t* tr) {
  return static_cast<Impl*>(osip_get_application_context(static_cast<osip_t*>(tr->config)));
}

int UdpTransport::Impl::OnSend(osip_transaction_t* tr, osip_message_t*, char*, int, int) {
  // osip's host and port come from the Request-URI or the Via; ours are already resolved.
  auto* pTxn = tr ? static_cast<Txn*>(osip_transaction_get_reserved1(tr)) : nullptr;
  if (!pTxn || pTxn->bUnreachable) return -1;
  return Of(tr)->SendDatagram(pTxn->strText.data(), pTxn->strText.size(), pTxn->peer);
}

void UdpTransport::Impl::OnMessage(int, osip_transaction_t* tr, osip_message_t* sip) {
  auto* pTxn = static_cast<Txn*>(osip_transaction_get_reserved1(tr));
  if (!pTxn || !sip) return;
  // A response gets its own copy: osip frees a provisional one when the final one arrives.
  osip_message_t* pCopy = nullptr;
  if (osip_message_clone(sip, &pCopy) == 0) Of(tr)->QueueEvent(SIP_EVENT_RESPONSE, pTxn->lTransId, SipMsgWrap(pCopy));
}

void UdpTransport::Impl::OnTimeout(int, osip_transaction_t* tr, osip_message_t*) {
  auto* pTxn = static_cast<Txn*>(osip_transaction_get_reserved1(tr));
  if (pTxn) Of(tr)->QueueEvent(SIP_EVENT_TIMEOUT, pTxn->lTransId, SipMsgSynthetic(408));
}

void UdpTransport::Impl::OnTransportError(int, osip_transaction_t* tr, int) {
  auto* pTxn = static_cast<Txn*>(osip_transaction_get_reserved1(tr));
  if (pTxn) Of(tr)->QueueEvent(SIP_EVENT_TRANSPORT_ERROR, pTxn->lTransId, SipMsgSynthetic(503));
}

void UdpTransport::Impl::OnKill(int, osip_transaction_t* tr) {
  auto* pTxn = static_cast<Txn*>(osip_transaction_get_reserved1(tr));
  if (!pTxn) return;
  try {
    Of(tr)->m_vecDead.push_back(pTxn);
  } catch (...) {
    // Left for Cleanup; osip ignores a terminated transaction meanwhile.
  }
}

// ---------------------------------------------------------------- the facade

UdpTransport::UdpTransport(std::shared_ptr<Impl> impl) : m_pImpl(std::move(impl)) {}

UdpTransport::~UdpTransport() { Shutdown(); }

std::shared_ptr<UdpTransport> UdpTransport::Start(const UdpOptions& options, std::string* error) {
  std::string strError;
  try {
    auto pImpl = std::make_shared<Impl>(options);
    if (!pImpl->Open(&strError)) {
      if (error) *error = strError;
      return nullptr;
    }
    std::shared_ptr<UdpTransport> pTransport(new UdpTransport(pImpl));
    pTransport->m_thread = std::thread([pImpl] { pImpl->Run(); });
    return pTransport;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
  }
  return nullptr;
}

void UdpTransport::Shutdown() {
  m_pImpl->RequestStop();
  std::lock_guard<std::mutex> lock(m_csThread);
  if (!m_thread.joinable()) return;
  // From inside a sink the stack thread cannot wait for itself; it stops after the sink returns.
  if (m_thread.get_id() == std::this_thread::get_id())
    m_thread.detach();
  else
    m_thread.join();
}

long UdpTransport::SendRequest(SipMessage* msg) {
  try {
    return m_pImpl->SendRequest(msg);
  } catch (...) {
    return -1;
  }
}

long UdpTransport::BuildResponse(SipMessage** out, int status, long transId) {
  try {
    return m_pImpl->BuildResponse(out, status, transId);
  } catch (...) {
    return -1;
  }
}

long UdpTransport::SendResponse(long transId, SipMessage* rsp) {
  try {
    return m_pImpl->SendResponse(transId, rsp);
  } catch (...) {
    return -1;
  }
}

const std::string& UdpTransport::ListenIp() const { return m_pImpl->m_strIp; }

int UdpTransport::Port() const { return m_pImpl->m_nPort; }

long UdpTransport::DroppedDatagrams() const { return m_pImpl->m_lDropped; }
