// The server's answers to the conference's commands, each beside the failure document of its
// command.
#include <memory>
#include <string>
#include <vector>

#include "include/ComponentCommon/commonFunc.h"
#include "platform/SipStack.h"
#include "platform/XmlCursor.h"
#include "src/WemService/WemCommon.h"
#include "src/WemService/WemConference.h"
#include "src/WemService/WemConferenceDoc.h"
#include "src/WemService/WemProtocol.h"
#include "tracelog/TraceLog.h"

namespace {

bool KickRemoves(long res) {
  return res == WEM_RES_OK || res == WEM_RES_KICK_NOT_THERE || res == WEM_RES_KICK_ALREADY_GONE;
}

}  // namespace

int CWemConference::OnRcvCreateConfRsp(SipEvent* pSipEvent, CSipBody& sipBody, XmlCursor& doc) {
  WEM_TRACE("Enter CWemConference::OnRcvCreateConfRsp().");
  CInfReader& body = sipBody.Read();
  StartHostDoc(doc);
  std::string text;
  if (!body.Find("res", &text)) {
    doc.AppendChild("result", WEM_RESULT_NO_RES);
    WEM_TRACE("[Error] node \"res\" not found.");
  } else if (long res = StrToLong(text); res != WEM_RES_CREATE_OK) {
    // The server's failure 0 is the host's success: it is reported under a value of its own.
    doc.AppendChild("result", res == WEM_RES_OK ? WEM_RESULT_CREATE_REFUSED : res);
    WEM_TRACE("[Error] CreateConf Failed. node \"res\" is %d.", static_cast<int>(res));
  } else {
    doc.AppendChild("result", WEM_RESULT_OK);
    if (body.Find("id", &text)) {
      SetConfId(StrToLong(text));
      MoveState(E_CONF_STATE_CREATED);
      if (Attendee* pChairman = FindAttendee(m_strChairman)) {
        pChairman->m_lState = E_ATTENDEE_STATE_ACCEPTED;
      }
      WEM_TRACE("[Info] CreateConf Success, conf-id is %d.", static_cast<int>(m_lConfId));
    } else {
      WEM_TRACE("[Error] node \"id\" not found.");
    }
  }
  // Without a server id the conference cannot be addressed: every other outcome ends it.
  if (m_lState < E_CONF_STATE_CREATED) MoveState(E_CONF_STATE_ENDED);
  ReleaseCmd(pSipEvent->lTransId);
  WEM_TRACE("Leave CWemConference::OnRcvCreateConfRsp().");
  return WEM_FN_NTF_CREATE_CONF;
}

void CWemConference::FailCreateConf(WemCmd*, XmlCursor&) { MoveState(E_CONF_STATE_ENDED); }

int CWemConference::OnRcvTerminateConfRsp(SipEvent* pSipEvent, CSipBody& sipBody, XmlCursor& doc) {
  WEM_TRACE("Enter CWemConference::OnRcvTerminateConfRsp().");
  CInfReader& body = sipBody.Read();
  StartHostDoc(doc);
  std::string text;
  if (body.Find("res", &text)) {
    long res = StrToLong(text);
    doc.AppendChild("result", res);
    if (res != WEM_RES_OK) {
      WEM_TRACE("[Error] TerminateConf res failed, node \"res\" is %d.", static_cast<int>(res));
    } else {
      MoveState(E_CONF_STATE_ENDED);
    }
    std::string endTime;
    body.Find("endtime", &endTime);
    doc.AppendChild("end-time", endTime);
  } else {
    WEM_TRACE("[Error] node \"res\" not exist.");
    doc.AppendChild("result", WEM_RESULT_OK);
    doc.AppendChild("end-time", GetDateTimeText());
  }
  ReleaseCmd(pSipEvent->lTransId);
  WEM_TRACE("Leave CWemConference::OnRcvTerminateConfRsp().");
  return WEM_FN_NTF_TERMINATE_CONF;
}

int CWemConference::OnRcvCmdRsp(const char* name, int code, const char* cmdMissingLine,
                                const char* resMissingLine, SipEvent* pSipEvent, CSipBody& sipBody,
                                XmlCursor& doc, const std::function<void(CInfReader&, long)>& onRes) {
  WEM_TRACE("Enter %s.", name);
  if (cmdMissingLine && !FindCmd(pSipEvent->lTransId)) {
    WEM_TRACE("Leave %s : %s", name, cmdMissingLine);
    return WEM_FN_NONE;
  }
  CInfReader& body = sipBody.Read();
  StartHostDoc(doc);
  std::string text;
  if (body.Find("res", &text)) {
    long res = StrToLong(text);
    doc.AppendChild("result", res);
    onRes(body, res);
  } else {
    doc.AppendChild("result", WEM_RESULT_NO_RES);
    WEM_TRACE("%s", resMissingLine);
  }
  ReleaseCmd(pSipEvent->lTransId);
  WEM_TRACE("Leave %s.", name);
  return code;
}

int CWemConference::OnRcvAttendeeCmdRsp(const char* name, int code, const char* resMissingLine,
                                        SipEvent* pSipEvent, CSipBody& sipBody, XmlCursor& doc,
                                        const AttendeeAnswerFn& onAttendee) {
  return OnRcvCmdRsp(name, code, "WemCmd not found.", resMissingLine, pSipEvent, sipBody, doc,
                     [this, &onAttendee](CInfReader& body, long res) {
                       if (!body.Seek("attendee")) {
                         WEM_TRACE("[Error] node \"attendee\" not found.");
                         return;
                       }
                       const std::string num = body.Attr("num");
                       // A number that does not survive names no record, though it may read like one.
                       Attendee* pAttendee = body.Survives("num") ? FindAttendee(num) : nullptr;
                       if (!pAttendee) WEM_TRACE("[Error] attendee in pCmd->m_vecObject[0] is null.");
                       onAttendee(body, res, num, pAttendee);
                     });
}

int CWemConference::OnRcvInviteAttendeesRsp(SipEvent* pSipEvent, CSipBody& sipBody, XmlCursor& doc) {
  // Without "res" the invitees stay as they were, named by the host.
  return OnRcvCmdRsp("CWemConference::OnRcvInviteAttendeesRsp()", WEM_FN_NTF_INVITE_ATTENDEES, "[Error] WemCmd not found.",
                     "[Error] node \"res\" not exist.", pSipEvent, sipBody, doc,
                     [this, pSipEvent, &doc](CInfReader&, long res) {
                       ReportInvitees(FindCmd(pSipEvent->lTransId), res == WEM_RES_OK, doc);
                     });
}

void CWemConference::FailInviteAttendees(WemCmd* pCmd, XmlCursor& doc) {
  ReportInvitees(pCmd, false, doc);
}

int CWemConference::OnRcvKickAttendeeRsp(SipEvent* pSipEvent, CSipBody& sipBody, XmlCursor& doc) {
  return OnRcvAttendeeCmdRsp("CWemConference::OnRcvKickAttendeeRsp()", WEM_FN_NTF_KICK_ATTENDEE,
                             "[Error] node res not exist.", pSipEvent, sipBody, doc,
                             [this, &doc](CInfReader& body, long res, const std::string& num, Attendee* pAttendee) {
                               AppendAttendeeElem(doc, {{"no", num}, {"exit-time", body.Attr("exittime")}});
                               if (!pAttendee) return;
                               if (KickRemoves(res)) {
                                 EraseAttendee(num);
                               } else {
                                 pAttendee->m_lState = E_ATTENDEE_STATE_IN_MEETING;
                               }
                             });
}

void CWemConference::FailKickAttendee(WemCmd* pCmd, XmlCursor& doc) {
  if (const Attendee* pFirst = FirstObject(pCmd)) AppendAttendeeElem(doc, {{"no", pFirst->m_strNo}});
}

int CWemConference::OnRcvModifyRightRsp(SipEvent* pSipEvent, CSipBody& sipBody, XmlCursor& doc) {
  return OnRcvAttendeeCmdRsp("CWemConference::OnRcvModifyRightRsp()", WEM_FN_NTF_MODIFY_RIGHT,
                             "CWemConference::OnRcvModifyRightRsp() : node res not exist.", pSipEvent, sipBody, doc,
                             [&doc](CInfReader& body, long res, const std::string& num, Attendee* pAttendee) {
                               std::string right = body.Attr("right");
                               // Without a record the server's right is reported as it came.
                               if (pAttendee && res != WEM_RES_OK) {
                                 right = pAttendee->m_strRight;  // the change did not happen
                               } else if (pAttendee) {
                                 pAttendee->m_strRight = right;
                               }
                               AppendAttendeeElem(doc, {{"no", num}, {"right", right}});
                             });
}

void CWemConference::FailModifyRight(WemCmd* pCmd, XmlCursor& doc) {
  if (const Attendee* pFirst = FirstObject(pCmd)) {
    AppendAttendeeElem(doc, {{"no", pFirst->m_strNo}, {"right", pFirst->m_strRight}});
  }
}

int CWemConference::OnRcvPlayBgSoundRsp(SipEvent* pSipEvent, CSipBody& sipBody, XmlCursor& doc) {
  return OnRcvCmdRsp("CWemConference::OnRcvPlayBgSoundRsp()", WEM_FN_NTF_PLAY_BG_SOUND, nullptr,
                     "[Error] node \"res\" not exist.", pSipEvent, sipBody, doc,
                     [this](CInfReader&, long res) {
                       if (res != WEM_RES_OK) ClearBgMusic();
                     });
}

void CWemConference::FailPlayBgSound(WemCmd*, XmlCursor&) { ClearBgMusic(); }

int CWemConference::OnRcvStopBgSoundRsp(SipEvent* pSipEvent, CSipBody& sipBody, XmlCursor& doc) {
  // -34: nothing was playing, which leaves the same state as a stop.
  return OnRcvCmdRsp("CWemConference::OnRcvStopBgSoundRsp()", WEM_FN_NTF_STOP_BG_SOUND, nullptr,
                     "[Error] node \"res\" not exist.", pSipEvent, sipBody, doc,
                     [this](CInfReader&, long res) {
                       if (res == WEM_RES_OK || res == WEM_RES_NOTHING_PLAYING) ClearBgMusic();
                     });
}

int CWemConference::OnRcvQueryConfInfoRsp(SipEvent* pSipEvent, CSipBody& sipBody, XmlCursor& doc) {
  WEM_TRACE("Enter CWemConference::OnRcvQueryConfInfoRsp().");
  CInfReader& body = sipBody.Read();
  doc.Reset();
  doc.AppendElem("wem");
  std::string text;
  if (!body.Seek("cmd")) {
    WEM_TRACE("[Error] node \"cmd\" not exist.");
    doc.AppendChild("result", WEM_RESULT_NO_RES);
  } else {
    // Each detail the server names is stored (where we keep it) and reported.
    auto copyText = [&](const char* server, const char* host, std::string* pField) {
      if (!body.Find(server, &text)) return;
      if (pField) *pField = text;
      doc.AppendChild(host, text);
    };
    auto copyNumber = [&](const char* server, const char* host, long* pField) {
      if (!body.Find(server, &text)) return;
      long value = StrToLong(text);
      if (pField) *pField = value;
      doc.AppendChild(host, value);
    };
    copyText("res", "result", nullptr);
    if (body.Find("id", &text)) {
      SetConfId(StrToLong(text));
    } else {
      WEM_TRACE("[Error] node \"id\"(Conference id) not exist. ");
    }
    doc.AppendChild("id", m_lId);
    if (body.Find("conf-state", &text)) {
      MoveState(ConfStateFromServer(StrToLong(text), m_lState));
      doc.AppendChild("state", m_lState);
    }
    copyText("pw", "password", &m_strPassword);
    copyText("chairman", "chairman", &m_strChairman);
    copyText("sbj", "subject", &m_strSubject);
    copyText("bg", "background-music", &m_strBgMusic);
    copyNumber("tp", "type", &m_lType);
    copyNumber("sz", "size", &m_lSize);
    copyNumber("confirm", "confirm", nullptr);
    copyText("createtime", "create-time", nullptr);
  }
  ReleaseCmd(pSipEvent->lTransId);
  WEM_TRACE("Leave CWemConference::OnRcvQueryConfInfoRsp().");
  return WEM_FN_NTF_QUERY_CONF_INFO;
}

int CWemConference::OnRcvQueryConfAttendeesRsp(SipEvent* pSipEvent, CSipBody& sipBody, XmlCursor& doc) {
  WEM_TRACE("Enter CWemConference::OnRcvQueryConfAttendeesRsp().");
  CInfReader& body = AnswerServerRequest(pSipEvent, sipBody);
  // In an answer, the list finishes the command of its transaction, released below.
  if (pSipEvent->lEventType == SIP_EVENT_REQUEST && !TakeAwaitedList()) {
    WEM_TRACE("[Error] An attendee list that no query waits for.");
    WEM_TRACE("Leave CWemConference::OnRcvQueryConfAttendeesRsp().");
    return WEM_FN_NONE;
  }
  std::string nums;
  if (!body.Seek("cmd")) {
    WEM_TRACE("CWemConference::OnRcvQueryConfAttendeesRsp() : node cmd not exist.");
    doc.Reset();
    doc.AppendElem("wem");
    doc.AppendChild("result", WEM_RESULT_NO_RES);
  } else {
    doc.Reset();
    doc.AppendElem("wem");
    doc.AppendChild("result", WEM_RESULT_OK);
    doc.AppendChild("id", m_lId);
    if (body.Find("nums", &nums)) {
      doc.AppendChild("attendee-list");
      doc.Descend();
      // The separators are ASCII, so the received list splits into the same entries.
      std::vector<char> text(nums.begin(), nums.end());
      text.push_back('\0');
      const std::string received = body.ReceivedText();
      std::vector<char> receivedText(received.begin(), received.end());
      receivedText.push_back('\0');
      const std::vector<char*> entries = SplitString(text.data(), ",");
      const std::vector<char*> receivedEntries = SplitString(receivedText.data(), ",");
      for (size_t i = 0; i < entries.size(); ++i) {
        ApplyListedAttendee(entries[i], i < receivedEntries.size() ? receivedEntries[i] : entries[i], doc);
      }
      doc.Ascend();
    }
  }
  ReleaseCmd(pSipEvent->lTransId);
  WEM_TRACE("Leave CWemConference::OnRcvQueryConfAttendeesRsp().");
  return WEM_FN_NTF_QUERY_CONF_ATTENDEES;
}

bool CWemConference::TakeAwaitedList() {
  if (!m_vecListAwaited.empty()) {
    m_vecListAwaited.erase(m_vecListAwaited.begin());
    return true;
  }
  // The list may overtake the confirmation of its query's request.
  for (auto it = m_mapCmd.begin(); it != m_mapCmd.end(); ++it) {
    if (it->second->m_lCmdId == WEM_FN_QUERY_CONF_ATTENDEES && it->second->m_bRequestSent) {
      m_mapCmd.erase(it);
      return true;
    }
  }
  return false;
}

void CWemConference::ApplyListedAttendee(const std::string& entry, const std::string& received,
                                         XmlCursor& doc) {
  std::vector<char> text(entry.begin(), entry.end());
  text.push_back('\0');
  std::vector<char*> fields = SplitString(text.data(), "|");
  // Number, server state, right, join time.
  if (fields.size() < 4) {
    doc.AppendChild("attendee");
    WEM_TRACE("[Error] Attendee info lack.");
    return;
  }
  const std::string receivedNo = received.substr(0, received.find('|'));
  if (!SurvivesLocalCodePage(receivedNo)) {
    // Refused as an unreadable entry: it would merge with every number that reads the same.
    doc.AppendChild("attendee");
    WEM_TRACE("[Error] Attendee number %s does not survive the local code page.", fields[0]);
    return;
  }
  const std::string no = fields[0];
  const long state = AttendeeStateFromServer(StrToLong(fields[1]));
  const std::string right = fields[2];
  const std::string joinTime = fields[3];
  if (state != E_ATTENDEE_STATE_REPORTED_ONLY) {
    Attendee* pAttendee = FindAttendee(no);
    if (!pAttendee) {
      if (std::unique_ptr<Attendee> pNew = NewAttendee(no)) pAttendee = StoreAttendee(std::move(pNew));
    }
    if (pAttendee) {
      pAttendee->m_lState = state;
      pAttendee->m_strRight = right;
      pAttendee->m_strJoinTime = joinTime;
    } else {
      WEM_TRACE("[Error] Allocate memory for Attendee failed.");
    }
  }
  AppendAttendeeElem(
      doc,
      {{"no", no}, {"state", std::to_string(state)}, {"right", right}, {"join-time", joinTime}});
}
