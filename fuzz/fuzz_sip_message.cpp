// SIP wire text of any shape: parsed, read through every getter, renderer and accessor the
// service uses, rendered back and parsed again.
#include <memory>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "include/ComponentCommon/ComSipParser.h"
#include "platform/SipMessage.h"
#include "tracelog/TraceLog.h"

namespace {

// Long and compact forms, and names no message carries.
constexpr const char* kHeaderNames[] = {
    "Content-Type", "c",          "Subject",        "s",          "Event",
    "o",            "Expires",    "Min-Expires",    "User-Agent", "Contact",
    "m",            "Session-Expires", "x",         "Referred-By", "b",
    "P-Alerting-Mode", "Min-SE",  "Warning",        "Accept-Contact", "a",
    "P-Asserted-Identity", "Session-Subject", "Reason", "Subscription-State", "Via",
    "Call-ID",      "",           "No-Such-Header"};
constexpr int kPositions = 3;

// Renders and frees, as a caller of the library would.
template <typename T>
void Render(long (*toText)(T*, char**), T* record) {
  char* text = nullptr;
  if (toText(record, &text) == 0) FUZZ_CHECK(text != nullptr);
  SipFree(text);
}

void ReadLibrary(SipMessage* msg) {
  for (int pos = -1; pos < kPositions; ++pos) {
    osip_body_t* body = nullptr;
    if (SipMsgGetBody(msg, pos, &body) == 0) {
      char* text = nullptr;
      size_t len = 0;
      if (SipBodyToText(body, &text, &len) == 0) FUZZ_CHECK(text != nullptr);
      SipFree(text);
    }
  }
  Render(SipContentTypeToText, SipMsgGetContentType(msg));

  for (const char* name : kHeaderNames) {
    for (int pos = 0; pos < kPositions; ++pos) {
      osip_header_t* header = nullptr;
      if (SipMsgGetHeaderByName(msg, name, pos, &header) != 0) break;
      FUZZ_CHECK(header != nullptr);
    }
  }

  for (osip_from_t* from : {SipMsgGetFrom(msg), SipMsgGetTo(msg), SipMsgGetReferredBy(msg)}) {
    Render(SipFromToText, from);
    if (from != nullptr) Render(SipUriToText, from->url);
  }
  for (int pos = 0; pos < kPositions; ++pos) {
    osip_contact_t* contact = nullptr;
    if (SipMsgGetContact(msg, pos, &contact) != 0) break;
    Render(SipContactToText, contact);
    if (contact != nullptr) Render(SipUriToText, contact->url);
  }
  for (int pos = 0; pos < kPositions; ++pos) {
    osip_from_t* pai = nullptr;
    if (SipMsgGetPAssertedIdentity(msg, pos, &pai) != 0) break;
    Render(SipFromToText, pai);
    if (pai != nullptr) Render(SipUriToText, pai->url);
  }
  Render(SipAcceptEncodingToText, SipMsgGetEvent(msg));
  Render(SipAcceptEncodingToText, SipMsgGetSubscriptionState(msg));
}

void ReadAccessors(SipMessage* msg) {
  std::string a, b;
  for (int pos = 0; pos < kPositions; ++pos) {
    CComSipParser::GetSipMsgBody(msg, pos, a, b);
    CComSipParser::GetSipMsgMIMEBody(msg, pos, a);
  }
  CComSipParser::GetContentype(msg, a);
  CComSipParser::GetSubState(msg, a);
  CComSipParser::GetSubStateText(msg, a);
  CComSipParser::GetAllContenttype(msg, a);
  CComSipParser::GetFrom(msg, a);
  CComSipParser::GetTo(msg, a);
  CComSipParser::GetEvent(msg, a);
  CComSipParser::GetExpires(msg, a);
  CComSipParser::GetMinExpires(msg, a);
  CComSipParser::GetUserAgent(msg, a);
  CComSipParser::GetContact(msg);
  CComSipParser::GetSessionExpires(msg);
  for (const char* name : kHeaderNames) CComSipParser::GetHeaderValue(name, msg);
  CComSipParser::GetHeaderValue(nullptr, msg);
  CComSipParser::GetSubject(msg);
  CComSipParser::GetReferrerBy(msg);
  CComSipParser::GetPAlertingMode(msg, a);
  CComSipParser::GetMinSe(msg, a);
  CComSipParser::GetWarning(msg, a);
  CComSipParser::GetAcceptContact(msg);
  CComSipParser::GetPAssertedIdentity(msg);
  CComSipParser::IsMessageSession(msg);
  CComSipParser::GetSessionSubject(msg, a);
  CComSipParser::GetReason(msg, a);
}

void ReadAll(SipMessage* msg) {
  ReadLibrary(msg);
  ReadAccessors(msg);
}

// The wire text of msg, or "" when it does not render.
std::string ToText(SipMessage* msg) {
  char* text = nullptr;
  size_t len = 0;
  if (SipMsgToText(msg, &text, &len) != 0) return std::string();
  FUZZ_CHECK(text != nullptr);
  std::string wire(text, len);
  SipFree(text);
  return wire;
}

bool Setup() {
  g_TraceLog.SetSwitch(false);
  // The records without a parsed message that time-outs and transport errors carry.
  for (long status : {0L, 408L, 503L}) {
    SipMessagePtr synthetic = SipMsgOwn(SipMsgSynthetic(status));
    ReadAll(synthetic.get());
  }
  ReadAll(nullptr);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool s_bReady = Setup();
  (void)s_bReady;

  SipMessagePtr msg = SipMsgOwn(SipMsgParse(reinterpret_cast<const char*>(data), size));
  if (!msg) return 0;
  ReadAll(msg.get());

  const std::string wire = ToText(msg.get());
  if (wire.empty()) return 0;
  SipMessagePtr again = SipMsgOwn(SipMsgParse(wire.data(), wire.size()));
  if (!again) return 0;
  ReadAll(again.get());
  ToText(again.get());
  return 0;
}
