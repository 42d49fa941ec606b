#include "platform/SipSendQueue.h"

#include "platform/UdpAddress.h"

std::string CSipSendQueue::KeyOf(const SipFlow& flow) {
  return std::string(SipProtoName(flow.eProto)) + "|" + IpText(flow.peer) + "|" + std::to_string(PortOf(flow.peer));
}

int CSipSendQueue::Send(const std::string& text, const SipFlow& to, const Sender& send) {
  // Nothing waits almost always, and every request and UDP retransmission passes here: the key
  // is built only while some peer is held back.
  auto it = m_mapWaiting.empty() ? m_mapWaiting.end() : m_mapWaiting.find(KeyOf(to));
  // Behind what already waits, even when it would fit: requests leave in the order they came.
  if (it == m_mapWaiting.end()) {
    const int nResult = send(text, to);
    if (nResult != kSipSendFull) return nResult;
    it = m_mapWaiting.emplace(KeyOf(to), Peer()).first;
  }
  Peer& peer = it->second;
  if (peer.nBytes + text.size() > m_nMaxBytes) {
    if (peer.queWaiting.empty()) m_mapWaiting.erase(it);
    return -1;
  }
  peer.queWaiting.push_back(Waiting{text, to, Clock::now() + std::chrono::milliseconds(m_lWaitMs)});
  peer.nBytes += text.size();
  m_nBytes += text.size();
  return 0;
}

bool CSipSendQueue::Drain(Peer* peer, Clock::time_point now, const Sender& send) {
  while (!peer->queWaiting.empty()) {
    Waiting& front = peer->queWaiting.front();
    if (front.tUntil > now && send(front.strText, front.flow) == kSipSendFull) return true;
    // Sent, past its time, or failed: a failed send is reported by the connection's loss.
    peer->nBytes -= front.strText.size();
    m_nBytes -= front.strText.size();
    peer->queWaiting.pop_front();
  }
  return false;
}

void CSipSendQueue::Retry(const Sender& send) {
  const auto now = Clock::now();
  for (auto it = m_mapWaiting.begin(); it != m_mapWaiting.end();) {
    if (Drain(&it->second, now, send))
      ++it;
    else
      it = m_mapWaiting.erase(it);
  }
}

void CSipSendQueue::Drop(const SipFlow& flow) {
  if (m_mapWaiting.empty()) return;
  auto it = m_mapWaiting.find(KeyOf(flow));
  if (it == m_mapWaiting.end()) return;
  m_nBytes -= it->second.nBytes;
  m_mapWaiting.erase(it);
}

void CSipSendQueue::Clear() {
  m_mapWaiting.clear();
  m_nBytes = 0;
}
