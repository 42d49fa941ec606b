// The steps every command's road shares, for the conferences and the manager's list query.
#include "src/WemService/WemCmdRoad.h"

#include <new>
#include <string>

#include "platform/SipStack.h"
#include "src/WemService/WemCommon.h"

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

EChallenge AnswerChallenge(WemCmdMap& cmds, SipEvent* pSipEvent, const std::function<long(WemCmd&)>& send,
                           long* pNewTransId) {
  const long oldTransId = pSipEvent->lTransId;
  WemCmd* pCmd = FindFiledCmd(cmds, oldTransId);
  if (!pCmd) return EChallenge::kNoCmd;
  pCmd->m_strRdes = GetInfoElem(GetSipBody(pSipEvent), "rdes");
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
