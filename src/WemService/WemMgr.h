// The conference manager: the service's SIP stack sink, its registries, login status and lock.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/SipStack.h"

class XmlCursor;
class CWemConference;
struct WemCmd;

class CWemMgr : public SipStackSink {
 public:
  CWemMgr();
  ~CWemMgr();
  CWemMgr(const CWemMgr&) = delete;
  CWemMgr& operator=(const CWemMgr&) = delete;

  long OnSipStackEvent(SipEvent* pSipEvent) override;
  std::string GetServiceName() override;

  // Routes a host message by module and function; takes no lock itself.
  int ProcUniSwitchMsg(int code, XmlCursor* pDoc, XmlCursor* pDoc2);

  long NextWemId();
  // The caller holds the lock. Null when no conference can be made (ids exhausted included).
  CWemConference* CreateWem();
  CWemConference* GetWemById(long id);
  CWemConference* GetWemByConfId(long confId);
  CWemConference* GetWemBySipEvent(SipEvent* pSipEvent);
  void RemoveWem(CWemConference* pWem);
  void ReleaseAllWem();
  // Enters transId -> conference in the transaction index (conferences call this).
  void AddTrans(long transId, CWemConference* pWem);
  // Brings the server-id index in step after pWem's server id changed from oldConfId;
  // CWemConference::SetConfId, the only writer of that id, calls it.
  void ReindexConfId(CWemConference* pWem, long oldConfId);

  int CreateConf(XmlCursor* pReq, XmlCursor* pReply);
  int CmdCallBackInMeeting(int func, XmlCursor* pReq);

  int SystemSetting(XmlCursor* pDoc);
  void Logout();
  void LoginSuccess();

  int PreQueryConfList();
  int SipxSndQueryConfListReq(SipEvent* pSipEvent, XmlCursor& doc);
  int OnRcvQueryConfListRsp(int cmd, SipEvent* pSipEvent, XmlCursor& doc);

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
  // An event of the list query's transaction, classified by its status alone.
  int OnListQueryEvent(SipEvent* pSipEvent, XmlCursor& doc);
  // Files the list query under transId, replacing any there.
  void FileListQuery(long transId, std::unique_ptr<WemCmd> pCmd);
  // Ends the list query of transId with the one-element document of result.
  int EndListQuery(long transId, int result, XmlCursor& doc);
  // The host document of a 2042 answer; every listed server conference gets a local one.
  void BuildConfListDoc(XmlCursor& answer, XmlCursor& doc);
  void UnindexConfId(long confId, long localId);

  std::map<long, std::unique_ptr<CWemConference>> m_mapWem;  // local id -> conference
  std::map<long, std::unique_ptr<WemCmd>> m_mapCmd;          // transaction id -> list query
  // Server id -> local ids of the conferences holding it, so a server request finds its
  // conference without walking every conference.
  std::map<long, std::set<long>> m_mapConfIndex;
};

// The manager of the current service instance, or null when stopped.
CWemMgr* CurrentWemMgr();
