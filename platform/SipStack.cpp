#include "platform/SipStack.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace {

struct SinkRegistry {
  std::mutex m_csLock;
  std::condition_variable m_cvIdle;              // a delivery to some sink finished
  std::vector<SipStackSink*> m_vecSinks;         // registration order, not owned
  std::map<SipStackSink*, int> m_mapInFlight;    // sink -> deliveries running now, on any thread
};

SinkRegistry& Registry() {
  static SinkRegistry s_registry;
  return s_registry;
}

// Sinks whose handler is running on this thread, so that a sink may unregister itself.
thread_local std::vector<SipStackSink*> t_vecCalling;

std::mutex g_csTransport;
std::shared_ptr<SipTransport> g_pTransport;  // guarded by g_csTransport

std::atomic<long> g_lLastTransId{0};

bool IsRegistered(const SinkRegistry& reg, SipStackSink* sink) {
  return std::find(reg.m_vecSinks.begin(), reg.m_vecSinks.end(), sink) != reg.m_vecSinks.end();
}

// One delivery to a sink: marks the sink as called on this thread and, while it is still
// registered, counts the delivery for Unregister's wait until the handler has returned.
class CDelivery {
 public:
  explicit CDelivery(SipStackSink* sink) : m_pSink(sink) {
    t_vecCalling.push_back(sink);
    SinkRegistry& reg = Registry();
    try {
      std::lock_guard<std::mutex> lock(reg.m_csLock);
      if (IsRegistered(reg, sink)) {
        ++reg.m_mapInFlight[sink];
        m_bCounted = true;
      }
    } catch (...) {
      t_vecCalling.pop_back();
      throw;
    }
  }
  ~CDelivery() {
    t_vecCalling.pop_back();
    if (!m_bCounted) return;
    SinkRegistry& reg = Registry();
    {
      std::lock_guard<std::mutex> lock(reg.m_csLock);
      auto it = reg.m_mapInFlight.find(m_pSink);
      if (it != reg.m_mapInFlight.end() && --it->second <= 0) reg.m_mapInFlight.erase(it);
    }
    reg.m_cvIdle.notify_all();
  }
  CDelivery(const CDelivery&) = delete;
  CDelivery& operator=(const CDelivery&) = delete;

  // False when the sink was unregistered after the caller copied the list.
  bool Counted() const { return m_bCounted; }

 private:
  SipStackSink* m_pSink;
  bool m_bCounted = false;
};

}  // namespace

SipTransport::~SipTransport() = default;

long SipStackRegisterSink(SipStackSink* sink) {
  if (!sink) return -1;
  SinkRegistry& reg = Registry();
  try {
    std::lock_guard<std::mutex> lock(reg.m_csLock);
    if (!IsRegistered(reg, sink)) reg.m_vecSinks.push_back(sink);
  } catch (...) {
    return -1;
  }
  return 0;
}

long SipStackUnregisterSink(SipStackSink* sink) {
  SinkRegistry& reg = Registry();
  std::unique_lock<std::mutex> lock(reg.m_csLock);
  auto it = std::find(reg.m_vecSinks.begin(), reg.m_vecSinks.end(), sink);
  if (it == reg.m_vecSinks.end()) return 0;
  reg.m_vecSinks.erase(it);
  // Deliveries running on this thread are our callers: waiting for them would never end.
  const auto nOwn = std::count(t_vecCalling.begin(), t_vecCalling.end(), sink);
  reg.m_cvIdle.wait(lock, [&] {
    auto found = reg.m_mapInFlight.find(sink);
    return found == reg.m_mapInFlight.end() || found->second <= nOwn;
  });
  return 1;
}

bool SipStackInSink(const SipStackSink* sink) {
  return std::find(t_vecCalling.begin(), t_vecCalling.end(), sink) != t_vecCalling.end();
}

void SipStackStart(std::shared_ptr<SipTransport> transport) {
  std::shared_ptr<SipTransport> pOld;
  {
    std::lock_guard<std::mutex> lock(g_csTransport);
    pOld = std::exchange(g_pTransport, std::move(transport));
  }
  // Outside the lock: the old transport's worker may be inside a sink that sends.
  if (pOld) pOld->Shutdown();
}

void SipStackStop() { SipStackStart(nullptr); }

std::shared_ptr<SipTransport> SipStackTransport() {
  std::lock_guard<std::mutex> lock(g_csTransport);
  return g_pTransport;
}

void SipStackDeliver(SipEvent* event) {
  if (!event || !event->pMessage || !SipStackTransport()) return;
  std::vector<SipStackSink*> vecSinks;
  try {
    std::lock_guard<std::mutex> lock(Registry().m_csLock);
    vecSinks = Registry().m_vecSinks;
  } catch (...) {
    return;
  }
  for (SipStackSink* sink : vecSinks) {
    try {
      CDelivery delivery(sink);
      if (delivery.Counted()) sink->OnSipStackEvent(event);
    } catch (...) {
      // A throwing sink must not take the transport's thread or the other sinks down with it.
    }
  }
}

long SipStackNextTransId() { return ++g_lLastTransId; }
