#include "platform/OsipAdapter.h"
#include "platform/SipMessage.h"

#include <strings.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "platform/HostSystem.h"
#include "platform/SipStack.h"

namespace {

// The deleter is a plain function pointer, so each OsipPtr has to be given the osip free function
// that fits T.
template <typename T>
using OsipPtr = std::unique_ptr<T, void (*)(T*)>;

using RecordKey = std::pair<std::string, int>;  // canonical header name, occurrence

}  // namespace

// Header records parsed on demand, kept until the message goes.
struct SipMessageExtra {
  std::mutex m_csLock;  // one event's message may be read on several threads at once
  // Each record has its own owner, so a pointer handed out stays valid while other headers are
  // added to the map, until SipMsgFree.
  std::map<RecordKey, OsipPtr<osip_accept_encoding_t>> m_mapAccept;  // Event, Subscription-State
  std::map<RecordKey, OsipPtr<osip_from_t>> m_mapFrom;  // Referred-By, P-Asserted-Identity
};

namespace {

// Set by SipInfoFailNextBuild and cleared by the SipInfoBuild that sees it.
std::atomic<bool> g_bFailNextBuild{false};
// Shared by all INFO requests of the process, whatever their destination: the first gets CSeq 1,
// the next 2.
std::atomic<long> g_lNextCSeq{1};

void DiscardTrace(const char*, int, osip_trace_level_t, const char*, va_list) {}

void EnsureParser() {
  // Threads that arrive together wait here until the parser is ready, as a build and a parse may
  // both be the first use.
  static std::once_flag s_once;
  std::call_once(s_once, [] {
    // osip reports every malformed packet on stderr; a peer must not be able to fill the host's.
    // Disabling the levels alone leaves osip's default stderr sink in place, so replace it too.
    osip_trace_initialize_func(END_TRACE_LEVEL, &DiscardTrace);
    // Installing a trace function switches the levels on, so the disabling has to come after it.
    for (int nLevel = TRACE_LEVEL0; nLevel < END_TRACE_LEVEL; ++nLevel)
      osip_trace_disable_level(static_cast<osip_trace_level_t>(nLevel));
    parser_init();
  });
}

// Compact forms that osip leaves as generic headers (it expands only the ones it parses).
constexpr const char* kCompactForms[][2] = {
    {"event", "o"},          {"referred-by", "b"},    {"subject", "s"},
    {"supported", "k"},      {"allow-events", "u"},   {"refer-to", "r"},
    {"session-expires", "x"}, {"accept-contact", "a"}, {"reject-contact", "j"},
    {"request-disposition", "d"}, {"identity", "y"},
};

// Works in both directions: asking for "event" finds "o", and asking for "o" finds "Event".
bool HeaderNameMatches(const char* have, const char* want) {
  if (strcasecmp(have, want) == 0) return true;
  for (const auto& form : kCompactForms) {
    if (strcasecmp(want, form[0]) == 0) return strcasecmp(have, form[1]) == 0;
    if (strcasecmp(want, form[1]) == 0) return strcasecmp(have, form[0]) == 0;
  }
  return false;
}

// Looks only in osip's list of generic headers; those osip parses itself, such as From and
// Contact, are not in it. pos counts matches from 0 in message order, long and compact forms
// together: with Supported, Subject and k, "supported" at pos 1 is the k header.
osip_header_t* FindHeader(SipMessage* msg, const char* name, int pos) {
  if (!msg || !msg->pOsip || !name || pos < 0) return nullptr;
  int nSeen = 0;
  for (int i = 0; i < osip_list_size(&msg->pOsip->headers); ++i) {
    auto* pHeader = static_cast<osip_header_t*>(osip_list_get(&msg->pOsip->headers, i));
    if (!pHeader || !pHeader->hname || !HeaderNameMatches(pHeader->hname, name)) continue;
    if (nSeen++ == pos) return pHeader;
  }
  return nullptr;
}

// The record and its cache in one osip block: parsed inside an arena, they go with the message's
// other records, and a record freed on another thread costs no lock in malloc.
static_assert(alignof(SipMessageExtra) <= alignof(std::max_align_t), "osip blocks keep malloc's alignment");
// Rounds the record's size up to the cache's alignment, so the cache can be constructed there: 24
// bytes at alignment 8 give (24 + 7) / 8 * 8 = 24, and 20 bytes would give 24 too.
constexpr size_t kExtraAt = (sizeof(SipMessage) + alignof(SipMessageExtra) - 1) / alignof(SipMessageExtra) *
                            alignof(SipMessageExtra);

// Owns osip from the call on, even when it fails, so a caller that gets null must not free it
// again.
SipMessage* NewRecord(osip_message_t* osip, long statusCode) {
  void* pBlock = osip_malloc(kExtraAt + sizeof(SipMessageExtra));
  if (!pBlock) {
    if (osip) osip_message_free(osip);
    return nullptr;
  }
  // Both objects are constructed inside the one block, so SipMsgFree has to run their destructors
  // by hand and free the block once.
  auto* pMsg = new (pBlock) SipMessage{statusCode, osip, nullptr};
  pMsg->pExtra = new (static_cast<char*>(pBlock) + kExtraAt) SipMessageExtra;
  return pMsg;
}

// osip accepts some empty values (an empty name-addr, a bare ";"); those say nothing.
bool IsUsable(const osip_accept_encoding_t* record) { return record->element && *record->element; }
bool IsUsable(const osip_from_t* record) { return record->url != nullptr; }

// Parses the pos-th occurrence of a header into a record of T once, caching it in the message.
template <typename T>
T* ParsedHeader(SipMessage* msg, std::map<RecordKey, OsipPtr<T>> SipMessageExtra::*cache, const char* name,
                int pos, int (*init)(T**), int (*parse)(T*, const char*), void (*release)(T*)) {
  osip_header_t* pHeader = FindHeader(msg, name, pos);
  if (!pHeader || !pHeader->hvalue || !msg->pExtra) return nullptr;
  try {
    // Held over lookup, parse and insertion, so that two threads asking for the same header get
    // the same record.
    std::lock_guard<std::mutex> lock(msg->pExtra->m_csLock);
    auto& mapCache = msg->pExtra->*cache;
    RecordKey key{name, pos};
    auto it = mapCache.find(key);
    if (it != mapCache.end()) return it->second.get();
    T* pRecord = nullptr;
    if (init(&pRecord) != 0) return nullptr;
    // Owned from here on, so a value that does not parse is freed by the return below. Failures
    // are not cached; the next call tries again.
    OsipPtr<T> pOwned(pRecord, release);
    if (parse(pRecord, pHeader->hvalue) != 0 || !IsUsable(pRecord)) return nullptr;
    return mapCache.emplace(std::move(key), std::move(pOwned)).first->second.get();
  } catch (...) {
    return nullptr;
  }
}

osip_accept_encoding_t* ParsedAccept(SipMessage* msg, const char* name) {
  return ParsedHeader<osip_accept_encoding_t>(msg, &SipMessageExtra::m_mapAccept, name, 0,
                                              &osip_accept_encoding_init, &osip_accept_encoding_parse,
                                              &osip_accept_encoding_free);
}

osip_from_t* ParsedFrom(SipMessage* msg, const char* name, int pos) {
  return ParsedHeader<osip_from_t>(msg, &SipMessageExtra::m_mapFrom, name, pos, &osip_from_init,
                                   &osip_from_parse, &osip_from_free);
}

// Runs one of osip's to_str functions and turns each failure, including a success that yields no
// text, into -1 with *text null.
template <typename T>
long Render(const T* record, char** text, int (*toStr)(const T*, char**)) {
  if (!text) return -1;
  *text = nullptr;
  if (!record) return -1;
  if (toStr(record, text) != 0) {
    osip_free(*text);
    *text = nullptr;
    return -1;
  }
  return *text ? 0 : -1;
}

osip_uri_t* ParseUri(const char* text) {
  osip_uri_t* pUri = nullptr;
  if (!text || osip_uri_init(&pUri) != 0) return nullptr;
  // A URI such as tel:100 parses but has no host. It is refused, because NewInfo puts the local
  // host into the Call-ID.
  if (osip_uri_parse(pUri, text) != 0 || !pUri->host || !*pUri->host) {
    osip_uri_free(pUri);
    return nullptr;
  }
  return pUri;
}

// A name-addr header record for uri, tagged when tag is given.
osip_from_t* AddressOf(const osip_uri_t* uri, const char* tag) {
  osip_from_t* pAddr = nullptr;
  if (osip_from_init(&pAddr) != 0) return nullptr;
  // The URI is cloned because NewInfo goes on using the original. The record takes over the
  // duplicated tag, so osip_from_free releases both.
  if (osip_uri_clone(uri, &pAddr->url) != 0 || (tag && osip_from_set_tag(pAddr, osip_strdup(tag)) != 0)) {
    osip_from_free(pAddr);
    return nullptr;
  }
  return pAddr;
}

osip_message_t* NewInfo(const char* dest, const char* local) {
  OsipPtr<osip_uri_t> pDest(ParseUri(dest), &osip_uri_free);
  OsipPtr<osip_uri_t> pLocal(ParseUri(local), &osip_uri_free);
  if (!pDest || !pLocal) return nullptr;

  osip_message_t* pRaw = nullptr;
  if (osip_message_init(&pRaw) != 0) return nullptr;
  // pSip owns the message, with whatever is already attached to it, through each early return, and
  // gives it up only once all the headers are set.
  OsipPtr<osip_message_t> pSip(pRaw, &osip_message_free);
  osip_message_set_method(pRaw, osip_strdup("INFO"));
  osip_message_set_version(pRaw, osip_strdup("SIP/2.0"));

  // 16 hex digits for the tag and 32 for the Call-ID, each with one more byte for the terminator.
  char szTag[17];
  char szCallId[33];
  SipRandomHex(szTag, sizeof(szTag) - 1);
  SipRandomHex(szCallId, sizeof(szCallId) - 1);
  const std::string strCallId = std::string(szCallId) + "@" + pLocal->host;
  const std::string strCSeq = std::to_string(g_lNextCSeq.fetch_add(1)) + " INFO";

  pRaw->to = AddressOf(pDest.get(), nullptr);
  pRaw->from = AddressOf(pLocal.get(), szTag);
  if (!pRaw->to || !pRaw->from) return nullptr;
  // The message takes the parsed dest itself, so To had to be cloned from it before this release.
  osip_message_set_uri(pRaw, pDest.release());
  if (osip_message_set_call_id(pRaw, strCallId.c_str()) != 0 ||
      osip_message_set_cseq(pRaw, strCSeq.c_str()) != 0 ||
      osip_message_set_max_forwards(pRaw, "70") != 0)
    return nullptr;
  return pSip.release();
}

// osip pads the Content-Length value with blanks so it can fill it in after the body is known;
// peers accept that, but it makes the wire text unlike any other stack's, so collapse it.
void CollapseContentLength(char* text, size_t* len) {
  // The search stops at the blank line, so a Content-Length line inside a body stays as it is.
  char* pEnd = strstr(text, "\r\n\r\n");
  for (char* p = text; p && (!pEnd || p < pEnd); p = strstr(p + 1, "\r\n")) {
    // After the first line, p stands on the CRLF before a header, hence the 2.
    char* pName = (p == text) ? p : p + 2;
    if (strncasecmp(pName, "Content-Length:", 15) != 0) continue;
    char* pValue = pName + 15;
    char* pDigits = pValue;
    while (*pDigits == ' ') ++pDigits;
    if (pDigits - pValue <= 1) return;
    const size_t nDrop = static_cast<size_t>(pDigits - pValue) - 1;
    // In "Content-Length:     5" there are five blanks, so nDrop is 4 and the digit moves to one
    // blank after the colon. The extra byte moved is the terminator.
    memmove(pValue + 1, pDigits, *len - static_cast<size_t>(pDigits - text) + 1);
    *len -= nDrop;
    return;
  }
}

void SetStatus(osip_message_t* rsp, int status) {
  osip_message_set_status_code(rsp, status);
  const char* pReason = osip_message_get_reason(status);
  OsipMessageReplaceReason(rsp, pReason ? pReason : "Unknown");
  osip_message_force_update(rsp);
}

}  // namespace

void SipRandomHex(char* out, size_t len) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Branches, tags and Call-IDs are all that stop an off-path peer from forging an answer, so
  // they come from the kernel's generator; a per-thread reserve keeps it to one call per 256 bytes.
  thread_local unsigned char t_reserve[256];
  thread_local size_t t_nLeft = 0;
  for (size_t i = 0; i < len; ++i) {
    if (t_nLeft == 0) {
      // No system generator: nothing safe to fall back on.
      if (!SystemRandomBytes(t_reserve, sizeof(t_reserve))) std::abort();
      t_nLeft = sizeof(t_reserve);
    }
    // Each digit uses up one byte, from the end of the reserve down, and keeps only its low four
    // bits: 0x3c gives 'c'. A full reserve thus covers 16 tags of 16 digits. The used byte is then
    // zeroed so that it does not linger in memory.
    const unsigned char nByte = t_reserve[--t_nLeft];
    t_reserve[t_nLeft] = 0;
    out[i] = kHex[nByte & 0xF];
  }
  out[len] = '\0';
}

osip_message_t* SipMakeResponse(const osip_message_t* req, int status) {
  osip_message_t* pRaw = nullptr;
  if (!req || osip_message_init(&pRaw) != 0) return nullptr;
  OsipPtr<osip_message_t> pRsp(pRaw, &osip_message_free);
  osip_message_set_version(pRaw, osip_strdup("SIP/2.0"));
  SetStatus(pRaw, status);
  for (int i = 0; i < osip_list_size(&req->vias); ++i) {
    osip_via_t* pVia = nullptr;
    if (osip_via_clone(static_cast<osip_via_t*>(osip_list_get(&req->vias, i)), &pVia) != 0) return nullptr;
    if (OsipMessageAddVia(pRaw, pVia, -1) != 0) {
      osip_via_free(pVia);
      return nullptr;
    }
  }
  if (req->from && osip_from_clone(req->from, &pRaw->from) != 0) return nullptr;
  if (req->to && osip_to_clone(req->to, &pRaw->to) != 0) return nullptr;
  osip_generic_param_t* pTag = nullptr;
  if (pRaw->to && (osip_to_get_tag(pRaw->to, &pTag) != 0 || !pTag)) {
    char szTag[17];
    SipRandomHex(szTag, sizeof(szTag) - 1);
    if (osip_to_set_tag(pRaw->to, osip_strdup(szTag)) != 0) return nullptr;
  }
  if (req->call_id && osip_call_id_clone(req->call_id, &pRaw->call_id) != 0) return nullptr;
  if (req->cseq && osip_cseq_clone(req->cseq, &pRaw->cseq) != 0) return nullptr;
  return pRsp.release();
}

void SipInfoFailNextBuild() { g_bFailNextBuild = true; }

long SipInfoBuild(SipMessage** out, const char* dest, const char* local) {
  if (!out) return -1;
  *out = nullptr;
  EnsureParser();
  // The flag is read and cleared in one step, so a single build fails even when several threads
  // build at once.
  if (g_bFailNextBuild.exchange(false)) return -1;
  // An exception from the string building in NewInfo ends here as -1 and does not reach the
  // caller.
  try {
    osip_message_t* pSip = NewInfo(dest, local);
    if (!pSip) return -1;
    *out = NewRecord(pSip, 0);
  } catch (...) {
    return -1;
  }
  return *out ? 0 : -1;
}

long SipMsgSetHeader(SipMessage* msg, const char* name, const char* value) {
  if (!msg || !msg->pOsip || !name || !*name || !value) return -1;
  osip_list_t* pHeaders = &msg->pOsip->headers;
  const int nBefore = osip_list_size(pHeaders);
  // osip's known headers (Contact, Content-Type, ...) go to their parsed fields this way.
  char* pName = osip_strdup(name);
  char* pValue = osip_strdup(value);
  const int nResult = pName && pValue ? osip_message_set_multiple_header(msg->pOsip, pName, pValue) : -1;
  osip_free(pName);
  osip_free(pValue);
  // osip lower-cases generic names; peers that match names exactly expect ours as written.
  for (int i = nBefore; i < osip_list_size(pHeaders); ++i) {
    auto* pHeader = static_cast<osip_header_t*>(osip_list_get(pHeaders, i));
    if (pHeader) OsipHeaderRename(pHeader, name);
  }
  osip_message_force_update(msg->pOsip);
  return nResult == 0 ? 0 : -1;
}

long SipMsgSetContentType(SipMessage* msg, const char* type) {
  if (!msg || !msg->pOsip || !type) return -1;
  // Set aside, not freed, so that the old type can be put back when the new one does not parse.
  osip_content_type_t* pOld = msg->pOsip->content_type;
  msg->pOsip->content_type = nullptr;
  if (osip_message_set_content_type(msg->pOsip, type) != 0) {
    osip_content_type_free(msg->pOsip->content_type);
    msg->pOsip->content_type = pOld;
    return -1;
  }
  osip_content_type_free(pOld);
  osip_message_force_update(msg->pOsip);
  return 0;
}

long SipMsgSetBody(SipMessage* msg, const char* bytes, size_t len) {
  if (!msg || !msg->pOsip || (!bytes && len > 0)) return -1;
  OsipMessageClearBodies(msg->pOsip);
  osip_message_force_update(msg->pOsip);
  if (len == 0) return 0;
  return osip_message_set_body(msg->pOsip, bytes, len) == 0 ? 0 : -1;
}

long SipInfoSend(SipMessage* msg) {
  if (!msg) return -1;
  // This shared_ptr keeps the transport alive for the whole call, even if the stack lets go of it
  // meanwhile. Without a transport the message is freed here, because the caller has already given
  // it up.
  std::shared_ptr<SipTransport> pTransport = SipStackTransport();
  if (!pTransport) {
    SipMsgFree(msg);
    return -1;
  }
  return pTransport->SendRequest(msg);
}

long SipInfoBuildResponse(SipMessage** out, int status, long transId) {
  if (!out) return -1;
  *out = nullptr;
  std::shared_ptr<SipTransport> pTransport = SipStackTransport();
  if (!pTransport) return -1;
  const long lResult = pTransport->BuildResponse(out, status, transId);
  if (lResult != 0) {
    // A failed build may have left a record in *out; when it left none, SipMsgFree ignores the
    // null.
    SipMsgFree(*out);
    *out = nullptr;
  }
  return lResult;
}

long SipInfoSendResponse(long transId, SipMessage* rsp) {
  if (!rsp) return -1;
  std::shared_ptr<SipTransport> pTransport = SipStackTransport();
  if (!pTransport) {
    SipMsgFree(rsp);
    return -1;
  }
  return pTransport->SendResponse(transId, rsp);
}

SipMessage* SipMsgWrap(osip_message_t* osip) {
  if (!osip) return nullptr;
  return NewRecord(osip, MSG_IS_RESPONSE(osip) ? osip->status_code : 0);
}

SipMessage* SipMsgSynthetic(long statusCode) { return NewRecord(nullptr, statusCode); }

SipMessage* SipMsgSyntheticBecause(long statusCode, const std::string& why) {
  if (why.empty()) return SipMsgSynthetic(statusCode);
  osip_message_t* pRaw = nullptr;
  if (osip_message_init(&pRaw) != 0) return SipMsgSynthetic(statusCode);
  OsipPtr<osip_message_t> pSip(pRaw, &osip_message_free);
  osip_message_set_version(pRaw, osip_strdup("SIP/2.0"));
  SetStatus(pRaw, static_cast<int>(statusCode));
  // A quoted string: its own quotes and backslashes escaped (RFC 3261 25.1).
  std::string strText;
  for (char c : why) {
    if (c == '"' || c == '\\') strText += '\\';
    if (c != '\r' && c != '\n') strText += c;
  }
  const std::string strReason = "SIP;cause=" + std::to_string(statusCode) + ";text=\"" + strText + "\"";
  if (osip_message_set_header(pRaw, "Reason", strReason.c_str()) != 0) return SipMsgSynthetic(statusCode);
  SipMessage* pMsg = NewRecord(pSip.release(), statusCode);   // frees the message when it fails
  return pMsg ? pMsg : SipMsgSynthetic(statusCode);
}

SipMessage* SipMsgParse(const char* text, size_t len) {
  if (!text || len == 0) return nullptr;
  EnsureParser();
  osip_message_t* pSip = nullptr;
  if (osip_message_init(&pSip) != 0) return nullptr;
  if (osip_message_parse(pSip, text, len) != 0) {
    osip_message_free(pSip);
    return nullptr;
  }
  // Nothing is left to free if this returns null, since NewRecord has then released pSip.
  return SipMsgWrap(pSip);
}

long SipMsgToText(SipMessage* msg, char** text, size_t* len) {
  if (!text || !len) return -1;
  *text = nullptr;
  *len = 0;
  if (!msg || !msg->pOsip) return -1;
  if (osip_message_to_str(msg->pOsip, text, len) != 0 || !*text) {
    osip_free(*text);
    *text = nullptr;
    *len = 0;
    return -1;
  }
  // Shortens the text in place and lowers *len with it, so the length still matches what is sent.
  CollapseContentLength(*text, len);
  return 0;
}

void SipMsgFree(SipMessage* msg) {
  if (!msg) return;
  // The parsed header records go with the cache's destructor. The block is freed last because both
  // objects live in it, and with osip_free because it came from osip_malloc.
  if (msg->pOsip) osip_message_free(msg->pOsip);
  if (msg->pExtra) msg->pExtra->~SipMessageExtra();
  msg->~SipMessage();
  osip_free(msg);
}

long SipMsgGetBody(SipMessage* msg, int pos, osip_body_t** body) {
  if (!body) return -1;
  *body = nullptr;
  if (!msg || !msg->pOsip || pos < 0) return -1;
  // osip returns the position it found, not 0, so a body at pos 2 gives 2 and still counts as
  // success.
  return osip_message_get_body(msg->pOsip, pos, body) >= 0 && *body ? 0 : -1;
}

long SipBodyToText(osip_body_t* body, char** text, size_t* len) {
  if (!text || !len) return -1;
  *text = nullptr;
  *len = 0;
  char* raw = nullptr;
  size_t rawLen = 0;
  if (!body || osip_body_to_str(body, &raw, &rawLen) != 0 || !raw) {
    osip_free(raw);
    return -1;
  }
  // osip renders the body without a terminator; callers may treat the text as a C string.
  char* terminated = static_cast<char*>(osip_malloc(rawLen + 1));
  if (!terminated) {
    osip_free(raw);
    return -1;
  }
  // Copied by length, so a body with zero bytes inside comes through whole. The added terminator
  // is not counted in *len.
  std::memcpy(terminated, raw, rawLen);
  terminated[rawLen] = '\0';
  osip_free(raw);
  *text = terminated;
  *len = rawLen;
  return 0;
}

osip_content_type_t* SipMsgGetContentType(SipMessage* msg) {
  return msg && msg->pOsip ? msg->pOsip->content_type : nullptr;
}

long SipContentTypeToText(osip_content_type_t* ct, char** text) { return Render(ct, text, &osip_content_type_to_str); }

long SipMsgGetHeaderByName(SipMessage* msg, const char* name, int pos, osip_header_t** header) {
  if (!header) return -1;
  *header = FindHeader(msg, name, pos);
  return *header ? 0 : -1;
}

osip_from_t* SipMsgGetFrom(SipMessage* msg) { return msg && msg->pOsip ? msg->pOsip->from : nullptr; }

osip_to_t* SipMsgGetTo(SipMessage* msg) { return msg && msg->pOsip ? msg->pOsip->to : nullptr; }

long SipMsgGetContact(SipMessage* msg, int pos, osip_contact_t** contact) {
  if (!contact) return -1;
  *contact = nullptr;
  if (!msg || !msg->pOsip || pos < 0) return -1;
  return osip_message_get_contact(msg->pOsip, pos, contact) >= 0 && *contact ? 0 : -1;
}

// The compact form "o" is found as well, through HeaderNameMatches.
osip_accept_encoding_t* SipMsgGetEvent(SipMessage* msg) { return ParsedAccept(msg, "event"); }

osip_accept_encoding_t* SipMsgGetSubscriptionState(SipMessage* msg) {
  return ParsedAccept(msg, "subscription-state");
}

osip_from_t* SipMsgGetReferredBy(SipMessage* msg) { return ParsedFrom(msg, "referred-by", 0); }

long SipMsgGetPAssertedIdentity(SipMessage* msg, int pos, osip_from_t** pai) {
  if (!pai) return -1;
  *pai = ParsedFrom(msg, "p-asserted-identity", pos);
  // Each occurrence has its own cache entry; -1 means that there is no such occurrence or that it
  // does not parse.
  return *pai ? 0 : -1;
}

long SipUriToText(osip_uri_t* uri, char** text) { return Render(uri, text, &osip_uri_to_str); }

long SipFromToText(osip_from_t* from, char** text) { return Render(from, text, &osip_from_to_str); }

long SipContactToText(osip_contact_t* contact, char** text) { return Render(contact, text, &osip_contact_to_str); }

long SipAcceptEncodingToText(osip_accept_encoding_t* value, char** text) {
  return Render(value, text, &osip_accept_encoding_to_str);
}

void SipFree(void* text) { osip_free(text); }
