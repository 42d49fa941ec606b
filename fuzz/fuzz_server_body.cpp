// The whole service on a server body of any shape. One service per process, logged in, with a
// conference in the meeting (chairman 801, attendee 102, server id 47); each input arrives as a
// server INFO request, as the answer to a command's random-string request and as the answer to
// the command's own request. The conference is set up again only when an input changed it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "platform/HostBus.h"
#include "platform/MemoryTransport.h"
#include "platform/SipStack.h"
#include "platform/XmlCursor.h"
#include "src/ServiceContext/ServiceContext.h"
#include "src/WemService/WemCommon.h"
#include "src/WemService/WemConference.h"
#include "src/WemService/WemMgr.h"
#include "src/WemService/WemService.h"
#include "tracelog/TraceLog.h"

namespace {

using Delivery = MemoryTransport::Delivery;

constexpr const char* kSettings =
    "<system-settings><log-switch><wem>0</wem></log-switch>"
    "<user-uri>801</user-uri><password>unused</password><inner-key>k</inner-key>"
    "<proxy-ip>127.0.0.1</proxy-ip><access-number>8000</access-number>"
    "<uc-number>801</uc-number><uc-password>uc-secret</uc-password></system-settings>";
constexpr const char* kCreateCmd =
    "<wem><subject>Weekly</subject><size>8</size><type>1</type><password>conf-secret</password>"
    "<chairman><no>801</no><right>1</right></chairman></wem>";
constexpr const char* kRdesBody = "<inf><cmd>1021</cmd><rdes>AAAAAAAAAAAAAAAAAAAAAA==</rdes></inf>";
constexpr const char* kCreatedBody = "<inf><cmd>2002</cmd><res>1</res><id>47</id></inf>";
constexpr long kInMeeting = 3;

std::string JoinBody(const char* num) {
  return std::string("<inf><cmd>2030</cmd><id>47</id><res>0</res><attendee num=\"") + num +
         "\" right=\"0\" jointime=\"093000\"/></inf>";
}

// Every host command whose answer a body may be; the list query goes through the manager.
struct HostCommand {
  int nFunc;
  const char* szInner;
};
constexpr int kListQuery = 22;
constexpr HostCommand kCommands[] = {
    {kListQuery, nullptr},
    {3, "<attendee-list><attendee><no>104</no></attendee></attendee-list>"},
    {5, "<attendee><no>102</no></attendee>"},
    {7, "<attendee><no>102</no><right>2</right></attendee>"},
    {9, "<file-id>5</file-id><play-mode>1</play-mode>"},
    {11, ""},
    {20, ""},
    {24, ""},
    {26, ""},
};
constexpr size_t kCommandCount = sizeof kCommands / sizeof kCommands[0];

// The transport keeps every request it sent and received for answers; a fresh one now and then
// keeps a long run's memory flat.
constexpr int kInputsPerTransport = 512;
constexpr size_t kStaleCommands = 64;

class CServiceRig {
 public:
  CServiceRig()
      : m_strLogFile((std::filesystem::temp_directory_path() /
                      ("wem_fuzz_server_body_" + std::to_string(getpid()) + ".txt"))
                         .string()) {
    g_TraceLog.SetLogFileForTest(m_strLogFile.c_str());
    g_TraceLog.SetLevel(7);
    HostBusReset();
    NewTransport();
    m_pService = std::make_unique<CWemService>();
    ServiceContext& context = ServiceContext::Instance();
    context.SetService(m_pService.get());
    context.SetCredentialSource(&m_pService->m_strUcNumber, &m_pService->m_strUcPassword);
    XmlCursor settings(kSettings);
    FUZZ_CHECK(Mgr().SystemSetting(&settings) == 0);
    Mgr().LoginSuccess();
    StartMeeting();
  }

  ~CServiceRig() {
    m_pService.reset();
    ServiceContext::Instance().SetService(nullptr);
    ServiceContext::Instance().SetCredentialSource(nullptr, nullptr);
    SipStackStop();
    HostBusReset();
    std::remove(m_strLogFile.c_str());
  }

  CServiceRig(const CServiceRig&) = delete;
  CServiceRig& operator=(const CServiceRig&) = delete;

  void Run(const std::string& body) {
    if (++m_nInputs % kInputsPerTransport == 0) NewTransport();
    EnsureMeeting();
    m_pTransport->InjectRequest(body, Delivery::Synchronous);
    FinishPending();

    // A small edit moves the body to another command, so answers meet foreign commands too.
    const HostCommand& command = kCommands[Hash(body) % kCommandCount];
    EnsureMeeting();
    if (Start(command)) Answer(body);
    FinishPending();

    EnsureMeeting();
    if (Start(command)) {
      const long randTrans = LastTrans();
      Answer(kRdesBody);
      if (LastTrans() != randTrans) Answer(body);
    }
    FinishPending();

    MaskSecrets(body);
  }

 private:
  CWemMgr& Mgr() { return m_pService->m_WemMgr; }

  static size_t Hash(const std::string& bytes) {
    size_t h = 14695981039346656037ull;
    for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
    return h;
  }

  void NewTransport() {
    m_pTransport = std::make_shared<MemoryTransport>();
    SipStackStart(m_pTransport);
  }

  long LastTrans() const {
    const auto sent = m_pTransport->SentRequests();
    return sent.empty() ? 0 : sent.back().lTransId;
  }

  void Answer(const std::string& body) {
    m_pTransport->InjectResponse(LastTrans(), 200, body, Delivery::Synchronous);
  }

  bool Start(const HostCommand& command) {
    if (command.nFunc == kListQuery) return Mgr().PreQueryConfList() == 0;
    XmlCursor req("<wem><id>" + std::to_string(m_lLocalId) + "</id>" + command.szInner + "</wem>");
    return Mgr().CmdCallBackInMeeting(command.nFunc, &req) == 0;
  }

  // Whatever is still waiting times out, so no command outlives its input.
  void FinishPending() {
    for (const auto& sent : m_pTransport->SentRequests())
      m_pTransport->InjectTimeout(sent.lTransId, Delivery::Synchronous);
    m_pTransport->ClearRecords();
  }

  bool InMeeting(CWemConference* pConf, const char* no) const {
    auto it = pConf->m_mapAttendee.find(no);
    return it != pConf->m_mapAttendee.end() && it->second->m_lState == kInMeeting;
  }

  // Inputs meet the conference as it was set up; one that changed it makes it start over.
  // Commands left pending under a transaction that no event can reach any more (an answer that
  // was no command's answer) change nothing an input can see, so they only count toward memory.
  void EnsureMeeting() {
    CWemConference* pConf = Mgr().GetWemById(m_lLocalId);
    if (pConf != nullptr && Mgr().Wems().size() == 1 && pConf->m_lState == kInMeeting &&
        pConf->ConfId() == 47 && pConf->m_mapAttendee.size() == 2 && InMeeting(pConf, "801") &&
        InMeeting(pConf, "102") && pConf->m_mapCmd.size() < kStaleCommands &&
        Mgr().ListQueries().size() < kStaleCommands) {
      return;
    }
    {
      std::lock_guard<std::recursive_mutex> lock(Mgr().m_csLock);
      Mgr().ReleaseAllWem();
    }
    StartMeeting();
  }

  void StartMeeting() {
    XmlCursor req(kCreateCmd);
    XmlCursor reply;
    FUZZ_CHECK(Mgr().CreateConf(&req, &reply) == 0);
    XmlCursor read(reply.DocText());
    FUZZ_CHECK(read.SeekChild("id"));
    m_lLocalId = std::atol(read.ChildText().c_str());
    Answer(kRdesBody);
    Answer(kCreatedBody);
    m_pTransport->InjectRequest(JoinBody("801"), Delivery::Synchronous);
    m_pTransport->InjectRequest(JoinBody("102"), Delivery::Synchronous);
    m_pTransport->ClearRecords();
    CWemConference* pConf = Mgr().GetWemById(m_lLocalId);
    FUZZ_CHECK(pConf != nullptr && pConf->m_lState == kInMeeting && InMeeting(pConf, "102"));
  }

  std::string m_strLogFile;
  std::shared_ptr<MemoryTransport> m_pTransport;
  std::unique_ptr<CWemService> m_pService;
  long m_lLocalId = 0;
  int m_nInputs = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CServiceRig s_rig;
  // The first input runs with the trace log on, so the logging of outside text is exercised;
  // WEM_FUZZ_TRACE=1 keeps it on for every input.
  static const bool s_bTraceAll = std::getenv("WEM_FUZZ_TRACE") != nullptr;
  static bool s_bFirst = true;
  g_TraceLog.SetSwitch(s_bFirst || s_bTraceAll);
  s_bFirst = false;

  s_rig.Run(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
