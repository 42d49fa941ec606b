// The five exported entry points. Nothing thrown below may cross into the host.
#include "src/WemService/WemEntry.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "platform/HostBus.h"
#include "platform/SipStack.h"
#include "src/ServiceContext/ServiceContext.h"
#include "src/WemService/WemService.h"
#include "tracelog/TraceLog.h"

namespace {

constexpr size_t kHostRecordSize = WEM_START_RECORD_SIZE;
constexpr size_t kInfoModuleOffset = sizeof(int32_t);  // the record's second 32-bit field

// The account messages the service follows, in (un)subscription order.
constexpr int kAccountCodes[] = {WEM_MSG_SYSTEM_SETTING, WEM_MSG_LOGIN_SUCCESS, WEM_MSG_LOGOUT};

// The common body of XSCCmdCallBack and XSCNtfCallBack; name is the entry point's own.
int RouteHostMessage(const char* name, int code, XmlCursor* pDoc, XmlCursor* pDoc2) {
  WEM_TRACE("Enter %s().", name);
  int result = -1;
  try {
    CWemMgr* pMgr = CurrentWemMgr();
    if (pMgr == nullptr) {
      WEM_TRACE("[Error] The WEM service is not started.");
    } else {
      result = pMgr->ProcUniSwitchMsg(code, pDoc, pDoc2);
    }
  } catch (...) {
    WEM_TRACE("[Exception] %s", name);
    result = -1;
  }
  if (result != 0) WEM_TRACE("[Error] The retcode is %d.", result);
  WEM_TRACE("Leave %s().", name);
  return result;
}

// The started service, owned here from XSCInitialize to XSCUninitialize; the context only
// points at it. A host that unloads the library without XSCUninitialize leaves the bus and the
// SIP stack holding callbacks into unmapped code: the destructor, run at unload, stops the
// service first. Built on the first start, so it is destroyed before the trace log built at load.
class CStartedService {
 public:
  ~CStartedService() { Stop(); }

  // Unsubscribes, unregisters the sink, deletes the service and clears the context: 0, or -1
  // when something threw. Nothing to do when none is started.
  int Stop() noexcept {
    try {
      if (m_pService == nullptr) return 0;
      for (int code : kAccountCodes) HostUnsubscribe(code, XSCNtfCallBack);
      if (SipStackUnregisterSink(&m_pService->m_WemMgr) == 0) {
        WEM_TRACE("[Error] Sip DeRegister failed.");
      }
      m_pService.reset();
      ServiceContext& context = ServiceContext::Instance();
      context.SetService(nullptr);
      context.SetCredentialSource(nullptr, nullptr);
      return 0;
    } catch (...) {
      WEM_TRACE("[Exception] XSCUninitialize");
      return -1;
    }
  }

  std::unique_ptr<CWemService> m_pService;
};

CStartedService& Started() {
  static CStartedService s_started;
  return s_started;
}

}  // namespace

int XSCInitialize(void* startRecord) {
  if (startRecord == nullptr) return WEM_RET_NULL_ARGUMENT;
  try {
    ServiceContext& context = ServiceContext::Instance();
    if (context.Service() != nullptr) {
      WEM_TRACE("[Error] The WEM service is already started.");
      return -1;
    }
    std::unique_ptr<CWemService> pNew(new (std::nothrow) CWemService());
    if (pNew == nullptr) {
      WEM_TRACE("[Error] Alloc memory for WEM service failed.");
      return -1;
    }
    std::memcpy(pNew->m_HostRecord, startRecord, kHostRecordSize);
    CStartedService& started = Started();
    started.m_pService = std::move(pNew);
    CWemService* pService = started.m_pService.get();
    context.SetService(pService);
    context.SetCredentialSource(&pService->m_strUcNumber, &pService->m_strUcPassword);
    SipStackRegisterSink(&pService->m_WemMgr);
    for (int code : kAccountCodes) HostSubscribe(code, XSCNtfCallBack);
    return 0;
  } catch (...) {
    WEM_TRACE("[Exception] XSCInitialize");
    return -1;
  }
}

int XSCUninitialize() {
  try {
    if (ServiceContext::Instance().Service() == nullptr) {
      WEM_TRACE("[Error] The WEM service is not started.");
      return 0;
    }
    return Started().Stop();
  } catch (...) {
    WEM_TRACE("[Exception] XSCUninitialize");
    return -1;
  }
}

int XSCInformation(void* info) {
  if (info == nullptr) return WEM_RET_NULL_ARGUMENT;
  const int32_t module = WEM_MODULE;
  std::memcpy(static_cast<unsigned char*>(info) + kInfoModuleOffset, &module, sizeof(module));
  return 0;
}

int XSCCmdCallBack(int code, XmlCursor* pReq, XmlCursor* pReply) {
  return RouteHostMessage("XSCCmdCallBack", code, pReq, pReply);
}

int XSCNtfCallBack(int code, XmlCursor* pDoc, XmlCursor* pDoc2) {
  return RouteHostMessage("XSCNtfCallBack", code, pDoc, pDoc2);
}
