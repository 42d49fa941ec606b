/*
 * Decides which received requests the stack answers itself, and does the tag and Via work its
 * answers need. SipScreenRequest runs its checks in a fixed order and returns a status with extra
 * headers, where status 0 leaves an INFO to the host. SipFinishStatelessResponse then puts those
 * headers and a To tag on the built response. The tag is a keyed hash of fields that request and
 * response share, so it can be worked out again without stored state. The Via functions record
 * where a request came from and pick the port to answer to.
 */
#include "platform/OsipAdapter.h"
#include "platform/SipServerRules.h"
#include "platform/SipPeer.h"

#include <strings.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <pugixml.hpp>

// Has to agree with the method checks in SipScreenRequest; sent as Allow with 405, 501 and the
// answer to OPTIONS.
const char kSipAllowedMethods[] = "INFO, OPTIONS, CANCEL";
// Has to agree with IsXmlType, which does the actual check.
const char kSipAcceptedTypes[] = "application/xml, text/xml";
const char kSipAcceptedEncodings[] = "identity";
const char kSipCancelledMethod[] = "INFO";

namespace {

// Methods of RFC 3261 and its extensions: a request with one of them we do not serve is 405, any
// other method is one we do not know, 501 (RFC 3261 section 8.2.1).
constexpr const char* kKnownMethods[] = {"INVITE", "ACK",       "BYE",    "CANCEL", "REGISTER", "OPTIONS", "INFO",
                                         "PRACK",  "SUBSCRIBE", "NOTIFY", "UPDATE", "MESSAGE",  "REFER",   "PUBLISH"};

// A null text matches nothing, so callers pass optional osip fields unchecked. Case is ignored,
// which suits header names, schemes and media types but not methods.
bool Is(const char* text, const char* expected) { return text && strcasecmp(text, expected) == 0; }

// Builds the 200 answers too: it sets the status and nothing else.
SipStackAnswer Refuse(int status) {
  SipStackAnswer answer;
  answer.nStatus = status;
  return answer;
}

// Takes and returns the answer by value so that calls nest; the innermost call's header comes
// first.
SipStackAnswer With(SipStackAnswer answer, const char* name, std::string value) {
  answer.vecHeaders.emplace_back(name, std::move(value));
  return answer;
}

bool IsKnownMethod(const char* method) {
  for (const char* known : kKnownMethods)
    if (strcmp(method, known) == 0) return true;   // methods are case-sensitive
  return false;
}

// The option tags of every Require header (osip splits a comma list into one header per tag);
// the stack supports none of them.
std::string RequiredTags(const osip_message_t* req) {
  std::string strTags;
  for (int i = 0; i < osip_list_size(&req->headers); ++i) {
    auto* pHeader = static_cast<const osip_header_t*>(osip_list_get(&req->headers, i));
    // Headers without a value are skipped, so an empty result means that nothing is required. Two
    // headers with the values 100rel and timer give "100rel, timer", which goes back as the
    // Unsupported value.
    if (!pHeader || !Is(pHeader->hname, "require") || !pHeader->hvalue || !*pHeader->hvalue) continue;
    if (!strTags.empty()) strTags += ", ";
    strTags += pHeader->hvalue;
  }
  return strTags;
}

// A body of length 0 counts as no body: ScreenBody lets it pass, and SipLeftRequestStatus answers
// it with 400.
const osip_body_t* FirstBody(const osip_message_t* req) {
  auto* pBody = static_cast<const osip_body_t*>(osip_list_get(&req->bodies, 0));
  return pBody && pBody->body && pBody->length > 0 ? pBody : nullptr;
}

bool IsXmlType(const osip_content_type_t* type) {
  return type && (Is(type->type, "text") || Is(type->type, "application")) && Is(type->subtype, "xml");
}

// True as well when there is no Content-Encoding at all, since a body without one is not encoded.
bool IsIdentityOnly(const osip_message_t* req) {
  for (int i = 0; i < osip_list_size(&req->content_encodings); ++i) {
    auto* pCoding = static_cast<const osip_content_encoding_t*>(osip_list_get(&req->content_encodings, i));
    if (!pCoding || !pCoding->value) continue;
    std::string strList = pCoding->value;
    // Walks the comma list by positions. For "identity, gzip" the first pass has nBegin 0 and nEnd
    // 8 and accepts "identity"; the second has nBegin 9 and nEnd 14, trims to positions 10 to 13
    // and returns false for "gzip".
    for (size_t nBegin = 0; nBegin <= strList.size();) {
      size_t nEnd = strList.find(',', nBegin);
      if (nEnd == std::string::npos) nEnd = strList.size();
      const size_t nFirst = strList.find_first_not_of(" \t", nBegin);
      const size_t nLast = strList.find_last_not_of(" \t", nEnd - 1);
      // For an empty or blank item nFirst lands on the comma or beyond, so nFirst < nEnd fails and
      // the item is ignored. This also covers a leading comma, where nEnd is 0 and nEnd - 1 wraps
      // round to npos.
      if (nFirst < nEnd && nLast != std::string::npos && nLast >= nFirst &&
          strcasecmp(strList.substr(nFirst, nLast - nFirst + 1).c_str(), "identity") != 0)
        return false;
      nBegin = nEnd + 1;
    }
  }
  return true;
}

// RFC 3261 section 8.2.3: a body we cannot read is refused before the host acts on it.
SipStackAnswer ScreenBody(const osip_message_t* req) {
  if (!FirstBody(req)) return {};
  const bool bIdentity = IsIdentityOnly(req);
  // A body without Content-Type breaks RFC 3261 section 7.4.1, but the host still reads it as XML.
  if (bIdentity && (!req->content_type || IsXmlType(req->content_type))) return {};
  // Both headers are sent whichever of the two checks failed.
  return With(With(Refuse(415), "Accept", kSipAcceptedTypes), "Accept-Encoding", kSipAcceptedEncodings);
}

// Returns "" both for a missing parameter and for one without a value, such as a bare rport;
// present tells the two apart.
std::string ViaParam(const osip_via_t* via, const char* name, bool* present = nullptr) {
  osip_generic_param_t* pParam = nullptr;
  const bool bFound = via && osip_via_param_get_byname(const_cast<osip_via_t*>(via), const_cast<char*>(name), &pParam) == 0 && pParam;
  if (present) *present = bFound;
  return bFound && pParam->gvalue ? pParam->gvalue : "";
}


// Sets name=value on via, replacing an earlier value.
int SetViaParam(osip_via_t* via, const char* name, const std::string& value) {
  osip_generic_param_t* pParam = nullptr;
  if (osip_via_param_get_byname(via, const_cast<char*>(name), &pParam) == 0 && pParam) {
    return OsipParamReplaceValue(pParam, value.c_str());
  }
  return osip_generic_param_add(&via->via_params, osip_strdup(name), osip_strdup(value.c_str()));
}

// The first Via value of a field that may list several, parsed; null when it does not parse.
osip_via_t* ParseTopVia(const std::string& via) {
  // The caller owns the result and must free it or hand it to a message.
  const std::string strTop = via.substr(0, via.find(','));
  osip_via_t* pVia = nullptr;
  if (osip_via_init(&pVia) != 0) return nullptr;
  if (osip_via_parse(pVia, strTop.c_str()) != 0) {
    osip_via_free(pVia);
    return nullptr;
  }
  return pVia;
}

// b must be 1 to 63: with 0 or 64 one of the shifts would be by the full width, which is
// undefined.
uint64_t Rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void SipRound(uint64_t v[4]) {
  v[0] += v[1]; v[1] = Rotl(v[1], 13); v[1] ^= v[0]; v[0] = Rotl(v[0], 32);
  v[2] += v[3]; v[3] = Rotl(v[3], 16); v[3] ^= v[2];
  v[0] += v[3]; v[3] = Rotl(v[3], 21); v[3] ^= v[0];
  v[2] += v[1]; v[1] = Rotl(v[1], 17); v[1] ^= v[2]; v[2] = Rotl(v[2], 32);
}

// One message word goes in: xored into v[3] before the two rounds and into v[0] after them. Those
// two rounds are the 2 in SipHash-2-4.
void SipBlock(uint64_t v[4], uint64_t m) {
  v[3] ^= m;
  SipRound(v);
  SipRound(v);
  v[0] ^= m;
}

}  // namespace

// Covers the fields that SipScreenRequest goes on to dereference, among them cseq->method and
// req_uri, so it has to run before they are used.
bool SipHasTransactionHeaders(const osip_message_t* req) {
  auto* pVia = req ? static_cast<const osip_via_t*>(osip_list_get(&req->vias, 0)) : nullptr;
  return pVia && pVia->host && req->from && req->from->url && req->to && req->to->url && req->call_id &&
         req->call_id->number && req->cseq && req->cseq->number && req->cseq->method && req->req_uri;
}

// The first failing check decides, so the order shows in the answers: an unknown peer gets 403
// even for a malformed request. From a known peer, a well-formed REGISTER gets as far as the
// method check and is answered 405, while a method missing from kKnownMethods gets 501 there.
SipStackAnswer SipScreenRequest(const osip_message_t* req, const SipRequestFacts& facts) {
  if (!facts.bKnownPeer) return Refuse(403);
  if (!req || !req->sip_method || !SipHasTransactionHeaders(req)) return Refuse(400);
  if (!req->sip_version || strcmp(req->sip_version, "SIP/2.0") != 0) return Refuse(505);
  // Compared with case, as methods are; the MSG_IS tests below can then rely on sip_method alone.
  if (strcmp(req->cseq->method, req->sip_method) != 0) return Refuse(400);
  // RFC 3261 section 9.2; a CANCEL's Require and body mean nothing.
  if (MSG_IS_CANCEL(req)) return Refuse(facts.bCancelMatches ? 200 : 481);
  if (!MSG_IS_INFO(req) && !MSG_IS_OPTIONS(req))
    return With(Refuse(IsKnownMethod(req->sip_method) ? 405 : 501), "Allow", kSipAllowedMethods);
  if (!Is(req->req_uri->scheme, "sip") && !Is(req->req_uri->scheme, "sips")) return Refuse(416);
  const std::string strRequired = RequiredTags(req);
  if (!strRequired.empty()) return With(Refuse(420), "Unsupported", strRequired);
  SipStackAnswer body = ScreenBody(req);
  if (body.nStatus != 0) return body;
  // Past this line only OPTIONS is left.
  if (MSG_IS_INFO(req)) return {};
  // RFC 3261 section 11.2: what we would do with an INFO, and that we support no extension.
  return With(With(With(With(Refuse(200), "Allow", kSipAllowedMethods), "Accept", kSipAcceptedTypes),
                   "Accept-Encoding", kSipAcceptedEncodings),
              "Supported", "");
}

// 400 when the body is missing, empty, not well-formed XML or without a root element; 481 for any
// other. The root's name and content are not looked at.
int SipLeftRequestStatus(const osip_message_t* req) {
  const osip_body_t* pBody = req ? FirstBody(req) : nullptr;
  if (!pBody) return 400;
  pugi::xml_document doc;
  if (!doc.load_buffer(pBody->body, pBody->length) || !doc.document_element()) return 400;
  return 481;
}

bool SipNewTagKey(SipTagKey* key) {
  unsigned char bytes[16];
  size_t nHave = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // until all 16 are there. Any other error returns false with *key untouched.
  while (nHave < sizeof(bytes)) {
    const ssize_t nGot = getrandom(bytes + nHave, sizeof(bytes) - nHave, 0);
    if (nGot < 0 && errno != EINTR) return false;
    if (nGot > 0) nHave += static_cast<size_t>(nGot);
  }
  *key = SipTagKey();
  // Packs the bytes lowest first: byte 0 is the low byte of nKey[0], byte 8 that of nKey[1]. The
  // OR relies on the key having been reset just before.
  for (size_t i = 0; i < sizeof(bytes); ++i) key->nKey[i / 8] |= static_cast<uint64_t>(bytes[i]) << (8 * (i % 8));
  return true;
}

// SipHash-2-4 (Aumasson and Bernstein, "SipHash: a fast short-input PRF", 2012).
uint64_t SipHash24(const SipTagKey& key, const std::string& message) {
  // The first key half goes into v[0] and v[2], the second into v[1] and v[3].
  uint64_t v[4] = {key.nKey[0] ^ 0x736f6d6570736575ULL, key.nKey[1] ^ 0x646f72616e646f6dULL,
                   key.nKey[0] ^ 0x6c7967656e657261ULL, key.nKey[1] ^ 0x7465646279746573ULL};
  uint64_t nBlock = 0;
  for (size_t i = 0; i < message.size(); ++i) {
    // The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over the
    // higher bytes of the block. Shifting instead of copying gives the same hash on any byte
    // order.
    nBlock |= static_cast<uint64_t>(static_cast<unsigned char>(message[i])) << (8 * (i % 8));
    if (i % 8 != 7) continue;
    SipBlock(v, nBlock);
    nBlock = 0;
  }
  // The last block holds the 0 to 7 bytes left over, with the length modulo 256 in its top byte. A
  // 10-byte message gives one full block, then one with bytes 8 and 9 and the value 10 on top; an
  // 8-byte message still gets a last block holding just its length.
  SipBlock(v, nBlock | (static_cast<uint64_t>(message.size() & 0xff) << 56));
  v[2] ^= 0xff;
  // The closing four rounds are the 4 in SipHash-2-4.
  for (int i = 0; i < 4; ++i) SipRound(v);
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

// The same key and fields give the same tag, so a repeated request is answered with the same To
// tag though nothing about it was kept.
std::string SipDerivedTag(const SipTagKey& key, const std::string& callId, const std::string& fromTag,
                          const std::string& cseqNumber, const std::string& branch) {
  // Each field ends with a zero byte, so that ("ab", "c") and ("a", "bc") differ.
  std::string strMessage;
  for (const std::string* pField : {&callId, &fromTag, &cseqNumber, &branch}) strMessage.append(*pField).push_back('\0');
  uint64_t nValue = SipHash24(key, strMessage);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string strTag(16, '0');
  // Writes the 64-bit value as 16 hex digits, lowest first: a value ending in 0x1f gives a tag
  // that starts with "f1".
  for (char& c : strTag) {
    c = kHex[nValue & 0xf];
    nValue >>= 4;
  }
  return strTag;
}

// Reads only Call-ID, From tag, CSeq number and top Via branch. A response copies these from its
// request, so either message gives the same tag, and SipDeriveToTag can pass the response.
std::string SipDerivedTagOf(const SipTagKey& key, const osip_message_t* req) {
  if (!req) return "";
  osip_generic_param_t* pTag = nullptr;
  if (req->from) osip_from_get_tag(req->from, &pTag);
  auto* pVia = static_cast<const osip_via_t*>(osip_list_get(&req->vias, 0));
  // A field the request lacks counts as empty: a 400 for a missing Call-ID still needs a tag.
  return SipDerivedTag(key, req->call_id && req->call_id->number ? req->call_id->number : "",
                       pTag && pTag->gvalue ? pTag->gvalue : "", req->cseq && req->cseq->number ? req->cseq->number : "",
                       ViaParam(pVia, "branch"));
}

// A tag parameter without a value counts as a tag.
bool SipHasToTag(const osip_message_t* msg) {
  osip_generic_param_t* pTag = nullptr;
  return msg && msg->to && osip_to_get_tag(msg->to, &pTag) == 0 && pTag;
}

int SipDeriveToTag(osip_message_t* rsp, const SipTagKey& key) {
  if (!rsp) return -1;
  if (!rsp->to) return 0;   // a 400 to a request without To: nothing to tag
  osip_generic_param_t* pTag = nullptr;
  // Only replaces the value of a tag that is already there; a To without one is a failure, not a
  // reason to add it.
  if (osip_to_get_tag(rsp->to, &pTag) != 0 || !pTag) return -1;
  if (OsipParamReplaceValue(pTag, SipDerivedTagOf(key, rsp).c_str()) != 0) return -1;
  // osip may keep the text of an earlier rendering; without this call the old tag could still be
  // sent.
  osip_message_force_update(rsp);
  return 0;
}

int SipFinishStatelessResponse(osip_message_t* rsp, const osip_message_t* req, const SipStackAnswer& answer,
                               const SipTagKey& key) {
  if (!rsp || !req) return -1;
  // A To tag in the request belongs to the dialog and stays as it was copied; only a request
  // without one gets the derived tag.
  if (!SipHasToTag(req) && SipDeriveToTag(rsp, key) != 0) return -1;
  for (const auto& header : answer.vecHeaders)
    if (osip_message_set_header(rsp, header.first.c_str(), header.second.c_str()) != 0) return -1;
  osip_message_force_update(rsp);
  return 0;
}

// With rport in the top Via, the source port is written into it and received is added even when
// the host already matches. Without rport, received is added only when the host differs from ip.
int SipStampReceived(osip_message_t* req, const std::string& ip, int port) {
  auto* pVia = req ? static_cast<osip_via_t*>(osip_list_get(&req->vias, 0)) : nullptr;
  if (!pVia) return -1;
  bool bRport = false;
  ViaParam(pVia, "rport", &bRport);
  if (bRport) {
    if (SetViaParam(pVia, "rport", std::to_string(port)) != 0) return -1;
  } else if (SipUnbracketed(pVia->host ? pVia->host : "") == ip) {
    // The comparison is of text, without IPv6 brackets: a host name never equals the source
    // address and so gets a received parameter.
    return 0;
  }
  return SetViaParam(pVia, "received", ip);
}

std::string SipStampReceivedText(const std::string& via, const std::string& ip, int port) {
  osip_via_t* pVia = ParseTopVia(via);
  // On this and every later failure the caller gets the field back unchanged.
  if (!pVia) return via;
  std::string strResult = via;
  osip_message_t* pHolder = nullptr;
  // SipStampReceived works on a request's top Via; a holder lends it one without copying.
  if (osip_message_init(&pHolder) == 0 && OsipMessageAddVia(pHolder, pVia, 0) == 0) {
    char* pText = nullptr;
    if (SipStampReceived(pHolder, ip, port) == 0 && osip_via_to_str(pVia, &pText) == 0 && pText) {
      // Only the first value is rendered anew; from the first comma on the original text is kept,
      // so "A, B" becomes the stamped A followed by ", B".
      const size_t nComma = via.find(',');
      strResult = pText + (nComma == std::string::npos ? "" : via.substr(nComma));
    }
    osip_free(pText);
    osip_message_free(pHolder);   // frees pVia with it
  } else {
    // The holder did not take the Via, so each is freed on its own, and the holder only if it was
    // created.
    osip_via_free(pVia);
    if (pHolder) osip_message_free(pHolder);
  }
  return strResult;
}

int SipAnswerPort(const osip_via_t* topVia, int sourcePort) {
  bool bRport = false;
  ViaParam(topVia, "rport", &bRport);
  // The presence of rport is enough; its value is not read. Without a Via there is nothing to go
  // by but the source port.
  if (!topVia || bRport) return sourcePort;
  if (!topVia->port || !*topVia->port) return 5060;
  char* pEnd = nullptr;
  const long lPort = strtol(topVia->port, &pEnd, 10);
  // Accepts a whole number from 1 to 65535: "5070" gives 5070, while "70000" and "50x", where
  // parsing stops at the x, fall back to the source port.
  return *pEnd == '\0' && lPort > 0 && lPort <= 65535 ? static_cast<int>(lPort) : sourcePort;
}

// Applies SipAnswerPort to the first value of a Via field still in text form; one that does not
// parse gives the source port.
int SipAnswerPortOfText(const std::string& via, int sourcePort) {
  osip_via_t* pVia = ParseTopVia(via);
  if (!pVia) return sourcePort;
  const int nPort = SipAnswerPort(pVia, sourcePort);
  osip_via_free(pVia);
  return nPort;
}
