// The host's SIP message library, over libosip2: builds, sends and reads SIP messages.
// Every "get" record belongs to the message; every rendered text belongs to the caller (SipFree).
#pragma once
#include <string>
#include <cstddef>
#include <memory>

#include <osipparser2/osip_message.h>
#include <osipparser2/osip_parser.h>

#include "platform/HostApi.h"

struct SipMessageExtra;

// One SIP message as events and the library hand it around.
struct SipMessage {
  long lStatusCode;          // a response's status; 0 for a request; 408 / 503 for time-out / transport error
  osip_message_t* pOsip;     // the parsed or built message, owned by this record; may be null
  SipMessageExtra* pExtra;   // records parsed on demand (Event, Referred-By, ...), owned
};

// ---- building and sending (the service never frees a message that it built) ----
// A complete INFO request: Request-URI and To = dest, From = local with a tag, fresh Call-ID,
// CSeq, Max-Forwards 70. 0 on success; -1 (and *out null) on a bad URI or a failure.
HOST_API long SipInfoBuild(SipMessage** out, const char* dest, const char* local);
HOST_API long SipMsgSetHeader(SipMessage* msg, const char* name, const char* value);
HOST_API long SipMsgSetContentType(SipMessage* msg, const char* type);
// Exactly len bytes, no terminator added; replaces any earlier body.
HOST_API long SipMsgSetBody(SipMessage* msg, const char* bytes, size_t len);
// Hands the request to the SIP stack, which takes the message whatever the result.
// Returns the transaction id (> 0) or a negative value.
HOST_API long SipInfoSend(SipMessage* msg);
// A response with status to the received request of transId; 0 on success.
HOST_API long SipInfoBuildResponse(SipMessage** out, int status, long transId);
// Sends a response built for transId; takes the message whatever the result. 0 on success.
HOST_API long SipInfoSendResponse(long transId, SipMessage* rsp);

// ---- records for transports and tests ----
// Wraps a parsed message (taking it) in a record; status from the status line, 0 for a request.
HOST_API SipMessage* SipMsgWrap(osip_message_t* osip);
// A record without a parsed message, for synthetic events (time-out 408, transport error 503).
HOST_API SipMessage* SipMsgSynthetic(long statusCode);
// The same with a parsed response that says why in a Reason header (RFC 3326, protocol SIP, the
// status as cause, why as text); a bare synthetic record when why is empty or it cannot be built.
HOST_API SipMessage* SipMsgSyntheticBecause(long statusCode, const std::string& why);
// Parses wire text (through osip's parser); null when it does not parse.
HOST_API SipMessage* SipMsgParse(const char* text, size_t len);
// Renders the whole message as wire text into *text (caller frees with SipFree); 0 on success.
HOST_API long SipMsgToText(SipMessage* msg, char** text, size_t* len);
HOST_API void SipMsgFree(SipMessage* msg);
// A record that frees itself; null stays null.
using SipMessagePtr = std::unique_ptr<SipMessage, void (*)(SipMessage*)>;
inline SipMessagePtr SipMsgOwn(SipMessage* msg) { return SipMessagePtr(msg, &SipMsgFree); }

// ---- reading (records belong to the message; -1 / null when missing) ----
HOST_API long SipMsgGetBody(SipMessage* msg, int pos, osip_body_t** body);
HOST_API long SipBodyToText(osip_body_t* body, char** text, size_t* len);
HOST_API osip_content_type_t* SipMsgGetContentType(SipMessage* msg);
HOST_API long SipContentTypeToText(osip_content_type_t* ct, char** text);
// Header by name, compared without regard to case; the pos-th occurrence.
HOST_API long SipMsgGetHeaderByName(SipMessage* msg, const char* name, int pos, osip_header_t** header);
HOST_API osip_from_t* SipMsgGetFrom(SipMessage* msg);
HOST_API osip_to_t* SipMsgGetTo(SipMessage* msg);
HOST_API long SipMsgGetContact(SipMessage* msg, int pos, osip_contact_t** contact);
// Event and Subscription-State: value (first field "element") with parameters.
HOST_API osip_accept_encoding_t* SipMsgGetEvent(SipMessage* msg);
HOST_API osip_accept_encoding_t* SipMsgGetSubscriptionState(SipMessage* msg);
HOST_API osip_from_t* SipMsgGetReferredBy(SipMessage* msg);
HOST_API long SipMsgGetPAssertedIdentity(SipMessage* msg, int pos, osip_from_t** pai);

// ---- rendering (0 on success, -1 on failure; *text null on failure) ----
HOST_API long SipUriToText(osip_uri_t* uri, char** text);
HOST_API long SipFromToText(osip_from_t* from, char** text);
HOST_API long SipContactToText(osip_contact_t* contact, char** text);
HOST_API long SipAcceptEncodingToText(osip_accept_encoding_t* value, char** text);
HOST_API void SipFree(void* text);

// ---- for the transports inside this library (not exported) ----
// Writes len random lower-case hex digits and a terminator into out (len + 1 bytes).
void SipRandomHex(char* out, size_t len);
// A response to req carrying its Via list, From, To (tagged as a UAS tags it when req's has no
// tag), Call-ID and CSeq; null when any of them cannot be copied.
osip_message_t* SipMakeResponse(const osip_message_t* req, int status);
// Makes the next SipInfoBuild fail once, as a test transport's fault injection.
void SipInfoFailNextBuild();
