// The request bodies of the conference's commands, sent once their random string has arrived.
#include <string>

#include "platform/XmlCursor.h"
#include "src/WemService/WemCommon.h"
#include "src/WemService/WemConference.h"
#include "src/WemService/WemConferenceDoc.h"
#include "src/WemService/WemCmdRoad.h"
#include "tracelog/TraceLog.h"

namespace {

// One "nums" entry; the fields go out unescaped, as the host gave them.
std::string NumsEntry(const Attendee& attendee) {
  return attendee.m_strNo + "|" + attendee.m_strRight + "|" + attendee.m_strContactPassword + ",";
}

// The queries' failure document names "result" before "id".
void QueryFailureDoc(XmlCursor& doc, long id) {
  doc.Reset();
  doc.AppendElem("wem");
  doc.AppendChild("result", WEM_RESULT_SEND_FAILED);
  doc.AppendChild("id", id);
}

// The element adder of requests that name only the server's conference id.
auto OnlyConfId(long confId) {
  return [confId](XmlCursor& req) {
    req.AppendChild("id", confId);
    return true;
  };
}

}  // namespace

long CWemConference::SendCmdBody(const char* name, WemCmd* pCmd, int* pCode,
                                 XmlCursor& doc, const std::function<bool(XmlCursor&)>& addElems) {
  WEM_TRACE("Enter %s.", name);
  XmlCursor req;
  BuildBaseCmdBody(req, pCmd->m_strRdes, pCmd->m_pRoad->nRequestCmd);
  long result = 0;
  if (addElems(req)) {
    result = SipxSendInfo(m_account, req.DocText());
    if (result < 0) *pCode = FillCmdFailure(pCmd, WEM_RESULT_SEND_FAILED, doc);
  }
  WEM_TRACE("Leave %s.", name);
  return result;
}

long CWemConference::SipxSndCreateConfReq(WemCmd* pCmd, int* pCode, XmlCursor& doc) {
  return SendCmdBody("CWemConference::SipxSndCreateConfReq()", pCmd, pCode, doc,
                     [this](XmlCursor& req) {
                       Attendee* pChairman = FindAttendee(m_strChairman);
                       if (!pChairman) {
                         WEM_TRACE("CWemConference::SipxSndCreateConfReq() : Chairman not found.");
                         return false;
                       }
                       req.AppendChild("nums", NumsEntry(*pChairman));
                       req.AppendChild("opt");
                       req.SetChildAttr("sbj", m_strSubject);
                       req.SetChildAttr("bg", m_strBgMusic);
                       req.SetChildAttr("rec", m_lRecord);
                       req.SetChildAttr("tp", m_lType);
                       req.SetChildAttr("sz", m_lSize);
                       req.SetChildAttr("confirm", m_lConfirm);
                       req.SetChildAttr("confpw", m_strPassword);
                       return true;
                     });
}

long CWemConference::SipxSndInviteAttendeesReq(WemCmd* pCmd, int* pCode, XmlCursor& doc) {
  return SendCmdBody("CWemConference::SipxSndInviteAttendeesReq()", pCmd, pCode, doc,
                     [this, pCmd](XmlCursor& req) {
                       std::string nums;
                       for (const Attendee* pAttendee : pCmd->m_vecObject) {
                         if (pAttendee) {
                           nums += NumsEntry(*pAttendee);
                         } else {
                           WEM_TRACE("[Error] Attendee in WemCmd::m_vecObject is null. ");
                         }
                       }
                       req.AppendChild("nums", nums);
                       req.AppendChild("opt");
                       req.SetChildAttr("id", m_lConfId);
                       req.SetChildAttr("tp", m_lType);
                       req.SetChildAttr("all", "1");
                       req.SetChildAttr("no", "1");
                       return true;
                     });
}

long CWemConference::SipxSndKickAttendeeReq(WemCmd* pCmd, int* pCode, XmlCursor& doc) {
  Attendee* pAttendee = FirstObject(pCmd);
  long result = SendCmdBody("CWemConference::SipxSndKickAttendeeReq()", pCmd, pCode, doc,
                            [this, pAttendee](XmlCursor& req) {
                              req.AppendChild("id", m_lConfId);
                              req.AppendChild("tp", m_lType);
                              req.AppendChild("attendee");
                              if (pAttendee) req.SetChildAttr("num", pAttendee->m_strNo);
                              return true;
                            });
  // The kick did not go out, so the attendee is still in the meeting.
  if (result < 0 && pAttendee) pAttendee->m_lState = E_ATTENDEE_STATE_IN_MEETING;
  return result;
}

long CWemConference::SipxSndModifyRightReq(WemCmd* pCmd, int* pCode, XmlCursor& doc) {
  return SendCmdBody("CWemConference::SipxSndModifyRightReq()", pCmd, pCode, doc,
                     [this, pCmd](XmlCursor& req) {
                       req.AppendChild("id", m_lConfId);
                       req.AppendChild("attendee");
                       if (Attendee* pAttendee = FirstObject(pCmd)) {
                         req.SetChildAttr("num", pAttendee->m_strNo);
                         req.SetChildAttr("right", pAttendee->m_strNewRight);
                       }
                       return true;
                     });
}

long CWemConference::SipxSndPlayBgSoundReq(WemCmd* pCmd, int* pCode, XmlCursor& doc) {
  return SendCmdBody("CWemConference::SipxSndPlayBgSoundReq()", pCmd, pCode, doc,
                     [this](XmlCursor& req) {
                       req.AppendChild("id", m_lConfId);
                       req.AppendChild("bg");
                       req.SetChildAttr("file", m_strBgMusic);
                       req.SetChildAttr("mode", m_lPlayMode);
                       return true;
                     });
}

long CWemConference::SipxSndStopBgSoundReq(WemCmd* pCmd, int* pCode, XmlCursor& doc) {
  return SendCmdBody("CWemConference::SipxSndStopBgSoundReq()", pCmd, pCode, doc,
                     OnlyConfId(m_lConfId));
}

long CWemConference::SipxSndTerminateConfReq(WemCmd* pCmd, int* pCode, XmlCursor& doc) {
  long result = SendCmdBody("CWemConference::SipxSndTerminateConfReq()", pCmd, pCode, doc,
                            [this](XmlCursor& req) {
                              req.AppendChild("id", m_lConfId);
                              req.AppendChild("tp", m_lType);
                              return true;
                            });
  // The terminate did not go out, so the conference is still running.
  if (result < 0) MoveState(E_CONF_STATE_IN_MEETING);
  return result;
}

long CWemConference::SipxSndQueryConfInfoReq(WemCmd* pCmd, int* pCode, XmlCursor& doc) {
  long result = SendCmdBody("CWemConference::SipxSndQueryConfInfoReq()", pCmd, pCode, doc,
                            OnlyConfId(m_lConfId));
  if (result < 0) QueryFailureDoc(doc, m_lId);
  return result;
}

long CWemConference::SipxSndQueryConfAttendeesReq(WemCmd* pCmd, int* pCode, XmlCursor& doc) {
  long result = SendCmdBody("CWemConference::SipxSndQueryConfAttendeesReq()", pCmd, pCode,
                            doc, OnlyConfId(m_lConfId));
  if (result < 0) QueryFailureDoc(doc, m_lId);
  return result;
}
