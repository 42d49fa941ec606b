// A complete small host: starts the SIP stack, loads the service, sends the account and the
// login, creates a conference on the server given on the command line, waits until the chairman
// is in, terminates it, and stops everything in the order the service needs.
//
//   example_host SERVER_IP:PORT [SERVICE_LIBRARY]
#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include <wemservice/WemHost.h>

namespace {

// The five entry points, looked up by name in the loaded library.
struct ServiceLibrary {
  void* pHandle = nullptr;
  XSCInitializeFn pInitialize = nullptr;
  XSCUninitializeFn pUninitialize = nullptr;
  XSCInformationFn pInformation = nullptr;
  XSCCmdCallBackFn pCmdCallBack = nullptr;
  XSCNtfCallBackFn pNtfCallBack = nullptr;
};

template <typename Fn>
bool Resolve(void* pHandle, const char* name, Fn* out) {
  void* pSymbol = dlsym(pHandle, name);
  *out = reinterpret_cast<Fn>(pSymbol);
  if (!pSymbol) std::fprintf(stderr, "example_host: %s missing\n", name);
  return pSymbol != nullptr;
}

bool Load(const char* path, ServiceLibrary* lib) {
  // RTLD_LOCAL: the service binds to the libHostPlatform this program already has loaded.
  lib->pHandle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!lib->pHandle) {
    std::fprintf(stderr, "example_host: %s\n", dlerror());
    return false;
  }
  return Resolve(lib->pHandle, "XSCInitialize", &lib->pInitialize) &&
         Resolve(lib->pHandle, "XSCUninitialize", &lib->pUninitialize) &&
         Resolve(lib->pHandle, "XSCInformation", &lib->pInformation) &&
         Resolve(lib->pHandle, "XSCCmdCallBack", &lib->pCmdCallBack) &&
         Resolve(lib->pHandle, "XSCNtfCallBack", &lib->pNtfCallBack);
}

// Notifications arrive on a SIP stack thread while the service holds its lock: the listener only
// queues them, and the main thread waits here.
class Inbox {
 public:
  void Post(int code, const std::string& text) {
    std::lock_guard<std::mutex> lock(m_csLock);
    m_queue.emplace_back(code, text);
    m_cvPosted.notify_all();
  }
  // The document of the first notification with code, or false after timeout.
  bool Wait(int code, std::string* text, std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(m_csLock);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
        if (it->first != code) continue;
        *text = it->second;
        m_queue.erase(it);
        return true;
      }
      if (m_cvPosted.wait_until(lock, deadline) == std::cv_status::timeout) return false;
    }
  }

 private:
  std::mutex m_csLock;
  std::condition_variable m_cvPosted;
  std::deque<std::pair<int, std::string>> m_queue;
};

bool Expect(Inbox& inbox, int code, const char* what) {
  std::string text;
  if (!inbox.Wait(code, &text, std::chrono::seconds(10))) {
    std::fprintf(stderr, "example_host: no %s (0x%X)\n", what, static_cast<unsigned>(code));
    return false;
  }
  std::printf("0x%X %s: %s\n", static_cast<unsigned>(code), what, text.c_str());
  // Each of these documents carries "result"; 0 is success.
  XmlCursor doc(text);
  return doc.SeekChild("result") != 0 && doc.ChildText() == "0";
}

// The account as the host's account module sends it; "proxy-ip" may carry a port.
std::string SettingsDocument(const std::string& server) {
  return "<system-settings><log-switch><wem>1</wem></log-switch>"
         "<user-uri>host</user-uri><password>-</password>"
         "<inner-key>000000000000000000000000</inner-key>"
         "<proxy-ip>" + server + "</proxy-ip><access-number>8000</access-number>"
         "<uc-number>800</uc-number><uc-password>secret</uc-password></system-settings>";
}

int RunConference(const ServiceLibrary& lib, Inbox& inbox, const std::string& server) {
  WemInformation info = {0, 0};
  if (lib.pInformation(&info) != WEM_RET_OK || info.module != WEM_MODULE) return 1;

  // Account messages go over the bus, where XSCInitialize subscribed XSCNtfCallBack.
  XmlCursor settings(SettingsDocument(server));
  if (HostPublish(WEM_MSG_SYSTEM_SETTING, &settings, nullptr) != WEM_RET_OK) return 1;
  if (HostPublish(WEM_MSG_LOGIN_SUCCESS, nullptr, nullptr) != WEM_RET_OK) return 1;

  // Commands go straight to the service; create also takes a reply document for the local id.
  XmlCursor create("<wem><subject>Example</subject><size>4</size><chairman><no>800</no></chairman></wem>");
  XmlCursor reply;
  const int nCreated = lib.pCmdCallBack(WEM_MSG_CREATE_CONF, &create, &reply);
  reply.SeekChild("id");
  const std::string strId = reply.ChildText();
  std::printf("create returned %d, local id %s\n", nCreated, strId.c_str());
  if (nCreated != WEM_RET_OK) return 1;
  if (!Expect(inbox, WEM_NTF_CREATE_CONF, "create result")) return 1;
  // In-meeting commands are accepted once the chairman has joined.
  if (!Expect(inbox, WEM_NTF_ATTENDEE_JOINED, "chairman joined")) return 1;

  XmlCursor terminate("<wem><id>" + strId + "</id></wem>");
  if (lib.pCmdCallBack(WEM_MSG_TERMINATE_CONF, &terminate, nullptr) != WEM_RET_OK) return 1;
  return Expect(inbox, WEM_NTF_TERMINATE_CONF, "terminate result") ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: example_host SERVER_IP:PORT [SERVICE_LIBRARY]\n");
    return 2;
  }
  const std::string strServer = argv[1];
  const char* pServicePath = argc > 2 ? argv[2] : WEM_SERVICE_LIBRARY;

  // 1. Listen first, so that no notification raised during start-up is lost.
  Inbox inbox;
  const int nListener = HostAddListener([&inbox](int code, const std::string& text) { inbox.Post(code, text); });

  // 2. The SIP stack, before the service registers with it.
  NetOptions udp;
  udp.strListenIp = "127.0.0.1";
  std::string strError;
  std::shared_ptr<NetTransport> pTransport = NetTransport::Start(udp, &strError);
  if (!pTransport) {
    std::fprintf(stderr, "example_host: %s\n", strError.c_str());
    return 1;
  }
  SipStackStart(pTransport);

  // 3. The service.
  ServiceLibrary lib;
  int nExit = 1;
  unsigned char startRecord[WEM_START_RECORD_SIZE] = {};
  if (Load(pServicePath, &lib) && lib.pInitialize(startRecord) == WEM_RET_OK) {
    nExit = RunConference(lib, inbox, strServer);
    // 4. Stop the service before unloading it and before stopping the stack.
    lib.pUninitialize();
  }
  if (lib.pHandle) dlclose(lib.pHandle);
  SipStackStop();
  HostRemoveListener(nListener);
  std::printf("example_host: %s\n", nExit == 0 ? "ok" : "failed");
  return nExit;
}
