// Host commands addressed to one conference: checks, then the start of the server exchange.
#include <memory>
#include <string>

#include "include/ComponentCommon/commonFunc.h"
#include "platform/XmlCursor.h"
#include "src/WemService/WemCommon.h"
#include "src/WemService/WemConference.h"
#include "src/WemService/WemConferenceDoc.h"
#include "src/WemService/WemCmdRoad.h"
#include "tracelog/TraceLog.h"

namespace {

// The text of the child name of the main element, searched from the first child.
bool FindChild(XmlCursor& doc, const char* name, std::string* text) {
  doc.RewindChild();
  if (!doc.SeekChild(name)) return false;
  *text = doc.ChildText();
  return true;
}

// Right and contact password of a chairman or invitee element (the main position).
void ReadAttendeeDetails(XmlCursor& doc, Attendee* pAttendee) {
  FindChild(doc, "right", &pAttendee->m_strRight);
  FindChild(doc, "contact-password", &pAttendee->m_strContactPassword);
}

// The "nums" list has no escape: one of its separators in a field would make another entry or
// another right on the server.
bool HoldsListSeparator(const std::string& field) {
  return field.find_first_of(",|") != std::string::npos;
}

bool FitsAttendeeList(const Attendee& attendee) {
  return !HoldsListSeparator(attendee.m_strNo) && !HoldsListSeparator(attendee.m_strRight) &&
         !HoldsListSeparator(attendee.m_strContactPassword);
}

// Every invitee of the document's "attendee-list" (children of the main element) fits the list.
bool InviteesFitAttendeeList(XmlCursor& doc) {
  std::string text;
  if (!FindChild(doc, "attendee-list", &text)) return true;
  doc.Descend();
  bool bFits = true;
  while (bFits && doc.SeekChild("attendee")) {
    doc.Descend();
    Attendee invitee("");
    // An attendee without a number is skipped, so nothing of it is sent.
    if (FindChild(doc, "no", &invitee.m_strNo)) {
      ReadAttendeeDetails(doc, &invitee);
      bFits = FitsAttendeeList(invitee);
    }
    doc.Ascend();
  }
  doc.Ascend();
  return bFits;
}

}  // namespace

int CWemConference::StartCmd(long cmdId, const char* name, LeaveForm form,
                             const std::function<void(WemCmd&)>& prepare) {
  const int result = StartRoad(m_account, [&](long transId) {
    const int filed = AddCmd(transId, cmdId);
    if (filed == 0) {
      if (prepare) prepare(*FindCmd(transId));
      EnterTrans(transId);
    }
    return filed;
  });
  if (result == E_WEM_ERR_SIPX_FAILED) {
    WEM_TRACE("Leave %s : E_WEM_ERR_SIPX_FAILED.", name);
    return result;
  }
  switch (form) {
    case LeaveForm::kPlain: WEM_TRACE("Leave %s.", name); break;
    case LeaveForm::kResult: WEM_TRACE("Leave %s: %d.", name, result); break;
    case LeaveForm::kSpacedResult: WEM_TRACE("Leave %s : %d.", name, result); break;
  }
  return result;
}

int CWemConference::PreCreateConf(XmlCursor* pCmd, XmlCursor* pReply) {
  WEM_TRACE("Enter CWemConference::PreCreateConf().");
  if (pReply) {
    pReply->AppendElem("wem");
    pReply->AppendChild("id", m_lId);
  }
  if (pCmd) pCmd->Rewind();
  if (!pCmd || !pCmd->SeekElem("wem")) {
    WEM_TRACE("[Error] node \"wem\" not found.\nLeave CWemConference::PreCreateConf().");
    return -1;
  }
  XmlCursor& cmd = *pCmd;

  std::string text;
  FindChild(cmd, "subject", &m_strSubject);
  FindChild(cmd, "background-music", &m_strBgMusic);
  if (FindChild(cmd, "size", &text)) {
    m_lSize = StrToLong(text);
  } else {
    WEM_TRACE("node \"size\" not exist.");
  }
  if (FindChild(cmd, "type", &text)) m_lType = StrToLong(text);
  FindChild(cmd, "password", &m_strPassword);

  if (!FindChild(cmd, "chairman", &text)) {
    WEM_TRACE(
        "node \"chairman\" not exist.\n"
        "                  Leave CWemConference::PreCreateConf() : "
        "E_WEM_ERR_NOT_INCLUDE_CHAIRMAN.");
    return E_WEM_ERR_NOT_INCLUDE_CHAIRMAN;
  }
  cmd.Descend();
  if (!FindChild(cmd, "no", &m_strChairman)) {
    WEM_TRACE(
        "node \"no\" not exist.\n"
        "                  Leave CWemConference::PreCreateConf() : "
        "E_WEM_ERR_NOT_INCLUDE_CHAIRMAN.");
    return E_WEM_ERR_NOT_INCLUDE_CHAIRMAN;
  }
  std::unique_ptr<Attendee> pChairman = NewAttendee(m_strChairman);
  if (!pChairman) {
    WEM_TRACE("Leave CWemConference::PreCreateConf() : E_WEM_ERR_CREATE_ATTENDEE.");
    return E_WEM_ERR_CREATE_ATTENDEE;
  }
  ReadAttendeeDetails(cmd, pChairman.get());
  if (!FitsAttendeeList(*pChairman)) {
    WEM_TRACE(
        "[Error] chairman field holds \",\" or \"|\".\n"
        "                  Leave CWemConference::PreCreateConf() : "
        "E_WEM_ERR_NOT_INCLUDE_CHAIRMAN.");
    return E_WEM_ERR_NOT_INCLUDE_CHAIRMAN;
  }
  pChairman->m_lState = E_ATTENDEE_STATE_NAMED;
  StoreAttendee(std::move(pChairman));

  return StartCmd(WEM_FN_CREATE_CONF, "CWemConference::PreCreateConf()", LeaveForm::kPlain,
                  [this](WemCmd&) { MoveState(E_CONF_STATE_CREATING); });
}

int CWemConference::PreTerminateConf() {
  WEM_TRACE("Enter CWemConference::PreTerminateConf().");
  return StartCmd(WEM_FN_TERMINATE_CONF, "CWemConference::PreTerminateConf()", LeaveForm::kPlain);
}

int CWemConference::PreInviteAttendees(XmlCursor* pCmd) {
  WEM_TRACE("Enter CWemConference::PreInviteAttendees().");
  if (m_lState != E_CONF_STATE_IN_MEETING) {
    WEM_TRACE("Leave CWemConference::PreInviteAttendees() : E_WEM_ERR_NOT_IN_MEETING.");
    return E_WEM_ERR_NOT_IN_MEETING;
  }
  // Refused before anything goes out, so no part of such an invite reaches the server.
  if (pCmd && !InviteesFitAttendeeList(*pCmd)) {
    WEM_TRACE(
        "[Error] attendee field holds \",\" or \"|\".\n"
        "                  Leave CWemConference::PreInviteAttendees() : "
        "E_WEM_ERR_NOT_INCLUDE_ATTENDEE.");
    return E_WEM_ERR_NOT_INCLUDE_ATTENDEE;
  }
  long transId = SipxSendRandStrReq(m_account);
  if (transId < 0) {
    WEM_TRACE("Leave CWemConference::PreInviteAttendees() : E_WEM_ERR_SIPX_FAILED.");
    return E_WEM_ERR_SIPX_FAILED;
  }
  int result = AddCmd(transId, WEM_FN_INVITE_ATTENDEES);
  if (result != 0) {
    WEM_TRACE("Leave CWemConference::PreInviteAttendees() : [Error] AddCmd return %d.", result);
    return result;
  }
  std::string text;
  if (!pCmd || !FindChild(*pCmd, "attendee-list", &text)) {
    ReleaseCmd(transId);
    WEM_TRACE(
        "node \"attendee-list\" not found.\n"
        "                  Leave CWemConference::PreInviteAttendees() : "
        "E_WEM_ERR_NOT_INCLUDE_ATTENDEE.");
    return E_WEM_ERR_NOT_INCLUDE_ATTENDEE;
  }
  WemCmd* pInvite = FindCmd(transId);
  pCmd->Descend();
  while (pCmd->SeekChild("attendee")) {
    pCmd->Descend();
    std::string no;
    if (FindChild(*pCmd, "no", &no)) {
      std::unique_ptr<Attendee> pAttendee = NewAttendee(no);
      if (!pAttendee) {
        WEM_TRACE("Leave CWemConference::PreInviteAttendees() : E_WEM_ERR_CREATE_ATTENDEE.");
        return E_WEM_ERR_CREATE_ATTENDEE;
      }
      pAttendee->m_lState = E_ATTENDEE_STATE_NAMED;
      ReadAttendeeDetails(*pCmd, pAttendee.get());
      pInvite->m_vecObject.push_back(StoreAttendee(std::move(pAttendee)));
    }
    pCmd->Ascend();
  }
  EnterTrans(transId);
  WEM_TRACE("Leave CWemConference::PreInviteAttendees().");
  return 0;
}

int CWemConference::PreOperateAttendee(int func, XmlCursor* pCmd) {
  WEM_TRACE("Enter CWemConference::PreOperateAttendee().");
  if (m_lState != E_CONF_STATE_IN_MEETING) {
    WEM_TRACE("Leave CWemConference::PreOperateAttendee() : E_WEM_ERR_NOT_IN_MEETING.");
    return E_WEM_ERR_NOT_IN_MEETING;
  }
  std::string text;
  if (!pCmd || !FindChild(*pCmd, "attendee", &text)) {
    WEM_TRACE(
        "node \"attendee\" not found.\n"
        "                  Leave CWemConference::PreOperateAttendee() : "
        "E_WEM_ERR_NOT_INCLUDE_ATTENDEE.");
    return E_WEM_ERR_NOT_INCLUDE_ATTENDEE;
  }
  pCmd->Descend();
  std::string no;
  if (!FindChild(*pCmd, "no", &no)) {
    WEM_TRACE(
        "node \"no\" not found.\n"
        "                      Leave CWemConference::PreOperateAttendee() : "
        "E_WEM_ERR_NOT_INCLUDE_ATTENDEE.");
    return E_WEM_ERR_NOT_INCLUDE_ATTENDEE;
  }
  Attendee* pAttendee = FindAttendee(no);
  if (!pAttendee) {
    WEM_TRACE("Leave CWemConference::PreOperateAttendee() : E_WEM_ERR_ATTENDEE_NOT_NOT_EXIST.");
    return E_WEM_ERR_ATTENDEE_NOT_NOT_EXIST;
  }
  if (pAttendee->m_lState != E_ATTENDEE_STATE_IN_MEETING &&
      pAttendee->m_lState != E_ATTENDEE_STATE_SECOND_CONDITION) {
    WEM_TRACE("Leave CWemConference::PreOperateAttendee() : E_WEM_ERR_ATTENDEE_NOT_IN_MEETING.");
    return E_WEM_ERR_ATTENDEE_NOT_IN_MEETING;
  }
  return StartCmd(func, "CWemConference::PreOperateAttendee()", LeaveForm::kSpacedResult,
                  [pCmd, pAttendee, func](WemCmd& cmd) {
                    cmd.m_vecObject.push_back(pAttendee);
                    if (func != WEM_FN_MODIFY_RIGHT) return;
                    // A missing or empty right keeps the one requested before.
                    if (!pCmd->SeekPath("/wem/attendee/right", 0)) {
                      WEM_TRACE("node \"right\" not exist.");
                    } else if (pCmd->ElemText().empty()) {
                      WEM_TRACE("node \"right\" is empty.");
                    } else {
                      pAttendee->m_strNewRight = pCmd->ElemText();
                    }
                  });
}

int CWemConference::PrePlayBgSound(XmlCursor* pCmd) {
  WEM_TRACE("Enter CWemConference::PrePlayBgSound().");
  if (m_lState != E_CONF_STATE_IN_MEETING) {
    WEM_TRACE("Leave CWemConference::PrePlayBgSound() : E_WEM_ERR_NOT_IN_MEETING.");
    return E_WEM_ERR_NOT_IN_MEETING;
  }
  XmlCursor empty;
  XmlCursor& cmd = pCmd ? *pCmd : empty;
  if (!FindChild(cmd, "file-id", &m_strBgMusic)) {
    WEM_TRACE("node \"file-id\" not exist.");
    m_strBgMusic = "0";
  }
  std::string mode;
  if (FindChild(cmd, "play-mode", &mode)) {
    m_lPlayMode = StrToLong(mode);
  } else {
    WEM_TRACE("node \"play-mode\" not exist.");
    m_lPlayMode = 0;
  }
  return StartCmd(WEM_FN_PLAY_BG_SOUND, "CWemConference::PrePlayBgSound()", LeaveForm::kResult);
}

int CWemConference::PreStopBgSound() {
  WEM_TRACE("Enter CWemConference::PreStopBgSound().");
  if (m_lState != E_CONF_STATE_IN_MEETING) {
    WEM_TRACE("Leave CWemConference::PreStopBgSound() : E_WEM_ERR_NOT_IN_MEETING.");
    return E_WEM_ERR_NOT_IN_MEETING;
  }
  return StartCmd(WEM_FN_STOP_BG_SOUND, "CWemConference::PreStopBgSound()", LeaveForm::kResult);
}

int CWemConference::PreQueryConfInfo() {
  WEM_TRACE("Enter CWemConference::PreQueryConfInfo().");
  return StartCmd(WEM_FN_QUERY_CONF_INFO, "CWemConference::PreQueryConfInfo()", LeaveForm::kResult);
}

int CWemConference::PreQueryConfAttendees() {
  WEM_TRACE("Enter CWemConference::PreQueryConfAttendees().");
  return StartCmd(WEM_FN_QUERY_CONF_ATTENDEES, "CWemConference::PreQueryConfAttendees()", LeaveForm::kResult);
}
