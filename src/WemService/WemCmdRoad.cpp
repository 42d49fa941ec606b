// The steps every command's road shares, for the conferences and the manager's list query.
#include "src/WemService/WemCmdRoad.h"

#include <new>
#include <string>

#include "include/ComponentCommon/ComSipParser.h"
#include "include/ComponentCommon/commonFunc.h"
#include "platform/SipStack.h"
#include "platform/XmlCursor.h"
#include "src/WemService/WemCommon.h"
#include "tracelog/TraceLog.h"

namespace {

bool InRange(long value, long low, long high) { return value >= low && value <= high; }

}  // namespace

long StatusOf(const SipEvent* pSipEvent) {
  return pSipEvent->pMessage != nullptr ? pSipEvent->pMessage->lStatusCode : 0;
}

long FailureResultOf(const SipEvent* pSipEvent) {
  constexpr long kRequestTimeout = 408;
  return StatusOf(pSipEvent) == kRequestTimeout ? WEM_RESULT_TIMEOUT : WEM_RESULT_ERROR_STATUS;
}

EStatusClass StatusClassOf(const SipEvent* pSipEvent) {
  const long status = StatusOf(pSipEvent);
  if (InRange(status, 400, 699)) return EStatusClass::kFailure;
  if (InRange(status, 100, 199)) return EStatusClass::kProvisional;
  // A redirection ends the transaction, and the service follows none.
  if (InRange(status, 300, 399)) return EStatusClass::kRedirect;
  return EStatusClass::kBody;
}

int StartRoad(const WemAccount& account, const std::function<int(long transId)>& file) {
  const long transId = SipxSendRandStrReq(account);
  return transId < 0 ? E_WEM_ERR_SIPX_FAILED : file(transId);
}

WemCmd* FileCmd(WemCmdMap& cmds, long transId, const WemCmdRoad& road) {
  std::unique_ptr<WemCmd> pCmd(new (std::nothrow) WemCmd(road));
  if (!pCmd) return nullptr;
  WemCmd* pFiled = pCmd.get();
  cmds[transId] = std::move(pCmd);
  return pFiled;
}

WemCmd* FindFiledCmd(const WemCmdMap& cmds, long transId) {
  auto it = cmds.find(transId);
  return it == cmds.end() ? nullptr : it->second.get();
}

bool AnswerFits(const WemCmd* pCmd, int cmd) {
  if (!pCmd) return false;
  if (cmd == WEM_CMD_AUTH_FAILED_RSP) return true;
  if (!pCmd->m_bRequestSent) return cmd == WEM_CMD_RAND_STR_RSP;
  return pCmd->m_pRoad->nAnswerCmd == cmd;
}

EChallenge AnswerChallenge(WemCmdMap& cmds, SipEvent* pSipEvent, CSipBody& body,
                           const std::function<long(WemCmd&)>& send, long* pNewTransId) {
  const long oldTransId = pSipEvent->lTransId;
  WemCmd* pCmd = FindFiledCmd(cmds, oldTransId);
  if (!pCmd) return EChallenge::kNoCmd;
  pCmd->m_strRdes = body.Read().Elem("rdes");
  if (pCmd->m_strRdes.empty()) return EChallenge::kNoRdes;
  const long newTransId = send(*pCmd);
  auto node = cmds.extract(oldTransId);
  if (newTransId <= 0) return EChallenge::kNotSent;
  pCmd->m_bRequestSent = true;
  node.key() = newTransId;
  cmds.erase(newTransId);
  cmds.insert(std::move(node));
  *pNewTransId = newTransId;
  return EChallenge::kSent;
}

namespace {

// The body of an answer or request whose status lets it carry one.
int DispatchBody(CWemEventOwner& owner, SipEvent* pSipEvent, CSipBody& sipBody, XmlCursor& doc) {
  const bool bAnswer = pSipEvent->lEventType == SIP_EVENT_RESPONSE;
  CInfReader& body = sipBody.Read();
  WEM_TRACE("Recv SIP Body:%s", MaskSecrets(sipBody.Text()).c_str());
  int code = WEM_FN_NONE;
  if (!sipBody.Text().empty() || !owner.TakeEmptyBody(pSipEvent)) {
    const int cmd = static_cast<int>(StrToLong(body.Elem("cmd")));
    const WemCmd* pCmd = bAnswer ? owner.FindCmd(pSipEvent->lTransId) : nullptr;
    if (!bAnswer && IsAnswerCmd(cmd)) {
      // Only its own command's transaction can carry an answer; the request stays unanswered
      // here, for the stack to end.
      WEM_TRACE("[Error] A server request with the answer cmd %d is not acted on.", cmd);
    } else if (!bAnswer || AnswerFits(pCmd, cmd)) {
      code = owner.OnBody(cmd, pSipEvent, sipBody, doc);
    } else if (pCmd) {
      owner.TraceMisfit(cmd, *pCmd);
    }
  }
  // A final answer ends its transaction: a command still waiting on it would wait forever.
  return bAnswer ? owner.EndUnfinishedCmd(pSipEvent, code, doc) : code;
}

}  // namespace

int DispatchSipMsg(CWemEventOwner& owner, SipEvent* pSipEvent, CSipBody& body, XmlCursor& doc) {
  const WemEventRules& rules = owner.Rules();
  if (rules.szEnter) WEM_TRACE("%s", rules.szEnter);
  WEM_TRACE("[Info] Received Sip Response, status code is : %d .", static_cast<int>(StatusOf(pSipEvent)));
  const auto leave = [&rules](int code) {
    if (rules.szLeave) WEM_TRACE("%s", rules.szLeave);
    return code;
  };
  const bool bAnswer = pSipEvent->lEventType == SIP_EVENT_RESPONSE;
  switch (StatusClassOf(pSipEvent)) {
    case EStatusClass::kFailure:
      leave(WEM_FN_NONE);
      return owner.FailCmd(pSipEvent, static_cast<int>(FailureResultOf(pSipEvent)), doc);
    // A provisional answer: the final one is still to come.
    case EStatusClass::kProvisional: return leave(WEM_FN_NONE);
    case EStatusClass::kRedirect:
      return leave(bAnswer ? owner.EndUnfinishedCmd(pSipEvent, WEM_FN_NONE, doc) : WEM_FN_NONE);
    case EStatusClass::kBody: break;
  }
  const bool bRequest = pSipEvent->lEventType == SIP_EVENT_REQUEST;
  if (!bAnswer && !(bRequest && rules.bServerRequests)) return leave(WEM_FN_NONE);
  return leave(DispatchBody(owner, pSipEvent, body, doc));
}

namespace {

// The stack may say why a request could not reach the server (a TLS check that refused the
// server's certificate, say) in a Reason header of the transport error: for whoever reads the log.
void TraceTransportFailure(SipEvent* pSipEvent) {
  std::string strReason;
  if (CComSipParser::GetReason(pSipEvent->pMessage, strReason) && !strReason.empty())
    WEM_TRACE("[Info] Transport failure: %s", strReason.c_str());
}

}  // namespace

int DispatchSipEvent(CWemEventOwner& owner, SipEvent* pSipEvent, CSipBody& body, XmlCursor& doc) {
  switch (pSipEvent->lEventType) {
    case SIP_EVENT_TIMEOUT: return owner.OnSendInfoTimeout(pSipEvent, doc);
    case SIP_EVENT_TRANSPORT_ERROR:
      TraceTransportFailure(pSipEvent);
      return owner.OnTransportError(pSipEvent, doc);
    default: return DispatchSipMsg(owner, pSipEvent, body, doc);
  }
}
