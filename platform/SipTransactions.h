// The socket stack's transactions, apart from the transports that carry them: RFC 3261 non-INVITE
// client transactions on osip's state machine, and server transactions of our own. Neither stays
// in osip's lists, which osip walks on every turn. Stack thread only, except where marked.
#pragma once
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <netinet/in.h>

#include <osipparser2/osip_message.h>

#include "platform/SipStack.h"
#include "platform/SipWire.h"

struct osip;
struct osip_event;
struct osip_transaction;

// The top Via's branch parameter; "" when there is none.
const char* SipTopBranch(const osip_message_t* sip);

// What the transactions need from the stack that runs them.
class ISipTransactionUser {
 public:
  // Sends text to flow; 0, or -1 when it cannot be sent.
  virtual int SendText(const std::string& text, const SipFlow& to) = 0;
  // Raises a stack event for transId (takes msg).
  virtual void RaiseEvent(long type, long transId, SipMessage* msg) = 0;

 protected:
  ~ISipTransactionUser() = default;
};

class CClientTransactions {
 public:
  using Clock = std::chrono::steady_clock;

  // T1 in milliseconds; Timer E starts at T1, Timer F ends at 64*T1.
  CClientTransactions(ISipTransactionUser* user, long t1Ms);
  ~CClientTransactions();
  CClientTransactions(const CClientTransactions&) = delete;
  CClientTransactions& operator=(const CClientTransactions&) = delete;

  // Sets up osip's state machine; false with *error filled on failure.
  bool Open(std::string* error);
  // Starts transId for sip (taken): text is sent to flow as it is on every (re)transmission, branch
  // is our Via's. A failure is raised as a transport error. udpText, when not empty, is the same
  // request with a UDP Via, sent once over UDP when the stream to flow is refused (RFC 3261 18.1.1).
  void Start(long transId, osip_message_t* sip, const SipFlow& to, std::string branch, std::string text,
             std::string udpText = std::string());
  // The stream connection of flow is gone: each transaction still waiting on it goes once more,
  // on a new connection (refused and with a UDP text: over UDP), within its Timer F; one lost
  // again, or on a TLS connection that never carried an answer, ends with one transport error.
  void FailFlow(const SipFlow& flow, bool refused);
  // A response whose top Via is ours (takes evt); dropped unless it comes from the peer its
  // request went to and answers a live transaction.
  void Receive(osip_event* evt, const SipFlow& from);
  // The transaction whose request carried branch ends on osip's transport-error path.
  void MarkUnreachable(const std::string& branch);
  // Queues the timer events that are due, for Execute.
  void ServeTimers();
  // Runs the queued events of the transactions touched since the last call.
  void Execute();
  // Frees what osip ended; only after the events raised meanwhile were delivered.
  void FreeDead();
  // The next time ServeTimers has work, or Clock::time_point::max().
  Clock::time_point NextDue() const;
  // Ends every transaction without events and lets osip go.
  void Clear();

 private:
  struct Txn;
  using Due = std::pair<Clock::time_point, long>;

  bool Init(Txn* txn, osip_message_t* sip);
  bool Restart(Txn* txn);
  void Schedule(Txn* txn);
  void AfterEvents(Txn* txn);
  void Free(Txn* txn);

  static Txn* TxnOf(osip_transaction* tr);
  static int OnSend(osip_transaction* tr, osip_message_t* sip, char* host, int port, int socket);
  static void OnMessage(int type, osip_transaction* tr, osip_message_t* sip);
  static void OnTimeout(int type, osip_transaction* tr, osip_message_t* sip);
  static void OnTransportError(int type, osip_transaction* tr, int error);
  static void OnKill(int type, osip_transaction* tr);

  ISipTransactionUser* const m_pUser;
  const long m_lT1Ms;
  osip* m_pOsip = nullptr;                                  // owned
  std::unordered_map<long, std::unique_ptr<Txn>> m_mapTxn;  // trans id -> transaction, owned
  std::unordered_map<std::string, Txn*> m_mapByBranch;      // branch -> transaction
  std::unordered_set<long> m_setAnsweringConns;             // TLS connections that carried an answer
  // By the deadline of Timer E or F, earliest on top; an entry whose time is no longer its
  // transaction's tDue is stale and skipped.
  std::priority_queue<Due, std::vector<Due>, std::greater<Due>> m_heapDue;
  // Completed transactions by the end of Timer K, always now + T4 when pushed.
  std::deque<Due> m_queTimerK;
  std::vector<Txn*> m_vecTouched;   // with new events
  std::vector<Txn*> m_vecDead;      // ended by osip, freed after delivery
  // What Execute and FreeDead work through, kept for their capacity.
  std::vector<Txn*> m_vecBatchTouched;
  std::vector<Txn*> m_vecBatchDead;
};

// Server transactions, kept without an osip record (some 15 kB each, with its own copy of the
// request, against a server holding rate * 64*T1 of them): each received request under what
// identifies its retransmissions, kept until the host's final answer; over UDP that answer's text
// then answers the retransmissions until Timer J, over a stream the transaction ends with it
// (Timer J is zero there). Unanswered requests end at 64*T1. The parsed request
// is the delivering event's, lent while it is delivered; a request still unanswered afterwards is
// kept as text, a fraction of its parse, and parsed again only if an answer is built for it. The
// cache is bounded by entries and by bytes (what it holds of texts and keys, plus a fixed cost per
// entry); Full tells the stack to refuse new requests.
class CServerTransactions {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    size_t nEntries;
    size_t nBytes;
  };

  // Where a request came from, where every answer goes: a SipFlow without what only our own
  // connections carry, in an address no larger than IPv6's (a flow is two thirds of an entry).
  class CompactFlow {
   public:
    CompactFlow() = default;
    explicit CompactFlow(const SipFlow& flow);
    SipFlow Flow() const;
    SipProto Proto() const { return m_eProto; }

   private:
    SipProto m_eProto = SipProto::Udp;
    bool m_bVerified = false;
    socklen_t m_nLen = 0;
    long m_lConn = 0;
    sockaddr_in6 m_addr{};   // sockaddr_in in its first bytes for IPv4
  };

  struct Entry {
    long lTransId = 0;
    CompactFlow flow;
    std::string strKey;          // see Key
    bool bAnswered = false;      // the final answer went out
    std::string strText;         // the last answer sent; "" before the first
    Clock::time_point tTimerJ;   // once answered
    size_t nBytes = 0;           // what it counts against the bound
  };

  CServerTransactions(long lifetimeMs, Limits limits) : m_lLifetimeMs(lifetimeMs), m_limits(limits) {}
  ~CServerTransactions() { Clear(); }
  CServerTransactions(const CServerTransactions&) = delete;
  CServerTransactions& operator=(const CServerTransactions&) = delete;

  // What identifies a request's retransmissions: the branch and sent-by for RFC 3261 peers, the
  // dialog fields and CSeq for older ones. The request has its top Via, From, Call-ID and CSeq.
  // method, when given, stands for the CSeq method: a CANCEL names its transaction that way.
  static std::string Key(const osip_message_t* request, const char* method = nullptr);

  // ---- stack thread ----
  // The transaction of a request with key, or null when it is a new one.
  const Entry* Find(const std::string& key) const;
  // Whether a new transaction would pass a bound.
  bool Full() const;
  // Files the request of len bytes under transId, lending request (the delivering event keeps
  // it) until Delivered; false on failure.
  bool Add(long transId, std::string key, const SipFlow& from, const osip_message_t* request, size_t len);
  // The event of transId was delivered and its request is about to go: kept as text while it
  // waits for its final answer.
  void Delivered(long transId);
  // The transaction of transId while it has no final answer, or null.
  Entry* Unanswered(long transId);
  // Records text as sent for entry; a final answer starts Timer J and lets the request go, and
  // on a stream ends the transaction at once (entry is gone afterwards).
  void Answered(Entry* entry, std::string text, bool final);
  // Ends the transactions whose time is up at now.
  void Expire(Clock::time_point now);
  // The next time Expire has work, or Clock::time_point::max().
  Clock::time_point NextDue() const;
  void Clear();
  size_t Entries() const { return m_mapEntries.size(); }
  size_t Bytes() const { return m_nBytes; }

  // ---- any thread ----
  // A response with status to the request of transId; null when none waits for its final answer.
  osip_message_t* BuildAnswer(long transId, int status) const;
  // The same with the status decide gives for the request.
  osip_message_t* BuildAnswer(long transId, const std::function<int(const osip_message_t*)>& decide) const;
  // Whether the request of transId still waits for its final answer.
  bool IsOpen(long transId) const;

 private:
  // A request waiting for its final answer: lent while delivered, as text afterwards.
  struct Held {
    const osip_message_t* pLent = nullptr;
    std::string strText;
  };

  void Erase(long transId);
  void Erase(std::unordered_map<long, Entry>::iterator it);
  void Count(Entry* entry, size_t bytes);
  static size_t HashOf(const std::string& key) { return std::hash<std::string>()(key); }

  const long m_lLifetimeMs;   // 64*T1: Timer J, and the limit for an unanswered request
  const Limits m_limits;
  size_t m_nBytes = 0;        // the sum of the entries' nBytes
  std::unordered_map<long, Entry> m_mapEntries;               // trans id -> transaction
  // Hash of Key -> transaction: the nodes stay small and lookups compare numbers; the key itself
  // is compared only on a match.
  std::unordered_multimap<size_t, Entry*> m_mapByKey;
  // By deadline: 64*T1 after arrival and after the answer; both now + 64*T1 when pushed, so the
  // queue stays in deadline order.
  std::deque<std::pair<Clock::time_point, long>> m_queDue;
  mutable std::mutex m_csRequests;
  std::unordered_map<long, Held> m_mapHeld;   // trans id -> request, guarded by m_csRequests
};
