// The road of every command as one table (check, request, answer, notification, failure
// document), and the steps every road shares: filing, the status classes, the answer fit and
// the challenge step. The conferences and the manager's list query both run on it.
#pragma once
#include <functional>
#include <map>
#include <memory>

#include "src/WemService/WemConference.h"
#include "src/WemService/WemEventOwner.h"
#include "src/WemService/WemProtocol.h"

class CSipBody;
struct SipEvent;
struct WemAccount;

// Starts the command on the conference; its result goes back to the host at once.
using WemPreFn = int (*)(CWemConference& conf, int fn, XmlCursor* pReq);
// Sends the command's own request once its random string is in (CWemConference::SipxSnd...).
using WemSendFn = long (CWemConference::*)(WemCmd* pCmd, int* pCode, XmlCursor& doc);
// Handles a body of the server, read once for the whole event; the notification function to
// raise, 0 for none.
using WemBodyFn = int (CWemConference::*)(SipEvent* pSipEvent, CSipBody& body, XmlCursor& doc);
// Adds the command's details to its failure document and undoes what it had prepared.
using WemFailureFn = void (CWemConference::*)(WemCmd* pCmd, XmlCursor& doc);

struct WemCmdRoad {
  int nCmdId;         // the host function that starts it; WemCmd::m_lCmdId
  WemPreFn pPre;      // null for create, which the manager starts with a new conference
  int nRequestCmd;
  WemSendFn pSend;    // null for the list query, which the manager sends
  int nAnswerCmd;
  WemBodyFn pOnAnswer;      // null for the list query, whose answer makes conferences
  int nResultFn;            // the notification of its outcome, success or failure
  WemFailureFn pFailure;    // null: the failure document is "id" and "result" alone
};

inline constexpr WemCmdRoad kWemCmdRoads[] = {
    {WEM_FN_CREATE_CONF, nullptr,
     WEM_CMD_CREATE_CONF_REQ, &CWemConference::SipxSndCreateConfReq,
     WEM_CMD_CREATE_CONF_RSP, &CWemConference::OnRcvCreateConfRsp,
     WEM_FN_NTF_CREATE_CONF, &CWemConference::FailCreateConf},
    {WEM_FN_INVITE_ATTENDEES,
     [](CWemConference& c, int, XmlCursor* r) { return c.PreInviteAttendees(r); },
     WEM_CMD_INVITE_ATTENDEES_REQ, &CWemConference::SipxSndInviteAttendeesReq,
     WEM_CMD_INVITE_ATTENDEES_RSP, &CWemConference::OnRcvInviteAttendeesRsp,
     WEM_FN_NTF_INVITE_ATTENDEES, &CWemConference::FailInviteAttendees},
    {WEM_FN_KICK_ATTENDEE,
     [](CWemConference& c, int fn, XmlCursor* r) { return c.PreOperateAttendee(fn, r); },
     WEM_CMD_KICK_ATTENDEE_REQ, &CWemConference::SipxSndKickAttendeeReq,
     WEM_CMD_KICK_ATTENDEE_RSP, &CWemConference::OnRcvKickAttendeeRsp,
     WEM_FN_NTF_KICK_ATTENDEE, &CWemConference::FailKickAttendee},
    {WEM_FN_MODIFY_RIGHT,
     [](CWemConference& c, int fn, XmlCursor* r) { return c.PreOperateAttendee(fn, r); },
     WEM_CMD_MODIFY_RIGHT_REQ, &CWemConference::SipxSndModifyRightReq,
     WEM_CMD_MODIFY_RIGHT_RSP, &CWemConference::OnRcvModifyRightRsp,
     WEM_FN_NTF_MODIFY_RIGHT, &CWemConference::FailModifyRight},
    {WEM_FN_PLAY_BG_SOUND,
     [](CWemConference& c, int, XmlCursor* r) { return c.PrePlayBgSound(r); },
     WEM_CMD_PLAY_BG_SOUND_REQ, &CWemConference::SipxSndPlayBgSoundReq,
     WEM_CMD_PLAY_BG_SOUND_RSP, &CWemConference::OnRcvPlayBgSoundRsp,
     WEM_FN_NTF_PLAY_BG_SOUND, &CWemConference::FailPlayBgSound},
    {WEM_FN_STOP_BG_SOUND,
     [](CWemConference& c, int, XmlCursor*) { return c.PreStopBgSound(); },
     WEM_CMD_STOP_BG_SOUND_REQ, &CWemConference::SipxSndStopBgSoundReq,
     WEM_CMD_STOP_BG_SOUND_RSP, &CWemConference::OnRcvStopBgSoundRsp,
     WEM_FN_NTF_STOP_BG_SOUND, nullptr},
    {WEM_FN_TERMINATE_CONF,
     [](CWemConference& c, int, XmlCursor*) { return c.PreTerminateConf(); },
     WEM_CMD_TERMINATE_CONF_REQ, &CWemConference::SipxSndTerminateConfReq,
     WEM_CMD_TERMINATE_CONF_RSP, &CWemConference::OnRcvTerminateConfRsp,
     WEM_FN_NTF_TERMINATE_CONF, nullptr},
    {WEM_FN_QUERY_CONF_LIST, nullptr,
     WEM_CMD_QUERY_CONF_LIST_REQ, nullptr,
     WEM_CMD_QUERY_CONF_LIST_RSP, nullptr,
     WEM_FN_NTF_QUERY_CONF_LIST, nullptr},
    {WEM_FN_QUERY_CONF_INFO,
     [](CWemConference& c, int, XmlCursor*) { return c.PreQueryConfInfo(); },
     WEM_CMD_QUERY_CONF_INFO_REQ, &CWemConference::SipxSndQueryConfInfoReq,
     WEM_CMD_QUERY_CONF_INFO_RSP, &CWemConference::OnRcvQueryConfInfoRsp,
     WEM_FN_NTF_QUERY_CONF_INFO, nullptr},
    {WEM_FN_QUERY_CONF_ATTENDEES,
     [](CWemConference& c, int, XmlCursor*) { return c.PreQueryConfAttendees(); },
     WEM_CMD_QUERY_CONF_ATTENDEES_REQ, &CWemConference::SipxSndQueryConfAttendeesReq,
     WEM_CMD_QUERY_CONF_ATTENDEES_RSP, &CWemConference::OnRcvQueryConfAttendeesRsp,
     WEM_FN_NTF_QUERY_CONF_ATTENDEES, nullptr},
};

// A command's outcome always comes under its function plus one; a new row must keep that.
constexpr bool EveryRoadReportsUnderItsFunctionPlusOne() {
  for (const WemCmdRoad& road : kWemCmdRoads) {
    if (road.nResultFn != road.nCmdId + 1) return false;
  }
  return true;
}
static_assert(EveryRoadReportsUnderItsFunctionPlusOne(), "result notification of a command road");

// The road of command id cmdId, or null.
constexpr const WemCmdRoad* FindCmdRoad(long cmdId) {
  for (const WemCmdRoad& road : kWemCmdRoads) {
    if (road.nCmdId == cmdId) return &road;
  }
  return nullptr;
}

// Bodies the server sends on its own, and the challenge step, by "cmd".
struct WemBodyRoute {
  int nCmd;
  WemBodyFn pOnBody;
};

inline constexpr WemBodyRoute kWemServerBodies[] = {
    {WEM_CMD_RAND_STR_RSP, &CWemConference::OnRcvRandomStrRsp},
    {WEM_CMD_AUTH_FAILED_RSP, &CWemConference::OnRcvAuthFailedRsp},
    {WEM_CMD_ATTENDEE_JOIN_NTF, &CWemConference::OnRcvAttendeeJoinNtf},
    {WEM_CMD_ATTENDEE_JOIN_OTHER_NTF, &CWemConference::OnRcvAttendeeJoinNtf},
    {WEM_CMD_BG_SOUND_OVER_NTF, &CWemConference::OnRcvBgSoundOverNtf},
    {WEM_CMD_ATTENDEE_LEFT_NTF, &CWemConference::OnRcvAttendeeLeftNtf},
    {WEM_CMD_ATTENDEE_SECOND_CONDITION_NTF, &CWemConference::OnRcvAttendeeSecondConditionNtf},
    {WEM_CMD_ATTENDEE_IN_MEETING_NTF, &CWemConference::OnRcvAttendeeInMeetingNtf},
    {WEM_CMD_CONF_TERMINATED_NTF, &CWemConference::OnRcvConfTerminatedNtf},
    {WEM_CMD_BG_SOUND_FAILED_NTF, &CWemConference::OnRcvBgSoundFaildNtf},
};

// ---- the steps every road shares ----

using WemCmdMap = std::map<long, std::unique_ptr<WemCmd>>;  // transaction id -> pending command, owned

// How the SIP status of an event moves a command: a server request and a 2xx carry a body.
enum class EStatusClass { kBody, kProvisional, kRedirect, kFailure };
EStatusClass StatusClassOf(const SipEvent* pSipEvent);
// The SIP status of the event's message, 0 without one.
long StatusOf(const SipEvent* pSipEvent);
// The "result" of a failure status: -105 for 408 (a proxy's time-out), else -104.
long FailureResultOf(const SipEvent* pSipEvent);

// Whether cmd is only ever an answer to a request of ours: the challenge step's bodies and every
// command's own answer, but the attendee list, which the server sends in a request of its own.
constexpr bool IsAnswerCmd(int cmd) {
  if (cmd == WEM_CMD_RAND_STR_RSP || cmd == WEM_CMD_AUTH_FAILED_RSP) return true;
  if (cmd == WEM_CMD_QUERY_CONF_ATTENDEES_RSP) return false;
  for (const WemCmdRoad& road : kWemCmdRoads) {
    if (road.nAnswerCmd == cmd) return true;
  }
  return false;
}

// Opens a road: sends the random-string request, then file(transId) files the command. 0, the
// failure of file, or E_WEM_ERR_SIPX_FAILED when nothing went out (file not called).
int StartRoad(const WemAccount& account, const std::function<int(long transId)>& file);

// Files a new command of road under transId, replacing any there; null when allocation failed.
WemCmd* FileCmd(WemCmdMap& cmds, long transId, const WemCmdRoad& road);
// The pending command of transId, or null.
WemCmd* FindFiledCmd(const WemCmdMap& cmds, long transId);

// Whether an answer carrying cmd belongs to pCmd, the command waiting on its transaction: the
// challenge step's bodies before its request, its own answer after it, an authentication failure
// at either step. False without a command.
bool AnswerFits(const WemCmd* pCmd, int cmd);

// What the challenge step did with the command of an answered transaction.
enum class EChallenge {
  kNoCmd,    // nothing filed under the transaction
  kNoRdes,   // the body has no random string: the command stays filed, to be failed
  kNotSent,  // send returned 0 or less: the command is gone
  kSent,     // the command is filed under *pNewTransId
};
// The challenge step: the body's "rdes" goes into the command filed under the event's
// transaction, send sends its own request (the command stays filed meanwhile, so that what
// send erases reaches it), and the command moves to the transaction send returned.
EChallenge AnswerChallenge(WemCmdMap& cmds, SipEvent* pSipEvent, CSipBody& body,
                           const std::function<long(WemCmd&)>& send, long* pNewTransId);

// ---- the one dispatcher of SIP events ----

// An answer or a server request: its status class, then its body by "cmd". body is the event's,
// read at most once here and handed on.
int DispatchSipMsg(CWemEventOwner& owner, SipEvent* pSipEvent, CSipBody& body, XmlCursor& doc);
// Any event of the owner's: answers and requests through DispatchSipMsg, time-outs and transport
// errors to the owner.
int DispatchSipEvent(CWemEventOwner& owner, SipEvent* pSipEvent, CSipBody& body, XmlCursor& doc);
