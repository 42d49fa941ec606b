// Our requests waiting for room on a stream connection: a peer that reads slower than we send
// is held back by its connection, not cut off, so what it has no room for yet waits here, in
// order per peer, until it takes bytes again. Stack thread only.
#pragma once
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>

#include "platform/SipWire.h"

class CSipSendQueue {
 public:
  using Clock = std::chrono::steady_clock;
  // Sends a text as the wire's Send does: 0, kSipSendFull or -1.
  using Sender = std::function<int(const std::string&, const SipFlow&)>;

  // maxBytes: what may wait for one peer; waitMs: how long a request may wait (its Timer F,
  // after which its transaction has timed out and the text would answer nobody).
  CSipSendQueue(size_t maxBytes, long waitMs) : m_nMaxBytes(maxBytes), m_lWaitMs(waitMs) {}

  // Sends text to to, or queues it behind what already waits for that peer; 0 when sent or
  // queued, -1 when it cannot be sent or the peer's queue is at its bound.
  int Send(const std::string& text, const SipFlow& to, const Sender& send);
  // Sends what waits, oldest first per peer, until a peer has no room; drops what waited too long.
  void Retry(const Sender& send);
  // flow's connection is gone: what waits for its peer goes (its transactions end on the loss).
  void Drop(const SipFlow& flow);
  bool Empty() const { return m_mapWaiting.empty(); }
  // Bytes waiting, for all peers.
  size_t Bytes() const { return m_nBytes; }
  void Clear();

 private:
  struct Waiting {
    std::string strText;
    SipFlow flow;
    Clock::time_point tUntil;
  };
  struct Peer {
    std::deque<Waiting> queWaiting;
    size_t nBytes = 0;
  };
  static std::string KeyOf(const SipFlow& flow);
  // Sends the front of peer while they fit; false once the peer's queue is empty.
  bool Drain(Peer* peer, Clock::time_point now, const Sender& send);

  const size_t m_nMaxBytes;
  const long m_lWaitMs;
  size_t m_nBytes = 0;
  std::unordered_map<std::string, Peer> m_mapWaiting;   // transport and peer address -> what waits
};
