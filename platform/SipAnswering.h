// The answering side, on the stack thread: received requests screened by the stack's own rules,
// answered statelessly or handed to a server transaction and queued for delivery, refused with
// 503 while the stack is at its bounds, and given a final answer when the host left them.
#pragma once
#include <atomic>
#include <cstddef>
#include <string>
#include <functional>
#include <unordered_set>

#include <osipparser2/osip_message.h>

#include "platform/SipLedger.h"
#include "platform/SipMessage.h"
#include "platform/SipNetOptions.h"
#include "platform/SipServerRules.h"
#include "platform/SipTransactions.h"
#include "platform/SipWire.h"

class CSipDelivery;

// What answering needs from the stack that runs it.
class ISipAnsweringUser {
 public:
  // Sends one message to flow now; 0, or -1 when it cannot be sent.
  virtual int Send(const char* data, size_t len, const SipFlow& to) = 0;
  // Sends an answer the way its wire batches them.
  virtual void SendSoon(const char* data, size_t len, const SipFlow& to) = 0;
  // Whether a host thread has queued an answer to transId that the stack has not taken yet.
  virtual bool AnswerQueued(long transId) = 0;

 protected:
  ~ISipAnsweringUser() = default;
};

class CSipAnswering {
 public:
  // knownPeers: the IPs we sent requests to or were told to accept them from (stack thread's).
  CSipAnswering(const NetOptions& options, ISipAnsweringUser* user, CSipDelivery* delivery,
                const std::unordered_set<std::string>* knownPeers);

  // Draws the key of the stateless answers' To tags; false with *error filled without randomness.
  bool Open(std::string* error);
  CServerTransactions& Server() { return m_server; }
  const CServerTransactions& Server() const { return m_server; }

  // Our requests have gone to a server over TLS: from now on server requests are taken on
  // verified TLS connections only, and those over UDP or TCP get 403 whatever their address.
  void RequireTls() { m_bTlsOnly = true; }

  // A message that did not parse: a 400 from its raw text, to a known peer only (data[len] is '\0').
  void OnUnparsed(const char* data, size_t len, const SipFlow& from);
  // A parsed request (evt taken), charged held; true when it waits for delivery and held went
  // with it, false when held is the caller's to release.
  bool OnRequest(osip_event* evt, const SipFlow& from, const SipHeld& held);
  // Sends the host's answer rsp (taken) to the open request transId; nothing when it is answered
  // already or unknown.
  void Answer(long transId, SipMessage* rsp);
  // The host has had the request's event: a final answer of the stack's own when it left it.
  void AnswerIfLeft(long transId);
  // Any thread: an answer to transId with status, with our To tag; null when transId is unknown.
  osip_message_t* BuildAnswer(long transId, int status);

  // Any thread: messages dropped for having nowhere to answer; requests refused for the bounds.
  long Dropped() const { return m_lDropped; }
  long Refused() const { return m_lRefused; }

 private:
  bool StartServer(osip_event* evt, const SipFlow& answerTo, const SipHeld& held);
  void Refuse(const osip_message_t* req, const SipFlow& answerTo);
  osip_message_t* BuildTaggedAnswer(long transId, const std::function<int(const osip_message_t*)>& decide);
  // Whether a request from from, whose address reads ip, passes the source screening (see
  // RequireTls).
  bool MayServe(const SipFlow& from, const std::string& ip) const;
  // The stack's own answer to req with status, once finish has completed it (false: not sent),
  // rendered and sent at once, or the way the wire batches answers when soon.
  void AnswerStatelessly(const osip_message_t* req, int status, const SipFlow& to, bool soon,
                         const std::function<bool(osip_message_t*)>& finish);

  const NetOptions& m_options;
  ISipAnsweringUser* const m_pUser;
  CSipDelivery* const m_pDelivery;
  const std::unordered_set<std::string>* const m_pKnownPeers;
  bool m_bTlsOnly = false;
  SipTagKey m_tagKey;                   // keys the To tags of the stack's stateless answers
  CServerTransactions m_server;         // received requests and their answers
  std::atomic<long> m_lDropped{0};
  std::atomic<long> m_lRefused{0};
};
