// What crosses the SIP stack between the service and the server, seen from the host's side: a
// transport that passes everything to the real one, and a sink beside the service's, so that
// the tool draws every INFO and answer and knows which requests still wait.
#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/SipStack.h"
#include "tools/wemhost/HostLadder.h"

class CSipTap : public SipTransport, public SipStackSink {
 public:
  // ladder may be null (no page asked for); inner does the real work.
  CSipTap(std::shared_ptr<SipTransport> inner, CLadder* ladder);

  long SendRequest(SipMessage* msg) override;
  long BuildResponse(SipMessage** out, int status, long transId) override;
  long SendResponse(long transId, SipMessage* rsp) override;
  void Shutdown() override;

  long OnSipStackEvent(SipEvent* pSipEvent) override;
  std::string GetServiceName() override { return "WEMHOST_TAP"; }

  // Our requests without a final answer yet, how long the oldest of them has waited, and its
  // "cmd" ("" when its body names none).
  struct Pending {
    size_t nCount = 0;
    std::chrono::milliseconds oldest{0};
    std::string strOldestCmd;
  };
  Pending PendingNow() const;
  // The server's id of the conference its latest create answer (cmd 2002) named; "" before one.
  // Read on the stack's thread while the service reports that create, it names that conference.
  std::string LastCreatedConf() const;

 private:
  std::shared_ptr<SipTransport> m_pInner;
  CLadder* const m_pLadder;
  mutable std::mutex m_csLock;
  struct Sent {
    std::chrono::steady_clock::time_point tSent;
    std::string strCmd;
  };
  std::map<long, Sent> m_mapPending;   // transaction id -> when sent, with which cmd
  std::set<long> m_setAnsweredEarly;   // transaction ids answered before their send returned
  std::string m_strLastCreatedConf;
};

