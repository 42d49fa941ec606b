// The conference manager: the service's SIP stack sink, its registries, login status and lock.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/SipStack.h"
#include "src/WemService/WemConfRegistry.h"
#include "src/WemService/WemEventOwner.h"

class XmlCursor;
class CSipBody;
class CWemConference;
struct WemAccount;
struct WemCmd;

// Every operation but the routing entry points expects the caller to hold m_csLock; those that
// take it say so. It owns the events of its list query's transactions (CWemEventOwner).
class CWemMgr : public SipStackSink, public CWemConfRegistry, private CWemEventOwner {
 public:
  // account is the record the settings fill and every request is sent as; it outlives the
  // manager. Registers the manager as the stack's sink ("[Error] Sip Register failed." if not).
  explicit CWemMgr(WemAccount& account);
  // Releases every conference and unregisters the sink.
  ~CWemMgr();
  CWemMgr(const CWemMgr&) = delete;
  CWemMgr& operator=(const CWemMgr&) = delete;

  // Takes the lock; while logged in, first ends the overdue attendee queries
  // (EndOverdueLists), then routes the event to the list query or its conference and raises the
  // notification; a conference the event ended goes, its pending commands failed with -109.
  // 0, or -1 when logged out, no conference takes it, or something threw.
  long OnSipStackEvent(SipEvent* pSipEvent) override;
  // "WEM_SERVICE".
  std::string GetServiceName() override;

  // Routes a host message by module and function; takes no lock itself. The handler's result,
  // or WEM_RET_NOT_IMPLEMENTED / WEM_RET_NOT_WEM_MESSAGE for a code it does not have.
  int ProcUniSwitchMsg(int code, XmlCursor* pDoc, XmlCursor* pDoc2);

  // The next local id; 0 once the last 32-bit id is given (ids are never reused).
  long NextWemId();
  // A new conference under the next local id; null when no conference can be made (ids
  // exhausted included).
  CWemConference* CreateWem();
  // The conference of a local id, or null (also for ids <= 0).
  CWemConference* GetWemById(long id);
  // The conference with the lowest local id holding server id confId, or null.
  CWemConference* GetWemByConfId(long confId);
  // The conference an event belongs to: by transaction for answers, time-outs and transport
  // errors, by the body's "id" for server requests. Null (logged for a request) when none.
  CWemConference* GetWemBySipEvent(SipEvent* pSipEvent);
  // The same, reading a server request's body through body, the event's.
  CWemConference* GetWemBySipEvent(SipEvent* pSipEvent, CSipBody& body);
  // Deletes pWem with its transactions and index entries; nothing for a conference not ours.
  void RemoveWem(CWemConference* pWem);
  // Deletes every conference, in ascending local id, and empties the indexes.
  void ReleaseAllWem();
  void AddTrans(long lTransId, CWemConference* pWem) override;
  void ReindexConfId(CWemConference* pWem, long lOldConfId) override;
  // The manager's clock: steady_clock unless SetClock replaced it.
  WemClock::time_point Now() const override;
  // Replaces the clock, so that a test moves time without waiting; null restores steady_clock.
  void SetClock(std::function<WemClock::time_point()> now);
  // Ends, on every conference, the attendee queries whose list is overdue, raising each one's
  // -105 at once. Every entry that takes the lock calls it first: the service has no timer, so
  // a lost list is noticed when something next enters.
  void EndOverdueLists();

  // The host commands and account messages below first end the overdue attendee queries too.

  // Takes the lock; the host's create command with a new conference (removed when refused).
  // 0, the conference's refusal, or -1 when none could be made (reply id 0).
  int CreateConf(XmlCursor* pReq, XmlCursor* pReply);
  // Takes the lock; a command naming a conference by "id". The road's start result, -1 without
  // "wem" or for an id <= 0, E_WEM_ERR_NOT_INCLUDE_ID, or E_WEM_ERR_CONF_NOT_EXIST.
  int CmdCallBackInMeeting(int func, XmlCursor* pReq);

  // Takes the lock; stores the settings into the account. 0, or -1 when a required setting is
  // missing or the encrypted account does not decrypt to one.
  int SystemSetting(XmlCursor* pDoc);
  // Takes the lock; drops every conference and list query, raising the failure (-109) of every
  // command still pending.
  void Logout();
  // Takes the lock; SIP events reach the conferences from now on.
  void LoginSuccess();

  // Takes the lock; starts the list query. 0, E_WEM_ERR_SIPX_FAILED, or -1 when it could not
  // be filed.
  int PreQueryConfList();
  // The list query's challenge step: sends its request. 0 when sent or nothing is pending, the
  // list notification with -107 (no random string) or -103 (send failed).
  int SipxSndQueryConfListReq(SipEvent* pSipEvent, XmlCursor& doc);
  int SipxSndQueryConfListReq(SipEvent* pSipEvent, CSipBody& body, XmlCursor& doc);
  // The list (2042) or an authentication failure (1022) ends the query; the list notification,
  // 0 for any other cmd.
  int OnRcvQueryConfListRsp(int cmd, SipEvent* pSipEvent, CSipBody& body, XmlCursor& doc);

  // The registries, to read; they change only through the operations above.
  const std::map<long, CWemConference*>& Trans() const { return m_mapTrans; }
  const std::map<long, std::unique_ptr<CWemConference>>& Wems() const { return m_mapWem; }
  const std::map<long, std::unique_ptr<WemCmd>>& ListQueries() const { return m_mapCmd; }

 private:
  std::map<long, CWemConference*> m_mapTrans;  // transaction id -> conference, not owned

 public:
  std::recursive_mutex m_csLock;
  long m_lGuiStatus = 0;
  long m_lCurId = 0;

 private:
  // ---- the list query as the owner of its transactions' events (CWemEventOwner) ----
  WemCmd* FindCmd(long transId) const override;
  int FailCmd(SipEvent* pSipEvent, int result, XmlCursor& doc) override;  // EndListQuery
  int EndUnfinishedCmd(SipEvent* pSipEvent, int code, XmlCursor& doc) override;
  void TraceMisfit(int cmd, const WemCmd& pending) const override;
  bool TakeEmptyBody(SipEvent* pSipEvent) override;  // false: a cmd 0 that ends the query
  int OnBody(int cmd, SipEvent* pSipEvent, CSipBody& body, XmlCursor& doc) override;
  int OnSendInfoTimeout(SipEvent* pSipEvent, XmlCursor& doc) override;  // -105
  int OnTransportError(SipEvent* pSipEvent, XmlCursor& doc) override;   // -103

  // Ends the list query of transId with the one-element document of result.
  int EndListQuery(long transId, int result, XmlCursor& doc);
  // The host document of a 2042 answer; every listed server conference gets a local one.
  void BuildConfListDoc(XmlCursor& answer, XmlCursor& doc);
  // Takes localId out of confId's index entry, and the entry out when it empties.
  void UnindexConfId(long confId, long localId);

  WemAccount& m_account;   // the service's, not owned
  std::function<WemClock::time_point()> m_fnNow;  // null: steady_clock
  std::map<long, std::unique_ptr<CWemConference>> m_mapWem;  // local id -> conference, owned
  std::map<long, std::unique_ptr<WemCmd>> m_mapCmd;          // transaction id -> list query, owned
  // Server id -> local ids of the conferences holding it, so a server request finds its
  // conference without walking every conference.
  std::map<long, std::set<long>> m_mapConfIndex;
};
