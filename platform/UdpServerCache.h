// The UDP stack's server transactions, kept without an osip record (some 15 kB each, with its
// own copy of the request, against a server holding rate * 64*T1 of them): each received request
// under what identifies its retransmissions, kept until the host's final answer; that answer's
// text then answers the retransmissions until Timer J. Unanswered requests end at 64*T1.
#pragma once
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <osipparser2/osip_message.h>

#include "platform/UdpAddress.h"

class CUdpServerCache {
 public:
  using Clock = std::chrono::steady_clock;

  struct Entry {
    long lTransId = 0;
    Peer peer;                   // where the request came from, where every answer goes
    std::string strKey;          // see Key
    bool bAnswered = false;      // the final answer went out
    std::string strText;         // the last answer sent; "" before the first
    Clock::time_point tTimerJ;   // once answered
  };

  explicit CUdpServerCache(long lifetimeMs) : m_lLifetimeMs(lifetimeMs) {}
  ~CUdpServerCache() { Clear(); }
  CUdpServerCache(const CUdpServerCache&) = delete;
  CUdpServerCache& operator=(const CUdpServerCache&) = delete;

  // What identifies a request's retransmissions: the branch and sent-by for RFC 3261 peers, the
  // dialog fields and CSeq for older ones. The request has its top Via, From, Call-ID and CSeq.
  static std::string Key(const osip_message_t* request);

  // ---- stack thread ----
  // The transaction of a request with key, or null when it is a new one.
  const Entry* Find(const std::string& key) const;
  // Files request (taking it) under transId; false, with request freed, on failure.
  bool Add(long transId, std::string key, const Peer& from, osip_message_t* request);
  // The transaction of transId while it has no final answer, or null.
  Entry* Unanswered(long transId);
  // Records text as sent for entry; a final answer starts Timer J and lets the request go.
  void Answered(Entry* entry, std::string text, bool final);
  // Ends the transactions whose time is up at now.
  void Expire(Clock::time_point now);
  // The next time Expire has work, or Clock::time_point::max().
  Clock::time_point NextDue() const;
  void Clear();

  // ---- any thread ----
  // A response with status to the request of transId; null when none waits for its final answer.
  osip_message_t* BuildAnswer(long transId, int status) const;
  // Whether the request of transId still waits for its final answer.
  bool IsOpen(long transId) const;

 private:
  void Erase(long transId);

  const long m_lLifetimeMs;   // 64*T1: Timer J, and the limit for an unanswered request
  std::unordered_map<long, std::unique_ptr<Entry>> m_mapEntries;   // trans id -> transaction, owned
  std::unordered_map<std::string, Entry*> m_mapByKey;               // Key -> transaction
  // By deadline: 64*T1 after arrival and after the answer; both now + 64*T1 when pushed, so the
  // queue stays in deadline order.
  std::deque<std::pair<Clock::time_point, long>> m_queDue;
  mutable std::mutex m_csRequests;
  std::unordered_map<long, osip_message_t*> m_mapRequests;   // trans id -> request, owned, guarded by m_csRequests
};
