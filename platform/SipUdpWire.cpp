#include "platform/SipUdpWire.h"

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <utility>

// After <sys/time.h> and <ctime>: osip's records embed struct timeval and time_t.
#include <osip2/osip.h>

#include "platform/UdpRawDatagram.h"

namespace {

// Datagrams read at once, and handed to the stack per take. Small on purpose: what a turn
// allocates must still be in cache when the turn frees it; at 256, with osip's 15 kB record per
// request among it, a turn's working set outgrew the caches and halved the rate.
constexpr int kMaxBatch = 32;
// Parsed datagrams the receiver may be ahead by; past it the socket's own buffer fills.
constexpr size_t kMaxIn = 16 * kMaxBatch;
constexpr size_t kMaxDatagram = 65535;
constexpr int kReceiveBuffer = 4 << 20;   // bursts of a fast peer must not overflow the socket
constexpr size_t kMaxOut = 64;            // answers per sendmmsg
constexpr size_t kMaxPending = 16384;     // answers the sender may be behind by

}  // namespace

CUdpWire::~CUdpWire() { Close(); }

bool CUdpWire::Open(const Peer& local, const std::string& name, std::string* error) {
  auto fail = [error](const std::string& text) {
    *error = text;
    return false;
  };
  const int nFamily = local.addr.ss_family;
  m_nSocket = socket(nFamily, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (m_nSocket < 0) return fail(std::string("socket: ") + strerror(errno));
  const int nOn = 1;
  if (nFamily == AF_INET6) setsockopt(m_nSocket, IPPROTO_IPV6, IPV6_V6ONLY, &nOn, sizeof(nOn));
  if (bind(m_nSocket, reinterpret_cast<const sockaddr*>(&local.addr), local.len) != 0)
    return fail("bind " + name + ": " + strerror(errno));
  // Without this Linux keeps ICMP errors of an unconnected socket to itself.
  const int nRecvErr = nFamily == AF_INET6 ? setsockopt(m_nSocket, IPPROTO_IPV6, IPV6_RECVERR, &nOn, sizeof(nOn))
                                           : setsockopt(m_nSocket, IPPROTO_IP, IP_RECVERR, &nOn, sizeof(nOn));
  if (nRecvErr != 0) return fail(std::string("IP_RECVERR: ") + strerror(errno));
  setsockopt(m_nSocket, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof(kReceiveBuffer));
  m_bound.len = sizeof(m_bound.addr);
  getsockname(m_nSocket, reinterpret_cast<sockaddr*>(&m_bound.addr), &m_bound.len);
  m_pBuffer.reset(new char[kMaxBatch * (kMaxDatagram + 1)]);
  if (!m_received.Open() || !m_stop.Open()) return fail(std::string("eventfd: ") + strerror(errno));
  m_sender.Start([this] { RunSender(); });
  m_receiver.Start([this] { RunReceiver(); });
  return true;
}

// A wire closed and opened again (the stack retries a port whose TCP twin is taken) starts its
// threads afresh: the stop flags and the cancelled wait for room are cleared behind them.
void CUdpWire::StopThreads() {
  m_receiver.Stop([this] {
    m_received.Cancel();
    m_stop.Signal();
  });
  m_received.Reset();
  if (m_sender.Running()) {
    Flush();
    m_sender.Stop();
  }
}

void CUdpWire::Close() {
  StopThreads();
  m_received.Close([this](Received& received) {
    if (received.pEvt) osip_event_free(received.pEvt);
    if (m_pLedger) m_pLedger->Release(received.held.nSlot, received.held.nBytes);
  });
  m_bMore = false;
  m_stop.Close();
  if (m_nSocket >= 0) close(m_nSocket);
  m_nSocket = -1;
}

// The stack thread waits for parsed datagrams and, on the socket itself, only for ICMP errors.
void CUdpWire::AddPollFds(std::vector<pollfd>* fds) {
  fds->push_back({m_received.ReadyFd(), POLLIN, 0});
  fds->push_back({m_nSocket, 0, 0});
}

void CUdpWire::OnPoll(const pollfd* fds, size_t count) {
  if (count < 2) return;
  if (fds[1].revents & POLLERR) DrainErrorQueue();
  TakeReceived();
}

void CUdpWire::TakeReceived() {
  m_bMore = m_received.Take(static_cast<size_t>(kMaxBatch), &m_vecTaken);
  for (Received& received : m_vecTaken) {
    osip_event* pEvt = received.pEvt;
    received.pEvt = nullptr;
    m_pSink->OnWireParsed(pEvt, received.strText.data(), received.strText.size(), received.flow, received.held);
  }
}

void CUdpWire::RunReceiver() {
  pollfd fds[2] = {{m_nSocket, POLLIN, 0}, {m_stop.Fd(), POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents & POLLIN) return;
    if (fds[0].revents & POLLIN) {
      ReceiveBatch();
    } else if (fds[0].revents & POLLERR) {
      // An ICMP error waits for the stack thread, which takes it off the queue.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

void CUdpWire::ReceiveBatch() {
  if (!m_received.WaitForRoom(kMaxIn)) return;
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
  // Bounded: an ICMP error reported here is the stack thread's to read off the error queue.
  for (int nTry = 0; nTry < kMaxBatch; ++nTry) {
    nCount = recvmmsg(m_nSocket, headers, kMaxBatch, MSG_DONTWAIT, nullptr);
    if (nCount >= 0) break;
    if (errno != ECONNREFUSED && errno != EHOSTUNREACH && errno != ENETUNREACH && errno != EINTR) return;
  }
  m_vecBatch.clear();
  for (int i = 0; i < nCount; ++i) {
    char* pData = static_cast<char*>(slots[i].iov_base);
    const size_t nLen = headers[i].msg_len;
    pData[nLen] = '\0';
    from[i].len = headers[i].msg_hdr.msg_namelen;
    Received received;
    received.flow.eProto = SipProto::Udp;
    received.flow.peer = from[i];
    size_t nParsed = 0;
    received.pEvt = SipWireParse(pData, nLen, &nParsed);
    if (!received.pEvt) received.strText.assign(pData, nLen);
    if (m_pLedger) {
      // The parse holds its own copy of the text; without an arena to count it (sanitizer
      // builds) the text is all that is known.
      received.held.nBytes = kSipHeldOverhead + std::max(nLen, nParsed);
      m_pLedger->Charge(received.held.nSlot, received.held.nBytes);
    }
    m_vecBatch.push_back(std::move(received));
  }
  m_received.Put(m_vecBatch);
}

int CUdpWire::Send(const char* data, size_t len, const SipFlow& to) {
  for (int nTry = 0; nTry < 2;) {
    if (sendto(m_nSocket, data, len, 0, reinterpret_cast<const sockaddr*>(&to.peer.addr), to.peer.len) >= 0) return 0;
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

void CUdpWire::SendSoon(const char* data, size_t len, const SipFlow& to) {
  Outbox& box = m_fill;
  if (box.vecText.size() <= box.nCount) {
    box.vecText.resize(box.nCount + 1);
    box.vecPeer.resize(box.nCount + 1);
  }
  box.vecText[box.nCount].assign(data, len);
  box.vecPeer[box.nCount] = to.peer;
  ++box.nCount;
}

void CUdpWire::Flush() {
  if (m_fill.nCount == 0) return;
  {
    std::lock_guard<std::mutex> lock(m_sender.Mutex());
    if (m_pending.nCount == 0) {
      std::swap(m_pending.vecText, m_fill.vecText);
      std::swap(m_pending.vecPeer, m_fill.vecPeer);
      std::swap(m_pending.nCount, m_fill.nCount);
    } else if (m_pending.nCount < kMaxPending) {
      // Past nCount the vectors hold spent texts kept for their capacity: overwritten first.
      for (size_t i = 0; i < m_fill.nCount; ++i, ++m_pending.nCount) {
        if (m_pending.nCount < m_pending.vecText.size()) {
          m_pending.vecText[m_pending.nCount].swap(m_fill.vecText[i]);
          m_pending.vecPeer[m_pending.nCount] = m_fill.vecPeer[i];
        } else {
          m_pending.vecText.push_back(std::move(m_fill.vecText[i]));
          m_pending.vecPeer.push_back(m_fill.vecPeer[i]);
        }
      }
    }
    // Else the sender is that far behind: dropped, as a full socket buffer would; the peers'
    // retransmissions are answered again.
  }
  m_fill.nCount = 0;
  m_sender.Cv().notify_one();
}

void CUdpWire::RunSender() {
  Outbox sending;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(m_sender.Mutex());
      m_sender.Cv().wait(lock, [this] { return m_sender.Stopping() || m_pending.nCount > 0; });
      if (m_pending.nCount == 0) return;
      std::swap(sending, m_pending);
      m_pending.nCount = 0;
      // What a long backlog grew is not kept.
      m_pending.vecText.resize(std::min(m_pending.vecText.size(), kMaxOut));
      m_pending.vecPeer.resize(m_pending.vecText.size());
    }
    SendAll(sending);
    sending.nCount = 0;
  }
}

// Up to kMaxOut answers per system call. A datagram the kernel refuses is lost like any other;
// one that fails for an ICMP error of an earlier one (the stack thread takes that error off the
// queue) is tried once more alone.
void CUdpWire::SendAll(Outbox& box) {
  mmsghdr headers[kMaxOut];
  iovec iov[kMaxOut];
  for (size_t nDone = 0; nDone < box.nCount;) {
    const size_t nChunk = std::min(box.nCount - nDone, kMaxOut);
    for (size_t i = 0; i < nChunk; ++i) {
      iov[i] = {const_cast<char*>(box.vecText[nDone + i].data()), box.vecText[nDone + i].size()};
      headers[i] = {};
      headers[i].msg_hdr.msg_name = &box.vecPeer[nDone + i].addr;
      headers[i].msg_hdr.msg_namelen = box.vecPeer[nDone + i].len;
      headers[i].msg_hdr.msg_iov = &iov[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    const int nSent = sendmmsg(m_nSocket, headers, static_cast<unsigned>(nChunk), 0);
    if (nSent > 0) {
      nDone += static_cast<size_t>(nSent);
      continue;
    }
    if (nSent < 0 && errno == EINTR) continue;
    sendto(m_nSocket, iov[0].iov_base, iov[0].iov_len, 0, reinterpret_cast<const sockaddr*>(&box.vecPeer[nDone].addr),
           box.vecPeer[nDone].len);
    ++nDone;
  }
}

void CUdpWire::DrainErrorQueue() {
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
    if (bFatal) m_pSink->OnWireUnreachable(BranchOf(ScanHeaders(szData, static_cast<size_t>(nLen)).First("via", "v")));
  }
}
