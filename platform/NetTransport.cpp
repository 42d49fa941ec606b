#include "platform/NetTransport.h"

#include <malloc.h>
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
#include <unordered_set>
#include <utility>

// After <sys/time.h> and <ctime>: osip's records embed struct timeval and time_t.
#include <osip2/osip.h>

#include "platform/OsipAllocator.h"
#include "platform/SipMessage.h"
#include "platform/SipTransactions.h"
#include "platform/SipWire.h"
#include "platform/UdpAddress.h"
#include "platform/UdpRawDatagram.h"
#include "platform/UdpTransport.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr long long kMaxPollMs = 1000;
// How long one turn may spend delivering received requests before it reads again: answers to our
// own requests must not wait behind a slow sink's backlog.
constexpr auto kDeliveryBudget = std::chrono::milliseconds(5);
// Batches read per turn while the socket stays full, so a flood is read (and refused) faster
// than it comes, whatever the sink's pace.
constexpr int kMaxReadRounds = 8;
constexpr char kRetryAfterSeconds[] = "5";
// Memory goes back to the system once what the server transactions hold falls to an eighth of
// a peak of at least this (or an eighth of the byte bound, when that is smaller, but no less
// than kTrimAtLeastBytes).
constexpr size_t kTrimFromBytes = 16u << 20;
constexpr size_t kTrimAtLeastBytes = 64u << 10;   // a trim costs; not for small change

bool HasRequiredHeaders(const osip_message_t* sip) {
  return sip->from && sip->from->url && sip->to && sip->to->url && sip->call_id && sip->call_id->number &&
         sip->cseq && sip->cseq->number && sip->cseq->method;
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

struct Work {
  enum class Kind { Request, Response } eKind;
  long lTransId;
  SipMessage* pMsg;     // owned
  SipFlow dest;         // requests only
  std::string strKey;   // requests: the branch of our Via
  std::string strText;  // requests: the wire text, sent as it is on every (re)transmission
};

struct PendingEvent {
  long lType;
  long lTransId;
  SipMessage* pMsg;   // owned
};

void FreeEventMessage(PendingEvent& event) { SipMsgFree(event.pMsg); }

}  // namespace

// The stack thread's loop: host work in, the transports' messages to the transactions, events
// out to the sinks.
struct NetTransport::Impl : ISipWireSink, ISipTransactionUser {
  explicit Impl(const NetOptions& options)
      : m_options(options), m_wireUdp(this), m_client(this, options.lT1Ms),
        m_server(64 * options.lT1Ms, {options.nServerEntries, options.nServerBytes}) {}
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
  bool IsOurVia(const osip_message_t* sip) const;
  void HandleRequest(osip_event_t* evt, const SipFlow& from);
  int Screen(const osip_message_t* req, const SipFlow& from) const;
  void StartServer(osip_event_t* evt, const SipFlow& from);
  void Refuse(const osip_message_t* req, const SipFlow& from);
  void DeliverEvents();
  void DeliverRequests(Clock::time_point until);
  void Deliver(PendingEvent& event);
  void AfterTurn();
  void Cleanup();
  bool StampLocalAddress(osip_message_t* sip, const std::string& branch);
  CSipWire* WireFor(const SipFlow& flow);
  int Send(const char* data, size_t len, const SipFlow& to);
  // Renders and sends sip.
  int SendMessage(osip_message_t* sip, const SipFlow& to);
  void QueueEvent(long type, long transId, SipMessage* msg);

  // ISipWireSink
  void OnWireMessage(const char* data, size_t len, const SipFlow& from) override;
  void OnWireParsed(osip_event_t* evt, const char* data, size_t len, const SipFlow& from) override;
  void OnWireUnreachable(const std::string& branch) override { m_client.MarkUnreachable(branch); }
  // ISipTransactionUser
  int SendText(const std::string& text, const SipFlow& to) override { return Send(text.data(), text.size(), to); }
  void RaiseEvent(long type, long transId, SipMessage* msg) override { QueueEvent(type, transId, msg); }

  bool Enqueue(Work work);

  const NetOptions m_options;
  int m_nWake = -1;                     // eventfd; written and closed only under m_csQueue
  std::string m_strIp;
  int m_nPort = 0;
  std::string m_strSentBy;              // ip:port as Via and Contact show it
  std::atomic<bool> m_bStop{false};
  std::atomic<long> m_lDropped{0};
  // ServerLoad's figures, written by the stack thread at the end of each turn.
  std::atomic<size_t> m_nLoadEntries{0};
  std::atomic<size_t> m_nLoadBytes{0};
  std::atomic<size_t> m_nLoadBacklog{0};
  std::atomic<long> m_lRefused{0};
  std::atomic<long> m_lTrims{0};

  std::mutex m_csQueue;
  std::vector<Work> m_vecQueue;         // guarded by m_csQueue
  std::atomic<std::thread::id> m_idStackThread{};
  bool m_bAccepting = true;             // guarded by m_csQueue

  // Stack thread only, once running.
  CUdpWire m_wireUdp;
  CClientTransactions m_client;
  CServerTransactions m_server;         // received requests and their answers
  std::vector<PendingEvent> m_vecEvents;                    // of our requests, raised during this turn
  std::deque<PendingEvent> m_queRequests;                   // received requests waiting for delivery
  size_t m_nPeakBytes = 0;                                  // of the server transactions, since the last trim
  std::vector<pollfd> m_vecPoll;                            // this turn's: the eventfd, then each transport's
  // What each step of a turn works through (see SipTakeBatch).
  std::vector<Work> m_vecBatchWork;
  std::vector<PendingEvent> m_vecBatchEvents;
  std::unordered_set<std::string> m_setPeers;               // IPs allowed to send us requests
};

// ---------------------------------------------------------------- start and stop

bool NetTransport::Impl::Open(std::string* error) {
  auto fail = [error](const std::string& text) {
    *error = text;
    return false;
  };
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
  if (!m_wireUdp.Open(local, m_options.strListenIp + ":" + std::to_string(m_options.nListenPort), error)) return false;
  m_strIp = IpText(m_wireUdp.Bound());
  m_nPort = PortOf(m_wireUdp.Bound());
  m_strSentBy = (local.addr.ss_family == AF_INET6 ? "[" + m_strIp + "]" : m_strIp) + ":" + std::to_string(m_nPort);

  m_nWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m_nWake < 0) return fail(std::string("eventfd: ") + strerror(errno));
  return m_client.Open(error);
}

NetTransport::Impl::~Impl() {
  // Reached without Run only when Open failed or the thread never started.
  Cleanup();
}

void NetTransport::Impl::RequestStop() {
  std::lock_guard<std::mutex> lock(m_csQueue);
  m_bAccepting = false;
  m_bStop = true;
  const uint64_t nOne = 1;
  if (m_nWake >= 0 && write(m_nWake, &nOne, sizeof(nOne)) < 0) {
    // The counter is saturated, so the thread is awake anyway.
  }
}

void NetTransport::Impl::Cleanup() {
  {
    std::lock_guard<std::mutex> lock(m_csQueue);
    m_bAccepting = false;
    for (Work& work : m_vecQueue) SipMsgFree(work.pMsg);
    m_vecQueue.clear();
    if (m_nWake >= 0) close(m_nWake);
    m_nWake = -1;
  }
  // The server transactions first: they borrow the waiting requests' messages.
  m_server.Clear();
  for (PendingEvent& event : m_vecEvents) FreeEventMessage(event);
  m_vecEvents.clear();
  for (PendingEvent& event : m_queRequests) FreeEventMessage(event);
  m_queRequests.clear();
  m_client.Clear();
  m_wireUdp.Close();
}

void NetTransport::Impl::Run() {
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

void NetTransport::Impl::Turn() {
  m_vecPoll.clear();
  m_vecPoll.push_back({m_nWake, POLLIN, 0});
  m_wireUdp.AddPollFds(&m_vecPoll);
  if (poll(m_vecPoll.data(), m_vecPoll.size(), static_cast<int>(NextTimeoutMs())) < 0 && errno != EINTR) return;
  if (m_vecPoll[0].revents & POLLIN) {
    uint64_t nCount = 0;
    if (read(m_nWake, &nCount, sizeof(nCount)) < 0) {
      // Nothing was pending after all.
    }
  }
  if (m_bStop) return;
  RunQueuedWork();
  const auto until = Clock::now() + kDeliveryBudget;
  for (int nRound = 0; nRound < kMaxReadRounds && !m_bStop; ++nRound) {
    m_wireUdp.OnPoll(m_vecPoll.data() + 1, m_vecPoll.size() - 1);
    if (nRound == 0) m_client.ServeTimers();
    // Answers to our own requests before received requests: command results keep flowing.
    m_client.Execute();
    DeliverEvents();
    DeliverRequests(until);
    m_wireUdp.Flush();
    if (!m_wireUdp.MoreWaiting()) break;
  }
  m_server.Expire(Clock::now());
  // Only now: a transaction freed inside osip's kill callback is used again by the next execute.
  m_client.FreeDead();
  AfterTurn();
}

void NetTransport::Impl::AfterTurn() {
  const size_t nBytes = m_server.Bytes();
  m_nPeakBytes = std::max(m_nPeakBytes, nBytes);
  // After a flood glibc keeps the freed pages of its arenas; handed back, RSS falls with the load.
  const size_t nTrimFrom = std::max(kTrimAtLeastBytes, std::min(kTrimFromBytes, m_options.nServerBytes / 8));
  if (m_nPeakBytes >= nTrimFrom && nBytes <= m_nPeakBytes / 8) {
    malloc_trim(0);
    ++m_lTrims;
    m_nPeakBytes = nBytes;
  }
  m_nLoadEntries = m_server.Entries();
  m_nLoadBytes = nBytes;
  m_nLoadBacklog = m_queRequests.size();
}

long long NetTransport::Impl::NextTimeoutMs() {
  {
    std::lock_guard<std::mutex> lock(m_csQueue);
    if (!m_vecQueue.empty()) return 0;   // queued by a sink during the last turn
  }
  if (!m_queRequests.empty()) return 0;   // left by the delivery budget
  const auto now = Clock::now();
  long long llMs = kMaxPollMs;
  // Rounded up: a deadline 0.4 ms away must not become a poll of 0 ms, again and again.
  auto wait = [&](Clock::time_point due) {
    if (due == Clock::time_point::max()) return;
    const long long llDue = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1;
    llMs = std::min(llMs, std::max(llDue, 0LL));
  };
  wait(m_server.NextDue());
  wait(m_client.NextDue());
  return llMs;
}

// ---------------------------------------------------------------- host threads

bool NetTransport::Impl::Enqueue(Work work) {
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

long NetTransport::Impl::SendRequest(SipMessage* msg) {
  SipMessagePtr pOwned = SipMsgOwn(msg);
  if (!msg || !msg->pOsip || !MSG_IS_REQUEST(msg->pOsip) || !msg->pOsip->sip_method) return -1;
  Work work{Work::Kind::Request, 0, msg, {}, {}, {}};
  const int nFamily = m_strIp.find(':') == std::string::npos ? AF_INET : AF_INET6;
  if (!HasRequiredHeaders(msg->pOsip) || !ResolveRequestUri(msg->pOsip, nFamily, &work.dest.peer)) return -1;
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

long NetTransport::Impl::BuildResponse(SipMessage** out, int status, long transId) {
  if (!out) return -1;
  *out = nullptr;
  if (status < 100 || status > 699) return -1;
  osip_message_t* pRsp = m_server.BuildAnswer(transId, status);
  if (!pRsp) return -1;
  *out = SipMsgWrap(pRsp);
  return *out ? 0 : -1;
}

long NetTransport::Impl::SendResponse(long transId, SipMessage* rsp) {
  SipMessagePtr pOwned = SipMsgOwn(rsp);
  if (!rsp || !rsp->pOsip || rsp->pOsip->status_code < 100 || rsp->pOsip->status_code > 699) return -1;
  if (!m_server.IsOpen(transId)) return -1;
  if (m_idStackThread.load() == std::this_thread::get_id()) {
    // From inside a sink: answered in this turn, without a trip through the queue.
    if (m_bStop) return -1;
    Work work{Work::Kind::Response, transId, pOwned.release(), {}, {}, {}};
    AnswerServer(work);
    return 0;
  }
  if (!Enqueue(Work{Work::Kind::Response, transId, rsp, {}, {}, {}})) return -1;
  pOwned.release();
  return 0;
}

// ---------------------------------------------------------------- queued work

void NetTransport::Impl::RunQueuedWork() {
  {
    std::lock_guard<std::mutex> lock(m_csQueue);
    SipTakeBatch(m_vecQueue, m_vecBatchWork);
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

bool NetTransport::Impl::StampLocalAddress(osip_message_t* sip, const std::string& branch) {
  FreeAll<osip_via_t>(&sip->vias, &osip_via_free);
  const std::string strVia = std::string("SIP/2.0/") + SipProtoName(SipProto::Udp) + " " + m_strSentBy +
                             ";branch=" + branch + ";rport";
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

void NetTransport::Impl::StartClient(Work& work) {
  osip_message_t* pSip = Detach(work.pMsg);
  m_setPeers.insert(IpText(work.dest.peer));
  m_client.Start(work.lTransId, pSip, work.dest, std::move(work.strKey), std::move(work.strText));
}

// The answer is rendered once; its text is what retransmissions get (see CServerTransactions).
void NetTransport::Impl::AnswerServer(Work& work) {
  SipMessagePtr pRsp = SipMsgOwn(work.pMsg);
  CServerTransactions::Entry* pEntry = m_server.Unanswered(work.lTransId);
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
  m_wireUdp.SendSoon(strText.data(), strText.size(), pEntry->flow);
  // A provisional answer is repeated to retransmissions until the final one.
  m_server.Answered(pEntry, std::move(strText), pRsp->pOsip->status_code >= 200);
}

// ---------------------------------------------------------------- the wire

CSipWire* NetTransport::Impl::WireFor(const SipFlow&) { return &m_wireUdp; }

int NetTransport::Impl::Send(const char* data, size_t len, const SipFlow& to) {
  CSipWire* pWire = WireFor(to);
  return pWire ? pWire->Send(data, len, to) : -1;
}

int NetTransport::Impl::SendMessage(osip_message_t* sip, const SipFlow& to) {
  SipMessage view{0, sip, nullptr};
  char* pText = nullptr;
  size_t nLen = 0;
  if (SipMsgToText(&view, &pText, &nLen) != 0) return -1;
  const int nResult = Send(pText, nLen, to);
  SipFree(pText);
  return nResult;
}

// ---------------------------------------------------------------- received messages

void NetTransport::Impl::OnWireMessage(const char* data, size_t len, const SipFlow& from) {
  // The parsed message and whatever answers it is built here are freed together.
  COsipArena arena;
  OnWireParsed(osip_parse(data, len), data, len, from);
}

void NetTransport::Impl::OnWireParsed(osip_event_t* pEvt, const char* data, size_t len, const SipFlow& from) {
  COsipArena arena;   // what answers it is built here (none when the transport's scope is open)
  if (!pEvt || !pEvt->sip) {
    if (pEvt) osip_event_free(pEvt);
    ++m_lDropped;
    if (m_setPeers.count(IpText(from.peer)) == 0) return;
    const std::string strReply = RawBadRequest(data, len);
    if (!strReply.empty()) Send(strReply.data(), strReply.size(), from);
    return;
  }
  if (!MSG_IS_RESPONSE(pEvt->sip))
    HandleRequest(pEvt, from);
  else if (IsOurVia(pEvt->sip))
    m_client.Receive(pEvt, from);
  else
    osip_event_free(pEvt);
}

// RFC 3261 18.1.2: a response whose top Via names another sent-by was not meant for us.
bool NetTransport::Impl::IsOurVia(const osip_message_t* sip) const {
  auto* pVia = static_cast<osip_via_t*>(osip_list_get(&sip->vias, 0));
  if (!pVia || !pVia->host) return false;
  std::string strHost = pVia->host;
  if (strHost.size() > 2 && strHost.front() == '[' && strHost.back() == ']') strHost = strHost.substr(1, strHost.size() - 2);
  const std::string strPort = pVia->port ? pVia->port : "5060";
  return strHost == m_strIp && strPort == std::to_string(m_nPort);
}

// The status a request is refused with before it reaches a transaction; 0 to accept it.
int NetTransport::Impl::Screen(const osip_message_t* req, const SipFlow& from) const {
  if (m_setPeers.count(IpText(from.peer)) == 0) return 403;
  if (!HasRequiredHeaders(req) || !req->req_uri) return 400;
  if (!req->sip_version || strcmp(req->sip_version, "SIP/2.0") != 0) return 505;
  if (strcmp(req->cseq->method, req->sip_method) != 0) return 400;
  if (!MSG_IS_INFO(req)) return 405;
  if (!req->req_uri->scheme || (strcasecmp(req->req_uri->scheme, "sip") != 0 &&
                                strcasecmp(req->req_uri->scheme, "sips") != 0))
    return 416;
  return 0;
}

void NetTransport::Impl::HandleRequest(osip_event_t* evt, const SipFlow& from) {
  std::unique_ptr<osip_event_t, void (*)(osip_event_t*)> pOwned(evt, &osip_event_free);
  osip_message_t* pReq = evt->sip;
  auto* pVia = static_cast<osip_via_t*>(osip_list_get(&pReq->vias, 0));
  if (!pVia || !pVia->host || !pReq->sip_method) {
    ++m_lDropped;   // nowhere to send an answer
    return;
  }
  if (MSG_IS_ACK(pReq)) return;
  // received= and rport= for the record; the answer goes to the source address in any case.
  osip_message_fix_last_via_header(pReq, IpText(from.peer).c_str(), PortOf(from.peer));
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

void NetTransport::Impl::StartServer(osip_event_t* evt, const SipFlow& from) {
  std::unique_ptr<osip_event_t, void (*)(osip_event_t*)> pOwned(evt, &osip_event_free);
  std::string strKey = CServerTransactions::Key(evt->sip);
  if (const CServerTransactions::Entry* pEntry = m_server.Find(strKey)) {
    // A retransmission: answered again with the last answer sent, absorbed while there is none.
    if (!pEntry->strText.empty()) m_wireUdp.SendSoon(pEntry->strText.data(), pEntry->strText.size(), pEntry->flow);
    return;
  }
  // RFC 3261 21.5.4 and RFC 6357: refused here, never parsed again nor kept, while the sinks
  // are behind or the transactions are at their bound.
  if (m_server.Full() || m_queRequests.size() >= m_options.nServerBacklog) {
    Refuse(evt->sip, from);
    return;
  }
  SipMessagePtr pView = SipMsgOwn(SipMsgSynthetic(0));
  if (!pView) return;
  const long lTransId = SipStackNextTransId();
  // The event owns the parsed request; the transaction borrows it until the event is delivered.
  if (!m_server.Add(lTransId, std::move(strKey), from, evt->sip, evt->sip->message_length)) return;
  pView->pOsip = evt->sip;
  evt->sip = nullptr;
  PendingEvent event{SIP_EVENT_REQUEST, lTransId, pView.get()};
  try {
    m_queRequests.push_back(event);
    pView.release();
  } catch (...) {
    m_server.Delivered(lTransId);
  }
}

void NetTransport::Impl::Refuse(const osip_message_t* req, const SipFlow& from) {
  ++m_lRefused;
  osip_message_t* pRsp = SipMakeResponse(req, 503);
  if (!pRsp) return;
  if (osip_message_set_header(pRsp, "Retry-After", kRetryAfterSeconds) == 0) {
    SipMessage view{0, pRsp, nullptr};
    char* pText = nullptr;
    size_t nLen = 0;
    if (SipMsgToText(&view, &pText, &nLen) == 0) {
      m_wireUdp.SendSoon(pText, nLen, from);
      SipFree(pText);
    }
  }
  osip_message_free(pRsp);
}

// ---------------------------------------------------------------- events

void NetTransport::Impl::QueueEvent(long type, long transId, SipMessage* msg) {
  if (!msg) return;
  PendingEvent event{type, transId, msg};
  try {
    m_vecEvents.push_back(event);
  } catch (...) {
    FreeEventMessage(event);
  }
}

void NetTransport::Impl::Deliver(PendingEvent& event) {
  if (!m_bStop) {
    SipEvent sipEvent{event.lType, event.pMsg, event.lTransId};
    SipStackDeliver(&sipEvent);
  }
}

void NetTransport::Impl::DeliverEvents() {
  for (PendingEvent& event : SipTakeBatch(m_vecEvents, m_vecBatchEvents)) {
    Deliver(event);
    FreeEventMessage(event);
  }
}

// Received requests in arrival order, until the turn's budget is spent (at least one per turn).
void NetTransport::Impl::DeliverRequests(Clock::time_point until) {
  bool bFirst = true;
  while (!m_queRequests.empty() && !m_bStop && (bFirst || Clock::now() < until)) {
    bFirst = false;
    PendingEvent event = m_queRequests.front();
    m_queRequests.pop_front();
    Deliver(event);
    m_server.Delivered(event.lTransId);
    // Freeing a parsed request costs about what parsing it did: off the stack thread.
    m_wireUdp.FreeLater([](void* p) { SipMsgFree(static_cast<SipMessage*>(p)); }, event.pMsg);
  }
}

// ---------------------------------------------------------------- the facade

NetTransport::NetTransport(std::shared_ptr<Impl> impl) : m_pImpl(std::move(impl)) {}

NetTransport::~NetTransport() { Shutdown(); }

std::shared_ptr<NetTransport> NetTransport::Start(const NetOptions& options, std::string* error) {
  std::string strError;
  try {
    auto pImpl = std::make_shared<Impl>(options);
    if (!pImpl->Open(&strError)) {
      if (error) *error = strError;
      return nullptr;
    }
    std::shared_ptr<NetTransport> pTransport(new NetTransport(pImpl));
    pTransport->m_thread = std::thread([pImpl] { pImpl->Run(); });
    return pTransport;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
  }
  return nullptr;
}

void NetTransport::Shutdown() {
  m_pImpl->RequestStop();
  std::lock_guard<std::mutex> lock(m_csThread);
  if (!m_thread.joinable()) return;
  // From inside a sink the stack thread cannot wait for itself; it stops after the sink returns.
  if (m_thread.get_id() == std::this_thread::get_id())
    m_thread.detach();
  else
    m_thread.join();
}

long NetTransport::SendRequest(SipMessage* msg) {
  try {
    return m_pImpl->SendRequest(msg);
  } catch (...) {
    return -1;
  }
}

long NetTransport::BuildResponse(SipMessage** out, int status, long transId) {
  try {
    return m_pImpl->BuildResponse(out, status, transId);
  } catch (...) {
    return -1;
  }
}

long NetTransport::SendResponse(long transId, SipMessage* rsp) {
  try {
    return m_pImpl->SendResponse(transId, rsp);
  } catch (...) {
    return -1;
  }
}

const std::string& NetTransport::ListenIp() const { return m_pImpl->m_strIp; }

int NetTransport::Port() const { return m_pImpl->m_nPort; }

long NetTransport::DroppedDatagrams() const { return m_pImpl->m_lDropped; }

NetServerLoad NetTransport::ServerLoad() const {
  NetServerLoad load;
  load.nEntries = m_pImpl->m_nLoadEntries;
  load.nBytes = m_pImpl->m_nLoadBytes;
  load.nReceived = m_pImpl->m_wireUdp.Waiting();
  load.nBacklog = m_pImpl->m_nLoadBacklog;
  load.lRefused = m_pImpl->m_lRefused;
  load.lTrims = m_pImpl->m_lTrims;
  return load;
}
