#include "platform/NetTransport.h"

#include <poll.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <unordered_set>
#include <utility>

// After <sys/time.h> and <ctime>: osip's records embed struct timeval and time_t.
#include <osip2/osip.h>

#include "platform/SipAnswering.h"
#include "platform/SipDelivery.h"
#include "platform/SipHostQueue.h"
#include "platform/SipLocalAddress.h"
#include "platform/SipMemoryTrim.h"
#include "platform/SipMessage.h"
#include "platform/SipOutbound.h"
#include "platform/SipReleaser.h"
#include "platform/SipSendQueue.h"
#include "platform/SipStreamWire.h"
#include "platform/SipTransactions.h"
#include "platform/SipUdpWire.h"
#include "platform/SipWire.h"
#include "platform/TlsSession.h"
#include "platform/UdpAddress.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr long long kMaxPollMs = 1000;
// Free ports tried for UDP and TCP on one port number before Start gives up.
constexpr int kPortTries = 32;
// How long one turn may spend delivering received requests before it reads again: answers to our
// own requests must not wait behind a slow sink's backlog.
constexpr auto kDeliveryBudget = std::chrono::milliseconds(5);
// Batches read per turn while the socket stays full, so a flood is read (and refused) faster
// than it comes, whatever the sink's pace.
constexpr int kMaxReadRounds = 8;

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

// Takes the parsed message out of its record and frees the record.
osip_message_t* Detach(SipMessage* msg) {
  if (!msg) return nullptr;
  osip_message_t* pSip = msg->pOsip;
  msg->pOsip = nullptr;
  SipMsgFree(msg);
  return pSip;
}

}  // namespace

// The stack thread's loop: host work in, the wires' messages to the transactions, events out
// to the sinks. Each concern is a unit of its own; the front wires them and runs the turn.
struct NetTransport::Impl : ISipWireSink, ISipTransactionUser, ISipAnsweringUser, ISipDeliveryUser {
  explicit Impl(const NetOptions& options)
      : m_options(options),
        m_outbound(m_options),
        m_ledger(LedgerSlots(options)),
        m_wireUdp(this, &m_ledger),
        m_wireTcp(this, SipProto::Tcp, LimitsOf(options), nullptr, &m_ledger),
        m_wireTls(this, SipProto::Tls, LimitsOf(options), &m_tls, &m_ledger),
        m_client(this, options.lT1Ms),
        m_delivery(this, &m_releaser, &m_bStop, &m_ledger),
        m_answering(m_options, this, &m_delivery, &m_setPeers),
        m_trim(options.nServerBytes),
        m_waiting(options.nConnShare, 64 * options.lT1Ms),
        m_fnSend([this](const std::string& text, const SipFlow& to) { return WireFor(to)->Send(text.data(), text.size(), to); }) {}
  ~Impl() { Cleanup(); }   // reached without Run only when Open failed or the thread never started

  bool Open(std::string* error);
  bool OpenUdpAndTcp(const Peer& local, std::string* error);
  void Run();
  void RequestStop() { m_queue.Stop(&m_bStop); }

  // ---- host threads ----
  long SendRequest(SipMessage* msg);
  long BuildResponse(SipMessage** out, int status, long transId);
  long SendResponse(long transId, SipMessage* rsp);

  // ---- stack thread ----
  void Turn();
  long long NextTimeoutMs();
  void RunQueuedWork();
  void AfterTurn();
  void Cleanup();
  CSipWire* WireFor(const SipFlow& flow);

  // ISipWireSink
  void OnWireParsed(osip_event_t* evt, const char* data, size_t len, const SipFlow& from, const SipHeld& held) override;
  void OnWireUnreachable(const std::string& branch) override { m_client.MarkUnreachable(branch); }
  void OnWireLost(const SipFlow& flow, bool refused) override {
    m_waiting.Drop(flow);
    m_client.FailFlow(flow, refused);
  }
  bool MayConnect(const Peer& from) override { return m_options.bServeAnyPeer || m_setPeers.count(IpText(from)) != 0; }
  // ISipTransactionUser
  // A connection without room keeps our request waiting; it times out with its transaction.
  int SendText(const std::string& text, const SipFlow& to) override { return m_waiting.Send(text, to, m_fnSend); }
  void RaiseEvent(long type, long transId, SipMessage* msg) override { m_delivery.QueueEvent(type, transId, msg); }
  // ISipAnsweringUser
  // Answers: a connection without room holds them (see CStreamWire::SendSoon).
  int Send(const char* data, size_t len, const SipFlow& to) override;
  void SendSoon(const char* data, size_t len, const SipFlow& to) override { WireFor(to)->SendSoon(data, len, to); }
  bool AnswerQueued(long transId) override { return m_queue.HasAnswerFor(transId); }
  // ISipDeliveryUser
  void OnRequestDelivered(long transId) override;

  const NetOptions m_options;
  std::atomic<bool> m_bStop{false};
  // ServerLoad's figures, written by the stack thread at the end of each turn.
  std::atomic<size_t> m_nLoadEntries{0};
  std::atomic<size_t> m_nLoadBytes{0};
  std::atomic<size_t> m_nLoadBacklog{0};

  CSipHostQueue m_queue;                // host work in
  CSipOutbound m_outbound;              // our requests prepared, on the host's threads
  // Stack thread only, once running (but for the wires' counts).
  std::unordered_set<std::string> m_setPeers;   // IPs allowed to send us requests
  CTlsContext m_tls;
  CSipLedger m_ledger;                  // what received messages hold, per connection and in all
  CUdpWire m_wireUdp;
  CStreamWire m_wireTcp;
  CStreamWire m_wireTls;
  CSipWire* const m_arrWires[3] = {&m_wireUdp, &m_wireTcp, &m_wireTls};
  CClientTransactions m_client;
  CSipReleaser m_releaser;              // frees what delivery is done with, off this thread
  CSipDelivery m_delivery;              // events out to the sinks
  CSipAnswering m_answering;            // received requests and the server transactions
  CSipMemoryTrim m_trim;
  CSipSendQueue m_waiting;              // our requests waiting for room on a connection
  const CSipSendQueue::Sender m_fnSend; // to a wire at once
  std::vector<pollfd> m_vecPoll;        // this turn's: the host queue's wake, then each wire's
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
  int nTlsPort = -1;
  if (m_options.nTlsPort >= 0) {
    if (m_options.nTlsPort > 65535) return fail("bad TLS port " + std::to_string(m_options.nTlsPort));
    if (!m_tls.CanListen()) return fail("a TLS listener needs a certificate and its key");
    int nSysError = 0;
    if (!m_wireTls.Listen(WithPort(local, m_options.nTlsPort), error, &nSysError)) return fail("TLS " + *error);
    nTlsPort = PortOf(m_wireTls.Bound());
  }
  m_outbound.Bind(m_wireUdp.Bound(), nTlsPort);
  if (!m_answering.Open(error)) return false;
  if (!m_queue.Open()) return fail(std::string("eventfd: ") + strerror(errno));
  m_releaser.Start();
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

void NetTransport::Impl::Cleanup() {
  m_queue.Close();
  // The server transactions first: they borrow the waiting requests' messages.
  m_answering.Server().Clear();
  m_delivery.Clear();
  m_waiting.Clear();
  m_client.Clear();
  m_wireUdp.Close();
  m_wireTcp.Close();
  m_wireTls.Close();
  m_releaser.Stop();
}

void NetTransport::Impl::Run() {
  m_queue.MarkStackThread();
  while (!m_bStop) {
    try {
      Turn();
    } catch (...) {
      // Out of memory in one turn: what it held is dropped, the stack keeps serving.
    }
  }
  Cleanup();
}

// ---------------------------------------------------------------- the turn

void NetTransport::Impl::Turn() {
  m_vecPoll.clear();
  m_vecPoll.push_back({m_queue.WakeFd(), POLLIN, 0});
  size_t arrFirst[3];
  for (size_t i = 0; i < 3; ++i) {
    arrFirst[i] = m_vecPoll.size();
    m_arrWires[i]->AddPollFds(&m_vecPoll);
  }
  if (poll(m_vecPoll.data(), m_vecPoll.size(), static_cast<int>(NextTimeoutMs())) < 0 && errno != EINTR) return;
  if (m_vecPoll[0].revents & POLLIN) m_queue.Drain();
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
    m_delivery.DeliverEvents();
    m_delivery.DeliverRequests(until);
    // Into the room this turn's writes made, before this turn's write.
    if (!m_waiting.Empty()) m_waiting.Retry(m_fnSend);
    for (CSipWire* pWire : m_arrWires) pWire->Flush();
    if (std::none_of(std::begin(m_arrWires), std::end(m_arrWires), [](const CSipWire* pWire) { return pWire->MoreWaiting(); }))
      break;
  }
  m_answering.Server().Expire(Clock::now());
  // Only now: a transaction freed inside osip's kill callback is used again by the next execute.
  m_client.FreeDead();
  AfterTurn();
}

void NetTransport::Impl::AfterTurn() {
  m_releaser.Hand();
  const CServerTransactions& server = m_answering.Server();
  // The ledger holds what waits before and while it is delivered, the transactions what is kept
  // after: a peak of either is worth handing back.
  m_trim.AfterTurn(server.Bytes() + m_ledger.Total());
  m_nLoadEntries = server.Entries();
  m_nLoadBytes = server.Bytes();
  m_nLoadBacklog = m_delivery.Backlog();
}

long long NetTransport::Impl::NextTimeoutMs() {
  if (m_queue.Waiting()) return 0;             // queued by a sink during the last turn
  if (m_delivery.Backlog() > 0) return 0;     // left by the delivery budget
  const auto now = Clock::now();
  long long llMs = kMaxPollMs;
  // Rounded up: a deadline 0.4 ms away must not become a poll of 0 ms, again and again.
  auto wait = [&](Clock::time_point due) {
    if (due == Clock::time_point::max()) return;
    const long long llDue = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1;
    llMs = std::min(llMs, std::max(llDue, 0LL));
  };
  wait(m_answering.Server().NextDue());
  wait(m_client.NextDue());
  for (const CSipWire* pWire : m_arrWires) wait(pWire->NextDue());
  return llMs;
}

void NetTransport::Impl::RunQueuedWork() {
  for (SipHostWork& work : m_queue.Take()) {
    try {
      if (work.eKind == SipHostWork::Kind::Request) {
        osip_message_t* pSip = Detach(work.pMsg);
        m_setPeers.insert(IpText(work.dest.peer));
        if (work.dest.eProto == SipProto::Tls) m_answering.RequireTls();
        m_client.Start(work.lTransId, pSip, work.dest, std::move(work.strKey), std::move(work.strText),
                       std::move(work.strUdpText));
      } else {
        m_answering.Answer(work.lTransId, work.pMsg);
      }
    } catch (...) {
      // Out of memory for one item: it is lost, its message with it; the rest of the batch goes on.
    }
  }
}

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

void NetTransport::Impl::OnWireParsed(osip_event_t* pEvt, const char* data, size_t len, const SipFlow& from,
                                      const SipHeld& held) {
  bool bKept = false;
  if (!pEvt || !pEvt->sip) {
    if (pEvt) osip_event_free(pEvt);
    m_answering.OnUnparsed(data, len, from);
  } else if (!MSG_IS_RESPONSE(pEvt->sip)) {
    bKept = m_answering.OnRequest(pEvt, from, held);
  } else if (m_outbound.IsOurVia(pEvt->sip, from)) {
    m_client.Receive(pEvt, from);
  } else {
    osip_event_free(pEvt);
  }
  // A request waiting for delivery holds its share until it goes; the rest is gone already.
  if (!bKept && held.nBytes != 0) m_ledger.Release(held.nSlot, held.nBytes);
}

int NetTransport::Impl::Send(const char* data, size_t len, const SipFlow& to) {
  CSipWire* pWire = WireFor(to);
  const int nResult = pWire->Send(data, len, to);
  if (nResult != kSipSendFull) return nResult;
  pWire->SendSoon(data, len, to);
  return 0;
}

void NetTransport::Impl::OnRequestDelivered(long transId) {
  if (m_options.bAnswerLeftRequests && !m_bStop) m_answering.AnswerIfLeft(transId);
  m_answering.Server().Delivered(transId);
}

// ---------------------------------------------------------------- host threads

long NetTransport::Impl::SendRequest(SipMessage* msg) {
  SipMessagePtr pOwned = SipMsgOwn(msg);
  if (!msg || !msg->pOsip || !MSG_IS_REQUEST(msg->pOsip) || !msg->pOsip->sip_method) return -1;
  SipHostWork work{SipHostWork::Kind::Request, 0, msg, {}, {}, {}, {}};
  if (!m_outbound.Prepare(msg, &work)) return -1;
  const long lTransId = work.lTransId = SipStackNextTransId();
  if (!m_queue.Push(std::move(work))) return -1;
  pOwned.release();
  return lTransId;
}

long NetTransport::Impl::BuildResponse(SipMessage** out, int status, long transId) {
  if (!out) return -1;
  *out = nullptr;
  if (status < 100 || status > 699) return -1;
  osip_message_t* pRsp = m_answering.BuildAnswer(transId, status);
  if (!pRsp) return -1;
  *out = SipMsgWrap(pRsp);
  return *out ? 0 : -1;
}

long NetTransport::Impl::SendResponse(long transId, SipMessage* rsp) {
  SipMessagePtr pOwned = SipMsgOwn(rsp);
  if (!rsp || !rsp->pOsip || rsp->pOsip->status_code < 100 || rsp->pOsip->status_code > 699) return -1;
  if (!m_answering.Server().IsOpen(transId)) return -1;
  if (m_queue.OnStackThread()) {
    // From inside a sink: answered in this turn, without a trip through the queue.
    if (m_bStop) return -1;
    m_answering.Answer(transId, pOwned.release());
    return 0;
  }
  if (!m_queue.Push(SipHostWork{SipHostWork::Kind::Response, transId, rsp, {}, {}, {}, {}})) return -1;
  pOwned.release();
  return 0;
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

const std::string& NetTransport::ListenIp() const { return m_pImpl->m_outbound.Ip(); }

int NetTransport::Port() const { return m_pImpl->m_outbound.Port(); }

int NetTransport::TlsPort() const { return m_pImpl->m_outbound.TlsPort(); }

size_t NetTransport::Connections() const {
  return m_pImpl->m_wireTcp.Connections() + m_pImpl->m_wireTls.Connections();
}

long NetTransport::DroppedDatagrams() const { return m_pImpl->m_answering.Dropped(); }

NetServerLoad NetTransport::ServerLoad() const {
  NetServerLoad load;
  load.nEntries = m_pImpl->m_nLoadEntries;
  load.nBytes = m_pImpl->m_nLoadBytes;
  for (const CSipWire* pWire : m_pImpl->m_arrWires) load.nReceived += pWire->Waiting();
  load.nBacklog = m_pImpl->m_nLoadBacklog;
  load.lRefused = m_pImpl->m_answering.Refused();
  load.lTrims = m_pImpl->m_trim.Trims();
  return load;
}
