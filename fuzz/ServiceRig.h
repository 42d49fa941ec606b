// The whole service for the harnesses that drive it: started through its entry points on the
// in-memory SIP stack, logged in, with a conference in the meeting (chairman 801, attendee 102,
// server id 47). One rig per process; each input begins with BeginInput, and each command with
// EnsureMeeting, which sets the conference up again only when an earlier step changed it.
//
// Every notification the service raises must carry a code of the protocol and a "wem" document,
// and a command's result may arrive once at most (ResultsSince): checks that hold whatever the
// service decides to report for a given answer.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "platform/HostBus.h"
#include "platform/MemoryTransport.h"
#include "platform/SipStack.h"
#include "platform/XmlCursor.h"
#include "src/WemService/WemConference.h"
#include "src/WemService/WemEntry.h"
#include "src/WemService/WemMgr.h"
#include "src/WemService/WemServiceInstance.h"
#include "tests/common/WireNames.h"
#include "tracelog/TraceLog.h"

namespace fuzz {

constexpr const char* kSettingsDoc =
    "<system-settings><log-switch><wem>0</wem></log-switch>"
    "<user-uri>801</user-uri><password>unused</password><inner-key>k</inner-key>"
    "<proxy-ip>127.0.0.1</proxy-ip><access-number>8000</access-number>"
    "<uc-number>801</uc-number><uc-password>uc-secret</uc-password></system-settings>";
constexpr const char* kCreateDoc =
    "<wem><subject>Weekly</subject><size>8</size><type>1</type><password>conf-secret</password>"
    "<chairman><no>801</no><right>1</right></chairman></wem>";
constexpr const char* kRdesBody = "<inf><cmd>1021</cmd><rdes>AAAAAAAAAAAAAAAAAAAAAA==</rdes></inf>";
constexpr long kServerConfId = 47;

inline size_t Hash(const std::string& bytes) {
  size_t h = 14695981039346656037ull;
  for (char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h;
}

inline bool IsNotificationCode(int code) {
  if ((code >> 16) != wire::kModuleWem) return false;
  const int func = code & 0xFFFF;
  return (func >= 2 && func <= 12 && func % 2 == 0) || (func >= 13 && func <= 19) ||
         (func >= 21 && func <= 27 && func % 2 == 1);
}

class CServiceRig {
 public:
  using Delivery = MemoryTransport::Delivery;

  explicit CServiceRig(const char* name)
      : m_logFolder(std::filesystem::temp_directory_path() /
                    ("wem_fuzz_" + std::string(name) + "_" + std::to_string(getpid()))),
        m_strLogFile((m_logFolder / "WemService.txt").string()) {
    // A folder of its own: the log refuses one that others may write to.
    std::filesystem::create_directories(m_logFolder);
    std::filesystem::permissions(m_logFolder, std::filesystem::perms::owner_all);
    g_TraceLog.SetLogFileForTest(m_strLogFile.c_str());
    g_TraceLog.SetLevel(7);
    HostBusReset();
    HostAddListener([this](int code, const std::string& doc) { OnNote(code, doc); });
    NewTransport();
    unsigned char record[32] = {};
    FUZZ_CHECK(XSCInitialize(record) == 0);
    RestoreAccount();
    StartMeeting();
  }

  ~CServiceRig() {
    XSCUninitialize();
    SipStackStop();
    HostBusReset();
    std::error_code error;
    std::filesystem::remove_all(m_logFolder, error);
  }

  CServiceRig(const CServiceRig&) = delete;
  CServiceRig& operator=(const CServiceRig&) = delete;

  // The first input runs with the trace log on, so the logging of outside text is exercised;
  // WEM_FUZZ_TRACE=1 keeps it on for every input.
  void BeginInput() {
    static const bool s_bTraceAll = std::getenv("WEM_FUZZ_TRACE") != nullptr;
    g_TraceLog.SetSwitch(m_nInputs == 0 || s_bTraceAll);
    if (++m_nInputs % kInputsPerTransport == 0) NewTransport();
    // A long run must not keep every code it ever heard.
    if (m_vecHeard.size() > kHeardKept) m_vecHeard.clear();
    EnsureMeeting();
  }

  // Commands left pending under a transaction that no event can reach any more (an answer that
  // was no command's answer) change nothing an input can see, so they only count toward memory.
  void EnsureMeeting() {
    CWemConference* pConf = Mgr().GetWemById(m_lLocalId);
    if (pConf != nullptr && Mgr().Wems().size() == 1 &&
        pConf->State() == wire::kConfInMeeting && pConf->ConfId() == kServerConfId &&
        pConf->m_mapAttendee.size() == 2 && InMeeting(pConf, "801") && InMeeting(pConf, "102") &&
        pConf->m_mapCmd.size() < kStaleCommands && Mgr().ListQueries().size() < kStaleCommands) {
      return;
    }
    {
      std::lock_guard<std::recursive_mutex> lock(Mgr().m_csLock);
      Mgr().ReleaseAllWem();
    }
    StartMeeting();
  }

  CWemMgr& Mgr() { return *CurrentWemMgr(); }
  MemoryTransport& Transport() { return *m_pTransport; }
  long LocalId() const { return m_lLocalId; }

  // A host command through the entry point; the reply document's text goes to *pReply.
  int Command(int code, const std::string& doc, std::string* pReply = nullptr) {
    XmlCursor req(doc);
    XmlCursor reply;
    const int result = XSCCmdCallBack(code, &req, &reply);
    if (pReply != nullptr) *pReply = reply.DocText();
    return result;
  }

  // The account the server knows, logged in; after an input changed or dropped it.
  void RestoreAccount() {
    XmlCursor settings(kSettingsDoc);
    FUZZ_CHECK(HostPublish(wire::kSettings, &settings, nullptr) == 0);
    FUZZ_CHECK(HostPublish(wire::kLogin, nullptr, nullptr) == 0);
  }

  long LastTrans() const {
    const auto sent = m_pTransport->SentRequests();
    return sent.empty() ? 0 : sent.back().lTransId;
  }

  // Notifications so far, to count those raised after this point.
  size_t Mark() const { return m_vecHeard.size(); }
  // Checks that the result of the host command code (its code + 1) was raised once at most since
  // mark: a single command that the harness started between them.
  void CheckOneResultSince(size_t mark, int code) const {
    size_t count = 0;
    for (size_t i = mark; i < m_vecHeard.size(); ++i) count += m_vecHeard[i] == code + 1 ? 1 : 0;
    FUZZ_CHECK(count <= 1);
  }

  void Answer(long transId, int status, const std::string& body) {
    m_pTransport->InjectResponse(transId, status, body, Delivery::Synchronous);
  }
  void Answer(const std::string& body) { Answer(LastTrans(), 200, body); }
  void Request(const std::string& body) { m_pTransport->InjectRequest(body, Delivery::Synchronous); }
  void Timeout(long transId) { m_pTransport->InjectTimeout(transId, Delivery::Synchronous); }
  void TransportError(long transId) {
    m_pTransport->InjectTransportError(transId, Delivery::Synchronous);
  }

  // Whatever is still waiting times out, so no command outlives its input.
  void FinishPending() {
    for (const auto& sent : m_pTransport->SentRequests()) Timeout(sent.lTransId);
    m_pTransport->ClearRecords();
  }

 private:
  // The transport keeps every request it sent and received for answers; a fresh one now and
  // then keeps a long run's memory flat.
  static constexpr int kInputsPerTransport = 512;
  static constexpr size_t kStaleCommands = 64;
  static constexpr size_t kHeardKept = 4096;

  void OnNote(int code, const std::string& doc) {
    m_vecHeard.push_back(code);
    FUZZ_CHECK(IsNotificationCode(code));
    XmlCursor read(doc);
    FUZZ_CHECK(read.SeekElem("wem"));
  }

  void NewTransport() {
    m_pTransport = std::make_shared<MemoryTransport>();
    SipStackStart(m_pTransport);
  }

  static bool InMeeting(CWemConference* pConf, const char* no) {
    auto it = pConf->m_mapAttendee.find(no);
    return it != pConf->m_mapAttendee.end() && it->second->m_lState == wire::kAttendeeInMeeting;
  }

  static std::string JoinBody(const char* num) {
    return "<inf><cmd>2030</cmd><id>47</id><res>0</res><attendee num=\"" + std::string(num) +
           "\" right=\"0\" jointime=\"093000\"/></inf>";
  }

  void StartMeeting() {
    std::string reply;
    FUZZ_CHECK(Command(wire::kCreate, kCreateDoc, &reply) == 0);
    XmlCursor read(reply);
    FUZZ_CHECK(read.SeekChild("id"));
    m_lLocalId = std::atol(read.ChildText().c_str());
    Answer(kRdesBody);
    Answer("<inf><cmd>2002</cmd><res>1</res><id>47</id></inf>");
    Request(JoinBody("801"));
    Request(JoinBody("102"));
    m_pTransport->ClearRecords();
    CWemConference* pConf = Mgr().GetWemById(m_lLocalId);
    FUZZ_CHECK(pConf != nullptr && pConf->State() == wire::kConfInMeeting &&
               InMeeting(pConf, "102"));
  }

  std::filesystem::path m_logFolder;
  std::string m_strLogFile;
  std::shared_ptr<MemoryTransport> m_pTransport;
  long m_lLocalId = 0;
  int m_nInputs = 0;
  std::vector<int> m_vecHeard;   // codes of the notifications raised so far
};

}  // namespace fuzz
