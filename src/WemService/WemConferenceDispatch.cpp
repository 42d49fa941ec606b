// What a conference's answers and server requests mean to it (the dispatcher is DispatchSipMsg):
// its bodies by "cmd", the challenge step, and the failure of a command that cannot finish.
#include <algorithm>
#include <chrono>
#include <string>

#include "platform/SipStack.h"
#include "platform/XmlCursor.h"
#include "src/WemService/WemCommon.h"
#include "src/WemService/WemConference.h"
#include "src/WemService/WemConferenceDoc.h"
#include "src/WemService/WemCmdRoad.h"
#include "tracelog/TraceLog.h"

namespace {

// How long a confirmed attendee query waits for its list. The stack's T1 is not known here, so
// this is 64 times its default of 500 ms: the longest a non-INVITE transaction may take (Timer
// F), the same bound under which every other command hears a time-out.
constexpr std::chrono::milliseconds kListWait{64 * 500};

}  // namespace

int CWemConference::OnSipxRcvSipMsg(SipEvent* pSipEvent, XmlCursor& doc) {
  CSipBody body(pSipEvent);
  return DispatchSipMsg(*this, pSipEvent, body, doc);
}

int CWemConference::OnBody(int cmd, SipEvent* pSipEvent, CSipBody& body, XmlCursor& doc) {
  for (const WemCmdRoad& road : kWemCmdRoads) {
    if (road.nAnswerCmd == cmd && road.pOnAnswer) return (this->*road.pOnAnswer)(pSipEvent, body, doc);
  }
  for (const WemBodyRoute& route : kWemServerBodies) {
    if (route.nCmd == cmd) return (this->*route.pOnBody)(pSipEvent, body, doc);
  }
  return WEM_FN_NONE;
}

bool CWemConference::TakeEmptyBody(SipEvent* pSipEvent) {
  // The attendee query's request is confirmed without details: its list comes in a request of
  // its own, and the query waits for it. Any other command is left unfinished and ended by the
  // dispatcher.
  const WemCmd* pCmd = FindCmd(pSipEvent->lTransId);
  if (pSipEvent->lEventType != SIP_EVENT_RESPONSE) {
    ReleaseCmd(pSipEvent->lTransId);
  } else if (pCmd && pCmd->m_lCmdId == WEM_FN_QUERY_CONF_ATTENDEES && pCmd->m_bRequestSent) {
    // Only the first confirmation gets here: it moves the command out of m_mapCmd, so a
    // repeated one finds nothing and leaves the due time as it is.
    m_vecListAwaited.push_back(
        {std::move(m_mapCmd.extract(pSipEvent->lTransId).mapped()), m_registry.Now() + kListWait});
  }
  return true;
}

void CWemConference::TraceMisfit(int cmd, const WemCmd& pending) const {
  WEM_TRACE("[Error] An answer with cmd %d does not fit WemCmd %d.", cmd, static_cast<int>(pending.m_lCmdId));
}

int CWemConference::FailCmd(SipEvent* pSipEvent, int result, XmlCursor& doc) {
  return BuildErrorNtfBody(pSipEvent, result, doc);
}

int CWemConference::OnSendInfoTimeout(SipEvent* pSipEvent, XmlCursor& doc) {
  WEM_TRACE("[Error] Send Info Timeout.");
  return OnSipxSendInfoTimeout(pSipEvent, doc);
}

int CWemConference::OnTransportError(SipEvent* pSipEvent, XmlCursor& doc) {
  WEM_TRACE("[Error] Transport Error, Terminate conference.");
  return OnSipxTransportError(pSipEvent, doc);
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

int CWemConference::OnRcvRandomStrRsp(SipEvent* pSipEvent, CSipBody& sipBody, XmlCursor& doc) {
  WEM_TRACE("Enter CWemConference::OnRcvRandomStrRsp().");
  int code = WEM_FN_NONE;
  long newTransId = 0;
  switch (AnswerChallenge(m_mapCmd, pSipEvent, sipBody,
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

int CWemConference::OnRcvAuthFailedRsp(SipEvent* pSipEvent, CSipBody& sipBody, XmlCursor& doc) {
  WEM_TRACE("Enter CWemConference::OnRcvAuthFailedRsp().");
  CInfReader& body = sipBody.Read();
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

void CWemConference::AppendCmdFailure(WemCmd* pCmd, long result, std::vector<WemOutcome>* pOutcomes) {
  XmlCursor doc;
  const int fn = FillCmdFailure(pCmd, result, doc);
  pOutcomes->push_back({fn, doc.DocText()});
}

void CWemConference::FailPendingCmds(long result, std::vector<WemOutcome>* pOutcomes) {
  // One at a time, each still filed while its document is made, so that the erasures of one
  // failure (an invite's invitees) reach the commands after it.
  while (!m_mapCmd.empty()) {
    AppendCmdFailure(m_mapCmd.begin()->second.get(), result, pOutcomes);
    m_mapCmd.erase(m_mapCmd.begin());
  }
  for (const WemAwaitedList& awaited : m_vecListAwaited) AppendCmdFailure(awaited.pCmd.get(), result, pOutcomes);
  m_vecListAwaited.clear();
}

void CWemConference::FailOverdueLists(WemClock::time_point now, std::vector<WemOutcome>* pOutcomes) {
  // Nothing else ends a query whose list was lost: its own transaction ended with the
  // confirmation, and the service keeps no timer.
  const auto overdue = [now](const WemAwaitedList& awaited) { return now >= awaited.tDue; };
  for (const WemAwaitedList& awaited : m_vecListAwaited) {
    if (!overdue(awaited)) continue;
    WEM_TRACE("[Info] The attendee list of wem %d did not come in time; the query ends with %d.",
              static_cast<int>(m_lId), static_cast<int>(WEM_RESULT_TIMEOUT));
    AppendCmdFailure(awaited.pCmd.get(), WEM_RESULT_TIMEOUT, pOutcomes);
  }
  m_vecListAwaited.erase(std::remove_if(m_vecListAwaited.begin(), m_vecListAwaited.end(), overdue),
                         m_vecListAwaited.end());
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
