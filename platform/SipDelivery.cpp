#include "platform/SipDelivery.h"

#include "platform/SipReleaser.h"
#include "platform/SipStack.h"
#include "platform/SipWire.h"

void CSipDelivery::QueueEvent(long type, long transId, SipMessage* msg) {
  if (!msg) return;
  try {
    m_vecEvents.push_back(Pending{type, transId, msg});
  } catch (...) {
    SipMsgFree(msg);
  }
}

bool CSipDelivery::QueueRequest(long transId, SipMessage* msg) {
  try {
    m_queRequests.push_back(Pending{SIP_EVENT_REQUEST, transId, msg});
    return true;
  } catch (...) {
    return false;
  }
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
  }
}

void CSipDelivery::Clear() {
  for (Pending& event : m_vecEvents) SipMsgFree(event.pMsg);
  m_vecEvents.clear();
  for (Pending& event : m_queRequests) SipMsgFree(event.pMsg);
  m_queRequests.clear();
}
