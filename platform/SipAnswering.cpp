#include "platform/SipAnswering.h"

#include <sys/time.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

// After <sys/time.h> and <ctime>: osip's records embed struct timeval and time_t.
#include <osip2/osip.h>

#include "platform/OsipAllocator.h"
#include "platform/SipDelivery.h"
#include "platform/SipLocalAddress.h"
#include "platform/SipStack.h"
#include "platform/UdpAddress.h"
#include "platform/UdpRawDatagram.h"

namespace {

constexpr char kRetryAfterSeconds[] = "5";

}  // namespace

CSipAnswering::CSipAnswering(const NetOptions& options, ISipAnsweringUser* user, CSipDelivery* delivery,
                             const std::unordered_set<std::string>* knownPeers)
    : m_options(options),
      m_pUser(user),
      m_pDelivery(delivery),
      m_pKnownPeers(knownPeers),
      m_server(64 * options.lT1Ms, {options.nServerEntries, options.nServerBytes}) {}

bool CSipAnswering::Open(std::string* error) {
  if (SipNewTagKey(&m_tagKey)) return true;
  *error = "no system randomness for tags";
  return false;
}

void CSipAnswering::OnUnparsed(const char* data, size_t len, const SipFlow& from) {
  ++m_lDropped;
  const std::string strIp = IpText(from.peer);
  if (!MayServe(from, strIp)) return;
  int nPort = PortOf(from.peer);
  const std::string strReply = RawBadRequest(data, len, strIp, &nPort, m_tagKey);
  SipFlow answerTo = from;
  if (from.eProto == SipProto::Udp) answerTo.peer = WithPort(from.peer, nPort);
  if (!strReply.empty()) m_pUser->Send(strReply.data(), strReply.size(), answerTo);
}

bool CSipAnswering::OnRequest(osip_event* evt, const SipFlow& from, const SipHeld& held) {
  std::unique_ptr<osip_event_t, void (*)(osip_event_t*)> pOwned(evt, &osip_event_free);
  osip_message_t* pReq = evt->sip;
  auto* pVia = static_cast<osip_via_t*>(osip_list_get(&pReq->vias, 0));
  if (!pVia || !pVia->host || !pReq->sip_method) {
    ++m_lDropped;   // nowhere to send an answer
    return false;
  }
  if (MSG_IS_ACK(pReq)) return false;
  SipFlow answerTo = from;
  if (from.eProto == SipProto::Udp) answerTo.peer = WithPort(from.peer, SipAnswerPort(pVia, PortOf(from.peer)));
  const std::string strIp = IpText(from.peer);
  SipStampReceived(pReq, strIp, PortOf(from.peer));
  SipRequestFacts facts;
  facts.bKnownPeer = MayServe(from, strIp);
  facts.bCancelMatches = MSG_IS_CANCEL(pReq) && SipHasTransactionHeaders(pReq) &&
                         m_server.Find(CServerTransactions::Key(pReq, kSipCancelledMethod)) != nullptr;
  const SipStackAnswer answer = SipScreenRequest(pReq, facts);
  if (answer.nStatus == 0) return StartServer(pOwned.release(), answerTo, held);
  // Stateless: a retransmission is answered afresh, with the same derived To tag.
  AnswerStatelessly(pReq, answer.nStatus, answerTo, false, [&](osip_message_t* pRsp) {
    return SipFinishStatelessResponse(pRsp, pReq, answer, m_tagKey) == 0;
  });
  return false;
}

// An address proves nothing through a proxy; over TLS the peer must have proved its name. Once
// the server is reached over TLS, a plain request naming its address is forged or forwarded
// from anyone: a UDP source is written by the sender, and an allowed IP is no better.
bool CSipAnswering::MayServe(const SipFlow& from, const std::string& ip) const {
  if (m_pKnownPeers->count(ip) == 0) return false;
  if (m_options.bTlsServeAnyClient) return true;   // a server: its clients choose their transport
  if (from.eProto == SipProto::Tls) return from.bVerified;
  return !m_bTlsOnly;
}

bool CSipAnswering::StartServer(osip_event* evt, const SipFlow& answerTo, const SipHeld& held) {
  std::unique_ptr<osip_event_t, void (*)(osip_event_t*)> pOwned(evt, &osip_event_free);
  std::string strKey = CServerTransactions::Key(evt->sip);
  if (const CServerTransactions::Entry* pEntry = m_server.Find(strKey)) {
    // A retransmission: answered again with the last answer sent, absorbed while there is none.
    if (!pEntry->strText.empty())
      m_pUser->SendSoon(pEntry->strText.data(), pEntry->strText.size(), pEntry->flow.Flow());
    return false;
  }
  // RFC 3261 21.5.4 and RFC 6357: refused here, never parsed again nor kept, while the sinks
  // are behind or the transactions are at their bound. A stream's peer never sends again and
  // waits for us by the connection's own flow control: its requests are bounded by the cache
  // and the connection buffers, not refused for a burst the backlog briefly holds.
  const bool bBehind = answerTo.eProto == SipProto::Udp && m_pDelivery->Backlog() >= m_options.nServerBacklog;
  if (m_server.Full() || bBehind) {
    Refuse(evt->sip, answerTo);
    return false;
  }
  SipMessagePtr pView = SipMsgOwn(SipMsgSynthetic(0));
  if (!pView) return false;
  const long lTransId = SipStackNextTransId();
  // The event owns the parsed request; the transaction borrows it until the event is delivered.
  if (!m_server.Add(lTransId, std::move(strKey), answerTo, evt->sip, evt->sip->message_length)) return false;
  pView->pOsip = evt->sip;
  evt->sip = nullptr;
  if (!m_pDelivery->QueueRequest(lTransId, pView.get(), held)) {
    m_server.Delivered(lTransId);
    return false;
  }
  pView.release();
  return true;
}

void CSipAnswering::Refuse(const osip_message_t* req, const SipFlow& answerTo) {
  ++m_lRefused;
  // Tagged as the stack's other stateless answers, so a retransmission's 503 carries the same tag.
  AnswerStatelessly(req, 503, answerTo, true, [&](osip_message_t* pRsp) {
    return (SipHasToTag(req) || SipDeriveToTag(pRsp, m_tagKey) == 0) &&
           osip_message_set_header(pRsp, "Retry-After", kRetryAfterSeconds) == 0;
  });
}

// The answer is rendered once; its text is what retransmissions get (see CServerTransactions).
void CSipAnswering::Answer(long transId, SipMessage* rsp) {
  SipMessagePtr pRsp = SipMsgOwn(rsp);
  CServerTransactions::Entry* pEntry = m_server.Unanswered(transId);
  if (!pEntry) return;
  std::string strText;
  {
    COsipArena arena;   // osip's rendering: a buffer and a string per header, all gone at once
    char* pText = nullptr;
    size_t nLen = 0;
    if (arena.Run([&] { return SipMsgToText(pRsp.get(), &pText, &nLen); }) != 0) return;
    strText.assign(pText, nLen);
    arena.Run([&] { SipFree(pText); });
  }
  m_pUser->SendSoon(strText.data(), strText.size(), pEntry->flow.Flow());
  // A provisional answer is repeated to retransmissions until the final one.
  m_server.Answered(pEntry, std::move(strText), pRsp->pOsip->status_code >= 200);
}

// The host has had its turn: a request it neither answered nor queued an answer for would make
// the peer retransmit until its Timer F, so the stack gives it a final answer of its own.
void CSipAnswering::AnswerIfLeft(long transId) {
  const CServerTransactions::Entry* pEntry = m_server.Unanswered(transId);
  if (!pEntry || !pEntry->strText.empty() || m_pUser->AnswerQueued(transId)) return;
  if (SipMessage* pRsp = SipMsgWrap(BuildTaggedAnswer(transId, &SipLeftRequestStatus))) Answer(transId, pRsp);
}

// Any thread. The To tag a stateless answer to the same request would get, so that the 200 to a
// CANCEL of it carries the tag of its answer (RFC 3261 section 9.2).
osip_message_t* CSipAnswering::BuildTaggedAnswer(long transId,
                                                 const std::function<int(const osip_message_t*)>& decide) {
  bool bUntagged = false;
  osip_message_t* pRsp = m_server.BuildAnswer(transId, [&](const osip_message_t* req) {
    bUntagged = !SipHasToTag(req);
    return decide(req);
  });
  if (pRsp && bUntagged && SipDeriveToTag(pRsp, m_tagKey) != 0) {
    osip_message_free(pRsp);
    return nullptr;
  }
  return pRsp;
}

osip_message_t* CSipAnswering::BuildAnswer(long transId, int status) {
  return BuildTaggedAnswer(transId, [status](const osip_message_t*) { return status; });
}

// In an arena of its own: only what answers builds is carved from it, never anything of the
// request, which may wait for delivery long after (one record would keep the whole block).
void CSipAnswering::AnswerStatelessly(const osip_message_t* req, int status, const SipFlow& to, bool soon,
                                      const std::function<bool(osip_message_t*)>& finish) {
  COsipArena arena;
  arena.Run([&] {
    osip_message_t* pRsp = SipMakeResponse(req, status);
    if (!pRsp) return;
    SipMessage view{0, pRsp, nullptr};
    char* pText = nullptr;
    size_t nLen = 0;
    if (finish(pRsp) && SipMsgToText(&view, &pText, &nLen) == 0) {
      if (soon)
        m_pUser->SendSoon(pText, nLen, to);
      else
        m_pUser->Send(pText, nLen, to);
      SipFree(pText);
    }
    osip_message_free(pRsp);
  });
}
