// Events the server reports in requests of its own; each is answered with 200 before it is read.
#include <memory>
#include <string>

#include "include/ComponentCommon/commonFunc.h"
#include "platform/SipStack.h"
#include "platform/XmlCursor.h"
#include "src/WemService/WemCommon.h"
#include "src/WemService/WemConference.h"
#include "src/WemService/WemConferenceDoc.h"
#include "src/WemService/WemProtocol.h"
#include "tracelog/TraceLog.h"

namespace {

bool JoinAccepted(long res) {
  return res == WEM_RES_OK || res == WEM_RES_JOINED_WITH_REMARK;
}

}  // namespace

int CWemConference::OnRcvAttendeeJoinNtf(SipEvent* pSipEvent, CSipBody& sipBody, XmlCursor& doc) {
  WEM_TRACE("Enter CWemConference::OnRcvAttendeeJoinNtf().");
  CInfReader& body = AnswerServerRequest(pSipEvent, sipBody);
  StartHostDoc(doc);
  std::string text;
  if (!body.Seek("cmd")) {
    WEM_TRACE("Leave CWemConference::OnRcvAttendeeJoinNtf().");
    return WEM_FN_NTF_ATTENDEE_JOINED;
  }
  if (!body.Find("res", &text)) {
    WEM_TRACE("[Error] node res not exist.");
    doc.AppendChild("result", WEM_RESULT_NO_RES);
    WEM_TRACE("Leave CWemConference::OnRcvAttendeeJoinNtf().");
    return WEM_FN_NTF_ATTENDEE_JOINED;
  }
  const long res = StrToLong(text);
  doc.AppendChild("result", res);
  std::string size;
  if (body.Find("size", &size)) doc.AppendChild("size", size);
  if (!body.Seek("attendee")) {
    WEM_TRACE(
        "[Error] node attendee not exist.\n"
        "                          Leave CWemConference::OnRcvAttendeeJoinNtf().");
    return WEM_FN_NONE;
  }
  const std::string num = body.Attr("num");
  if (!body.Survives("num")) {
    // It would merge with every number that reads the same here.
    WEM_TRACE("[Error] Attendee number %s does not survive the local code page.", num.c_str());
    WEM_TRACE("Leave CWemConference::OnRcvAttendeeJoinNtf().");
    return WEM_FN_NONE;
  }
  const std::string right = body.Attr("right");
  const std::string joinTime = body.Attr("jointime");
  Attendee* pAttendee = FindAttendee(num);
  if (!pAttendee) {
    if (std::unique_ptr<Attendee> pNew = NewAttendee(num)) pAttendee = StoreAttendee(std::move(pNew));
  }
  if (!pAttendee) WEM_TRACE("[Error] Allocate memory for Attendee failed.");

  if (!JoinAccepted(res)) {
    AppendAttendeeElem(doc, {{"no", num}, {"right", right}, {"join-time", joinTime}});
    EraseAttendee(num);
  } else if (pAttendee) {
    pAttendee->m_lState = E_ATTENDEE_STATE_IN_MEETING;
    pAttendee->m_strJoinTime = joinTime;
    pAttendee->m_strRight = right;
    // The chairman's arrival opens the meeting; only the chairman's join carries its size.
    if (num == m_strChairman) {
      if (m_lState < E_CONF_STATE_IN_MEETING) MoveState(E_CONF_STATE_IN_MEETING);
      if (!size.empty()) m_lSize = StrToLong(size);
    }
    AppendAttendeeElem(
        doc,
        {{"no", num}, {"right", pAttendee->m_strRight}, {"join-time", pAttendee->m_strJoinTime}});
  } else {
    AppendAttendeeElem(doc, {{"no", num}, {"right", right}, {"join-time", joinTime}});
  }
  WEM_TRACE("Leave CWemConference::OnRcvAttendeeJoinNtf().");
  return WEM_FN_NTF_ATTENDEE_JOINED;
}

int CWemConference::OnRcvAttendeeRelativeNtf(int cmd, SipEvent* pSipEvent, CSipBody& sipBody, XmlCursor& doc) {
  WEM_TRACE("Enter CWemConference::OnRcvAttendeeRelativeNtf().");
  CInfReader& body = AnswerServerRequest(pSipEvent, sipBody);
  if (!body.Seek("attendee")) {
    WEM_TRACE(
        "[Error] node \"attendee\" not found.\n"
        "                  Leave CWemConference::OnRcvAttendeeRelativeNtf().");
    return WEM_FN_NONE;
  }
  const std::string num = body.Attr("num");
  const std::string exitTime = body.Attr("exittime");
  // A number that does not survive names no record, though it may read like one.
  Attendee* pAttendee = body.Survives("num") ? FindAttendee(num) : nullptr;
  if (!pAttendee) {
    WEM_TRACE(
        "[Error] Attendee object %s not found.\n"
        "                      Leave CWemConference::OnRcvAttendeeRelativeNtf().\n",
        num.c_str());
    return WEM_FN_NONE;
  }
  StartHostDoc(doc);
  int code = WEM_FN_NONE;
  std::string res;
  switch (cmd) {
    case WEM_CMD_ATTENDEE_LEFT_NTF:
      if (body.Find("res", &res)) {
        doc.AppendChild("result", res);
      } else {
        WEM_TRACE("[Error] node \"res\" not found.");
      }
      AppendAttendeeElem(doc, {{"no", num}, {"exit-time", exitTime}});
      EraseAttendee(num);
      code = WEM_FN_NTF_ATTENDEE_LEFT;
      break;
    case WEM_CMD_ATTENDEE_SECOND_CONDITION_NTF:
      AppendAttendeeElem(doc, {{"no", num}});
      pAttendee->m_lState = E_ATTENDEE_STATE_SECOND_CONDITION;
      code = WEM_FN_NTF_ATTENDEE_SECOND_CONDITION;
      break;
    case WEM_CMD_ATTENDEE_IN_MEETING_NTF:
      AppendAttendeeElem(doc, {{"no", num}});
      pAttendee->m_lState = E_ATTENDEE_STATE_IN_MEETING;
      code = WEM_FN_NTF_ATTENDEE_IN_MEETING;
      break;
    default: break;
  }
  WEM_TRACE("Leave CWemConference::OnRcvAttendeeRelativeNtf().");
  return code;
}

int CWemConference::OnRcvAttendeeLeftNtf(SipEvent* pSipEvent, CSipBody& sipBody, XmlCursor& doc) {
  return OnRcvAttendeeRelativeNtf(WEM_CMD_ATTENDEE_LEFT_NTF, pSipEvent, sipBody, doc);
}

int CWemConference::OnRcvAttendeeSecondConditionNtf(SipEvent* pSipEvent, CSipBody& sipBody, XmlCursor& doc) {
  return OnRcvAttendeeRelativeNtf(WEM_CMD_ATTENDEE_SECOND_CONDITION_NTF, pSipEvent, sipBody, doc);
}

int CWemConference::OnRcvAttendeeInMeetingNtf(SipEvent* pSipEvent, CSipBody& sipBody, XmlCursor& doc) {
  return OnRcvAttendeeRelativeNtf(WEM_CMD_ATTENDEE_IN_MEETING_NTF, pSipEvent, sipBody, doc);
}

int CWemConference::OnRcvConfTerminatedNtf(SipEvent* pSipEvent, CSipBody& sipBody, XmlCursor& doc) {
  WEM_TRACE("Enter CWemConference::OnRcvConfTerminatedNtf().");
  CInfReader& body = AnswerServerRequest(pSipEvent, sipBody);
  StartHostDoc(doc);
  std::string text;
  if (body.Find("res", &text)) {
    doc.AppendChild("result", text);
  } else {
    WEM_TRACE("[Error] node \"res\" not found.");
  }
  if (body.Find("endtime", &text)) {
    doc.AppendChild("end-time", text.empty() ? GetTimeText() : text);
  } else {
    WEM_TRACE("[Error] node \"endtime\" not found.");
  }
  MoveState(E_CONF_STATE_ENDED);
  WEM_TRACE("Leave CWemConference::OnRcvConfTerminatedNtf().");
  return WEM_FN_NTF_CONF_ENDED;
}

int CWemConference::OnRcvBgSoundFaildNtf(SipEvent* pSipEvent, CSipBody& sipBody, XmlCursor& doc) {
  WEM_TRACE("Enter CWemConference::OnRcvBgSoundFaildNtf().");
  CInfReader& body = AnswerServerRequest(pSipEvent, sipBody);
  StartHostDoc(doc);
  std::string text;
  if (body.Find("res", &text)) {
    doc.AppendChild("result", StrToLong(text));
  } else {
    doc.AppendChild("result", WEM_RESULT_BG_FAILED_NO_RES);
    WEM_TRACE("[Error] node \"res\" not exist.");
  }
  ClearBgMusic();
  WEM_TRACE("Leave CWemConference::OnRcvBgSoundFaildNtf().");
  return WEM_FN_NTF_BG_SOUND_FAILED;
}

int CWemConference::OnRcvBgSoundOverNtf(SipEvent* pSipEvent, CSipBody& sipBody, XmlCursor& doc) {
  WEM_TRACE("Enter CWemConference::OnRcvBgSoundOverNtf().");
  AnswerServerRequest(pSipEvent, sipBody);
  StartHostDoc(doc);
  ClearBgMusic();
  WEM_TRACE("Leave CWemConference::OnRcvBgSoundOverNtf().");
  return WEM_FN_NTF_BG_SOUND_FINISHED;
}
