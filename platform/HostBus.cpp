// The host's notification bus. Callbacks run without the bus lock held, so a callback may
// subscribe, unsubscribe, notify or publish; unsubscribing and listener removal wait for calls
// in flight on other threads.
#include "platform/HostBus.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/XmlCursor.h"

namespace {

// One subscriber or listener. A caller marks it running under the bus lock before calling it,
// so that removal can wait until no other thread is inside it.
struct Callee {
  bool bRemoved = false;
  int nRunning = 0;   // calls in flight, on any thread
};

struct ListenerEntry : Callee {
  HostListener fnListener;
};

struct Subscription : Callee {
  int nCode = 0;
  HostCallback fnCallback = nullptr;
};

struct Bus {
  std::mutex csLock;
  std::condition_variable cvIdle;   // signalled whenever a call ends
  std::vector<std::shared_ptr<Subscription>> vecSubs;   // subscription order
  std::map<int, std::shared_ptr<ListenerEntry>> mapListeners;   // id -> listener
  int nNextId = 1;
};

Bus& TheBus() {
  static Bus bus;
  return bus;
}

// Calls this thread is inside, so a callee may remove itself without waiting on itself.
thread_local std::vector<const Callee*> t_vecRunning;

// Marks the callee removed and waits until no other thread runs it; called with the lock held.
// Returns whether this thread is inside it itself.
bool Retire(std::unique_lock<std::mutex>& lock, Callee& callee) {
  callee.bRemoved = true;
  const int nOwn = static_cast<int>(std::count(t_vecRunning.begin(), t_vecRunning.end(), &callee));
  TheBus().cvIdle.wait(lock, [&] { return callee.nRunning <= nOwn; });
  return nOwn > 0;
}

// Returns the listener for the caller to destroy after unlocking (its captures may call the
// bus); empty while this thread is still inside it.
HostListener RetireListener(std::unique_lock<std::mutex>& lock, ListenerEntry& entry) {
  if (Retire(lock, entry)) return HostListener();
  return std::move(entry.fnListener);
}

// Runs call unless the callee was removed meanwhile; false when it was.
template <typename Call>
bool RunCallee(Callee& callee, Call&& call) {
  Bus& bus = TheBus();
  {
    std::lock_guard<std::mutex> guard(bus.csLock);
    if (callee.bRemoved) return false;
    ++callee.nRunning;
  }
  t_vecRunning.push_back(&callee);
  struct Leave {
    Callee& callee;
    ~Leave() {
      t_vecRunning.pop_back();
      Bus& leaving = TheBus();
      {
        std::lock_guard<std::mutex> guard(leaving.csLock);
        --callee.nRunning;
      }
      leaving.cvIdle.notify_all();
    }
  } leave{callee};
  call();
  return true;
}

void RunListener(ListenerEntry& entry, int code, const std::string& text) {
  RunCallee(entry, [&] {
    try {
      entry.fnListener(code, text);
    } catch (...) {
      // A faulty host listener must not unwind into the service that raised the notification.
    }
  });
}

}  // namespace

long HostSubscribe(int code, HostCallback cb) {
  if (cb == nullptr) return -1;
  Bus& bus = TheBus();
  std::lock_guard<std::mutex> guard(bus.csLock);
  const auto found = std::find_if(bus.vecSubs.begin(), bus.vecSubs.end(), [&](const auto& pSub) {
    return pSub->nCode == code && pSub->fnCallback == cb;
  });
  if (found == bus.vecSubs.end()) {
    auto pSub = std::make_shared<Subscription>();
    pSub->nCode = code;
    pSub->fnCallback = cb;
    bus.vecSubs.push_back(std::move(pSub));
  }
  return 0;
}

long HostUnsubscribe(int code, HostCallback cb) {
  Bus& bus = TheBus();
  std::unique_lock<std::mutex> lock(bus.csLock);
  auto it = std::find_if(bus.vecSubs.begin(), bus.vecSubs.end(), [&](const auto& pSub) {
    return pSub->nCode == code && pSub->fnCallback == cb;
  });
  if (it == bus.vecSubs.end()) return -1;
  std::shared_ptr<Subscription> pSub = std::move(*it);
  bus.vecSubs.erase(it);
  // The callback may live in a library about to be unloaded: no thread may still be in it.
  Retire(lock, *pSub);
  return 0;
}

long HostNotify(int code, XmlCursor* doc, int /*reserved*/) {
  // The document is the caller's and is read here only, before any listener runs.
  const std::string text = doc != nullptr ? doc->DocText() : std::string();
  std::vector<std::shared_ptr<ListenerEntry>> vecListeners;
  {
    Bus& bus = TheBus();
    std::lock_guard<std::mutex> guard(bus.csLock);
    for (const auto& entry : bus.mapListeners) vecListeners.push_back(entry.second);
  }
  for (const auto& pEntry : vecListeners) RunListener(*pEntry, code, text);
  return 0;
}

int HostPublish(int code, XmlCursor* doc, XmlCursor* doc2, bool* delivered) {
  std::vector<std::shared_ptr<Subscription>> vecSubs;
  {
    Bus& bus = TheBus();
    std::lock_guard<std::mutex> guard(bus.csLock);
    for (const auto& pSub : bus.vecSubs) {
      if (pSub->nCode == code) vecSubs.push_back(pSub);
    }
  }
  if (delivered != nullptr) *delivered = !vecSubs.empty();
  int result = 0;
  for (const auto& pSub : vecSubs) RunCallee(*pSub, [&] { result = pSub->fnCallback(code, doc, doc2); });
  return result;
}

int HostAddListener(HostListener listener) {
  auto pEntry = std::make_shared<ListenerEntry>();
  pEntry->fnListener = std::move(listener);
  Bus& bus = TheBus();
  std::lock_guard<std::mutex> guard(bus.csLock);
  const int id = bus.nNextId++;
  bus.mapListeners.emplace(id, std::move(pEntry));
  return id;
}

void HostRemoveListener(int id) {
  Bus& bus = TheBus();
  std::unique_lock<std::mutex> lock(bus.csLock);
  auto it = bus.mapListeners.find(id);
  if (it == bus.mapListeners.end()) return;
  std::shared_ptr<ListenerEntry> pEntry = std::move(it->second);
  bus.mapListeners.erase(it);
  HostListener fnDead = RetireListener(lock, *pEntry);
  lock.unlock();
}

void HostBusReset() {
  Bus& bus = TheBus();
  std::unique_lock<std::mutex> lock(bus.csLock);
  std::vector<std::shared_ptr<Subscription>> vecOldSubs;
  vecOldSubs.swap(bus.vecSubs);
  for (const auto& pSub : vecOldSubs) Retire(lock, *pSub);
  std::map<int, std::shared_ptr<ListenerEntry>> mapOld;
  mapOld.swap(bus.mapListeners);
  std::vector<HostListener> vecDead;
  for (const auto& entry : mapOld) vecDead.push_back(RetireListener(lock, *entry.second));
  lock.unlock();
}
