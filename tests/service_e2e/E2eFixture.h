// The service as the host sees it: the built library loaded as a host loads it, its five entry points,
// the in-memory SIP stack, and a conference server scripted by the test (challenges issued and
// checked with SimCrypto, never with the service's own cipher code).
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "common/WireNames.h"
#include "platform/HostBus.h"
#include "platform/MemoryTransport.h"
#include "platform/SipStack.h"
#include "platform/XmlCursor.h"
#include "tests/common/LoadedLibrary.h"
#include "tools/simcrypto/SimCrypto.h"

namespace e2e {

using Delivery = MemoryTransport::Delivery;

constexpr int kWaitMs = 5000;

// ---- host codes and results, from the protocol's names rather than from the service ----
using wire::kCreate, wire::kInvite, wire::kKick, wire::kModifyRight, wire::kPlay, wire::kStop,
    wire::kTerminate, wire::kList, wire::kQueryInfo, wire::kQueryAttendees;
using wire::kSettings, wire::kLogout, wire::kLogin;
using wire::kNtfCreated, wire::kNtfInvited, wire::kNtfKicked, wire::kNtfRight, wire::kNtfPlayed,
    wire::kNtfStopped, wire::kNtfBgFailed, wire::kNtfBgOver, wire::kNtfJoined,
    wire::kNtfCondition4, wire::kNtfCondition3, wire::kNtfLeft, wire::kNtfEnded,
    wire::kNtfTerminated, wire::kNtfList, wire::kNtfInfo, wire::kNtfAttendees;
using wire::kErrSipxFailed, wire::kErrConfNotExist, wire::kErrAttendeeNotExist;

// ---- the account the server knows ----
constexpr const char* kUcNumber = "6001";
constexpr const char* kUcPassword = "Uc-Pass-5e7a";
constexpr const char* kProxy = "10.1.2.3";
constexpr const char* kAccess = "8800";

constexpr const char* kSettingsPlain =
    "<system-settings><log-switch><wem>1</wem></log-switch>"
    "<user-uri>alice</user-uri><password>unused</password>"
    "<inner-key>0123456789abcdefghijklmnopq</inner-key>"
    "<proxy-ip>10.1.2.3</proxy-ip><access-number>8800</access-number>"
    "<uc-number>6001</uc-number><uc-password>Uc-Pass-5e7a</uc-password></system-settings>";

// {id}: the local conference id; {conf}: the server's conference id.
constexpr const char* kCreateCmd =
    "<wem><subject>Quarterly review</subject><background-music>7</background-music>"
    "<size>8</size><type>1</type><password>Conf-Pw-31c</password>"
    "<chairman><no>6001</no><right>1</right><contact-password>Chair-Cpw-88</contact-password></chairman></wem>";
constexpr const char* kCreateOk = "<inf><cmd>2002</cmd><res>1</res><id>{conf}</id></inf>";
constexpr const char* kChairmanJoins =
    "<inf><cmd>2030</cmd><id>{conf}</id><res>0</res><size>8</size>"
    "<attendee num=\"6001\" right=\"1\" jointime=\"20240105101500\"/></inf>";
// A second attendee joined on the server's initiative, so that it is in the meeting (state 3).
constexpr const char* kGuestJoins =
    "<inf><cmd>2031</cmd><id>{conf}</id><res>0</res>"
    "<attendee num=\"7002\" right=\"0\" jointime=\"20240105101600\"/></inf>";

// ---- text helpers ----

inline std::string Fill(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) {
    for (size_t pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos + value.size()))
      text.replace(pos, key.size(), value);
  }
  return text;
}

inline std::string Fill(const std::string& text, long id, long conf = 0) {
  return Fill(text, {{"{id}", std::to_string(id)}, {"{conf}", std::to_string(conf)}});
}

// A command naming one attendee (kick, modify right) or only the conference.
inline std::string AttendeeDoc(long id, const char* no) {
  return Fill("<wem><id>{id}</id><attendee><no>{no}</no></attendee></wem>", {{"{id}", std::to_string(id)}, {"{no}", no}});
}
inline std::string IdDoc(long id) { return "<wem><id>" + std::to_string(id) + "</id></wem>"; }

// The string value of an XPath ("/wem/result", "/inf/opt/@sz") in xml; "" when absent.
inline std::string XPath(const std::string& xml, const char* path) {
  pugi::xml_document doc;
  if (!doc.load_string(xml.c_str())) return std::string();
  return pugi::xpath_query(path).evaluate_string(doc);
}

inline size_t XCount(const std::string& xml, const char* path) {
  pugi::xml_document doc;
  if (!doc.load_string(xml.c_str())) return 0;
  return doc.select_nodes(path).size();
}

inline std::string Hex(int value) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(value));
  return text;
}

// Names of the root's children in document order, joined by ",".
inline std::string ChildNames(const std::string& xml) {
  pugi::xml_document doc;
  doc.load_string(xml.c_str());
  std::string names;
  for (const pugi::xml_node& child : doc.document_element().children()) {
    if (!names.empty()) names += ",";
    names += child.name();
  }
  return names;
}

// Expected values by XPath, {id} and {conf} filled in; the path "*" stands for the names of the
// root's children in order.
using Checks = std::vector<std::pair<const char*, const char*>>;

inline void ExpectPaths(const std::string& xml, const Checks& checks, long id, long conf) {
  for (const auto& [path, value] : checks) {
    const std::string actual = std::string(path) == "*" ? ChildNames(xml) : XPath(xml, path);
    EXPECT_EQ(Fill(value, id, conf), actual) << path << " in " << xml;
  }
}

// The value of SIP header name (e.g. "From") in a wire text; "" when absent.
inline std::string SipHeader(const std::string& text, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  size_t pos = text.find(key);
  if (pos == std::string::npos) return std::string();
  pos += key.size();
  return text.substr(pos, text.find("\r\n", pos) - pos);
}

inline std::string RequestUri(const std::string& text) {
  size_t begin = text.find(' ');
  size_t end = text.find(' ', begin + 1);
  return begin == std::string::npos ? std::string() : text.substr(begin + 1, end - begin - 1);
}

// ---- the loaded library ----

struct ServiceApi {
  void* pHandle;
  int (*Initialize)(void*);
  int (*Uninitialize)();
  int (*Information)(void*);
  int (*CmdCallBack)(int, XmlCursor*, XmlCursor*);
  int (*NtfCallBack)(int, XmlCursor*, XmlCursor*);
};

template <typename Fn>
void Resolve(void* handle, const char* name, Fn* out) {
  void* pSymbol = loaded::Symbol(handle, name);
  if (!pSymbol) throw std::runtime_error(std::string("entry point missing: ") + name);
  *out = reinterpret_cast<Fn>(pSymbol);
}

// Loaded once per process and never unloaded, as a host keeps its services.
inline const ServiceApi& Api() {
  static const ServiceApi api = [] {
    ServiceApi loadedApi{};
    std::string error;
    loadedApi.pHandle = loaded::Open(WEM_SERVICE_LIBRARY, &error);
    if (!loadedApi.pHandle) throw std::runtime_error(error);
    Resolve(loadedApi.pHandle, "XSCInitialize", &loadedApi.Initialize);
    Resolve(loadedApi.pHandle, "XSCUninitialize", &loadedApi.Uninitialize);
    Resolve(loadedApi.pHandle, "XSCInformation", &loadedApi.Information);
    Resolve(loadedApi.pHandle, "XSCCmdCallBack", &loadedApi.CmdCallBack);
    Resolve(loadedApi.pHandle, "XSCNtfCallBack", &loadedApi.NtfCallBack);
    return loadedApi;
  }();
  return api;
}

// The service's trace log: the "log" folder beside this executable.
inline std::string LogFolder() { return loaded::ExecutableFolder() + "log"; }

// The text of every log file written since the given time: the current file and the ones
// rotated away meanwhile.
inline std::string ReadLogSince(std::filesystem::file_time_type since) {
  std::string text;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(LogFolder(), error)) {
    const std::string name = entry.path().filename().string();
    if (name.size() < 14 || name.compare(name.size() - 14, 14, "WemService.txt") != 0) continue;
    if (entry.last_write_time(error) < since) continue;
    std::ifstream file(entry.path(), std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    text += content.str();
  }
  return text;
}

// ---- what the host hears ----

struct Note {
  int nCode;
  std::string strDoc;
};

class CNoteLog {
 public:
  void Add(int code, const std::string& doc) {
    std::lock_guard<std::mutex> lock(m_csLock);
    m_vecNotes.push_back({code, doc});
  }
  // Every note so far, forgotten afterwards.
  std::vector<Note> Take() {
    std::lock_guard<std::mutex> lock(m_csLock);
    return std::exchange(m_vecNotes, {});
  }
  std::vector<Note> All() const {
    std::lock_guard<std::mutex> lock(m_csLock);
    return m_vecNotes;
  }

 private:
  mutable std::mutex m_csLock;   // notes arrive on the stack's thread
  std::vector<Note> m_vecNotes;
};

// ---- the conference server, scripted step by step ----

struct Info {
  long lTransId = 0;
  std::string strText;   // the whole request as sent
  std::string strBody;
  int Cmd() const { return std::atoi(XPath(strBody, "/inf/cmd").c_str()); }
  std::string Get(const char* path) const { return XPath(strBody, path); }
};

class CScriptedServer {
 public:
  CScriptedServer(std::shared_ptr<MemoryTransport> transport, std::string number, std::string password)
      : m_pTransport(std::move(transport)), m_strNumber(std::move(number)), m_strPassword(std::move(password)) {}

  void SetAccount(const std::string& number, const std::string& password) {
    m_strNumber = number;
    m_strPassword = password;
  }

  // The next request the service sent; an empty Info (and a failure) when none comes.
  Info Next() {
    Info info;
    if (!m_pTransport->WaitForRequests(m_nSeen + 1, kWaitMs)) {
      ADD_FAILURE() << "no request after the " << m_nSeen << " seen";
      return info;
    }
    const MemoryTransport::SentRequest sent = m_pTransport->SentRequests().at(m_nSeen++);
    info.lTransId = sent.lTransId;
    info.strText = sent.strText;
    info.strBody = sent.strBody;
    m_vecSeen.push_back(info);
    return info;
  }

  // Passes over every request sent so far.
  void Drain() { m_nSeen = m_pTransport->SentRequests().size(); }

  // Requests sent and not yet taken by Next.
  size_t Unread() const { return m_pTransport->SentRequests().size() - m_nSeen; }
  const std::vector<Info>& Seen() const { return m_vecSeen; }

  // Takes the random-string request and answers it with a fresh challenge.
  long Challenge() {
    Info req = Next();
    AnswerChallenge(req);
    return req.lTransId;
  }

  // Answers a random-string request already taken.
  void AnswerChallenge(const Info& req) {
    EXPECT_EQ(1023, req.Cmd()) << req.strBody;
    EXPECT_EQ(m_strNumber, req.Get("/inf/uc"));
    simcrypto::Challenge challenge = simcrypto::MakeChallenge(m_strNumber, m_strPassword);
    m_setIssued.insert(challenge.strRdes);
    Answer(req.lTransId, "<inf><cmd>1021</cmd><rdes>" + challenge.strRdes + "</rdes></inf>");
  }

  // Takes the authenticated request of a command and checks its envelope.
  Info Command(int cmd) {
    Info req = Next();
    EXPECT_EQ(cmd, req.Cmd()) << req.strBody;
    EXPECT_EQ("cmd,uc,pw,rdes", ChildNames(req.strBody).substr(0, 14)) << req.strBody;
    EXPECT_EQ(m_strNumber, req.Get("/inf/uc"));
    const std::string rdes = req.Get("/inf/rdes");
    // A random string serves one command only.
    EXPECT_EQ(1u, m_setIssued.erase(rdes)) << "rdes not issued or used twice: " << rdes;
    EXPECT_TRUE(simcrypto::CheckPw(m_strNumber, m_strPassword, rdes, req.Get("/inf/pw")))
        << "pw " << req.Get("/inf/pw") << " does not answer " << rdes;
    return req;
  }

  Info Run(int cmd) {
    Challenge();
    return Command(cmd);
  }

  void Answer(long transId, const std::string& body, int status = 200) {
    m_pTransport->InjectResponse(transId, status, body);
    m_pTransport->Flush();
  }

  // A server INFO request; returns its transaction id.
  long Notify(const std::string& body) {
    long transId = m_pTransport->InjectRequest(body);
    m_pTransport->Flush();
    return transId;
  }

  // The statuses the service answered the server request transId with.
  std::vector<int> AnswersTo(long transId) const {
    std::vector<int> statuses;
    for (const auto& rsp : m_pTransport->SentResponses()) {
      if (rsp.lTransId == transId) statuses.push_back(rsp.nStatus);
    }
    return statuses;
  }

 private:
  std::shared_ptr<MemoryTransport> m_pTransport;
  std::string m_strNumber;
  std::string m_strPassword;
  size_t m_nSeen = 0;
  std::vector<Info> m_vecSeen;
  std::set<std::string> m_setIssued;   // challenges issued and not yet answered
};

// ---- the fixtures ----

// The stack and the bus ready, the service not started (and stopped again at the end).
class StoppedService : public ::testing::Test {
 protected:
  void SetUp() override {
    HostBusReset();
    m_pTransport = std::make_shared<MemoryTransport>();
    SipStackStart(m_pTransport);
  }
  void TearDown() override {
    Api().Uninitialize();
    SipStackStop();
    HostBusReset();
  }
  std::shared_ptr<MemoryTransport> m_pTransport;
};

// A started, configured and logged-in service.

class ServiceE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    HostBusReset();
    m_pTransport = std::make_shared<MemoryTransport>();
    SipStackStart(m_pTransport);
    m_pServer = std::make_unique<CScriptedServer>(m_pTransport, kUcNumber, kUcPassword);
    m_nListener = HostAddListener([this](int code, const std::string& doc) { m_notes.Add(code, doc); });
    unsigned char record[32];
    std::memset(record, 0x5A, sizeof record);
    ASSERT_EQ(0, Api().Initialize(record));
    ASSERT_EQ(0, Publish(kSettings, kSettingsPlain));
    ASSERT_EQ(0, Publish(kLogin));
  }

  void TearDown() override {
    Api().Uninitialize();
    HostRemoveListener(m_nListener);
    SipStackStop();
    HostBusReset();
  }

  // An account message the host's way: published on the bus to whoever subscribed.
  static int Publish(int code, const std::string& doc = std::string(), bool* delivered = nullptr) {
    XmlCursor cursor(doc);
    return HostPublish(code, doc.empty() ? nullptr : &cursor, nullptr, delivered);
  }

  static int Command(int code, const std::string& doc, std::string* reply = nullptr) {
    XmlCursor req(doc);
    XmlCursor rep;
    int result = Api().CmdCallBack(code, &req, &rep);
    if (reply) *reply = rep.DocText();
    return result;
  }

  // Creates a conference up to the server's answer; returns its local id (0 on failure).
  long CreateConference(long conf) {
    std::string reply;
    EXPECT_EQ(0, Command(kCreate, kCreateCmd, &reply));
    const long id = std::atol(XPath(reply, "/wem/id").c_str());
    Info req = Server().Run(2001);
    Server().Answer(req.lTransId, Fill(kCreateOk, id, conf));
    Note note = OnlyNote();
    EXPECT_EQ(kNtfCreated, note.nCode) << Hex(note.nCode);
    EXPECT_EQ("0", XPath(note.strDoc, "/wem/result"));
    return note.nCode == kNtfCreated ? id : 0;
  }

  // A conference in the meeting: created, the chairman and guest 7002 joined.
  long StartMeeting(long conf) {
    const long id = CreateConference(conf);
    Server().Notify(Fill(kChairmanJoins, id, conf));
    Server().Notify(Fill(kGuestJoins, id, conf));
    EXPECT_EQ(2u, m_notes.Take().size());
    return id;
  }

  // The single note raised since the last look; fails unless exactly one came.
  Note OnlyNote() {
    std::vector<Note> notes = m_notes.Take();
    if (notes.size() != 1) {
      std::string seen;
      for (const Note& note : notes) seen += "\n  0x" + Hex(note.nCode) + " " + note.strDoc;
      ADD_FAILURE() << "expected one notification, got " << notes.size() << ":" << seen;
    }
    return notes.empty() ? Note{0, ""} : notes.front();
  }

  CScriptedServer& Server() { return *m_pServer; }

  std::shared_ptr<MemoryTransport> m_pTransport;
  std::unique_ptr<CScriptedServer> m_pServer;
  CNoteLog m_notes;
  int m_nListener = 0;
};

}  // namespace e2e
