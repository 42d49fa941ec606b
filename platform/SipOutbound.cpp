#include "platform/OsipAdapter.h"
#include "platform/SipOutbound.h"

#include <netinet/in.h>
#include <strings.h>
#include <sys/time.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

// After <sys/time.h> and <ctime>: osip's records embed struct timeval and time_t.
#include <osip2/osip.h>

#include "platform/SipLocalAddress.h"
#include "platform/SipServerRules.h"
#include "platform/UdpAddress.h"

namespace {

// The transport a Request-URI asks for (RFC 3263 4.1: an explicit transport= wins, sips: means
// TLS), or fallback; false for a transport we do not speak.
bool TransportOf(const osip_uri_t* uri, SipProto fallback, SipProto* out) {
  osip_uri_param_t* pParam = nullptr;
  osip_uri_uparam_get_byname(const_cast<osip_uri_t*>(uri), const_cast<char*>("transport"), &pParam);
  const bool bSips = uri->scheme && strcasecmp(uri->scheme, "sips") == 0;
  *out = bSips ? SipProto::Tls : fallback;
  if (!pParam || !pParam->gvalue) return true;
  if (strcasecmp(pParam->gvalue, "udp") == 0 && !bSips)
    *out = SipProto::Udp;
  else if (strcasecmp(pParam->gvalue, "tcp") == 0)
    *out = bSips ? SipProto::Tls : SipProto::Tcp;
  else if (strcasecmp(pParam->gvalue, "tls") == 0)
    *out = SipProto::Tls;
  else
    return false;
  return true;
}

bool HasRequiredHeaders(const osip_message_t* sip) {
  return sip->from && sip->from->url && sip->to && sip->to->url && sip->call_id && sip->call_id->number &&
         sip->cseq && sip->cseq->number && sip->cseq->method;
}

char* Dup(const std::string& text) { return osip_strdup(text.c_str()); }


}  // namespace

void CSipOutbound::Bind(const Peer& bound, int tlsPort) {
  m_strIp = IpText(bound);
  m_nPort = PortOf(bound);
  m_nTlsPort = tlsPort;
  m_strSentBy = (bound.addr.ss_family == AF_INET6 ? "[" + m_strIp + "]" : m_strIp) + ":" + std::to_string(m_nPort);
  m_bWildcard = IsWildcardIp(m_strIp);
}

bool CSipOutbound::StampLocalAddress(osip_message_t* sip, const std::string& branch, SipProto proto,
                                     const Peer& dest) const {
  const std::string strIp = m_bWildcard ? LocalIpToward(dest) : m_strIp;
  if (strIp.empty()) return false;
  const std::string strSentBy =
      m_bWildcard ? (strIp.find(':') != std::string::npos ? "[" + strIp + "]" : strIp) + ":" + std::to_string(m_nPort)
                  : m_strSentBy;
  OsipMessageClearVias(sip);
  const std::string strVia = std::string("SIP/2.0/") + SipProtoName(proto) + " " + strSentBy +
                             ";branch=" + branch + ";rport";
  if (osip_message_set_via(sip, strVia.c_str()) != 0) return false;
  OsipMessageClearContacts(sip);
  osip_contact_t* pContact = nullptr;
  if (osip_contact_init(&pContact) != 0) return false;
  if (OsipMessageAddContact(sip, pContact) != 0) {
    osip_contact_free(pContact);
    return false;
  }
  if (osip_uri_init(&pContact->url) != 0) return false;
  osip_uri_set_scheme(pContact->url, osip_strdup("sip"));
  if (sip->from->url->username) osip_uri_set_username(pContact->url, osip_strdup(sip->from->url->username));
  osip_uri_set_host(pContact->url, Dup(strIp));
  const int nPort = proto == SipProto::Tls && m_nTlsPort > 0 ? m_nTlsPort : m_nPort;
  osip_uri_set_port(pContact->url, Dup(std::to_string(nPort)));
  if (proto != SipProto::Udp) osip_uri_uparam_add(pContact->url, osip_strdup("transport"), osip_strdup(SipProtoParam(proto)));
  osip_message_force_update(sip);
  return true;
}

// RFC 3261 18.1.2: a response whose top Via names another sent-by was not meant for us.
bool CSipOutbound::IsOurVia(const osip_message_t* sip, const SipFlow& from) const {
  auto* pVia = static_cast<osip_via_t*>(osip_list_get(&sip->vias, 0));
  if (!pVia || !pVia->host) return false;
  const std::string strHost = SipUnbracketed(pVia->host);
  const std::string strPort = pVia->port ? pVia->port : "5060";
  // Bound to a wildcard, we wrote the address that routes to the peer the answer comes from.
  return strHost == (m_bWildcard ? LocalIpToward(from.peer) : m_strIp) && strPort == std::to_string(m_nPort);
}

bool CSipOutbound::ResolveDestination(osip_message_t* sip, SipFlow* out) const {
  osip_uri_t* pUri = sip->req_uri;
  if (!pUri || !pUri->scheme || !TransportOf(pUri, m_options.eTransport, &out->eProto)) return false;
  const int nFamily = m_strIp.find(':') == std::string::npos ? AF_INET : AF_INET6;
  // The resolver reads sip: URIs; a sips: URI names its host the same way.
  char* pScheme = pUri->scheme;
  char szSip[] = "sip";
  if (strcasecmp(pScheme, "sips") == 0) pUri->scheme = szSip;
  const bool bResolved = ResolveRequestUri(sip, nFamily, &out->peer);
  pUri->scheme = pScheme;
  if (!bResolved) return false;
  if (out->eProto == SipProto::Tls && !(pUri->port && *pUri->port)) out->peer = WithPort(out->peer, 5061);
  if (out->eProto == SipProto::Tls) out->strName = pUri->host;
  return true;
}

// Stamps our Via and Contact for proto and renders msg; false when it fails or is longer than
// any transport takes.
bool CSipOutbound::Render(SipMessage* msg, const std::string& branch, SipProto proto, const Peer& dest,
                          std::string* text) const {
  char* pText = nullptr;
  size_t nLen = 0;
  if (!StampLocalAddress(msg->pOsip, branch, proto, dest) || SipMsgToText(msg, &pText, &nLen) != 0) return false;
  std::unique_ptr<char, void (*)(void*)> pOwnedText(pText, &SipFree);
  if (nLen > kSipUdpMaxMessage) return false;
  text->assign(pText, nLen);
  return true;
}

bool CSipOutbound::Prepare(SipMessage* msg, SipHostWork* work) const {
  if (!HasRequiredHeaders(msg->pOsip) || !ResolveDestination(msg->pOsip, &work->dest)) return false;
  // Rendered here, so that a request too long for any transport fails as a send the caller
  // sees, rather than later as a transport error.
  char szBranch[25] = "z9hG4bK";
  SipRandomHex(szBranch + 7, 16);
  work->strKey = szBranch;
  if (!Render(msg, work->strKey, work->dest.eProto, work->dest.peer, &work->strText)) return false;
  if (work->dest.eProto == SipProto::Udp && m_options.bListenTcp && work->strText.size() > kSipUdpSwitchSize) {
    std::string strTcp;
    // Stamped last, the message carries the Via of the transport it goes on: osip reads from it
    // whether to retransmit.
    if (Render(msg, work->strKey, SipProto::Tcp, work->dest.peer, &strTcp)) {
      work->strUdpText = std::move(work->strText);
      work->strText = std::move(strTcp);
      work->dest.eProto = SipProto::Tcp;
    } else if (!Render(msg, work->strKey, SipProto::Udp, work->dest.peer, &work->strText)) {
      return false;   // longer by its Contact's transport=, a request that fits UDP only stays there
    }
  }
  return true;
}
