// The conference manager: registries, host message routing, settings and login, SIP event
// routing with host notifications, and its own conference list query.
#include "src/WemService/WemMgr.h"

#include <cstdint>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "crypto/Credentials.h"
#include "include/ComponentCommon/commonFunc.h"
#include "platform/HostBus.h"
#include "platform/XmlCursor.h"
#include "src/WemService/WemAccount.h"
#include "src/WemService/WemCmdRoad.h"
#include "src/WemService/WemCommon.h"
#include "src/WemService/WemConference.h"
#include "tracelog/TraceLog.h"

namespace {

constexpr long kMaxWemId = INT32_MAX;

// Account texts of 20 characters or fewer are the user part itself; longer ones are encrypted.
constexpr size_t kPlainUserUriMax = 20;
constexpr size_t kInnerKeyLength = 24;

// The one-element failure document of the list query.
void BuildListResult(XmlCursor& doc, int result) {
  doc.AppendElem("wem");
  doc.AppendChild("result", result);
}

// Missing inputs are handed on as empty documents, which every reader treats as absent.
XmlCursor* OrEmpty(XmlCursor* pDoc, XmlCursor& empty) { return pDoc != nullptr ? pDoc : &empty; }

bool IsProvisionalAnswer(const SipEvent* pSipEvent) {
  return pSipEvent->lEventType == SIP_EVENT_RESPONSE && StatusClassOf(pSipEvent) == EStatusClass::kProvisional;
}

void RaiseAll(const std::vector<WemOutcome>& outcomes) {
  for (const WemOutcome& outcome : outcomes) {
    XmlCursor doc(outcome.strDoc);
    HostNotify(WemNotifyCode(outcome.nFn), &doc, 0);
  }
}

}  // namespace

// ---- construction and teardown ----

CWemMgr::CWemMgr(WemAccount& account) : CWemEventOwner(kListQueryEvents), m_account(account) {
  if (SipStackRegisterSink(this) != 0) WEM_TRACE("[Error] Sip Register failed.");
}

CWemMgr::~CWemMgr() {
  if (!m_mapWem.empty()) ReleaseAllWem();
  SipStackUnregisterSink(this);
  m_mapCmd.clear();
}

std::string CWemMgr::GetServiceName() { return "WEM_SERVICE"; }

// ---- registries ----

long CWemMgr::NextWemId() {
  CLocker lock(m_csLock);
  // Ids are never reused, so the counter stops at the last 32-bit value instead of wrapping.
  if (m_lCurId >= kMaxWemId) return 0;
  return ++m_lCurId;
}

CWemConference* CWemMgr::CreateWem() {
  WEM_TRACE("Enter CWemMgr::CreateWem().");
  // Checked before allocating, so a refused creation consumes no id.
  std::unique_ptr<CWemConference> pWem(
      m_lCurId < kMaxWemId ? new (std::nothrow) CWemConference(*this, m_account) : nullptr);
  if (pWem == nullptr) {
    WEM_TRACE("[Error] Alloc memory for wem failed.");
    WEM_TRACE("Leave CWemMgr::CreateWem().");
    return nullptr;
  }
  pWem->m_lId = NextWemId();
  CWemConference* pCreated = pWem.get();
  m_mapWem[pCreated->m_lId] = std::move(pWem);
  WEM_TRACE("Leave CWemMgr::CreateWem().");
  return pCreated;
}

CWemConference* CWemMgr::GetWemById(long id) {
  if (id <= 0) return nullptr;
  auto it = m_mapWem.find(id);
  return it != m_mapWem.end() ? it->second.get() : nullptr;
}

CWemConference* CWemMgr::GetWemByConfId(long confId) {
  if (confId <= 0) return nullptr;
  auto indexed = m_mapConfIndex.find(confId);
  if (indexed != m_mapConfIndex.end()) {
    // Local ids ascend, so the first holder found is the one with the lowest local id.
    for (long localId : indexed->second) {
      CWemConference* pWem = GetWemById(localId);
      if (pWem != nullptr && pWem->ConfId() == confId) return pWem;
    }
  }
  return nullptr;
}

CWemConference* CWemMgr::GetWemBySipEvent(SipEvent* pSipEvent) {
  CSipBody body(pSipEvent);
  return GetWemBySipEvent(pSipEvent, body);
}

CWemConference* CWemMgr::GetWemBySipEvent(SipEvent* pSipEvent, CSipBody& body) {
  WEM_TRACE("Enter CWemMgr::GetWemBySipEvent().");
  CWemConference* pWem = nullptr;
  switch (pSipEvent->lEventType) {
    case SIP_EVENT_RESPONSE:
    case SIP_EVENT_TIMEOUT:
    case SIP_EVENT_TRANSPORT_ERROR: {
      auto it = m_mapTrans.find(pSipEvent->lTransId);
      if (it != m_mapTrans.end()) pWem = it->second;
      break;
    }
    case SIP_EVENT_REQUEST: {
      long confId = StrToLong(body.Read().Elem("id"));
      pWem = GetWemByConfId(confId);
      if (pWem == nullptr && confId != 0) {
        WEM_TRACE("[Error] Wem %d not found. Recv SIP Body:%s", static_cast<int>(confId),
                  MaskSecrets(body.Text()).c_str());
      }
      break;
    }
    default:
      break;
  }
  WEM_TRACE("Leave CWemMgr::GetWemBySipEvent().");
  return pWem;
}

void CWemMgr::AddTrans(long transId, CWemConference* pWem) { m_mapTrans[transId] = pWem; }

WemClock::time_point CWemMgr::Now() const { return m_fnNow ? m_fnNow() : WemClock::now(); }

void CWemMgr::SetClock(std::function<WemClock::time_point()> now) {
  CLocker lock(m_csLock);
  m_fnNow = std::move(now);
}

void CWemMgr::EndOverdueLists() {
  std::vector<WemOutcome> overdue;
  const WemClock::time_point now = Now();
  for (auto& entry : m_mapWem) entry.second->FailOverdueLists(now, &overdue);
  // Raised once the queries are gone, so that a host calling back finds none of them.
  RaiseAll(overdue);
}

void CWemMgr::ReindexConfId(CWemConference* pWem, long oldConfId) {
  if (pWem == nullptr || pWem->ConfId() == oldConfId) return;
  UnindexConfId(oldConfId, pWem->m_lId);
  if (pWem->ConfId() > 0) m_mapConfIndex[pWem->ConfId()].insert(pWem->m_lId);
}

void CWemMgr::UnindexConfId(long confId, long localId) {
  auto it = m_mapConfIndex.find(confId);
  if (it == m_mapConfIndex.end()) return;
  it->second.erase(localId);
  if (it->second.empty()) m_mapConfIndex.erase(it);
}

void CWemMgr::RemoveWem(CWemConference* pWem) {
  if (pWem == nullptr) return;
  auto it = m_mapWem.find(pWem->m_lId);
  if (it == m_mapWem.end() || it->second.get() != pWem) return;  // not ours to release
  std::unique_ptr<CWemConference> pRemoved = std::move(it->second);
  m_mapWem.erase(it);
  for (auto trans = m_mapTrans.begin(); trans != m_mapTrans.end();) {
    trans = trans->second == pWem ? m_mapTrans.erase(trans) : std::next(trans);
  }
  UnindexConfId(pWem->ConfId(), pWem->m_lId);
}

void CWemMgr::ReleaseAllWem() {
  WEM_TRACE("Enter CWemMgr::ReleaseAllWem().");
  // In ascending local id. No "[Exception] delete pWem" catch: destructors are noexcept.
  for (auto& entry : m_mapWem) entry.second.reset();
  m_mapWem.clear();
  m_mapTrans.clear();
  m_mapConfIndex.clear();
  WEM_TRACE("Leave CWemMgr::ReleaseAllWem().");
}

// ---- host message routing ----

int CWemMgr::ProcUniSwitchMsg(int code, XmlCursor* pDoc, XmlCursor* pDoc2) {
  WEM_TRACE("Enter CWemMgr::ProcUniSwitchMsg().");
  if (pDoc != nullptr) pDoc->Rewind();
  if (pDoc2 != nullptr) pDoc2->Rewind();

  const int module = WEM_MSG_MODULE(code);
  const int func = WEM_MSG_FUNCTION(code);
  int result = 0;
  if (module == WEM_MODULE) {
    if (func == WEM_FN_CREATE_CONF) {
      result = CreateConf(pDoc, pDoc2);
    } else if (func == WEM_FN_QUERY_CONF_LIST) {
      result = PreQueryConfList();
    } else if (FindCmdRoad(func) != nullptr) {
      result = CmdCallBackInMeeting(func, pDoc);
    } else {
      WEM_TRACE("This function is not implemented:%d.", code);
      result = WEM_RET_NOT_IMPLEMENTED;
    }
  } else if (module == WEM_ACCOUNT_MODULE) {
    switch (func) {
      case WEM_FN_SYSTEM_SETTING:
        result = SystemSetting(pDoc);
        break;
      case WEM_FN_LOGOUT:
        Logout();
        break;
      case WEM_FN_LOGIN_SUCCESS:
        LoginSuccess();
        break;
      default:
        WEM_TRACE("This function is not implemented:%d", func);
        result = WEM_RET_NOT_IMPLEMENTED;
        break;
    }
  } else {
    WEM_TRACE("This is not a WEM Message:%d", code);
    result = WEM_RET_NOT_WEM_MESSAGE;
  }
  WEM_TRACE("Leave CWemMgr::ProcUniSwitchMsg().");
  return result;
}

int CWemMgr::CreateConf(XmlCursor* pReq, XmlCursor* pReply) {
  WEM_TRACE("Enter CWemMgr::CreateConf().");
  CLocker lock(m_csLock);
  EndOverdueLists();
  XmlCursor emptyReq;
  XmlCursor scratchReply;
  pReq = OrEmpty(pReq, emptyReq);
  pReply = OrEmpty(pReply, scratchReply);

  CWemConference* pWem = CreateWem();
  if (pWem == nullptr) {
    WEM_TRACE("[Error] Create Wem failed.");
    pReply->AppendElem("wem");
    pReply->AppendChild("id", 0);
    WEM_TRACE("Leave CWemMgr::CreateConf().");
    return -1;
  }
  int result = pWem->PreCreateConf(pReq, pReply);
  // The refused conference's id stays consumed: the host may already hold it from the reply.
  if (result != 0) RemoveWem(pWem);
  WEM_TRACE("Leave CWemMgr::CreateConf().");
  return result;
}

int CWemMgr::CmdCallBackInMeeting(int func, XmlCursor* pReq) {
  WEM_TRACE("Enter CWemMgr::CmdCallBackInMeeting().");
  CLocker lock(m_csLock);
  EndOverdueLists();
  XmlCursor emptyReq;
  pReq = OrEmpty(pReq, emptyReq);

  if (!pReq->SeekElem("wem")) {
    WEM_TRACE("[Error] node \"wem\" not found.\nLeave CWemMgr::CmdCallBackInMeeting().");
    return -1;
  }
  if (!pReq->SeekChild("id")) {
    WEM_TRACE("[Error] node \"id\" not found.\nLeave CWemMgr::CmdCallBackInMeeting().");
    return E_WEM_ERR_NOT_INCLUDE_ID;
  }
  std::string idText = pReq->ChildText();
  if (idText.empty()) {
    WEM_TRACE("[Error] node \"id\" is empty.\nLeave CWemMgr::CmdCallBackInMeeting().");
    return E_WEM_ERR_NOT_INCLUDE_ID;
  }
  long id = StrToLong(idText);
  if (id <= 0) {
    WEM_TRACE("[Error] wem id <= 0.\nLeave CWemMgr::CmdCallBackInMeeting().");
    return -1;
  }
  CWemConference* pWem = GetWemById(id);
  if (pWem == nullptr) {
    WEM_TRACE("[Error] pWem is null.\nLeave CWemMgr::CmdCallBackInMeeting().");
    return E_WEM_ERR_CONF_NOT_EXIST;
  }

  const WemCmdRoad* pRoad = FindCmdRoad(func);
  int result = pRoad && pRoad->pPre ? pRoad->pPre(*pWem, func, pReq) : WEM_RET_NOT_IMPLEMENTED;
  WEM_TRACE("Leave CWemMgr::CmdCallBackInMeeting().");
  return result;
}

// ---- system settings and login state ----

int CWemMgr::SystemSetting(XmlCursor* pDoc) {
  WEM_TRACE("Enter CWemMgr::SystemSetting().");
  CLocker lock(m_csLock);
  EndOverdueLists();
  XmlCursor emptyDoc;
  pDoc = OrEmpty(pDoc, emptyDoc);
  if (pDoc->SeekPath("/system-settings/log-switch/wem", 0)) {
    g_TraceLog.SetSwitch(pDoc->ElemText() != "0");
  }

  // Required settings in reading order; the two credentials are stored as they are read.
  struct Required {
    const char* szName;
    std::string* pValue;
  };
  std::string userUri, password, innerKey, proxyIp, accessNumber;
  const Required required[] = {
      {"user-uri", &userUri},         {"password", &password},
      {"inner-key", &innerKey},       {"proxy-ip", &proxyIp},
      {"access-number", &accessNumber}, {"uc-number", &m_account.m_strUcNumber},
      {"uc-password", &m_account.m_strUcPassword},
  };
  for (const Required& item : required) {
    std::string path = std::string("/system-settings/") + item.szName;
    if (!pDoc->SeekPath(path.c_str(), 0)) {
      WEM_TRACE("[Error] node \"%s\" not found.\nLeave CWemMgr::SystemSetting().", item.szName);
      return -1;
    }
    *item.pValue = pDoc->ElemText();
  }

  std::string userPart = userUri;
  if (userUri.size() > kPlainUserUriMax) {
    // A short inner key gives what it has: never read past its end.
    std::string account = DecryptWithPairKey(innerKey.substr(0, kInnerKeyLength), userUri, password);
    size_t end = account.find_first_of(",;");
    if (end == std::string::npos) return -1;
    userPart = account.substr(0, end);
  }
  m_account.m_strUserUri = "sip:" + userPart + "@" + proxyIp;
  m_account.m_strConfUri = "sip:" + accessNumber + "@" + proxyIp;
  WEM_TRACE("Leave CWemMgr::SystemSetting().");
  return 0;
}

void CWemMgr::Logout() {
  CLocker lock(m_csLock);
  // A query already past its due time has timed out; only the others hear of the logout.
  EndOverdueLists();
  m_lGuiStatus = E_STATUS_LOGOUT;
  // Dropped locally only, but every command still pending hears that the session ended.
  std::vector<WemOutcome> ended;
  for (auto& entry : m_mapWem) entry.second->FailPendingCmds(WEM_RESULT_ENDED, &ended);
  for (const auto& query : m_mapCmd) {
    XmlCursor doc;
    BuildListResult(doc, WEM_RESULT_ENDED);
    ended.push_back({query.second->m_pRoad->nResultFn, doc.DocText()});
  }
  m_mapCmd.clear();
  if (!m_mapWem.empty()) ReleaseAllWem();
  // Raised once the records are gone, so that a host calling back finds the session as it is.
  RaiseAll(ended);
}

void CWemMgr::LoginSuccess() {
  CLocker lock(m_csLock);
  EndOverdueLists();
  m_lGuiStatus = E_STATUS_LOGIN_SUCCESS;
}

// ---- SIP event routing and host notifications ----

long CWemMgr::OnSipStackEvent(SipEvent* pSipEvent) {
  WEM_TRACE("Enter CWemMgr::OnSipStackEvent().");
  if (pSipEvent == nullptr) {
    WEM_TRACE("[Error] pSipEvent is null.\nLeave CWemMgr::OnSipStackEvent().");
    return 0;
  }
  try {
    CLocker lock(m_csLock);
    if (m_lGuiStatus != E_STATUS_LOGIN_SUCCESS) {
      WEM_TRACE("GuiStatus is not E_STATUS_LOGIN_SUCCESS.\nLeave CWemMgr::OnSipStackEvent().");
      return -1;
    }
    // Before the event's own work, so that a list arriving late finds its query already ended.
    EndOverdueLists();
    XmlCursor doc;
    CSipBody body(pSipEvent);  // read once, by whichever step needs it first
    int fn = 0;
    std::vector<WemOutcome> ended;  // the failures of what an ending conference leaves pending
    if (m_mapCmd.count(pSipEvent->lTransId) != 0) {
      fn = DispatchSipEvent(*this, pSipEvent, body, doc);
    } else {
      CWemConference* pWem = GetWemBySipEvent(pSipEvent, body);
      if (pWem == nullptr) {
        WEM_TRACE("[Error] Wem object not found.\nLeave CWemMgr::OnSipStackEvent().");
        return -1;
      }
      // A transaction reaches its conference once, on its first final event: a provisional
      // answer leaves the command waiting, so the final answer must still find its way back.
      if (!IsProvisionalAnswer(pSipEvent)) m_mapTrans.erase(pSipEvent->lTransId);
      fn = DispatchSipEvent(*pWem, pSipEvent, body, doc);
      if (pWem->State() == E_CONF_STATE_ENDED) {
        pWem->FailPendingCmds(WEM_RESULT_ENDED, &ended);
        RemoveWem(pWem);
      }
    }
    if (fn != 0) HostNotify(WemNotifyCode(fn), &doc, 0);
    RaiseAll(ended);
  } catch (...) {
    WEM_TRACE("[Exception] CWemMgr::OnSipStackEvent\nLeave CWemMgr::OnSipStackEvent().");
    return -1;
  }
  WEM_TRACE("Leave CWemMgr::OnSipStackEvent().");
  return 0;
}

// ---- the list query's bookkeeping ----

int CWemMgr::EndListQuery(long transId, int result, XmlCursor& doc) {
  BuildListResult(doc, result);
  m_mapCmd.erase(transId);
  return WEM_FN_NTF_QUERY_CONF_LIST;
}

WemCmd* CWemMgr::FindCmd(long transId) const { return FindFiledCmd(m_mapCmd, transId); }

int CWemMgr::FailCmd(SipEvent* pSipEvent, int result, XmlCursor& doc) {
  // The query is over: keeping it would only let m_mapCmd grow.
  return EndListQuery(pSipEvent->lTransId, result, doc);
}

int CWemMgr::EndUnfinishedCmd(SipEvent* pSipEvent, int code, XmlCursor& doc) {
  // A final answer that does not end the query ends its transaction.
  if (m_mapCmd.count(pSipEvent->lTransId) == 0) return code;
  return EndListQuery(pSipEvent->lTransId, WEM_RESULT_ANSWER_UNREADABLE, doc);
}

void CWemMgr::TraceMisfit(int, const WemCmd&) const {
  WEM_TRACE("[Error] The answer did not finish the conference list query.");
}

bool CWemMgr::TakeEmptyBody(SipEvent*) { return false; }

int CWemMgr::OnBody(int cmd, SipEvent* pSipEvent, CSipBody& body, XmlCursor& doc) {
  switch (cmd) {
    case WEM_CMD_RAND_STR_RSP: return SipxSndQueryConfListReq(pSipEvent, body, doc);
    case WEM_CMD_AUTH_FAILED_RSP:
    case WEM_CMD_QUERY_CONF_LIST_RSP: return OnRcvQueryConfListRsp(cmd, pSipEvent, body, doc);
    default: return WEM_FN_NONE;
  }
}

// As for every command: a time-out is -105, a request that could not reach the server -103.
int CWemMgr::OnSendInfoTimeout(SipEvent* pSipEvent, XmlCursor& doc) {
  WEM_TRACE("[Info] Received Sip Response, status code is : %d .", static_cast<int>(StatusOf(pSipEvent)));
  return EndListQuery(pSipEvent->lTransId, WEM_RESULT_TIMEOUT, doc);
}

int CWemMgr::OnTransportError(SipEvent* pSipEvent, XmlCursor& doc) {
  WEM_TRACE("[Info] Received Sip Response, status code is : %d .", static_cast<int>(StatusOf(pSipEvent)));
  return EndListQuery(pSipEvent->lTransId, WEM_RESULT_SEND_FAILED, doc);
}

void CWemMgr::BuildConfListDoc(XmlCursor& answer, XmlCursor& doc) {
  doc.AppendElem("wem");
  answer.RewindChild();
  if (answer.SeekChild("res")) doc.AppendChild("result", answer.ChildText());
  answer.RewindChild();
  if (answer.SeekChild("total")) doc.AppendChild("total", answer.ChildText());
  answer.RewindChild();
  if (!answer.SeekChild("conf-info")) return;

  doc.AppendChild("conference-list");
  doc.Descend();
  answer.Descend();
  int count = 0;
  while (answer.SeekChild("conf")) {
    long confId = StrToLong(answer.ChildAttr("id"));
    if (confId < 1) continue;
    CWemConference* pWem = GetWemByConfId(confId);
    if (pWem == nullptr) {
      pWem = CreateWem();
      if (pWem == nullptr) continue;
      pWem->SetConfId(confId);
    }
    ++count;
    doc.AppendChild("conference");
    doc.SetChildAttr("id", pWem->m_lId);
  }
  doc.Ascend();
  answer.Ascend();
  doc.RewindChild();
  if (doc.SeekChild("total")) {
    doc.SetChildText(count);
  } else {
    doc.AppendChild("total", count);
  }
}

// ---- conference list query ----

int CWemMgr::PreQueryConfList() {
  WEM_TRACE("Enter CWemMgr::PreQueryConfList().");
  // Held across sending and filing, so the answer cannot overtake the filing.
  CLocker lock(m_csLock);
  EndOverdueLists();
  const int result = StartRoad(m_account, [this](long transId) {
    if (FileCmd(m_mapCmd, transId, *FindCmdRoad(WEM_FN_QUERY_CONF_LIST)) != nullptr) return 0;
    WEM_TRACE("[Error] Alloc memory for pCmdQuery failed.\nLeave CWemMgr::PreQueryConfList().");
    return -1;
  });
  if (result != -1) WEM_TRACE("Leave CWemMgr::PreQueryConfList().");
  return result;
}

int CWemMgr::SipxSndQueryConfListReq(SipEvent* pSipEvent, XmlCursor& doc) {
  CSipBody body(pSipEvent);
  return SipxSndQueryConfListReq(pSipEvent, body, doc);
}

int CWemMgr::SipxSndQueryConfListReq(SipEvent* pSipEvent, CSipBody& body, XmlCursor& doc) {
  WEM_TRACE("Enter CWemMgr::SipxSndQueryConfListReq().");
  int fn = 0;
  long newTransId = 0;
  const auto send = [&](WemCmd& cmd) {
    XmlCursor request;
    BuildBaseCmdBody(request, cmd.m_strRdes, cmd.m_pRoad->nRequestCmd);
    const long transId = SipxSendInfo(m_account, request.DocText());
    if (transId < 0) {
      BuildListResult(doc, WEM_RESULT_SEND_FAILED);
      fn = WEM_FN_NTF_QUERY_CONF_LIST;
    }
    return transId;
  };
  switch (AnswerChallenge(m_mapCmd, pSipEvent, body, send, &newTransId)) {
    case EChallenge::kNoCmd:
      WEM_TRACE("Leave CWemMgr::SipxSndQueryConfListReq() : WemCmd not found.");
      return 0;
    case EChallenge::kNoRdes:
      WEM_TRACE("[Error] node \"rdes\" not found.\nLeave CWemMgr::SipxSndQueryConfListReq().");
      return EndListQuery(pSipEvent->lTransId, WEM_RESULT_ANSWER_UNREADABLE, doc);
    case EChallenge::kSent:
    case EChallenge::kNotSent:
      break;
  }
  WEM_TRACE("Leave CWemMgr::SipxSndQueryConfListReq().");
  return fn;
}

int CWemMgr::OnRcvQueryConfListRsp(int cmd, SipEvent* pSipEvent, CSipBody& body, XmlCursor& doc) {
  WEM_TRACE("Enter CWemMgr::OnRcvQueryConfListRsp().");
  XmlCursor& answer = body.Read().Doc();
  int fn = 0;
  if (cmd == WEM_CMD_QUERY_CONF_LIST_RSP) {
    BuildConfListDoc(answer, doc);
    fn = WEM_FN_NTF_QUERY_CONF_LIST;
  } else if (cmd == WEM_CMD_AUTH_FAILED_RSP) {
    doc.AppendElem("wem");
    answer.RewindChild();
    if (answer.SeekChild("res")) {
      doc.AppendChild("result", ResToResult(answer.ChildText()));
    } else {
      doc.AppendChild("result", WEM_RESULT_AUTH_RES_0);
    }
    fn = WEM_FN_NTF_QUERY_CONF_LIST;
  }
  m_mapCmd.erase(pSipEvent->lTransId);
  WEM_TRACE("Leave CWemMgr::OnRcvQueryConfListRsp().");
  return fn;
}
