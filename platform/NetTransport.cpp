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
#include <functional>
#include <deque>
#include <unordered_set>
#include <utility>

// After <sys/time.h> and <ctime>: osip's records embed struct timeval and time_t.
#include <osip2/osip.h>

#include "platform/OsipAllocator.h"
#include "platform/SipLocalAddress.h"
#include "platform/SipMessage.h"
#include "platform/SipServerRules.h"
#include "platform/SipTransactions.h"
#include "platform/SipWire.h"
#include "platform/SipStreamWire.h"
#include "platform/TlsSession.h"
#include "platform/UdpAddress.h"
#include "platform/UdpRawDatagram.h"
#include "platform/SipUdpWire.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr long long kMaxPollMs = 1000;
// Free ports tried for UDP and TCP on one port number before Start gives up.
constexpr int kPortTries = 32;

StreamLimits LimitsOf(const NetOptions& options) {
  StreamLimits limits;
  limits.nMaxInbound = options.nMaxInbound;
  limits.nMaxPerAddress = options.nMaxPerAddress;
  limits.nMaxOutbound = options.nMaxOutbound;
  // One message of the largest size always fits, with room for the next one's start.
  limits.nMaxMessage = kSipUdpMaxMessage;
  limits.nMaxBuffer = std::max(options.nMaxBuffer, 2 * kSipUdpMaxMessage);
  limits.nConnShare = options.nConnShare;
  limits.nServerBytes = options.nServerBytes;
  limits.lFirstMessageMs = options.lFirstMessageMs;
  limits.lConnectMs = options.lConnectMs;
  limits.lIdleMs = options.lIdleMs;
  limits.lStallMs = options.lStallMs;
  return limits;
}

// Both stream wires' connections, and as many again whose messages are still held after close.
size_t LedgerSlots(const NetOptions& options) { return 4 * (options.nMaxInbound + options.nMaxOutbound); }

// The transport a Request-URI asks for (RFC 3263 4.1: an explicit transport= wins, sips: means
// TLS), or fallback; false for a transport we do not speak.
bool TransportOf(const osip_uri_t* uri, SipProto fallback, SipProto* out) {
  osip_uri_param_t* pParam = nullptr;
  osip_uri_uparam_get_byname(const_cast<osip_uri_t*>(uri), const_cast<char*>("transport"), &pParam);
  const bool bSips = uri->scheme && strcasecmp(uri->scheme, "sips") == 0;
  *out = bSips ? SipProto::Tls : fallback;
  if (!pParam || !pParam->gvalue) return true;
  if (strcasecmp(pParam->gvalue, "udp") == 0 && !bSips)
    *out = SipProto::Udp;
  else if (strcasecmp(pParam->gvalue, "tcp") == 0)
    *out = bSips ? SipProto::Tls : SipProto::Tcp;
  else if (strcasecmp(pParam->gvalue, "tls") == 0)
    *out = SipProto::Tls;
  else
    return false;
  return true;
}

void SetPort(Peer* peer, int port) {
  if (peer->addr.ss_family == AF_INET)
    reinterpret_cast<sockaddr_in&>(peer->addr).sin_port = htons(static_cast<uint16_t>(port));
  else
    reinterpret_cast<sockaddr_in6&>(peer->addr).sin6_port = htons(static_cast<uint16_t>(port));
}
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
  std::string strUdpText;  // requests moved from UDP to TCP for their size: the UDP text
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
      : m_options(options),
        m_ledger(LedgerSlots(options)),
        m_wireUdp(this),
        m_wireTcp(this, SipProto::Tcp, LimitsOf(options), nullptr, &m_ledger),
        m_wireTls(this, SipProto::Tls, LimitsOf(options), &m_tls, &m_ledger),
        m_client(this, options.lT1Ms),
        m_server(64 * options.lT1Ms, {options.nServerEntries, options.nServerBytes}) {}
  ~Impl();

  bool Open(std::string* error);
  bool OpenUdpAndTcp(const Peer& local, std::string* error);
  bool ResolveDestination(osip_message_t* sip, SipFlow* out) const;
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
  bool IsOurVia(const osip_message_t* sip, const SipFlow& from) const;
  void HandleRequest(osip_event_t* evt, const SipFlow& from);
  void StartServer(osip_event_t* evt, const SipFlow& answerTo);
  void AnswerIfLeft(long transId);
  osip_message_t* BuildAnswer(long transId, const std::function<int(const osip_message_t*)>& decide);
  bool AnswerQueued(long transId);
  void Refuse(const osip_message_t* req, const SipFlow& answerTo);
  // Sends an answer the way its wire batches them.
  void SendSoon(const char* data, size_t len, const SipFlow& to);
  void DeliverEvents();
  void DeliverRequests(Clock::time_point until);
  void Deliver(PendingEvent& event);
  void AfterTurn();
  void Cleanup();
  bool StampLocalAddress(osip_message_t* sip, const std::string& branch, SipProto proto, const Peer& dest);
  bool Render(SipMessage* msg, const std::string& branch, SipProto proto, const Peer& dest, std::string* text);
  CSipWire* WireFor(const SipFlow& flow);
  int Send(const char* data, size_t len, const SipFlow& to);
  // Renders and sends sip.
  int SendMessage(osip_message_t* sip, const SipFlow& to);
  void QueueEvent(long type, long transId, SipMessage* msg);

  // ISipWireSink
  void OnWireParsed(osip_event_t* evt, const char* data, size_t len, const SipFlow& from) override;
  void OnWireUnreachable(const std::string& branch) override { m_client.MarkUnreachable(branch); }
  void OnWireLost(const SipFlow& flow, bool refused) override { m_client.FailFlow(flow, refused); }
  bool MayConnect(const Peer& from) override { return m_options.bServeAnyPeer || m_setPeers.count(IpText(from)) != 0; }
  // ISipTransactionUser
  int SendText(const std::string& text, const SipFlow& to) override { return Send(text.data(), text.size(), to); }
  void RaiseEvent(long type, long transId, SipMessage* msg) override { QueueEvent(type, transId, msg); }

  bool Enqueue(Work work);

  const NetOptions m_options;
  int m_nWake = -1;                     // eventfd; written and closed only under m_csQueue
  std::string m_strIp;
  int m_nPort = 0;
  std::string m_strSentBy;              // ip:port as Via and Contact show it, unless bound to a wildcard
  bool m_bWildcard = false;             // bound to 0.0.0.0 or ::: Via and Contact name the route's address
  SipTagKey m_tagKey;                   // keys the To tags of the stack's stateless answers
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

  int m_nTlsPort = -1;

  // Stack thread only, once running (but for the wires' connection counts).
  CTlsContext m_tls;
  CSipLedger m_ledger;                  // what the stream wires' received messages hold
  CUdpWire m_wireUdp;
  CTcpWire m_wireTcp;
  CTcpWire m_wireTls;
  CSipWire* const m_arrWires[3] = {&m_wireUdp, &m_wireTcp, &m_wireTls};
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
  if (!OpenUdpAndTcp(local, error)) return false;
  if (!m_tls.Open(m_options, error)) return false;
  if (m_options.nTlsPort >= 0) {
    if (m_options.nTlsPort > 65535) return fail("bad TLS port " + std::to_string(m_options.nTlsPort));
    if (!m_tls.CanListen()) return fail("a TLS listener needs a certificate and its key");
    Peer tlsLocal = local;
    SetPort(&tlsLocal, m_options.nTlsPort);
    int nSysError = 0;
    if (!m_wireTls.Listen(tlsLocal, error, &nSysError)) return fail("TLS " + *error);
    m_nTlsPort = PortOf(m_wireTls.Bound());
  }
  m_strIp = IpText(m_wireUdp.Bound());
  m_nPort = PortOf(m_wireUdp.Bound());
  m_strSentBy = (local.addr.ss_family == AF_INET6 ? "[" + m_strIp + "]" : m_strIp) + ":" + std::to_string(m_nPort);
  m_bWildcard = IsWildcardIp(m_strIp);
  if (!SipNewTagKey(&m_tagKey)) return fail("no system randomness for tags");

  m_nWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m_nWake < 0) return fail(std::string("eventfd: ") + strerror(errno));
  return m_client.Open(error);
}

// UDP and TCP on one port (RFC 3261 18.2.1). A free UDP port may be taken for TCP: then the
// next free one is tried.
bool NetTransport::Impl::OpenUdpAndTcp(const Peer& local, std::string* error) {
  const std::string strName = m_options.strListenIp + ":" + std::to_string(m_options.nListenPort);
  for (int nTry = 0; nTry < kPortTries; ++nTry) {
    if (!m_wireUdp.Open(local, strName, error)) return false;
    if (!m_options.bListenTcp) return true;
    int nSysError = 0;
    if (m_wireTcp.Listen(m_wireUdp.Bound(), error, &nSysError)) return true;
    m_wireUdp.Close();
    *error = "TCP " + *error + " (" + strName + ")";
    if (nSysError != EADDRINUSE || m_options.nListenPort != 0) return false;
  }
  return false;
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
  m_wireTcp.Close();
  m_wireTls.Close();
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
  size_t arrFirst[3];
  for (size_t i = 0; i < 3; ++i) {
    arrFirst[i] = m_vecPoll.size();
    m_arrWires[i]->AddPollFds(&m_vecPoll);
  }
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
    for (size_t i = 0; i < 3; ++i) {
      // Later rounds read again only where a bounded batch left input waiting.
      if (nRound > 0 && !m_arrWires[i]->MoreWaiting()) continue;
      const size_t nEnd = i + 1 < 3 ? arrFirst[i + 1] : m_vecPoll.size();
      m_arrWires[i]->OnPoll(m_vecPoll.data() + arrFirst[i], nEnd - arrFirst[i]);
    }
    if (nRound == 0) {
      const auto now = Clock::now();
      for (CSipWire* pWire : m_arrWires) pWire->Tick(now);
      m_client.ServeTimers();
    }
    // Answers to our own requests before received requests: command results keep flowing.
    m_client.Execute();
    DeliverEvents();
    DeliverRequests(until);
    for (CSipWire* pWire : m_arrWires) pWire->Flush();
    if (std::none_of(std::begin(m_arrWires), std::end(m_arrWires), [](const CSipWire* pWire) { return pWire->MoreWaiting(); }))
      break;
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
  for (const CSipWire* pWire : m_arrWires) wait(pWire->NextDue());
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

// Runs on the sender's thread, so that a name lookup never stalls the stack.
bool NetTransport::Impl::ResolveDestination(osip_message_t* sip, SipFlow* out) const {
  osip_uri_t* pUri = sip->req_uri;
  if (!pUri || !pUri->scheme || !TransportOf(pUri, m_options.eTransport, &out->eProto)) return false;
  const int nFamily = m_strIp.find(':') == std::string::npos ? AF_INET : AF_INET6;
  // The resolver reads sip: URIs; a sips: URI names its host the same way.
  char* pScheme = pUri->scheme;
  char szSip[] = "sip";
  if (strcasecmp(pScheme, "sips") == 0) pUri->scheme = szSip;
  const bool bResolved = ResolveRequestUri(sip, nFamily, &out->peer);
  pUri->scheme = pScheme;
  if (!bResolved) return false;
  if (out->eProto == SipProto::Tls && !(pUri->port && *pUri->port)) SetPort(&out->peer, 5061);
  if (out->eProto == SipProto::Tls) out->strName = pUri->host;
  return true;
}

// Stamps our Via and Contact for proto and renders msg; false when it fails or is longer than
// any transport takes.
bool NetTransport::Impl::Render(SipMessage* msg, const std::string& branch, SipProto proto, const Peer& dest,
                                std::string* text) {
  char* pText = nullptr;
  size_t nLen = 0;
  if (!StampLocalAddress(msg->pOsip, branch, proto, dest) || SipMsgToText(msg, &pText, &nLen) != 0) return false;
  std::unique_ptr<char, void (*)(void*)> pOwnedText(pText, &SipFree);
  if (nLen > kSipUdpMaxMessage) return false;
  text->assign(pText, nLen);
  return true;
}

long NetTransport::Impl::SendRequest(SipMessage* msg) {
  SipMessagePtr pOwned = SipMsgOwn(msg);
  if (!msg || !msg->pOsip || !MSG_IS_REQUEST(msg->pOsip) || !msg->pOsip->sip_method) return -1;
  Work work{Work::Kind::Request, 0, msg, {}, {}, {}, {}};
  if (!HasRequiredHeaders(msg->pOsip) || !ResolveDestination(msg->pOsip, &work.dest)) return -1;
  // Rendered here, so that a request too long for any transport fails as a send the caller
  // sees, rather than later as a transport error.
  char szBranch[25] = "z9hG4bK";
  SipRandomHex(szBranch + 7, 16);
  work.strKey = szBranch;
  if (!Render(msg, work.strKey, work.dest.eProto, work.dest.peer, &work.strText)) return -1;
  if (work.dest.eProto == SipProto::Udp && m_options.bListenTcp && work.strText.size() > kSipUdpSwitchSize) {
    std::string strTcp;
    // Stamped last, the message carries the Via of the transport it goes on: osip reads from it
    // whether to retransmit.
    if (Render(msg, work.strKey, SipProto::Tcp, work.dest.peer, &strTcp)) {
      work.strUdpText = std::move(work.strText);
      work.strText = std::move(strTcp);
      work.dest.eProto = SipProto::Tcp;
    } else if (!Render(msg, work.strKey, SipProto::Udp, work.dest.peer, &work.strText)) {
      return -1;   // longer by its Contact's transport=, a request that fits UDP only stays there
    }
  }
  const long lTransId = work.lTransId = SipStackNextTransId();
  if (!Enqueue(std::move(work))) return -1;
  pOwned.release();
  return lTransId;
}

long NetTransport::Impl::BuildResponse(SipMessage** out, int status, long transId) {
  if (!out) return -1;
  *out = nullptr;
  if (status < 100 || status > 699) return -1;
  osip_message_t* pRsp = BuildAnswer(transId, [status](const osip_message_t*) { return status; });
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
    Work work{Work::Kind::Response, transId, pOwned.release(), {}, {}, {}, {}};
    AnswerServer(work);
    return 0;
  }
  if (!Enqueue(Work{Work::Kind::Response, transId, rsp, {}, {}, {}, {}})) return -1;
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

bool NetTransport::Impl::StampLocalAddress(osip_message_t* sip, const std::string& branch, SipProto proto,
                                           const Peer& dest) {
  const std::string strIp = m_bWildcard ? LocalIpToward(dest) : m_strIp;
  if (strIp.empty()) return false;
  const std::string strSentBy =
      m_bWildcard ? (strIp.find(':') != std::string::npos ? "[" + strIp + "]" : strIp) + ":" + std::to_string(m_nPort)
                  : m_strSentBy;
  FreeAll<osip_via_t>(&sip->vias, &osip_via_free);
  const std::string strVia = std::string("SIP/2.0/") + SipProtoName(proto) + " " + strSentBy +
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
  osip_uri_set_host(pContact->url, Dup(strIp));
  const int nPort = proto == SipProto::Tls && m_nTlsPort > 0 ? m_nTlsPort : m_nPort;
  osip_uri_set_port(pContact->url, Dup(std::to_string(nPort)));
  if (proto != SipProto::Udp) osip_uri_uparam_add(pContact->url, osip_strdup("transport"), osip_strdup(SipProtoParam(proto)));
  osip_message_force_update(sip);
  return true;
}

void NetTransport::Impl::StartClient(Work& work) {
  osip_message_t* pSip = Detach(work.pMsg);
  m_setPeers.insert(IpText(work.dest.peer));
  m_client.Start(work.lTransId, pSip, work.dest, std::move(work.strKey), std::move(work.strText),
                 std::move(work.strUdpText));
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
  SendSoon(strText.data(), strText.size(), pEntry->flow);
  // A provisional answer is repeated to retransmissions until the final one.
  m_server.Answered(pEntry, std::move(strText), pRsp->pOsip->status_code >= 200);
}

// ---------------------------------------------------------------- the wire

CSipWire* NetTransport::Impl::WireFor(const SipFlow& flow) {
  switch (flow.eProto) {
    case SipProto::Tcp:
      return &m_wireTcp;
    case SipProto::Tls:
      return &m_wireTls;
    case SipProto::Udp:
      break;
  }
  return &m_wireUdp;
}

int NetTransport::Impl::Send(const char* data, size_t len, const SipFlow& to) {
  CSipWire* pWire = WireFor(to);
  return pWire ? pWire->Send(data, len, to) : -1;
}

void NetTransport::Impl::SendSoon(const char* data, size_t len, const SipFlow& to) {
  if (CSipWire* pWire = WireFor(to)) pWire->SendSoon(data, len, to);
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

void NetTransport::Impl::OnWireParsed(osip_event_t* pEvt, const char* data, size_t len, const SipFlow& from) {
  COsipArena arena;   // what answers it is built here
  if (!pEvt || !pEvt->sip) {
    if (pEvt) osip_event_free(pEvt);
    ++m_lDropped;
    if (m_setPeers.count(IpText(from.peer)) == 0) return;
    int nPort = PortOf(from.peer);
    const std::string strReply = RawBadRequest(data, len, IpText(from.peer), &nPort, m_tagKey);
    SipFlow answerTo = from;
    if (from.eProto == SipProto::Udp) answerTo.peer = WithPort(from.peer, nPort);
    if (!strReply.empty()) Send(strReply.data(), strReply.size(), answerTo);
    return;
  }
  if (!MSG_IS_RESPONSE(pEvt->sip))
    HandleRequest(pEvt, from);
  else if (IsOurVia(pEvt->sip, from))
    m_client.Receive(pEvt, from);
  else
    osip_event_free(pEvt);
}

// RFC 3261 18.1.2: a response whose top Via names another sent-by was not meant for us.
bool NetTransport::Impl::IsOurVia(const osip_message_t* sip, const SipFlow& from) const {
  auto* pVia = static_cast<osip_via_t*>(osip_list_get(&sip->vias, 0));
  if (!pVia || !pVia->host) return false;
  std::string strHost = pVia->host;
  if (strHost.size() > 2 && strHost.front() == '[' && strHost.back() == ']') strHost = strHost.substr(1, strHost.size() - 2);
  const std::string strPort = pVia->port ? pVia->port : "5060";
  // Bound to a wildcard, we wrote the address that routes to the peer the answer comes from.
  return strHost == (m_bWildcard ? LocalIpToward(from.peer) : m_strIp) && strPort == std::to_string(m_nPort);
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
  SipFlow answerTo = from;
  if (from.eProto == SipProto::Udp) answerTo.peer = WithPort(from.peer, SipAnswerPort(pVia, PortOf(from.peer)));
  SipStampReceived(pReq, IpText(from.peer), PortOf(from.peer));
  SipRequestFacts facts;
  // An address proves nothing through a proxy; over TLS the peer must have proved its name.
  facts.bKnownPeer = m_setPeers.count(IpText(from.peer)) != 0 &&
                     (from.eProto != SipProto::Tls || from.bVerified || m_options.bTlsServeAnyClient);
  facts.bCancelMatches = MSG_IS_CANCEL(pReq) && SipHasTransactionHeaders(pReq) &&
                         m_server.Find(CServerTransactions::Key(pReq, kSipCancelledMethod)) != nullptr;
  const SipStackAnswer answer = SipScreenRequest(pReq, facts);
  if (answer.nStatus == 0) {
    StartServer(pOwned.release(), answerTo);
    return;
  }
  // Stateless: a retransmission is answered afresh, with the same derived To tag.
  osip_message_t* pRsp = SipMakeResponse(pReq, answer.nStatus);
  if (!pRsp) return;
  if (SipFinishStatelessResponse(pRsp, pReq, answer, m_tagKey) == 0) SendMessage(pRsp, answerTo);
  osip_message_free(pRsp);
}

void NetTransport::Impl::StartServer(osip_event_t* evt, const SipFlow& answerTo) {
  std::unique_ptr<osip_event_t, void (*)(osip_event_t*)> pOwned(evt, &osip_event_free);
  std::string strKey = CServerTransactions::Key(evt->sip);
  if (const CServerTransactions::Entry* pEntry = m_server.Find(strKey)) {
    // A retransmission: answered again with the last answer sent, absorbed while there is none.
    if (!pEntry->strText.empty()) SendSoon(pEntry->strText.data(), pEntry->strText.size(), pEntry->flow);
    return;
  }
  // RFC 3261 21.5.4 and RFC 6357: refused here, never parsed again nor kept, while the sinks
  // are behind or the transactions are at their bound. A stream's peer never sends again and
  // waits for us by the connection's own flow control: its requests are bounded by the cache
  // and the connection buffers, not refused for a burst the backlog briefly holds.
  const bool bBehind = answerTo.eProto == SipProto::Udp && m_queRequests.size() >= m_options.nServerBacklog;
  if (m_server.Full() || bBehind) {
    Refuse(evt->sip, answerTo);
    return;
  }
  SipMessagePtr pView = SipMsgOwn(SipMsgSynthetic(0));
  if (!pView) return;
  const long lTransId = SipStackNextTransId();
  // The event owns the parsed request; the transaction borrows it until the event is delivered.
  if (!m_server.Add(lTransId, std::move(strKey), answerTo, evt->sip, evt->sip->message_length)) return;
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

void NetTransport::Impl::Refuse(const osip_message_t* req, const SipFlow& answerTo) {
  ++m_lRefused;
  osip_message_t* pRsp = SipMakeResponse(req, 503);
  if (!pRsp) return;
  // Tagged as the stack's other stateless answers, so a retransmission's 503 carries the same tag.
  if ((SipHasToTag(req) || SipDeriveToTag(pRsp, m_tagKey) == 0) &&
      osip_message_set_header(pRsp, "Retry-After", kRetryAfterSeconds) == 0) {
    SipMessage view{0, pRsp, nullptr};
    char* pText = nullptr;
    size_t nLen = 0;
    if (SipMsgToText(&view, &pText, &nLen) == 0) {
      SendSoon(pText, nLen, answerTo);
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

// The host has had its turn: a request it neither answered nor queued an answer for would make
// the peer retransmit until its Timer F, so the stack gives it a final answer of its own.
void NetTransport::Impl::AnswerIfLeft(long transId) {
  const CServerTransactions::Entry* pEntry = m_server.Unanswered(transId);
  if (!pEntry || !pEntry->strText.empty() || AnswerQueued(transId)) return;
  Work work{Work::Kind::Response, transId, SipMsgWrap(BuildAnswer(transId, &SipLeftRequestStatus)), {}, {}, {}, {}};
  if (work.pMsg) AnswerServer(work);
}

// Any thread. The To tag a stateless answer to the same request would get, so that the 200 to a
// CANCEL of it carries the tag of its answer (RFC 3261 section 9.2).
osip_message_t* NetTransport::Impl::BuildAnswer(long transId, const std::function<int(const osip_message_t*)>& decide) {
  bool bUntagged = false;
  osip_message_t* pRsp = m_server.BuildAnswer(transId, [&](const osip_message_t* req) {
    bUntagged = !SipHasToTag(req);
    return decide(req);
  });
  if (pRsp && bUntagged && SipDeriveToTag(pRsp, m_tagKey) != 0) {
    osip_message_free(pRsp);
    return nullptr;
  }
  return pRsp;
}

bool NetTransport::Impl::AnswerQueued(long transId) {
  std::lock_guard<std::mutex> lock(m_csQueue);
  return std::any_of(m_vecQueue.begin(), m_vecQueue.end(), [transId](const Work& work) {
    return work.eKind == Work::Kind::Response && work.lTransId == transId;
  });
}

// Received requests in arrival order, until the turn's budget is spent (at least one per turn).
void NetTransport::Impl::DeliverRequests(Clock::time_point until) {
  bool bFirst = true;
  while (!m_queRequests.empty() && !m_bStop && (bFirst || Clock::now() < until)) {
    bFirst = false;
    PendingEvent event = m_queRequests.front();
    m_queRequests.pop_front();
    Deliver(event);
    if (m_options.bAnswerLeftRequests && !m_bStop) AnswerIfLeft(event.lTransId);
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

int NetTransport::TlsPort() const { return m_pImpl->m_nTlsPort; }

size_t NetTransport::Connections() const {
  return m_pImpl->m_wireTcp.Connections() + m_pImpl->m_wireTls.Connections();
}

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
