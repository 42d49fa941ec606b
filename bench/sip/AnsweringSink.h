// The server side of the SIP benchmarks: a sink that answers every INFO with 200 from inside the
// sink, as the service does, and counts them.
#pragma once
#include <atomic>
#include <string>

#include "platform/SipMessage.h"
#include "platform/SipStack.h"

class AnsweringSink : public SipStackSink {
 public:
  long OnSipStackEvent(SipEvent* pSipEvent) override {
    if (pSipEvent->lEventType != SIP_EVENT_REQUEST) return 0;
    SipMessage* pRsp = nullptr;
    if (SipInfoBuildResponse(&pRsp, 200, pSipEvent->lTransId) == 0) SipInfoSendResponse(pSipEvent->lTransId, pRsp);
    ++m_nAnswered;
    return 0;
  }
  std::string GetServiceName() override { return "BENCH"; }
  std::atomic<long> m_nAnswered{0};
};
