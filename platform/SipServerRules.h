// The answering side's own rules: which status the stack itself gives a received request, what
// that answer carries, and where answers go. Pure functions over parsed requests (and the raw
// text of requests osip could not parse), so that each rule is tested without a socket.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <osipparser2/osip_message.h>
#include <osipparser2/osip_parser.h>

// What the stack writes into Allow, Accept, Accept-Encoding and Supported (no option tags).
extern const char kSipAllowedMethods[];
extern const char kSipAcceptedTypes[];
extern const char kSipAcceptedEncodings[];

struct SipStackAnswer {
  int nStatus = 0;   // 0: the request goes on to its server transaction and the host
  std::vector<std::pair<std::string, std::string>> vecHeaders;   // name, value; added in order
};

// What the transport knows about a request that its text does not say.
struct SipRequestFacts {
  bool bKnownPeer = false;       // its source passed the transport's screening
  bool bCancelMatches = false;   // a CANCEL whose transaction (see SipCancelledMethod) is live
};

// The method a CANCEL's transaction was started with, for looking that transaction up: the
// stack serves only INFO, so a CANCEL of anything else matches nothing by construction.
extern const char kSipCancelledMethod[];

// Whether req has what its server transaction is filed under and an answer copies: a top Via
// with a host, From, To, Call-ID, CSeq and a Request-URI.
bool SipHasTransactionHeaders(const osip_message_t* req);

// The stack's own answer to req, in the order RFC 3261 section 8.2 checks a request: source,
// headers, version, CANCEL, method (405 known, 501 unknown), URI scheme, Require (420), body
// type and encoding (415); OPTIONS is answered 200 here. nStatus 0 for an INFO that passed.
// req has been through osip's parser; ACK is the caller's to drop before this.
SipStackAnswer SipScreenRequest(const osip_message_t* req, const SipRequestFacts& facts);

// The final answer for a request the host left unanswered once its event had been delivered:
// 400 when the body is missing or does not read as XML (a Content-Length shorter than the body
// cuts it), 481 when it reads and still nothing took it.
int SipLeftRequestStatus(const osip_message_t* req);

// The secret that keys derived tags: one per transport, from the system's generator.
struct SipTagKey {
  uint64_t nKey[2] = {0, 0};
};
// A fresh key; false when the system's generator fails.
bool SipNewTagKey(SipTagKey* key);

// SipHash-2-4 of message under key: what derived tags are made of.
uint64_t SipHash24(const SipTagKey& key, const std::string& message);
// A To tag for an answer the stack makes without a transaction: the same for every
// retransmission of the request and for a CANCEL of it (Call-ID, From tag, CSeq number and top
// Via branch), keyed so that it cannot be guessed. 16 lower-case hex digits.
std::string SipDerivedTag(const SipTagKey& key, const std::string& callId, const std::string& fromTag,
                          const std::string& cseqNumber, const std::string& branch);
// The same over a parsed request, a field it lacks taken as empty; "" only for no request.
std::string SipDerivedTagOf(const SipTagKey& key, const osip_message_t* req);
// Whether msg's To carries a tag.
bool SipHasToTag(const osip_message_t* msg);
// Gives rsp, an answer the message library made to a request whose To had no tag, the derived tag
// in place of its random one: the answer carries every field the tag derives from, so the host's
// answer and the stack's own answer to a CANCEL of it share the tag. 0 also for an answer without
// To; -1 on failure.
int SipDeriveToTag(osip_message_t* rsp, const SipTagKey& key);
// Turns rsp, a response to req as the message library makes it, into the stack's own answer:
// the To tag derived (when req's To has none) and answer's headers added. -1 on failure.
int SipFinishStatelessResponse(osip_message_t* rsp, const osip_message_t* req, const SipStackAnswer& answer,
                               const SipTagKey& key);

// RFC 3581 section 4 on the top Via of a request from ip:port: received= always when rport is
// asked for (with its value filled in), otherwise only when the sent-by host is not ip.
// -1 when req has no top Via.
int SipStampReceived(osip_message_t* req, const std::string& ip, int port);
// The same on the text of one Via value (the raw 400's); the text unchanged when it has no
// rport and names ip, or when it does not parse.
std::string SipStampReceivedText(const std::string& via, const std::string& ip, int port);

// The port an answer over UDP goes to (RFC 3261 section 18.2.2, RFC 3581): the source port when
// the top Via asks for rport, else its sent-by port, 5060 when it names none. The address is
// always the source's: maddr is not followed, so a request cannot aim answers at a third party.
int SipAnswerPort(const osip_via_t* topVia, int sourcePort);
// The same for the text of a Via value; sourcePort when it does not parse.
int SipAnswerPortOfText(const std::string& via, int sourcePort);
