// A service over the in-memory transport, logged in, with conferences driven through the
// manager and every host notification and log line recorded.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/LogCapture.h"
#include "common/NoteRecorder.h"
#include "common/SentRequests.h"
#include "platform/HostBus.h"
#include "platform/MemoryTransport.h"
#include "platform/SipStack.h"
#include "platform/XmlCursor.h"
#include "src/ServiceContext/ServiceContext.h"
#include "src/WemService/WemCommon.h"
#include "src/WemService/WemConference.h"
#include "src/WemService/WemMgr.h"
#include "src/WemService/WemProtocol.h"
#include "src/WemService/WemServiceInstance.h"

using Delivery = MemoryTransport::Delivery;

constexpr long kServerConfId = 47;

// Chairman 801 with right 1 and no contact password; no background music.
constexpr const char* kCreateCmd =
    "<wem><subject>Weekly</subject><size>8</size><type>1</type><password>conf-secret</password>"
    "<chairman><no>801</no><right>1</right></chairman></wem>";
constexpr const char* kRdesBody = "<inf><cmd>1021</cmd><rdes>AAAAAAAAAAAAAAAAAAAAAA==</rdes></inf>";
constexpr const char* kCreatedBody = "<inf><cmd>2002</cmd><res>1</res><id>47</id></inf>";

// Server event body for conference 47: cmd, then the extra elements as given.
inline std::string ServerBody(int cmd, const std::string& extra) {
  return "<inf><cmd>" + std::to_string(cmd) + "</cmd><id>47</id>" + extra + "</inf>";
}

inline std::string JoinBody(const std::string& num, int res, const std::string& extra = "") {
  return ServerBody(2030, "<res>" + std::to_string(res) + "</res>" + extra + "<attendee num=\"" +
                              num + "\" right=\"0\" jointime=\"093000\"/>");
}

// True when text is prefix, then n characters of charset, then suffix. (std::regex trips
// false warnings of g++ 12 in the sanitizer build.)
inline bool HasShape(const std::string& text, const std::string& prefix, size_t n,
                     const std::string& charset, const std::string& suffix) {
  if (text.size() != prefix.size() + n + suffix.size()) return false;
  if (text.compare(0, prefix.size(), prefix) != 0) return false;
  if (text.compare(prefix.size() + n, suffix.size(), suffix) != 0) return false;
  return text.find_first_not_of(charset, prefix.size()) >= prefix.size() + n;
}
constexpr const char* kDigits = "0123456789";

// What follows the command envelope ("cmd", "uc", "pw", "rdes") in a request body.
inline std::string AfterEnvelope(const std::string& body) {
  const std::string mark = "</rdes>";
  size_t pos = body.find(mark);
  return pos == std::string::npos ? "<no envelope>" + body : body.substr(pos + mark.size());
}

// A received message with body, as the transport hands it to the sink.

inline SipMessagePtr ReceivedWithBody(const std::string& body) {
  const std::string text =
      "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK1\r\n"
      "From: <sip:conf@127.0.0.1>;tag=1\r\nTo: <sip:801@127.0.0.1>;tag=2\r\n"
      "Call-ID: c1@127.0.0.1\r\nCSeq: 1 INFO\r\nContent-Type: text/xml\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  return SipMsgOwn(SipMsgParse(text.data(), text.size()));
}

// The helpers are public: case tables drive them from outside the test body.
class ConfTest : public ::testing::Test {
 public:
  void SetUp() override {
    HostBusReset();
    m_pTransport = std::make_shared<MemoryTransport>();
    SipStackStart(m_pTransport);
    m_pService = std::make_unique<CWemService>();
    m_pService->m_strUserUri = "sip:801@127.0.0.1";
    m_pService->m_strConfUri = "sip:conf@127.0.0.1";
    m_pService->m_strUcNumber = "801";
    m_pService->m_strUcPassword = "uc-secret";
    ServiceContext::Instance().SetService(m_pService.get());
    ServiceContext::Instance().SetCredentialSource(&m_pService->m_strUcNumber,
                                                   &m_pService->m_strUcPassword);
    Mgr().SetClock([this] { return m_tNow; });
    Mgr().LoginSuccess();
    m_notes.Listen();
  }

  void TearDown() override {
    m_notes.Stop();
    m_pService.reset();
    ServiceContext::Instance().SetService(nullptr);
    ServiceContext::Instance().SetCredentialSource(nullptr, nullptr);
    SipStackStop();
    HostBusReset();
  }

  CWemMgr& Mgr() { return m_pService->m_WemMgr; }
  // Moves the manager's clock on; nothing else happens until something enters the service.
  void Advance(std::chrono::milliseconds by) { m_tNow += by; }
  CWemConference* Conf(long id) { return Mgr().GetWemById(id); }
  // The roster record of no in conference id, or null.
  Attendee* Att(long id, const std::string& no) {
    CWemConference* pConf = Conf(id);
    if (!pConf) return nullptr;
    auto it = pConf->m_mapAttendee.find(no);
    return it == pConf->m_mapAttendee.end() ? nullptr : it->second.get();
  }

  // The host's create command; the local id written into the reply.
  long Create(const std::string& cmd = kCreateCmd, int* pResult = nullptr) {
    XmlCursor req(cmd);
    XmlCursor reply;
    int result = Mgr().CreateConf(&req, &reply);
    if (pResult) *pResult = result;
    XmlCursor read(reply.DocText());
    return read.SeekChild("id") ? std::stol(read.ChildText()) : 0;
  }

  // An in-meeting host command naming conference id, with inner as the rest of "wem".
  int Command(int func, long id, const std::string& inner = "") {
    XmlCursor req("<wem><id>" + std::to_string(id) + "</id>" + inner + "</wem>");
    return Mgr().CmdCallBackInMeeting(func, &req);
  }

  std::vector<MemoryTransport::SentRequest> Sent() const { return m_pTransport->SentRequests(); }
  long LastTrans() const { return LastSentTransId(*m_pTransport); }
  std::string LastBody() const { return LastSentBody(*m_pTransport); }

  void Answer(long transId, const std::string& body, int status = 200) {
    m_pTransport->InjectResponse(transId, status, body, Delivery::Synchronous);
  }
  // Answers the last request (a random-string request) with a random string.
  void AnswerRdes() { Answer(LastTrans(), kRdesBody); }
  void AnswerRdesTo(long transId) { Answer(transId, kRdesBody); }
  // Starts a command, then releases its real request; the host's result.
  int SendCommand(int func, long id, const std::string& inner = "") {
    int result = Command(func, id, inner);
    if (result == 0) AnswerRdes();
    return result;
  }
  long ServerRequest(const std::string& body) {
    return m_pTransport->InjectRequest(body, Delivery::Synchronous);
  }
  bool Answered200(long transId) const {
    for (const auto& rsp : m_pTransport->SentResponses()) {
      if (rsp.lTransId == transId && rsp.nStatus == 200) return true;
    }
    return false;
  }

  // A conference in the meeting (chairman 801 joined), server id 47; notes cleared.
  long StartMeeting() {
    long id = Create();
    AnswerRdes();
    Answer(LastTrans(), kCreatedBody);
    ServerRequest(JoinBody("801", 0));
    ClearNotes();
    return id;
  }
  // Attendee no joined the meeting of conference 47 (state 3).
  void Join(const std::string& no) {
    ServerRequest(JoinBody(no, 0));
    ClearNotes();
  }

  std::vector<Note> Notes() { return m_notes.Notes(); }
  void ClearNotes() { m_notes.Clear(); }
  // Exactly one notification since the last clear: code (function number) with document doc.
  ::testing::AssertionResult RaisedOnly(int code, const std::string& doc) {
    auto notes = Notes();
    if (notes.size() == 1 && notes[0].nCode == WemNotifyCode(code) && notes[0].strDoc == doc) {
      return ::testing::AssertionSuccess();
    }
    auto failure = ::testing::AssertionFailure()
                   << "expected 0x" << std::hex << WemNotifyCode(code) << std::dec << " " << doc
                   << "\n  actual " << notes.size() << " notes:";
    for (const Note& note : notes)
      failure << "\n    0x" << std::hex << note.nCode << std::dec << " " << note.strDoc;
    return failure;
  }

  using Handler = int (CWemConference::*)(SipEvent*, XmlCursor&);
  using BodyHandler = int (CWemConference::*)(SipEvent*, CSipBody&, XmlCursor&);
  // Calls a handler of conference id directly with a received body, under a transaction that
  // has no command; the handler's code, its document in *pDoc.
  int CallDirect(long id, Handler handler, const std::string& body, std::string* pDoc = nullptr) {
    return CallWithEvent(body, pDoc, [&](SipEvent* pEvent, XmlCursor& doc) { return (Conf(id)->*handler)(pEvent, doc); });
  }
  // The same for a handler of a body the dispatcher has read.
  int CallDirect(long id, BodyHandler handler, const std::string& body, std::string* pDoc = nullptr) {
    return CallWithEvent(body, pDoc, [&](SipEvent* pEvent, XmlCursor& doc) {
      CSipBody sipBody(pEvent);
      return (Conf(id)->*handler)(pEvent, sipBody, doc);
    });
  }
  template <typename Call>
  int CallWithEvent(const std::string& body, std::string* pDoc, Call call) {
    SipMessagePtr msg = ReceivedWithBody(body);
    EXPECT_TRUE(msg) << body;
    if (!msg) return -1;
    SipEvent event{SIP_EVENT_RESPONSE, msg.get(), 99999};
    XmlCursor doc;
    int code = call(&event, doc);
    if (pDoc) *pDoc = doc.DocText();
    return code;
  }

  // The only notification raised since the last clear; code -1 when there was not exactly one.
  Note OnlyNote() {
    auto notes = Notes();
    return notes.size() == 1 ? notes.front() : Note{-1, std::to_string(notes.size()) + " notes"};
  }

  CLogCapture m_log;
  WemClock::time_point m_tNow{};  // the manager's clock: moves only through Advance
  std::shared_ptr<MemoryTransport> m_pTransport;
  std::unique_ptr<CWemService> m_pService;
  CNoteRecorder m_notes;
};
