// One conference on a stand-in registry over the in-memory transport: no service, manager or
// host bus. What the conference reports to its owner is recorded, and the transport's events
// go straight to the conference.
#pragma once
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/LogCapture.h"
#include "common/SentRequests.h"
#include "platform/MemoryTransport.h"
#include "platform/SipStack.h"
#include "platform/XmlCursor.h"
#include "src/ServiceContext/ServiceContext.h"
#include "src/WemService/WemAccount.h"
#include "src/WemService/WemConfRegistry.h"
#include "src/WemService/WemConference.h"

class CRecordingRegistry : public CWemConfRegistry {
 public:
  struct Reindex {
    long lOldConfId;
    long lNewConfId;
  };

  void AddTrans(long lTransId, CWemConference* pWem) override { m_mapTrans[lTransId] = pWem; }
  void ReindexConfId(CWemConference* pWem, long lOldConfId) override {
    m_vecReindex.push_back({lOldConfId, pWem->ConfId()});
  }
  WemClock::time_point Now() const override { return m_tNow; }

  std::map<long, CWemConference*> m_mapTrans;  // transaction id -> conference, as entered
  std::vector<Reindex> m_vecReindex;
  WemClock::time_point m_tNow{};  // moves only when a test moves it
};

class LightConfTest : public ::testing::Test, public SipStackSink {
 public:
  struct Outcome {
    int nFn;   // the notification function the conference asked for, 0 for none
    std::string strDoc;
  };

  void SetUp() override {
    m_pTransport = std::make_shared<MemoryTransport>();
    SipStackStart(m_pTransport);
    SipStackRegisterSink(this);
    m_account.m_strUserUri = "sip:801@127.0.0.1";
    m_account.m_strConfUri = "sip:conf@127.0.0.1";
    m_account.m_strUcNumber = "801";
    m_account.m_strUcPassword = "uc-secret";
    ServiceContext::Instance().SetCredentialSource(&m_account.m_strUcNumber, &m_account.m_strUcPassword);
    m_pConf = std::make_unique<CWemConference>(m_registry, m_account);
    m_pConf->m_lId = 1;
  }

  void TearDown() override {
    SipStackUnregisterSink(this);
    m_pConf.reset();
    ServiceContext::Instance().SetCredentialSource(nullptr, nullptr);
    SipStackStop();
  }

  long OnSipStackEvent(SipEvent* pSipEvent) override {
    XmlCursor doc;
    int fn = 0;
    if (pSipEvent->lEventType == SIP_EVENT_TIMEOUT) {
      fn = m_pConf->OnSipxSendInfoTimeout(pSipEvent, doc);
    } else if (pSipEvent->lEventType == SIP_EVENT_TRANSPORT_ERROR) {
      fn = m_pConf->OnSipxTransportError(pSipEvent, doc);
    } else {
      fn = m_pConf->OnSipxRcvSipMsg(pSipEvent, doc);
    }
    m_vecOutcome.push_back({fn, fn != 0 ? doc.DocText() : std::string()});
    return 0;
  }
  std::string GetServiceName() override { return "LIGHT_CONF"; }

  long LastTrans() const { return LastSentTransId(*m_pTransport); }
  std::string LastBody() const { return LastSentBody(*m_pTransport); }
  void Answer(long transId, const std::string& body, int status = 200) {
    m_pTransport->InjectResponse(transId, status, body, MemoryTransport::Delivery::Synchronous);
  }

  CLogCapture m_log;
  std::shared_ptr<MemoryTransport> m_pTransport;
  CRecordingRegistry m_registry;
  WemAccount m_account;
  std::unique_ptr<CWemConference> m_pConf;
  std::vector<Outcome> m_vecOutcome;   // one per event the transport delivered
};
