#include "platform/SipDelivery.h"

#include "platform/SipReleaser.h"
#include "platform/SipStack.h"
#include "platform/SipWire.h"

void CSipDelivery::QueueEvent(long type, long transId, SipMessage* msg) {
  if (!msg) return;
  try {
    m_vecEvents.push_back(Pending{type, transId, msg, SipHeld()});
  } catch (...) {
    SipMsgFree(msg);
  }
}

bool CSipDelivery::QueueRequest(long transId, SipMessage* msg, const SipHeld& held) {
  try {
    m_queRequests.push_back(Pending{SIP_EVENT_REQUEST, transId, msg, held});
    return true;
  } catch (...) {
    return false;
  }
}

void CSipDelivery::Release(const SipHeld& held) {
  if (m_pLedger && held.nBytes != 0) m_pLedger->Release(held.nSlot, held.nBytes);
}

void CSipDelivery::Deliver(const Pending& event) {
  if (*m_pStop) return;
  SipEvent sipEvent{event.lType, event.pMsg, event.lTransId};
  SipStackDeliver(&sipEvent);
}

void CSipDelivery::DeliverEvents() {
  for (Pending& event : SipTakeBatch(m_vecEvents, m_vecTaken)) {
    Deliver(event);
    SipMsgFree(event.pMsg);
  }
}

void CSipDelivery::DeliverRequests(Clock::time_point until) {
  bool bFirst = true;
  while (!m_queRequests.empty() && !*m_pStop && (bFirst || Clock::now() < until)) {
    bFirst = false;
    const Pending event = m_queRequests.front();
    m_queRequests.pop_front();
    Deliver(event);
    m_pUser->OnRequestDelivered(event.lTransId);
    // Freeing a parsed request costs about what parsing it did: off the stack thread.
    m_pReleaser->Later([](void* p) { SipMsgFree(static_cast<SipMessage*>(p)); }, event.pMsg);
    // Released as it leaves the stack thread's hands: the releaser frees a turn's records right
    // after the turn, and a release there could not wake a stack thread that stopped reading.
    Release(event.held);
  }
}

void CSipDelivery::Clear() {
  for (Pending& event : m_vecEvents) SipMsgFree(event.pMsg);
  m_vecEvents.clear();
  for (Pending& event : m_queRequests) {
    SipMsgFree(event.pMsg);
    Release(event.held);
  }
  m_queRequests.clear();
}
