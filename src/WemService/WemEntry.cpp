// The five exported entry points. Nothing thrown below may cross into the host.
#include "src/WemService/WemEntry.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "platform/HostBus.h"
#include "platform/SipStack.h"
#include "src/ServiceContext/ServiceContext.h"
#include "src/WemService/WemServiceInstance.h"
#include "tracelog/TraceLog.h"

namespace {

constexpr size_t kHostRecordSize = WEM_START_RECORD_SIZE;
constexpr size_t kInfoModuleOffset = sizeof(int32_t);  // the record's second 32-bit field

// The account messages the service follows, in (un)subscription order.
constexpr int kAccountCodes[] = {WEM_MSG_SYSTEM_SETTING, WEM_MSG_LOGIN_SUCCESS, WEM_MSG_LOGOUT};

// Admits host calls to the started service and lets a stop wait until none is in flight. Its
// lock only counts calls in and out: it is never held while the manager runs.
class CEntryGate {
 public:
  // One admitted call; empty (false) when the gate was closed. Hands the call the started
  // service's manager, valid until the ticket goes.
  class CTicket {
   public:
    explicit CTicket(CEntryGate* pGate) : m_pGate(pGate) {}
    CTicket(CTicket&& other) noexcept : m_pGate(std::exchange(other.m_pGate, nullptr)) {}
    CTicket(const CTicket&) = delete;
    CTicket& operator=(const CTicket&) = delete;
    CTicket& operator=(CTicket&&) = delete;
    ~CTicket() {
      if (m_pGate != nullptr) m_pGate->Leave();
    }
    explicit operator bool() const { return m_pGate != nullptr; }
    CWemMgr* Mgr() const { return m_pGate->m_pMgr; }

   private:
    CEntryGate* m_pGate;
  };

  CTicket Enter() {
    std::lock_guard<std::mutex> lock(m_csLock);
    if (!m_bOpen) return CTicket(nullptr);
    ++m_nInFlight;
    ++t_nHeld;
    return CTicket(this);
  }

  void Open(CWemMgr* pMgr) {
    std::lock_guard<std::mutex> lock(m_csLock);
    m_pMgr = pMgr;
    m_bOpen = true;
  }

  // New calls are refused from now on; those in flight go on.
  void Close() {
    std::lock_guard<std::mutex> lock(m_csLock);
    m_bOpen = false;
  }

  // After Close: until every admitted call has left.
  void WaitIdle() {
    std::unique_lock<std::mutex> lock(m_csLock);
    m_cvIdle.wait(lock, [this] { return m_nInFlight == 0; });
    m_pMgr = nullptr;
  }

  // Whether this thread is inside an admitted call, which a stop would wait for forever.
  static bool HeldHere() { return t_nHeld > 0; }

 private:
  void Leave() {
    --t_nHeld;
    std::lock_guard<std::mutex> lock(m_csLock);
    if (--m_nInFlight == 0) m_cvIdle.notify_all();
  }

  static thread_local int t_nHeld;   // tickets this thread holds

  std::mutex m_csLock;
  std::condition_variable m_cvIdle;   // the last call in flight left
  bool m_bOpen = false;               // guarded by m_csLock, as the next two
  int m_nInFlight = 0;
  CWemMgr* m_pMgr = nullptr;
};

thread_local int CEntryGate::t_nHeld = 0;

// The started service, owned here from XSCInitialize to XSCUninitialize; the context only
// points at it. A host that unloads the library without XSCUninitialize leaves the bus and the
// SIP stack holding callbacks into unmapped code: the destructor, run at unload, stops the
// service first. Built on the first use, so it is destroyed before the trace log built at load.
class CStartedService {
 public:
  ~CStartedService() {
    std::lock_guard<std::mutex> lock(m_csStartStop);
    Stop();
  }

  // Whether this thread runs inside the service: in an entry point, or in its SIP event handling
  // (a notification listener). Starting or stopping there would wait for itself.
  // Takes no lock: a stop in progress on another thread may be waiting for this very thread.
  bool InsideHere() const {
    return CEntryGate::HeldHere() || SipStackInSink(m_pSink.load(std::memory_order_acquire));
  }

  // Closes the gate, unsubscribes (waiting for bus callbacks in flight), unregisters the sink
  // (waiting for SIP events in flight), waits for the calls in flight, clears the context, then
  // deletes the service: 0, or -1 when something threw. Nothing to do when none is started.
  // The caller holds m_csStartStop.
  int Stop() noexcept {
    try {
      if (m_pService == nullptr) return 0;
      m_gate.Close();
      for (int code : kAccountCodes) HostUnsubscribe(code, XSCNtfCallBack);
      if (SipStackUnregisterSink(&m_pService->m_WemMgr) == 0) {
        WEM_TRACE("[Error] Sip DeRegister failed.");
      }
      m_gate.WaitIdle();
      ServiceContext& context = ServiceContext::Instance();
      context.SetService(nullptr);
      context.SetCredentialSource(nullptr, nullptr);
      m_pService.reset();
      m_pSink = nullptr;
      return 0;
    } catch (...) {
      WEM_TRACE("[Exception] XSCUninitialize");
      return -1;
    }
  }

  // Serialises starts and stops; taken before the gate's lock, never by a thread inside the service.
  std::mutex m_csStartStop;
  std::unique_ptr<CWemService> m_pService;   // guarded by m_csStartStop
  std::atomic<const SipStackSink*> m_pSink{nullptr};   // the started service's sink, for InsideHere
  CEntryGate m_gate;
};

CStartedService& Started() {
  static CStartedService s_started;
  return s_started;
}

// The common body of XSCCmdCallBack and XSCNtfCallBack; name is the entry point's own.
int RouteHostMessage(const char* name, int code, XmlCursor* pDoc, XmlCursor* pDoc2) {
  WEM_TRACE("Enter %s().", name);
  int result = -1;
  try {
    CEntryGate::CTicket ticket = Started().m_gate.Enter();
    if (!ticket) {
      WEM_TRACE("[Error] The WEM service is not started.");
    } else {
      result = ticket.Mgr()->ProcUniSwitchMsg(code, pDoc, pDoc2);
    }
  } catch (...) {
    WEM_TRACE("[Exception] %s", name);
    result = -1;
  }
  if (result != 0) WEM_TRACE("[Error] The retcode is %d.", result);
  WEM_TRACE("Leave %s().", name);
  return result;
}

}  // namespace

int XSCInitialize(void* startRecord) {
  if (startRecord == nullptr) return WEM_RET_NULL_ARGUMENT;
  try {
    CStartedService& started = Started();
    // Only a started service can be calling out to this thread.
    if (started.InsideHere()) {
      WEM_TRACE("[Error] The WEM service is already started.");
      return -1;
    }
    std::lock_guard<std::mutex> lock(started.m_csStartStop);
    ServiceContext& context = ServiceContext::Instance();
    if (started.m_pService != nullptr) {
      WEM_TRACE("[Error] The WEM service is already started.");
      return -1;
    }
    std::unique_ptr<CWemService> pNew(new (std::nothrow) CWemService());
    if (pNew == nullptr) {
      WEM_TRACE("[Error] Alloc memory for WEM service failed.");
      return -1;
    }
    std::memcpy(pNew->m_HostRecord, startRecord, kHostRecordSize);
    started.m_pService = std::move(pNew);
    CWemService* pService = started.m_pService.get();
    started.m_pSink = &pService->m_WemMgr;
    context.SetService(pService);
    context.SetCredentialSource(&pService->m_strUcNumber, &pService->m_strUcPassword);
    // Open before subscribing, so that no account message meets a closed gate.
    started.m_gate.Open(&pService->m_WemMgr);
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
    CStartedService& started = Started();
    if (started.InsideHere()) {
      WEM_TRACE("[Error] The WEM service cannot stop from inside its own call.");
      return -1;
    }
    std::lock_guard<std::mutex> lock(started.m_csStartStop);
    if (started.m_pService == nullptr) {
      WEM_TRACE("[Error] The WEM service is not started.");
      return 0;
    }
    return started.Stop();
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
