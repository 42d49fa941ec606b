#include "tools/confsim/SimSipBinding.h"

#include "platform/SipMessage.h"
#include "tools/confsim/SimLog.h"
#include "tools/toolkit/ToolNet.h"

namespace {

std::string ParamOf(osip_via_t* pVia, const char* name) {
  osip_generic_param_t* pParam = nullptr;
  if (osip_via_param_get_byname(pVia, const_cast<char*>(name), &pParam) != 0 || !pParam || !pParam->gvalue)
    return "";
  return pParam->gvalue;
}

// The client as its request shows it: the user of From, at the address the request came from
// (the top Via's received and rport, which the transport records), and the URI it addressed.
bool ClientOf(SipMessage* pMsg, SimClient* pClient, std::string* pSource) {
  osip_message_t* pSip = pMsg->pOsip;
  auto* pVia = pSip ? static_cast<osip_via_t*>(osip_list_get(&pSip->vias, 0)) : nullptr;
  if (!pVia || !pVia->host) return false;
  std::string strHost = ParamOf(pVia, "received");
  if (strHost.empty()) strHost = pVia->host;
  if (strHost.find(':') != std::string::npos && strHost.front() != '[') strHost = "[" + strHost + "]";
  std::string strPort = ParamOf(pVia, "rport");
  if (strPort.empty()) strPort = pVia->port ? pVia->port : "5060";
  *pSource = strHost + ":" + strPort;

  const osip_from_t* pFrom = pSip->from;
  const std::string strUser = pFrom && pFrom->url && pFrom->url->username ? pFrom->url->username : "";
  pClient->m_strUri = "sip:" + (strUser.empty() ? "" : strUser + "@") + *pSource;
  // Back over the transport the client came on: its connection, while it lasts.
  const std::string strProto = pVia->protocol ? pVia->protocol : "UDP";
  if (strProto == "TCP" || strProto == "tcp") pClient->m_strUri += ";transport=tcp";
  if (strProto == "TLS" || strProto == "tls") pClient->m_strUri += ";transport=tls";
  char* pText = nullptr;
  if (pSip->to && pSip->to->url && SipUriToText(pSip->to->url, &pText) == 0 && pText) pClient->m_strLocalUri = pText;
  SipFree(pText);
  if (pClient->m_strLocalUri.empty()) pClient->m_strLocalUri = "sip:conference@" + *pSource;
  return true;
}

}  // namespace

long CSimSipBinding::OnSipStackEvent(SipEvent* pSipEvent) {
  try {
    switch (pSipEvent->lEventType) {
      case SIP_EVENT_REQUEST:
        OnRequest(*pSipEvent);
        break;
      case SIP_EVENT_RESPONSE:
        OnOutcome(*pSipEvent, "answered");
        break;
      case SIP_EVENT_TIMEOUT:
        OnOutcome(*pSipEvent, "timeout");
        break;
      case SIP_EVENT_TRANSPORT_ERROR:
        OnOutcome(*pSipEvent, "transport-error");
        break;
      default:
        break;
    }
  } catch (...) {
    // Out of memory on the stack thread: this event is lost, the next one is served.
  }
  return 0;
}

void CSimSipBinding::OnRequest(const SipEvent& event) {
  SimClient client;
  std::string strSource;
  if (!m_pServer || !ClientOf(event.pMessage, &client, &strSource)) return;
  const SimAnswer answer = m_pServer->OnRequest(toolkit::SipBodyText(event.pMessage), client, strSource);
  if (answer.m_nStatus == 0) return;
  SipMessage* pRsp = nullptr;
  if (SipInfoBuildResponse(&pRsp, answer.m_nStatus, event.lTransId) != 0) {
    SimLogLine("error cannot build the answer to " + strSource);
    return;
  }
  if (!answer.m_strBody.empty()) {
    SipMsgSetContentType(pRsp, "text/xml");
    SipMsgSetBody(pRsp, answer.m_strBody.data(), answer.m_strBody.size());
  }
  if (SipInfoSendResponse(event.lTransId, pRsp) != 0) SimLogLine("error cannot send the answer to " + strSource);
}

void CSimSipBinding::OnOutcome(const SipEvent& event, const std::string& what) {
  const long lStatus = event.pMessage->lStatusCode;
  if (event.lEventType == SIP_EVENT_RESPONSE && lStatus < 200) return;
  std::string strLabel;
  {
    std::lock_guard<std::mutex> lock(m_csSent);
    auto it = m_mapSent.find(event.lTransId);
    if (it == m_mapSent.end()) return;
    strLabel = it->second;
    m_mapSent.erase(it);
  }
  if (event.lEventType == SIP_EVENT_RESPONSE)
    SimLogLine(what + " " + strLabel + " status " + std::to_string(lStatus));
  else
    SimLogLine(what + " " + strLabel);
}

void CSimSipBinding::SendInfo(const SimClient& client, const std::string& body, const std::string& label) {
  SipMessage* pMsg = nullptr;
  if (SipInfoBuild(&pMsg, client.m_strUri.c_str(), client.m_strLocalUri.c_str()) != 0) {
    SimLogLine("error cannot build " + label + " to " + client.m_strUri);
    return;
  }
  SipMsgSetHeader(pMsg, "User-Agent", "confsim");
  SipMsgSetHeader(pMsg, "Subject", "Server Request");
  SipMsgSetContentType(pMsg, "text/xml");
  SipMsgSetBody(pMsg, body.data(), body.size());
  // Held across the send: the answer may be delivered before SipInfoSend returns.
  std::lock_guard<std::mutex> lock(m_csSent);
  const long lTransId = SipInfoSend(pMsg);
  if (lTransId <= 0) {
    SimLogLine("error cannot send " + label + " to " + client.m_strUri);
    return;
  }
  m_mapSent[lTransId] = label;
  SimLogLine("send " + label);
}
