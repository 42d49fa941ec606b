// Answers and server requests of a conference: classification, dispatch by "cmd", the
// challenge step, and the failure of a command that cannot finish.
#include <string>

#include "include/ComponentCommon/commonFunc.h"
#include "platform/SipStack.h"
#include "platform/XmlCursor.h"
#include "src/WemService/WemCommon.h"
#include "src/WemService/WemConference.h"
#include "src/WemService/WemConferenceDoc.h"
#include "src/WemService/WemCmdRoad.h"
#include "tracelog/TraceLog.h"

namespace {

// A command's answer by the table of command roads, then the server's own bodies; 0 for a
// "cmd" neither knows.
int DispatchBody(CWemConference& conf, int cmd, SipEvent* pSipEvent, XmlCursor& doc) {
  for (const WemCmdRoad& road : kWemCmdRoads) {
    if (road.nAnswerCmd == cmd && road.pOnAnswer) return (conf.*road.pOnAnswer)(pSipEvent, doc);
  }
  for (const WemBodyRoute& route : kWemServerBodies) {
    if (route.nCmd == cmd) return (conf.*route.pOnBody)(pSipEvent, doc);
  }
  return WEM_FN_NONE;
}

}  // namespace

int CWemConference::OnSipxRcvSipMsg(SipEvent* pSipEvent, XmlCursor& doc) {
  WEM_TRACE("Enter CWemConference::OnSipxRcvSipMsg().");
  WEM_TRACE("[Info] Received Sip Response, status code is : %d .", static_cast<int>(StatusOf(pSipEvent)));
  const EStatusClass status = StatusClassOf(pSipEvent);
  if (status == EStatusClass::kFailure) {
    WEM_TRACE("Leave CWemConference::OnSipxRcvSipMsg().");
    return BuildErrorNtfBody(pSipEvent, static_cast<int>(FailureResultOf(pSipEvent)), doc);
  }
  // A provisional answer: the final one is still to come.
  if (status == EStatusClass::kProvisional) {
    WEM_TRACE("Leave CWemConference::OnSipxRcvSipMsg().");
    return 0;
  }
  const bool bAnswer = pSipEvent->lEventType == SIP_EVENT_RESPONSE;
  if (status == EStatusClass::kRedirect) {
    int redirected = bAnswer ? EndUnfinishedCmd(pSipEvent, WEM_FN_NONE, doc) : WEM_FN_NONE;
    WEM_TRACE("Leave CWemConference::OnSipxRcvSipMsg().");
    return redirected;
  }
  std::string body = GetSipBody(pSipEvent);
  WEM_TRACE("Recv SIP Body:%s", MaskSecrets(body).c_str());
  int code = 0;
  if (body.empty()) {
    // The attendee query's request is confirmed without details: its list comes in a request
    // of its own, and the query waits for it. Any other command is left unfinished and ended
    // below.
    const WemCmd* pCmd = FindCmd(pSipEvent->lTransId);
    if (bAnswer && pCmd && pCmd->m_lCmdId == WEM_FN_QUERY_CONF_ATTENDEES && pCmd->m_bRequestSent) {
      m_vecListAwaited.push_back(std::move(m_mapCmd.extract(pSipEvent->lTransId).mapped()));
    } else if (!bAnswer) {
      ReleaseCmd(pSipEvent->lTransId);
    }
  } else {
    const int cmd = static_cast<int>(StrToLong(GetInfoElem(body, "cmd")));
    const WemCmd* pCmd = bAnswer ? FindCmd(pSipEvent->lTransId) : nullptr;
    if (!bAnswer && IsAnswerCmd(cmd)) {
      // Only its own command's transaction can carry an answer; the request stays unanswered
      // here, for the stack to end.
      WEM_TRACE("[Error] A server request with the answer cmd %d is not acted on.", cmd);
    } else if (!bAnswer || AnswerFits(pCmd, cmd)) {
      code = DispatchBody(*this, cmd, pSipEvent, doc);
    } else if (pCmd) {
      WEM_TRACE("[Error] An answer with cmd %d does not fit WemCmd %d.", cmd,
                static_cast<int>(pCmd->m_lCmdId));
    }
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
  // A handler that raised something has already said how the command went.
  if (code == WEM_FN_NONE) code = FillCmdFailure(pCmd, WEM_RESULT_ANSWER_UNREADABLE, doc);
  ReleaseCmd(pSipEvent->lTransId);
  return code;
}

int CWemConference::OnSipxSendInfoTimeout(SipEvent* pSipEvent, XmlCursor& doc) {
  WEM_TRACE("Enter CWemConference::OnSipxSendInfoTimeout().");
  int code = BuildErrorNtfBody(pSipEvent, WEM_RESULT_TIMEOUT, doc);
  WEM_TRACE("Leave CWemConference::OnSipxSendInfoTimeout().");
  return code;
}

int CWemConference::OnSipxTransportError(SipEvent* pSipEvent, XmlCursor& doc) {
  WEM_TRACE("Enter CWemConference::OnSipxTransportError().");
  // The failed command's outcome is the end raised here; the manager fails the others.
  ReleaseCmd(pSipEvent->lTransId);
  MoveState(E_CONF_STATE_ENDED);
  StartHostDoc(doc);
  doc.AppendChild("result", WEM_RESULT_TRANSPORT_ERROR);
  doc.AppendChild("end-time", GetTimeText());
  WEM_TRACE("Leave CWemConference::OnSipxTransportError().");
  return WEM_FN_NTF_CONF_ENDED;
}

int CWemConference::OnRcvRandomStrRsp(SipEvent* pSipEvent, XmlCursor& doc) {
  WEM_TRACE("Enter CWemConference::OnRcvRandomStrRsp().");
  int code = WEM_FN_NONE;
  long newTransId = 0;
  switch (AnswerChallenge(m_mapCmd, pSipEvent,
                          [&](WemCmd& cmd) { return (this->*cmd.m_pRoad->pSend)(&cmd, &code, doc); },
                          &newTransId)) {
    case EChallenge::kNoCmd:
      WEM_TRACE("Leave CWemConference::OnRcvRandomStrRsp() : WemCmd not found.");
      return WEM_FN_NONE;
    case EChallenge::kNoRdes:
      // No challenge to answer: the command cannot go out.
      WEM_TRACE("[Error] node \"rdes\" not found.");
      code = BuildErrorNtfBody(pSipEvent, WEM_RESULT_ANSWER_UNREADABLE, doc);
      break;
    case EChallenge::kSent:
      EnterTrans(newTransId);
      break;
    case EChallenge::kNotSent:
      break;
  }
  WEM_TRACE("Leave CWemConference::OnRcvRandomStrRsp().");
  return code;
}

int CWemConference::OnRcvAuthFailedRsp(SipEvent* pSipEvent, XmlCursor& doc) {
  WEM_TRACE("Enter CWemConference::OnRcvAuthFailedRsp().");
  CInfReader body(pSipEvent);
  std::string res;
  long result = WEM_RESULT_AUTH_RES_0;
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
    return WEM_FN_NONE;
  }
  int code = FillCmdFailure(pCmd, result, doc);
  ReleaseCmd(pSipEvent->lTransId);
  WEM_TRACE("Leave CWemConference::BuildErrorNtfBody()");
  return code;
}

int CWemConference::FillCmdFailure(WemCmd* pCmd, long result, XmlCursor& doc) {
  StartHostDoc(doc);
  doc.AppendChild("result", result);
  const WemCmdRoad& road = *pCmd->m_pRoad;
  if (road.pFailure) (this->*road.pFailure)(pCmd, doc);
  return road.nResultFn;
}

void CWemConference::FailPendingCmds(long result, std::vector<WemOutcome>* pOutcomes) {
  // One at a time, each still filed while its document is made, so that the erasures of one
  // failure (an invite's invitees) reach the commands after it.
  while (!m_mapCmd.empty()) {
    XmlCursor doc;
    const int fn = FillCmdFailure(m_mapCmd.begin()->second.get(), result, doc);
    pOutcomes->push_back({fn, doc.DocText()});
    m_mapCmd.erase(m_mapCmd.begin());
  }
  for (const std::unique_ptr<WemCmd>& pCmd : m_vecListAwaited) {
    XmlCursor doc;
    const int fn = FillCmdFailure(pCmd.get(), result, doc);
    pOutcomes->push_back({fn, doc.DocText()});
  }
  m_vecListAwaited.clear();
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
      pAttendee->m_lState = E_ATTENDEE_STATE_ACCEPTED;
    } else {
      EraseAttendee(pAttendee->m_strNo);
    }
  }
  doc.Ascend();
}
