#include "tools/wemhost/HostTap.h"

#include <pugixml.hpp>

#include "tools/toolkit/ToolNet.h"

namespace {

// The text of the "inf" body's child name, "" when absent or for another body.
std::string InfChild(const std::string& body, const char* name) {
  pugi::xml_document doc;
  if (body.empty() || !doc.load_buffer(body.data(), body.size())) return "";
  return doc.child("inf").child(name).text().get();
}

// label, then "cmd N" of an "inf" body and " res R" when the body has one.
std::string WithCmd(std::string label, const std::string& body) {
  const std::string strCmd = InfChild(body, "cmd");
  if (strCmd.empty()) return label;
  const std::string strRes = InfChild(body, "res");
  return label + " \u00b7 cmd " + strCmd + (strRes.empty() ? "" : " res " + strRes);
}

}  // namespace

CSipTap::CSipTap(std::shared_ptr<SipTransport> inner, CLadder* ladder) : m_pInner(std::move(inner)), m_pLadder(ladder) {}

long CSipTap::SendRequest(SipMessage* msg) {
  // The transport takes the message: read it before handing it on.
  // The arrow goes first: the answer may be drawn on the stack's thread before the send returns.
  const std::string strBody = toolkit::SipBodyText(msg);
  if (m_pLadder) m_pLadder->Arrow(ELane::Service, ELane::Server, WithCmd("INFO", strBody), strBody);
  const auto tSent = std::chrono::steady_clock::now();
  const long lTransId = m_pInner->SendRequest(msg);
  if (lTransId <= 0) {
    if (m_pLadder) m_pLadder->Arrow(ELane::Server, ELane::Service, "send failed (not sent)", "");
    return lTransId;
  }
  std::lock_guard<std::mutex> lock(m_csLock);
  if (m_setAnsweredEarly.erase(lTransId) == 0) m_mapPending[lTransId] = Sent{tSent, InfChild(strBody, "cmd")};
  return lTransId;
}

long CSipTap::BuildResponse(SipMessage** out, int status, long transId) {
  return m_pInner->BuildResponse(out, status, transId);
}

long CSipTap::SendResponse(long transId, SipMessage* rsp) {
  const long lStatus = rsp ? rsp->lStatusCode : 0;
  const std::string strBody = m_pLadder ? toolkit::SipBodyText(rsp) : "";
  const long lResult = m_pInner->SendResponse(transId, rsp);
  if (m_pLadder)
    m_pLadder->Arrow(ELane::Service, ELane::Server,
                     WithCmd(std::to_string(lStatus) + (lResult == 0 ? "" : " (not sent)"), strBody), strBody);
  return lResult;
}

void CSipTap::Shutdown() { m_pInner->Shutdown(); }

long CSipTap::OnSipStackEvent(SipEvent* pSipEvent) {
  SipMessage* pMsg = pSipEvent->pMessage;
  const long lStatus = pMsg->lStatusCode;
  const bool bAnswer = pSipEvent->lEventType != SIP_EVENT_REQUEST && lStatus >= 200;
  const std::string strBody = bAnswer || m_pLadder ? toolkit::SipBodyText(pMsg) : "";
  if (bAnswer) {
    const bool bCreated = InfChild(strBody, "cmd") == "2002";
    const std::string strCreated = bCreated ? InfChild(strBody, "id") : "";
    std::lock_guard<std::mutex> lock(m_csLock);
    if (m_mapPending.erase(pSipEvent->lTransId) == 0) m_setAnsweredEarly.insert(pSipEvent->lTransId);
    if (bCreated) m_strLastCreatedConf = strCreated;
  }
  if (!m_pLadder) return 0;
  std::string strLabel;
  switch (pSipEvent->lEventType) {
    case SIP_EVENT_REQUEST: strLabel = "INFO"; break;
    case SIP_EVENT_TIMEOUT: strLabel = "408 timeout (no answer in time)"; break;
    case SIP_EVENT_TRANSPORT_ERROR: strLabel = "503 transport error (not sent)"; break;
    default: strLabel = std::to_string(lStatus); break;
  }
  m_pLadder->Arrow(ELane::Server, ELane::Service, WithCmd(strLabel, strBody), strBody);
  return 0;
}

CSipTap::Pending CSipTap::PendingNow() const {
  Pending pending;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(m_csLock);
  pending.nCount = m_mapPending.size();
  for (const auto& sent : m_mapPending) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - sent.second.tSent);
    if (waited < pending.oldest) continue;
    pending.oldest = waited;
    pending.strOldestCmd = sent.second.strCmd;
  }
  return pending;
}

std::string CSipTap::LastCreatedConf() const {
  std::lock_guard<std::mutex> lock(m_csLock);
  return m_strLastCreatedConf;
}
