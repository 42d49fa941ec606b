#include "platform/SipStreamWire.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/TlsSession.h"

namespace {

using Clock = CSipWire::Clock;

constexpr size_t kReadChunk = 16384;
// Reads per connection and turn: a fast sender must not starve the others or the timers.
constexpr int kMaxReads = 8;
// Time a turn may spend on the handshakes of connections peers opened to us. The server's step
// of a handshake signs with the certificate's key, about 1 ms with RSA 2048: a flood of
// handshakes served in the turn they arrive in kept the answers to established connections
// waiting behind a whole accept backlog of them. The rest waits for the next turn. Under 700
// handshakes a second a connected client's answers took a median of 11.7 ms with 2 ms a turn
// and 5.2 ms with 0.5 ms, the flood served as fully (bench_sip_handshakes).
constexpr auto kHandshakeBudget = std::chrono::microseconds(500);

std::string KeyOf(const Peer& peer) { return IpText(peer) + "|" + std::to_string(PortOf(peer)); }

constexpr char kPing[] = "\r\n\r\n";
constexpr size_t kPingLength = sizeof(kPing) - 1;

Clock::duration Ms(long ms) { return std::chrono::milliseconds(ms); }

}  // namespace

struct CStreamWire::Conn {
  enum class State { Connecting, Handshake, Open };

  long lId = 0;
  int nFd = -1;
  Peer peer;
  std::string strKey;                 // see KeyOf
  std::string strIp;                  // the peer's IP, for the inbound count per address
  bool bOutbound = false;
  int nSlot = -1;                     // in the ledger
  State eState = State::Open;
  std::unique_ptr<CTlsSession> pTls;  // TLS only
  std::string strName;                // TLS, outbound: the name the peer must prove
  std::string strWhy;                 // TLS: the check that failed its handshake, for the loss
  std::string strIn;                  // received, not yet framed
  std::string strOut;                 // to send, from nOutDone on
  size_t nOutDone = 0;
  size_t nOutCharged = 0;             // unsent output past nMaxBuffer, charged to nSlot
  bool bFrameWaits = false;           // listed in m_vecFrameWaits
  bool bTlsWantsWrite = false;        // the TLS engine waits for the socket to take bytes
  bool bHandshakeDue = false;         // listed in m_queHandshakes
  bool bHeard = false;                // the peer sent something
  bool bFramed = false;               // the peer sent a whole message
  bool bFailed = false;               // listed in m_vecFailed
  bool bRefused = false;
  std::string strBreaks;              // the line breaks since the last message, up to a ping's
  Clock::time_point tOpened;
  Clock::time_point tLastMessage;     // a whole message in either direction
  Clock::time_point tOutMoved;        // output was queued into an empty buffer or taken
};

CStreamWire::CStreamWire(ISipWireSink* sink, SipProto proto, const StreamLimits& limits, CTlsContext* tls,
                   CSipLedger* ledger)
    : m_eProto(proto), m_limits(limits), m_pTls(tls), m_pLedger(ledger), m_pSink(sink), m_parser(sink, ledger) {}

CStreamWire::~CStreamWire() { Close(); }

bool CStreamWire::Listen(const Peer& local, std::string* error, int* sysError) {
  auto fail = [&](const char* what) {
    *sysError = errno;
    *error = std::string(what) + ": " + strerror(errno);
    if (m_nListen >= 0) close(m_nListen);
    m_nListen = -1;
    return false;
  };
  m_nListen = socket(local.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (m_nListen < 0) return fail("socket");
  const int nOn = 1;
  // A restarted server must get its port back while the old connections wait out TIME_WAIT.
  setsockopt(m_nListen, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof(nOn));
  if (local.addr.ss_family == AF_INET6) setsockopt(m_nListen, IPPROTO_IPV6, IPV6_V6ONLY, &nOn, sizeof(nOn));
  if (bind(m_nListen, reinterpret_cast<const sockaddr*>(&local.addr), local.len) != 0) return fail("bind");
  if (listen(m_nListen, 128) != 0) return fail("listen");
  m_bound.len = sizeof(m_bound.addr);
  getsockname(m_nListen, reinterpret_cast<sockaddr*>(&m_bound.addr), &m_bound.len);
  return true;
}

void CStreamWire::Close() {
  m_parser.Stop();
  for (auto& entry : m_mapConns) {
    close(entry.second->nFd);
    m_pLedger->Release(entry.second->nSlot, entry.second->nOutCharged);
    m_pLedger->Close(entry.second->nSlot);
  }
  m_mapConns.clear();
  m_mapByPeer.clear();
  m_mapInboundByIp.clear();
  m_nInbound = m_nOutbound = 0;
  m_vecFailed.clear();
  m_vecRefused.clear();
  m_vecQueued.clear();
  m_vecFrameWaits.clear();
  m_queHandshakes.clear();
  m_nConnections = 0;
  if (m_nListen >= 0) close(m_nListen);
  m_nListen = -1;
}

SipFlow CStreamWire::FlowOf(const Conn& conn) const {
  SipFlow flow;
  flow.eProto = m_eProto;
  flow.peer = conn.peer;
  flow.lConn = conn.lId;
  flow.bVerified = conn.bOutbound && conn.pTls && conn.pTls->Verified();
  flow.strWhy = conn.strWhy;
  return flow;
}

// ---------------------------------------------------------------- the poll loop

void CStreamWire::AddPollFds(std::vector<pollfd>* fds) {
  m_vecPolled.clear();
  m_bPolledListen = m_nListen >= 0;
  if (m_bPolledListen) fds->push_back({m_nListen, POLLIN, 0});
  m_bPolledParser = m_parser.ReadyFd() >= 0;
  if (m_bPolledParser) fds->push_back({m_parser.ReadyFd(), POLLIN, 0});
  // While the parser or the stack holds its bound, input waits in the kernel and the peers'
  // windows close.
  const bool bHeld = m_parser.Full() || m_pLedger->Total() > m_limits.nServerBytes;
  for (auto& entry : m_mapConns) {
    const Conn& conn = *entry.second;
    if (conn.bFailed) continue;
    // A handshake reads whatever the stack holds: it brings no message.
    const short nIn = conn.eState == Conn::State::Handshake || (!bHeld && Readable(conn)) ? POLLIN : 0;
    short nEvents = nIn;
    if (conn.eState == Conn::State::Connecting || conn.bTlsWantsWrite ||
        (conn.eState == Conn::State::Open && conn.nOutDone < conn.strOut.size()))
      nEvents = conn.eState == Conn::State::Connecting ? POLLOUT : static_cast<short>(nIn | POLLOUT);
    // Held back with nothing to send: not listed, or a reset peer's POLLHUP would spin the turn
    // without a read to end the connection; its end shows once it is read again.
    if (nEvents == 0) continue;
    fds->push_back({conn.nFd, nEvents, 0});
    m_vecPolled.push_back(conn.lId);
  }
}

void CStreamWire::OnPoll(const pollfd* fds, size_t count) {
  // What earlier turns read, parsed meanwhile, goes first: it arrived first.
  m_parser.Deliver();
  FrameWaiting();
  m_tHandshakesUntil = Clock::now() + kHandshakeBudget;
  StepWaitingHandshakes();
  size_t i = 0;
  if (m_bPolledListen && i < count) {
    if (fds[i].revents & POLLIN) Accept();
    ++i;
  }
  if (m_bPolledParser && i < count) ++i;
  for (size_t n = 0; n < m_vecPolled.size() && i < count; ++n, ++i) {
    if (fds[i].revents == 0) continue;
    auto it = m_mapConns.find(m_vecPolled[n]);
    if (it != m_mapConns.end() && !it->second->bFailed) Serve(it->second.get(), fds[i].revents);
  }
  Reap();
}

void CStreamWire::Serve(Conn* conn, short revents) {
  switch (conn->eState) {
    case Conn::State::Connecting:
      FinishConnect(conn);
      return;
    case Conn::State::Handshake:
      StepHandshake(conn);
      return;
    case Conn::State::Open:
      if (revents & (POLLIN | POLLHUP | POLLERR)) ReadInto(conn);
      if (!conn->bFailed && (revents & POLLOUT)) Flush(conn);
      return;
  }
}

bool CStreamWire::Readable(const Conn& conn) const {
  return m_pLedger->Held(conn.nSlot) + conn.strIn.size() <= m_limits.nConnShare;
}

CSipWire::Clock::time_point CStreamWire::DueOf(const Conn& conn) const {
  Clock::time_point due = conn.tLastMessage + Ms(m_limits.lIdleMs);
  if (conn.bOutbound && conn.eState != Conn::State::Open) due = std::min(due, conn.tOpened + Ms(m_limits.lConnectMs));
  // Without a message soon after accept, a connection is a slot held for nothing; the TLS
  // handshake counts against the same deadline.
  if (!conn.bOutbound && !conn.bFramed) due = std::min(due, conn.tOpened + Ms(m_limits.lFirstMessageMs));
  if (conn.eState == Conn::State::Open && conn.nOutDone < conn.strOut.size())
    due = std::min(due, conn.tOutMoved + Ms(m_limits.lStallMs));
  return due;
}

void CStreamWire::Tick(Clock::time_point now) {
  for (auto& entry : m_mapConns) {
    Conn* pConn = entry.second.get();
    if (pConn->bFailed || DueOf(*pConn) > now) continue;
    // Not connected in time is refused, so that a request with a datagram to fall back on takes it.
    const bool bUnconnected = pConn->bOutbound && pConn->eState != Conn::State::Open;
    Fail(pConn, bUnconnected);
  }
  Reap();
}

CSipWire::Clock::time_point CStreamWire::NextDue() const {
  if (!m_vecFailed.empty() || !m_vecRefused.empty() || !m_queHandshakes.empty() ||
      (!m_vecFrameWaits.empty() && !m_parser.Full()))
    return Clock::now();
  Clock::time_point due = Clock::time_point::max();
  for (const auto& entry : m_mapConns)
    if (!entry.second->bFailed) due = std::min(due, DueOf(*entry.second));
  return due;
}

// ---------------------------------------------------------------- connections

CStreamWire::Conn* CStreamWire::Add(int fd, const Peer& peer, bool outbound) {
  const int nSlot = m_pLedger->Open();
  if (nSlot < 0) {
    close(fd);
    return nullptr;
  }
  auto pConn = std::make_unique<Conn>();
  pConn->lId = m_lNextId++;
  pConn->nFd = fd;
  pConn->nSlot = nSlot;
  pConn->peer = peer;
  pConn->strKey = KeyOf(peer);
  pConn->strIp = IpText(peer);
  pConn->bOutbound = outbound;
  pConn->tOpened = pConn->tLastMessage = pConn->tOutMoved = Clock::now();
  Conn* pRaw = pConn.get();
  m_mapByPeer.emplace(pRaw->strKey, pRaw->lId);
  m_mapConns[pRaw->lId] = std::move(pConn);
  if (outbound) {
    ++m_nOutbound;
  } else {
    ++m_nInbound;
    ++m_mapInboundByIp[pRaw->strIp];
  }
  m_nConnections = m_mapConns.size();
  return pRaw;
}

bool CStreamWire::Admit(const Peer& peer) const {
  if (m_nInbound >= m_limits.nMaxInbound) return false;
  auto it = m_mapInboundByIp.find(IpText(peer));
  if (it != m_mapInboundByIp.end() && it->second >= m_limits.nMaxPerAddress) return false;
  return m_pSink->MayConnect(peer);
}

void CStreamWire::Accept() {
  for (;;) {
    Peer peer;
    peer.len = sizeof(peer.addr);
    const int nFd = accept4(m_nListen, reinterpret_cast<sockaddr*>(&peer.addr), &peer.len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (nFd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;   // EAGAIN, or out of descriptors: the backlog waits for the next turn
    }
    // Refused or over a cap, the connection is taken off the backlog and closed before a byte
    // is read, so a flood can neither keep the listener full nor reach the parser.
    if (!Admit(peer)) {
      close(nFd);
      continue;
    }
    const int nOn = 1;
    setsockopt(nFd, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof(nOn));
    Conn* pConn = Add(nFd, peer, false);
    if (!pConn || !m_pTls) continue;
    pConn->pTls = CTlsSession::Accept(*m_pTls, nFd);
    pConn->eState = Conn::State::Handshake;
    if (!pConn->pTls)
      Fail(pConn, false);
    else
      StepHandshake(pConn);   // its ClientHello is often there already
  }
}

CStreamWire::Conn* CStreamWire::Connect(const SipFlow& to) {
  if (m_nOutbound >= m_limits.nMaxOutbound) return nullptr;
  const int nFd = socket(to.peer.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (nFd < 0) return nullptr;
  const int nOn = 1;
  setsockopt(nFd, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof(nOn));
  Conn* pConn = Add(nFd, to.peer, true);
  if (!pConn) return nullptr;
  pConn->strName = to.strName;
  pConn->eState = Conn::State::Connecting;
  int nResult;
  do {
    nResult = connect(nFd, reinterpret_cast<const sockaddr*>(&to.peer.addr), to.peer.len);
  } while (nResult != 0 && errno == EINTR);
  if (nResult == 0)
    FinishConnect(pConn);
  else if (errno != EINPROGRESS)
    Fail(pConn, errno == ECONNREFUSED);   // reported at the end of the turn, as any loss
  return pConn;
}

void CStreamWire::FinishConnect(Conn* conn) {
  int nError = 0;
  socklen_t nLen = sizeof(nError);
  if (getsockopt(conn->nFd, SOL_SOCKET, SO_ERROR, &nError, &nLen) != 0) nError = errno;
  if (nError != 0) {
    Fail(conn, nError == ECONNREFUSED || nError == ECONNRESET);
    return;
  }
  if (!m_pTls) {
    conn->eState = Conn::State::Open;
    Flush(conn);
    return;
  }
  conn->pTls = CTlsSession::Connect(*m_pTls, conn->nFd, conn->strName);
  conn->eState = Conn::State::Handshake;
  if (!conn->pTls) {
    Fail(conn, false);
    return;
  }
  Handshake(conn);
}

// Our own connections are never kept waiting behind the handshakes of strangers.
void CStreamWire::StepHandshake(Conn* conn) {
  if (conn->bOutbound || Clock::now() < m_tHandshakesUntil) {
    Handshake(conn);
    return;
  }
  if (conn->bHandshakeDue) return;
  conn->bHandshakeDue = true;
  m_queHandshakes.push_back(conn->lId);
}

void CStreamWire::StepWaitingHandshakes() {
  while (!m_queHandshakes.empty() && Clock::now() < m_tHandshakesUntil) {
    auto it = m_mapConns.find(m_queHandshakes.front());
    m_queHandshakes.pop_front();
    if (it == m_mapConns.end()) continue;
    Conn* pConn = it->second.get();
    pConn->bHandshakeDue = false;
    if (!pConn->bFailed && pConn->eState == Conn::State::Handshake) Handshake(pConn);
  }
  Reap();
}

void CStreamWire::Handshake(Conn* conn) {
  switch (conn->pTls->Handshake()) {
    case CTlsSession::Io::Done:
      conn->eState = Conn::State::Open;
      conn->bTlsWantsWrite = false;
      Flush(conn);
      if (!conn->bFailed) ReadInto(conn);   // what came with the last handshake flight
      return;
    case CTlsSession::Io::WantRead:
      conn->bTlsWantsWrite = false;
      return;
    case CTlsSession::Io::WantWrite:
      conn->bTlsWantsWrite = true;
      return;
    case CTlsSession::Io::Closed:
    case CTlsSession::Io::Failed:
      ReportTlsFailure(conn);
      Fail(conn, false);
      return;
  }
}

// Told to the host's options, and carried with the loss to the requests it ends.
void CStreamWire::ReportTlsFailure(Conn* conn) {
  conn->strWhy =
      m_pTls->ReportFailure(IpText(conn->peer) + ":" + std::to_string(PortOf(conn->peer)), conn->strName, conn->pTls->Error());
}

void CStreamWire::Fail(Conn* conn, bool refused) {
  if (conn->bFailed) return;
  conn->bFailed = true;
  conn->bRefused = refused;
  m_vecFailed.push_back(conn->lId);
}

void CStreamWire::Refuse(const SipFlow& to) {
  SipFlow flow;
  flow.eProto = m_eProto;
  flow.peer = to.peer;
  m_vecRefused.push_back(flow);
}

void CStreamWire::Drop(Conn* conn) {
  const int nFd = conn->nFd;
  auto byPeer = m_mapByPeer.find(conn->strKey);
  if (byPeer != m_mapByPeer.end() && byPeer->second == conn->lId) m_mapByPeer.erase(byPeer);
  if (conn->bOutbound) {
    --m_nOutbound;
  } else {
    --m_nInbound;
    auto byIp = m_mapInboundByIp.find(conn->strIp);
    if (byIp != m_mapInboundByIp.end() && --byIp->second == 0) m_mapInboundByIp.erase(byIp);
  }
  m_pLedger->Release(conn->nSlot, conn->nOutCharged);
  m_pLedger->Close(conn->nSlot);
  m_mapConns.erase(conn->lId);
  // Counted out before the peer can see the end.
  m_nConnections = m_mapConns.size();
  close(nFd);
}

void CStreamWire::Reap() {
  for (const SipFlow& flow : m_vecRefused) m_parser.Lost(flow, true);
  m_vecRefused.clear();
  while (!m_vecFailed.empty()) {
    std::vector<long> vecFailed;
    vecFailed.swap(m_vecFailed);
    for (long lId : vecFailed) {
      auto it = m_mapConns.find(lId);
      if (it == m_mapConns.end()) continue;
      const SipFlow flow = FlowOf(*it->second);
      const bool bRefused = it->second->bRefused;
      Drop(it->second.get());
      m_parser.Lost(flow, bRefused);
    }
  }
  m_parser.Hand();
}

// ---------------------------------------------------------------- bytes in and out

void CStreamWire::ReadInto(Conn* conn) {
  char szChunk[kReadChunk];
  // A read stops once the parser holds its bound or the connection its share: what is still in
  // the kernel then holds the peer back, instead of piling up here.
  for (int nRead = 0; nRead < kMaxReads && !m_parser.Full() && Readable(*conn); ++nRead) {
    size_t nCount = 0;
    if (conn->pTls) {
      const CTlsSession::Io io = conn->pTls->Read(szChunk, sizeof(szChunk), &nCount);
      if (io == CTlsSession::Io::WantRead || io == CTlsSession::Io::WantWrite) {
        conn->bTlsWantsWrite = io == CTlsSession::Io::WantWrite;
        break;
      }
      if (io != CTlsSession::Io::Done) {
        // A TLS 1.3 server refuses our certificate after our handshake is done: still its failure.
        if (io == CTlsSession::Io::Failed && !conn->bHeard) ReportTlsFailure(conn);
        Frame(conn);
        Fail(conn, false);
        return;
      }
    } else {
      const ssize_t nGot = recv(conn->nFd, szChunk, sizeof(szChunk), MSG_DONTWAIT);
      if (nGot < 0 && errno == EINTR) continue;
      if (nGot < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (nGot <= 0) {
        // What arrived whole before the end still counts; a message cut off by it does not.
        const bool bReset = nGot < 0 && errno == ECONNRESET && !conn->bHeard;
        Frame(conn);
        Fail(conn, bReset);
        return;
      }
      nCount = static_cast<size_t>(nGot);
    }
    conn->bHeard = true;
    conn->strIn.append(szChunk, nCount);
    if (conn->strIn.size() > m_limits.nMaxBuffer) {
      Fail(conn, false);
      return;
    }
    if (nCount < sizeof(szChunk)) break;
  }
  Frame(conn);
}

void CStreamWire::Frame(Conn* conn) {
  const SipFlow flow = FlowOf(*conn);
  size_t nPos = 0;
  while (!conn->bFailed) {
    if (m_parser.Full()) {
      if (!conn->bFrameWaits) m_vecFrameWaits.push_back(conn->lId);
      conn->bFrameWaits = true;
      break;
    }
    const SipStreamCut cut = SipCutStream(conn->strIn.data() + nPos, conn->strIn.size() - nPos, m_limits.nMaxMessage);
    if (cut.nSkip > 0) {
      // A ping may come in pieces: the breaks since the last message are kept, up to a ping's.
      const size_t nTail = std::min(cut.nSkip, kPingLength);
      conn->strBreaks.append(conn->strIn, nPos + cut.nSkip - nTail, nTail);
      if (conn->strBreaks.size() > kPingLength) conn->strBreaks.erase(0, conn->strBreaks.size() - kPingLength);
      if (conn->strBreaks == kPing) {
        conn->strBreaks.clear();
        Pong(conn);
      }
      // Liveness only from a peer that has shown it speaks SIP: line breaks alone hold no slot.
      if (conn->bFramed) conn->tLastMessage = Clock::now();
    }
    nPos += cut.nSkip;
    if (cut.eKind == SipStreamCut::Kind::Need) break;
    if (cut.eKind == SipStreamCut::Kind::Bad) {
      Fail(conn, false);
      break;
    }
    conn->strBreaks.clear();
    conn->bFramed = true;
    conn->tLastMessage = Clock::now();
    const SipHeld held{conn->nSlot, cut.nLength + kSipHeldOverhead};
    m_pLedger->Charge(held.nSlot, held.nBytes);
    m_parser.Message(conn->strIn.data() + nPos, cut.nLength, flow, held);
    nPos += cut.nLength;
  }
  conn->strIn.erase(0, nPos);
}

// A pong is no message: it does not count as the connection's last one.
void CStreamWire::Pong(Conn* conn) { Append(conn, "\r\n", 2); }

CStreamWire::Conn* CStreamWire::ConnFor(const SipFlow& to, int* result) {
  *result = -1;
  if (to.lConn != 0) {
    auto it = m_mapConns.find(to.lConn);
    return it != m_mapConns.end() ? it->second.get() : nullptr;
  }
  auto it = m_mapByPeer.find(KeyOf(to.peer));
  if (it != m_mapByPeer.end()) return m_mapConns[it->second].get();
  if (m_pTls && !m_pTls->CanConnect()) return nullptr;
  Conn* pConn = Connect(to);
  if (!pConn) {
    // As a refused connection: a request that can go as a datagram then does (RFC 3261 18.1.1).
    Refuse(to);
    *result = 0;
  }
  return pConn;
}

int CStreamWire::Send(const char* data, size_t len, const SipFlow& to) {
  int nResult = -1;
  Conn* pConn = ConnFor(to, &nResult);
  if (!pConn) return nResult;
  // A connection we just failed to open is reported as refused at the end of the turn: the
  // request waits for that report as for one that refuses later.
  if (pConn->bFailed) return pConn->bOutbound && pConn->bRefused && to.lConn == 0 ? 0 : -1;
  // A peer that reads slower than we send is no failure: the sender waits for room, and only
  // the stall bound cuts a peer that takes nothing.
  if (pConn->strOut.size() - pConn->nOutDone + len > m_limits.nMaxBuffer) return kSipSendFull;
  Queue(pConn, data, len);
  return 0;
}

// Answers come only from requests this connection brought, so what they hold past the cap is
// charged to its share: past that it is not read, and the peer sends no more until it reads.
void CStreamWire::SendSoon(const char* data, size_t len, const SipFlow& to) {
  int nResult = -1;
  Conn* pConn = ConnFor(to, &nResult);
  if (!pConn || pConn->bFailed) return;
  Queue(pConn, data, len);
}

void CStreamWire::Queue(Conn* conn, const char* data, size_t len) {
  Append(conn, data, len);
  conn->tLastMessage = Clock::now();
}

void CStreamWire::Append(Conn* conn, const char* data, size_t len) {
  // Written at the end of the turn: the answers of one turn leave in one write.
  if (conn->nOutDone == conn->strOut.size()) {
    conn->tOutMoved = Clock::now();
    if (conn->eState == Conn::State::Open) m_vecQueued.push_back(conn->lId);
  }
  conn->strOut.append(data, len);
  ChargeOutput(conn);   // answers and pongs past the cap count in the share: the peer sent for them
}

void CStreamWire::ChargeOutput(Conn* conn) {
  const size_t nUnsent = conn->strOut.size() - conn->nOutDone;
  const size_t nPast = nUnsent > m_limits.nMaxBuffer ? nUnsent - m_limits.nMaxBuffer : 0;
  if (nPast > conn->nOutCharged)
    m_pLedger->Charge(conn->nSlot, nPast - conn->nOutCharged);
  else if (nPast < conn->nOutCharged)
    m_pLedger->Release(conn->nSlot, conn->nOutCharged - nPast);
  conn->nOutCharged = nPast;
}

void CStreamWire::Compact(Conn* conn) {
  if (conn->nOutDone < kReadChunk || conn->nOutDone < conn->strOut.size() / 2) return;
  conn->strOut.erase(0, conn->nOutDone);
  conn->nOutDone = 0;
}

void CStreamWire::FrameWaiting() {
  if (m_vecFrameWaits.empty() || m_parser.Full()) return;
  std::vector<long> vecWaits;
  vecWaits.swap(m_vecFrameWaits);
  for (long lId : vecWaits) {
    auto it = m_mapConns.find(lId);
    if (it == m_mapConns.end()) continue;
    it->second->bFrameWaits = false;
    if (!it->second->bFailed) Frame(it->second.get());
  }
}

void CStreamWire::Flush() {
  for (long lId : m_vecQueued) {
    auto it = m_mapConns.find(lId);
    if (it != m_mapConns.end() && !it->second->bFailed) Flush(it->second.get());
  }
  m_vecQueued.clear();
}

void CStreamWire::Flush(Conn* conn) {
  while (conn->nOutDone < conn->strOut.size()) {
    const char* pData = conn->strOut.data() + conn->nOutDone;
    const size_t nLeft = conn->strOut.size() - conn->nOutDone;
    size_t nSent = 0;
    if (conn->pTls) {
      const CTlsSession::Io io = conn->pTls->Write(pData, nLeft, &nSent);
      if (io == CTlsSession::Io::WantRead || io == CTlsSession::Io::WantWrite) {
        conn->bTlsWantsWrite = io == CTlsSession::Io::WantWrite;
        Compact(conn);
        ChargeOutput(conn);
        return;
      }
      if (io != CTlsSession::Io::Done) {
        Fail(conn, false);
        return;
      }
    } else {
      const ssize_t nGot = send(conn->nFd, pData, nLeft, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (nGot < 0 && errno == EINTR) continue;
      if (nGot < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        Compact(conn);
        ChargeOutput(conn);
        return;
      }
      if (nGot < 0) {
        Fail(conn, (errno == ECONNRESET || errno == EPIPE) && !conn->bHeard);
        return;
      }
      nSent = static_cast<size_t>(nGot);
    }
    conn->nOutDone += nSent;
    conn->tOutMoved = Clock::now();
  }
  conn->strOut.clear();
  conn->nOutDone = 0;
  ChargeOutput(conn);
}
