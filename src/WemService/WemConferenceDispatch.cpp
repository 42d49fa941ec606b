// Answers and server requests of a conference: classification, dispatch by "cmd", the
// challenge step, and the failure documents of commands.
#include <string>

#include "include/ComponentCommon/commonFunc.h"
#include "platform/SipStack.h"
#include "platform/XmlCursor.h"
#include "src/WemService/WemCommon.h"
#include "src/WemService/WemConference.h"
#include "src/WemService/WemConferenceDoc.h"
#include "tracelog/TraceLog.h"

namespace {

constexpr long kErrorStatus = -104;
constexpr long kTimedOut = -105;
constexpr long kTransportError = -106;
constexpr long kNoResult = -100;
constexpr long kUnreadableAnswer = -107;

bool InRange(long value, long low, long high) {
  return value >= low && value <= high;
}

int DispatchBody(CWemConference& conf, long cmd, SipEvent* pSipEvent, XmlCursor& doc) {
  switch (cmd) {
    case 1021: return conf.OnRcvRandomStrRsp(pSipEvent, doc);
    case 1022: return conf.OnRcvAuthFailedRsp(pSipEvent, doc);
    case 2002: return conf.OnRcvCreateConfRsp(pSipEvent, doc);
    case 2006: return conf.OnRcvInviteAttendeesRsp(pSipEvent, doc);
    case 2008: return conf.OnRcvKickAttendeeRsp(pSipEvent, doc);
    case 2010: return conf.OnRcvTerminateConfRsp(pSipEvent, doc);
    case 2012: return conf.OnRcvPlayBgSoundRsp(pSipEvent, doc);
    case 2014: return conf.OnRcvStopBgSoundRsp(pSipEvent, doc);
    case 2020: return conf.OnRcvModifyRightRsp(pSipEvent, doc);
    case 2030:
    case 2031: return conf.OnRcvAttendeeJoinNtf(pSipEvent, doc);
    case 2033: return conf.OnRcvBgSoundOverNtf(pSipEvent, doc);
    case 2034:
    case 2038:
    case 2039: return conf.OnRcvAttendeeRelativeNtf(static_cast<int>(cmd), pSipEvent, doc);
    case 2036: return conf.OnRcvConfTerminatedNtf(pSipEvent, doc);
    case 2040: return conf.OnRcvBgSoundFaildNtf(pSipEvent, doc);
    case 2044: return conf.OnRcvQueryConfInfoRsp(pSipEvent, doc);
    case 2046: return conf.OnRcvQueryConfAttendeesRsp(pSipEvent, doc);
    default: return 0;
  }
}

}  // namespace

int CWemConference::OnSipxRcvSipMsg(SipEvent* pSipEvent, XmlCursor& doc) {
  WEM_TRACE("Enter CWemConference::OnSipxRcvSipMsg().");
  long status = pSipEvent->pMessage ? pSipEvent->pMessage->lStatusCode : 0;
  WEM_TRACE("[Info] Received Sip Response, status code is : %d .", static_cast<int>(status));
  if (InRange(status, 400, 699)) {
    WEM_TRACE("Leave CWemConference::OnSipxRcvSipMsg().");
    return BuildErrorNtfBody(pSipEvent, kErrorStatus, doc);
  }
  // A provisional answer: the final one is still to come.
  if (InRange(status, 100, 199)) {
    WEM_TRACE("Leave CWemConference::OnSipxRcvSipMsg().");
    return 0;
  }
  const bool bAnswer = pSipEvent->lEventType == SIP_EVENT_RESPONSE;
  // A redirection ends the transaction, and the service follows none.
  if (InRange(status, 300, 399)) {
    int redirected = bAnswer ? EndUnfinishedCmd(pSipEvent, 0, doc) : 0;
    WEM_TRACE("Leave CWemConference::OnSipxRcvSipMsg().");
    return redirected;
  }
  std::string body = GetSipBody(pSipEvent);
  WEM_TRACE("Recv SIP Body:%s", MaskSecrets(body).c_str());
  int code = 0;
  if (body.empty()) {
    // The attendee query's request is confirmed without details: its list comes in a request
    // of its own. Any other command is left unfinished and ended below.
    const WemCmd* pCmd = FindCmd(pSipEvent->lTransId);
    if (!bAnswer || (pCmd && pCmd->m_lCmdId == 26 && pCmd->m_bRequestSent)) {
      ReleaseCmd(pSipEvent->lTransId);
    }
  } else {
    code = DispatchBody(*this, StrToLong(GetInfoElem(body, "cmd")), pSipEvent, doc);
  }
  // A final answer ends its transaction: a command still waiting on it would wait forever.
  if (bAnswer) code = EndUnfinishedCmd(pSipEvent, code, doc);
  WEM_TRACE("Leave CWemConference::OnSipxRcvSipMsg().");
  return code;
}

int CWemConference::EndUnfinishedCmd(SipEvent* pSipEvent, int code, XmlCursor& doc) {
  WemCmd* pCmd = FindCmd(pSipEvent->lTransId);
  if (!pCmd) return code;
  WEM_TRACE("[Error] The answer did not finish WemCmd %d.", static_cast<int>(pCmd->m_lCmdId));
  // A server event misplaced in an answer keeps its own notification; the command still ends.
  if (code == 0) code = FillCmdFailure(pCmd, kUnreadableAnswer, doc);
  ReleaseCmd(pSipEvent->lTransId);
  return code;
}

int CWemConference::OnSipxSendInfoTimeout(SipEvent* pSipEvent, XmlCursor& doc) {
  WEM_TRACE("Enter CWemConference::OnSipxSendInfoTimeout().");
  int code = BuildErrorNtfBody(pSipEvent, kTimedOut, doc);
  WEM_TRACE("Leave CWemConference::OnSipxSendInfoTimeout().");
  return code;
}

int CWemConference::OnSipxTransportError(SipEvent* /*pSipEvent*/, XmlCursor& doc) {
  WEM_TRACE("Enter CWemConference::OnSipxTransportError().");
  // The pending commands go with the conference, which the manager deletes after this event.
  m_lState = 4;
  StartHostDoc(doc);
  doc.AppendChild("result", kTransportError);
  doc.AppendChild("end-time", GetTimeText());
  WEM_TRACE("Leave CWemConference::OnSipxTransportError().");
  return 19;
}

int CWemConference::OnRcvRandomStrRsp(SipEvent* pSipEvent, XmlCursor& doc) {
  WEM_TRACE("Enter CWemConference::OnRcvRandomStrRsp().");
  const long oldTransId = pSipEvent->lTransId;
  WemCmd* pCmd = FindCmd(oldTransId);
  if (!pCmd) {
    WEM_TRACE("Leave CWemConference::OnRcvRandomStrRsp() : WemCmd not found.");
    return 0;
  }
  pCmd->m_strRdes = GetInfoElem(GetSipBody(pSipEvent), "rdes");
  if (pCmd->m_strRdes.empty()) {
    // No challenge to answer: the command cannot go out.
    WEM_TRACE("[Error] node \"rdes\" not found.");
    int failed = BuildErrorNtfBody(pSipEvent, static_cast<int>(kUnreadableAnswer), doc);
    WEM_TRACE("Leave CWemConference::OnRcvRandomStrRsp().");
    return failed;
  }
  int code = 0;
  // The command stays filed while it is sent, so that a failed invite's erasures reach it.
  long newTransId = SendCmdReq(pCmd, &code, doc);
  m_mapCmd.erase(oldTransId);
  if (newTransId > 0) {
    ReleaseCmd(newTransId);
    pCmd->m_bRequestSent = true;
    m_mapCmd[newTransId] = pCmd;
    EnterTrans(newTransId);
  } else {
    delete pCmd;
  }
  WEM_TRACE("Leave CWemConference::OnRcvRandomStrRsp().");
  return code;
}

int CWemConference::OnRcvAuthFailedRsp(SipEvent* pSipEvent, XmlCursor& doc) {
  WEM_TRACE("Enter CWemConference::OnRcvAuthFailedRsp().");
  CInfReader body(GetSipBody(pSipEvent));
  std::string res;
  long result = kNoResult;
  if (body.Find("res", &res)) {
    WEM_TRACE("[Error] node \"res\" is %s.", res.c_str());
    result = ResToResult(res);
  } else {
    WEM_TRACE("[Error] node \"res\" not found.");
  }
  int code = BuildErrorNtfBody(pSipEvent, static_cast<int>(result), doc);
  WEM_TRACE("Leave CWemConference::OnRcvAuthFailedRsp().");
  return code;
}

int CWemConference::BuildErrorNtfBody(SipEvent* pSipEvent, int result, XmlCursor& doc) {
  WEM_TRACE("Enter CWemConference::BuildErrorNtfBody().");
  WemCmd* pCmd = FindCmd(pSipEvent->lTransId);
  if (!pCmd) {
    WEM_TRACE("[Error] WemCmd not found.\nLeave CWemConference::BuildErrorNtfBody().");
    return 0;
  }
  int code = FillCmdFailure(pCmd, result, doc);
  ReleaseCmd(pSipEvent->lTransId);
  WEM_TRACE("Leave CWemConference::BuildErrorNtfBody()");
  return code;
}

int CWemConference::FillCmdFailure(WemCmd* pCmd, long result, XmlCursor& doc) {
  StartHostDoc(doc);
  doc.AppendChild("result", result);
  const Attendee* pFirst = pCmd->m_vecObject.empty() ? nullptr : pCmd->m_vecObject.front();
  switch (pCmd->m_lCmdId) {
    case 1: m_lState = 4; return 2;
    case 3: ReportInvitees(pCmd, false, doc); return 4;
    case 5:
      if (pFirst) AppendAttendeeElem(doc, {{"no", pFirst->m_strNo}});
      return 6;
    case 7:
      if (pFirst) AppendAttendeeElem(doc, {{"no", pFirst->m_strNo}, {"right", pFirst->m_strRight}});
      return 8;
    case 9: ClearBgMusic(); return 10;
    case 11: return 12;
    case 20: return 21;
    case 24: return 25;
    case 26: return 27;
    default: return 0;
  }
}

void CWemConference::ReportInvitees(WemCmd* pCmd, bool accepted, XmlCursor& doc) {
  doc.AppendChild("attendee-list");
  doc.Descend();
  // By index: erasing an invitee clears its slot in this very vector.
  for (size_t i = 0; i < pCmd->m_vecObject.size(); ++i) {
    Attendee* pAttendee = pCmd->m_vecObject[i];
    if (!pAttendee) {
      WEM_TRACE("[Error] Attendee in WemCmd::m_vecObject is null. ");
      continue;
    }
    AppendAttendeeElem(doc, {{"no", pAttendee->m_strNo}});
    if (accepted) {
      pAttendee->m_lState = 2;
    } else {
      EraseAttendee(pAttendee->m_strNo);
    }
  }
  doc.Ascend();
}
