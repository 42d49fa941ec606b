// One conference as this client sees it: identity, settings, roster and pending commands.
// Every operation runs with the manager's lock held.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/WemService/WemConfRegistry.h"
#include "src/WemService/WemEventOwner.h"
#include "src/WemService/WemProtocol.h"

class CInfReader;
class CSipBody;
class XmlCursor;
struct SipEvent;
struct WemAccount;
struct WemCmdRoad;

struct Attendee {
  explicit Attendee(const std::string& no);

  std::string m_strNo;
  std::string m_strRight = "0";
  std::string m_strNewRight = "0";
  std::string m_strContactPassword;
  std::string m_strJoinTime;
  long m_lState = E_ATTENDEE_STATE_NONE;
};

struct WemCmd {
  explicit WemCmd(const WemCmdRoad& road);

  const WemCmdRoad* m_pRoad;  // its row of the command table, never null
  long m_lCmdId;              // m_pRoad->nCmdId
  std::string m_strRdes;
  // Roster records the command is about, not owned. An entry is cleared (null) when its
  // record leaves the roster while the command is pending.
  std::vector<Attendee*> m_vecObject;
  // The command's own request has gone out: its random string is behind it.
  bool m_bRequestSent = false;
};

// A notification to raise: its function number and document.
struct WemOutcome {
  int nFn;
  std::string strDoc;
};

// An attendee query the server has confirmed, waiting for the list that is its result.
struct WemAwaitedList {
  std::unique_ptr<WemCmd> pCmd;
  WemClock::time_point tDue;  // from this time on the list counts as lost
};

class CWemConference final : public CWemEventOwner {
 public:
  // registry is where it enters its transactions and server id, account what it sends as; both
  // outlive it.
  CWemConference(CWemConfRegistry& registry, const WemAccount& account);
  ~CWemConference();
  CWemConference(const CWemConference&) = delete;
  CWemConference& operator=(const CWemConference&) = delete;

  // Files a new command under transId (replacing any there); 0, or -1 when allocation failed or
  // cmdId has no road.
  int AddCmd(long transId, long cmdId);
  // Ends every command still pending (filed, or an attendee query awaiting its list): appends
  // each one's failure document with result to *pOutcomes, once; none is pending afterwards.
  void FailPendingCmds(long result, std::vector<WemOutcome>* pOutcomes);
  // Ends every attendee query whose list is due by now: appends each one's failure document
  // with -105 to *pOutcomes and drops it, so a list that comes later waits for no query.
  void FailOverdueLists(WemClock::time_point now, std::vector<WemOutcome>* pOutcomes);

  // ---- host requests: 0 with the outcome raised later, a result code, or -1 ----
  // Reads the settings and chairman, writes "wem"/"id" into pReply, files the create. -1
  // without "wem"; E_WEM_ERR_NOT_INCLUDE_CHAIRMAN without a usable chairman.
  int PreCreateConf(XmlCursor* pCmd, XmlCursor* pReply);
  // Files the terminate; E_WEM_ERR_SIPX_FAILED when nothing could be sent.
  int PreTerminateConf();
  // Names the invitees and files the invite; E_WEM_ERR_NOT_IN_MEETING before the meeting,
  // E_WEM_ERR_NOT_INCLUDE_ATTENDEE without a list or with a field holding "," or "|".
  int PreInviteAttendees(XmlCursor* pCmd);
  // Files a kick (func 5) or a right change (func 7) of an attendee in the meeting;
  // E_WEM_ERR_NOT_IN_MEETING, E_WEM_ERR_NOT_INCLUDE_ATTENDEE, E_WEM_ERR_ATTENDEE_NOT_NOT_EXIST
  // or E_WEM_ERR_ATTENDEE_NOT_IN_MEETING when it cannot be.
  int PreOperateAttendee(int func, XmlCursor* pCmd);
  // Stores file and mode, files the play; E_WEM_ERR_NOT_IN_MEETING before the meeting.
  int PrePlayBgSound(XmlCursor* pCmd);
  // Files the stop; E_WEM_ERR_NOT_IN_MEETING before the meeting.
  int PreStopBgSound();
  // Files the details query; E_WEM_ERR_SIPX_FAILED when nothing could be sent.
  int PreQueryConfInfo();
  // Files the attendee query; E_WEM_ERR_SIPX_FAILED when nothing could be sent.
  int PreQueryConfAttendees();

  // ---- SIP events: the notification function number to raise, 0 for none ----
  // An answer or a server request, its body read here: DispatchSipMsg. A final answer that
  // finishes no command ends the one waiting on it with -107.
  int OnSipxRcvSipMsg(SipEvent* pSipEvent, XmlCursor& doc);
  // The command of the timed-out transaction fails with -105; 0 when none waits.
  int OnSipxSendInfoTimeout(SipEvent* pSipEvent, XmlCursor& doc);
  // The conference ends with -106 (its state says so; the owner deletes it). The failed
  // transaction's command gets no result of its own: this is its outcome.
  int OnSipxTransportError(SipEvent* pSipEvent, XmlCursor& doc);

  // ---- request bodies: the send result (0 when nothing was to be sent); *pCode and doc are
  // set only on a failed send, to the command's -103 failure ----
  long SipxSndCreateConfReq(WemCmd* pCmd, int* pCode, XmlCursor& doc);      // 0 without the chairman
  long SipxSndInviteAttendeesReq(WemCmd* pCmd, int* pCode, XmlCursor& doc);
  long SipxSndKickAttendeeReq(WemCmd* pCmd, int* pCode, XmlCursor& doc);    // failed: back in the meeting
  long SipxSndModifyRightReq(WemCmd* pCmd, int* pCode, XmlCursor& doc);
  long SipxSndPlayBgSoundReq(WemCmd* pCmd, int* pCode, XmlCursor& doc);
  long SipxSndStopBgSoundReq(WemCmd* pCmd, int* pCode, XmlCursor& doc);
  long SipxSndTerminateConfReq(WemCmd* pCmd, int* pCode, XmlCursor& doc);   // failed: still in the meeting
  long SipxSndQueryConfInfoReq(WemCmd* pCmd, int* pCode, XmlCursor& doc);   // failed: "result" before "id"
  long SipxSndQueryConfAttendeesReq(WemCmd* pCmd, int* pCode, XmlCursor& doc);  // likewise

  // ---- what the dispatcher asks of a conference (CWemEventOwner) ----
  WemCmd* FindCmd(long transId) const override;
  int FailCmd(SipEvent* pSipEvent, int result, XmlCursor& doc) override;      // BuildErrorNtfBody
  int EndUnfinishedCmd(SipEvent* pSipEvent, int code, XmlCursor& doc) override;
  void TraceMisfit(int cmd, const WemCmd& pending) const override;
  // An attendee query's confirmation waits for its list; a server request's command is released.
  bool TakeEmptyBody(SipEvent* pSipEvent) override;
  // By the answer cmds of kWemCmdRoads, then kWemServerBodies.
  int OnBody(int cmd, SipEvent* pSipEvent, CSipBody& body, XmlCursor& doc) override;
  int OnSendInfoTimeout(SipEvent* pSipEvent, XmlCursor& doc) override;  // OnSipxSendInfoTimeout
  int OnTransportError(SipEvent* pSipEvent, XmlCursor& doc) override;   // OnSipxTransportError

  // ---- dispatch, challenge and errors: the notification function, 0 for none ----
  // The challenge step: sends the waiting command's own request; 0 when it went out, the
  // command's -107 or -103 failure otherwise.
  int OnRcvRandomStrRsp(SipEvent* pSipEvent, CSipBody& body, XmlCursor& doc);
  // The waiting command's failure with the result of the answer's "res" (-100 without one).
  int OnRcvAuthFailedRsp(SipEvent* pSipEvent, CSipBody& body, XmlCursor& doc);
  // The failure document of the command filed under the event's transaction, which is
  // released; 0 when none is filed.
  int BuildErrorNtfBody(SipEvent* pSipEvent, int result, XmlCursor& doc);

  // ---- command responses: the command's notification, its "result" the server's "res" (-1
  // without one) unless said otherwise; each releases the command ----
  // 0 for "res" 1 with the server id stored, -108 for "res" 0; every outcome but success ends it.
  int OnRcvCreateConfRsp(SipEvent* pSipEvent, CSipBody& body, XmlCursor& doc);
  // "res" 0 ends the conference; without "res", result 0 and the local end time.
  int OnRcvTerminateConfRsp(SipEvent* pSipEvent, CSipBody& body, XmlCursor& doc);
  // Accepted invitees go to state 2, refused ones leave the roster.
  int OnRcvInviteAttendeesRsp(SipEvent* pSipEvent, CSipBody& body, XmlCursor& doc);
  // 0, -3 and -32 remove the attendee; any other "res" puts it back in the meeting.
  int OnRcvKickAttendeeRsp(SipEvent* pSipEvent, CSipBody& body, XmlCursor& doc);
  // Stores the new right on 0; otherwise reports the right kept.
  int OnRcvModifyRightRsp(SipEvent* pSipEvent, CSipBody& body, XmlCursor& doc);
  // A refused play clears the music.
  int OnRcvPlayBgSoundRsp(SipEvent* pSipEvent, CSipBody& body, XmlCursor& doc);
  // 0 and -34 clear the music.
  int OnRcvStopBgSoundRsp(SipEvent* pSipEvent, CSipBody& body, XmlCursor& doc);
  // Stores and reports every detail the server names; -1 when the body has no "cmd".
  int OnRcvQueryConfInfoRsp(SipEvent* pSipEvent, CSipBody& body, XmlCursor& doc);
  // The server's list (a request of its own, answered with 200) updates the roster.
  int OnRcvQueryConfAttendeesRsp(SipEvent* pSipEvent, CSipBody& body, XmlCursor& doc);

  // ---- failure documents: a command's details, and the undoing of what it had prepared ----
  void FailCreateConf(WemCmd* pCmd, XmlCursor& doc);       // the conference ends
  void FailInviteAttendees(WemCmd* pCmd, XmlCursor& doc);  // the invitees leave the roster
  void FailKickAttendee(WemCmd* pCmd, XmlCursor& doc);     // "attendee"/"no" while its record stays
  void FailModifyRight(WemCmd* pCmd, XmlCursor& doc);      // "no" and the right kept
  void FailPlayBgSound(WemCmd* pCmd, XmlCursor& doc);      // the music clears

  // ---- server notifications: answered with 200, then the event's notification (0 for none) ----
  // A join (2030, 2031): accepted ones enter the meeting (the chairman's opens it), refused ones
  // leave the roster; 0 without an "attendee".
  int OnRcvAttendeeJoinNtf(SipEvent* pSipEvent, CSipBody& body, XmlCursor& doc);
  // 2034, 2038, 2039 about one roster record; 0 when the record or its element is missing.
  int OnRcvAttendeeRelativeNtf(int cmd, SipEvent* pSipEvent, CSipBody& body, XmlCursor& doc);
  int OnRcvAttendeeLeftNtf(SipEvent* pSipEvent, CSipBody& body, XmlCursor& doc);             // 2034
  int OnRcvAttendeeSecondConditionNtf(SipEvent* pSipEvent, CSipBody& body, XmlCursor& doc);  // 2038
  int OnRcvAttendeeInMeetingNtf(SipEvent* pSipEvent, CSipBody& body, XmlCursor& doc);        // 2039
  // The server ended the conference (2036): it ends here too.
  int OnRcvConfTerminatedNtf(SipEvent* pSipEvent, CSipBody& body, XmlCursor& doc);
  // The music failed (2040; -50 without "res") and clears.
  int OnRcvBgSoundFaildNtf(SipEvent* pSipEvent, CSipBody& body, XmlCursor& doc);
  // The music finished (2033) and clears.
  int OnRcvBgSoundOverNtf(SipEvent* pSipEvent, CSipBody& body, XmlCursor& doc);

  // The server's id; set only through SetConfId, which keeps the registry's index in step.
  long ConfId() const { return m_lConfId; }
  // Stores confId and reports the change to the registry.
  void SetConfId(long confId);
  // E_CONF_STATE_...: new until the create command is filed.
  long State() const { return m_lState; }

  long m_lId = 0;        // local id, set by the manager
  std::mutex m_csLock;   // exists for the object's life; never taken
  std::string m_strChairman;
  std::string m_strSubject;
  std::string m_strBgMusic = "0";
  long m_lPlayMode = 0;
  long m_lRecord = 0;
  long m_lType = 0;
  long m_lSize = 0;
  long m_lConfirm = 0;
  std::string m_strPassword;
  std::map<std::string, std::unique_ptr<Attendee>> m_mapAttendee;  // number -> roster record
  std::map<long, std::unique_ptr<WemCmd>> m_mapCmd;  // transaction id -> pending command, owned
  // Attendee queries the server has confirmed, oldest first; each waits for the list that is
  // its result until its due time.
  std::vector<WemAwaitedList> m_vecListAwaited;

 private:
  CWemConfRegistry& m_registry;
  const WemAccount& m_account;
  long m_lConfId = 0;
  long m_lState = E_CONF_STATE_NEW;

  // How a started command's leaving line reports its result.
  enum class LeaveForm { kPlain, kResult, kSpacedResult };

  // Deletes and erases the pending command of transId; nothing when there is none.
  void ReleaseCmd(long transId);
  // The roster record of no, or null.
  Attendee* FindAttendee(const std::string& no) const;
  // Puts the record into the roster under its number (a record already there is erased first);
  // the stored record.
  Attendee* StoreAttendee(std::unique_ptr<Attendee> pAttendee);
  // Erases and deletes the roster record of no; no pending command keeps pointing at it.
  void EraseAttendee(std::string no);
  // Enters transId -> this conference in the registry's transaction index.
  void EnterTrans(long transId);
  // The one writer of the state. The moves: new -> creating (create filed) -> created (its
  // answer) -> in meeting (the chairman joined); any -> ended (create failed, terminated, the
  // server's end, a transport error); back to in meeting when a terminate could not go out;
  // and whatever the details query reports.
  void MoveState(long to);

  // Sends the random-string request and files cmdId under its transaction; prepare completes
  // the filed command before its transaction is entered. 0, E_WEM_ERR_SIPX_FAILED or -1.
  int StartCmd(long cmdId, const char* name, LeaveForm form,
               const std::function<void(WemCmd&)>& prepare = nullptr);
  // The request of pCmd: envelope of its road's request cmd, then addElems' elements (false:
  // send nothing, result 0). A failed send fills doc with the command's -103 document and sets
  // *pCode.
  long SendCmdBody(const char* name, WemCmd* pCmd, int* pCode, XmlCursor& doc,
                   const std::function<bool(XmlCursor&)>& addElems);

  // Frame of an answer to a command: the command check (when cmdMissingLine is given), "wem",
  // "id" and "result" (-1 after resMissingLine without "res"), onRes with the body and "res"
  // when present, then the release of the command. code, or 0 when the command is missing.
  int OnRcvCmdRsp(const char* name, int code, const char* cmdMissingLine,
                  const char* resMissingLine, SipEvent* pSipEvent, CSipBody& body, XmlCursor& doc,
                  const std::function<void(CInfReader&, long)>& onRes);
  // What a kick or modify-right answer does with its "attendee": the answer, its "res", the
  // attendee's "num" and its roster record (null when none).
  using AttendeeAnswerFn = std::function<void(CInfReader&, long, const std::string&, Attendee*)>;
  // OnRcvCmdRsp of a kick or modify-right answer: with "res" and an "attendee", onAttendee
  // writes the attendee's element; a missing "attendee" or record is logged.
  int OnRcvAttendeeCmdRsp(const char* name, int code, const char* resMissingLine, SipEvent* pSipEvent,
                          CSipBody& body, XmlCursor& doc, const AttendeeAnswerFn& onAttendee);
  // Host document "wem" with "id" (doc reset first).
  void StartHostDoc(XmlCursor& doc) const;
  // Fills doc with the failure result of pCmd, applies the effects every failure of that command
  // has, and returns its road's notification.
  int FillCmdFailure(WemCmd* pCmd, long result, XmlCursor& doc);
  // The same as an outcome appended to *pOutcomes.
  void AppendCmdFailure(WemCmd* pCmd, long result, std::vector<WemOutcome>* pOutcomes);
  // Whether the attendee list of a server request is a result: it takes the oldest query
  // awaiting its list, or a sent query it overtook. False for a list nobody waits for.
  bool TakeAwaitedList();
  // "attendee-list" of the invitees of pCmd; accepted ones go to state 2, refused ones are erased.
  void ReportInvitees(WemCmd* pCmd, bool accepted, XmlCursor& doc);
  // No music: file "0", mode 0.
  void ClearBgMusic();
  // One entry "no|state|right|join-time" of a server attendee list, and the same entry as
  // received: updates the roster and adds its "attendee" element to doc (empty when the entry
  // lacks fields or its number does not survive the local code page).
  void ApplyListedAttendee(const std::string& entry, const std::string& received, XmlCursor& doc);
};
