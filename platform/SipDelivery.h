// Events on their way to the host's sinks, on the stack thread: those of our own requests,
// raised during a turn and delivered at once, and received requests, delivered in arrival order
// within a turn's budget.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <vector>

#include "platform/SipLedger.h"
#include "platform/SipMessage.h"

class CSipReleaser;

// What delivery tells the stack about a received request once the sinks have had it.
class ISipDeliveryUser {
 public:
  // The sinks have returned from transId's event; its message is still alive.
  virtual void OnRequestDelivered(long transId) = 0;

 protected:
  ~ISipDeliveryUser() = default;
};

class CSipDelivery {
 public:
  using Clock = std::chrono::steady_clock;

  // stop: when set, events are freed without reaching the sinks. Delivered requests' messages
  // go to releaser; what they held in ledger is released with them.
  CSipDelivery(ISipDeliveryUser* user, CSipReleaser* releaser, const std::atomic<bool>* stop, CSipLedger* ledger)
      : m_pUser(user), m_pReleaser(releaser), m_pStop(stop), m_pLedger(ledger) {}
  ~CSipDelivery() { Clear(); }
  CSipDelivery(const CSipDelivery&) = delete;
  CSipDelivery& operator=(const CSipDelivery&) = delete;

  // An event of our own requests (takes msg; nothing for a null msg).
  void QueueEvent(long type, long transId, SipMessage* msg);
  // A received request (takes msg), carrying held: released in the ledger once its message goes;
  // false, msg and held left to the caller, when it cannot be queued.
  bool QueueRequest(long transId, SipMessage* msg, const SipHeld& held);
  // Received requests waiting.
  size_t Backlog() const { return m_queRequests.size(); }
  // Hands the sinks every queued event of our requests.
  void DeliverEvents();
  // Received requests in arrival order, until until has passed (at least one per call).
  void DeliverRequests(Clock::time_point until);
  // Frees what waits, undelivered.
  void Clear();

 private:
  struct Pending {
    long lType;
    long lTransId;
    SipMessage* pMsg;   // owned
    SipHeld held;       // what it is charged for in the ledger
  };
  void Deliver(const Pending& event);
  void Release(const SipHeld& held);

  ISipDeliveryUser* const m_pUser;
  CSipReleaser* const m_pReleaser;
  const std::atomic<bool>* const m_pStop;
  CSipLedger* const m_pLedger;
  std::vector<Pending> m_vecEvents;     // of our requests, raised during this turn
  std::vector<Pending> m_vecTaken;      // this turn's (see SipTakeBatch)
  std::deque<Pending> m_queRequests;    // received requests waiting for delivery
};
