// A received request of any shape through the answering side's rules: the stack's own answer,
// the answer to one left unanswered, its derived tag, its Via stamp and answer port; and each
// line of the input as the raw 400's Via text. Statuses stay among the rules' own, a tag is the
// same each time it is derived, stamping twice changes nothing more, an rport left in a stamped
// Via has its value and received beside it, and ports stay ports.
#include <sys/time.h>

#include <ctime>
#include <string>

#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>

#include "fuzz/FuzzSupport.h"
#include "platform/SipServerRules.h"

namespace {

constexpr int kSourcePort = 40000;

bool IsRuleStatus(int status) {
  for (int known : {0, 200, 400, 403, 405, 415, 416, 420, 481, 501, 505})
    if (status == known) return true;
  return false;
}

std::string TopVia(const osip_message_t* sip) {
  char* text = nullptr;
  osip_via_to_str(static_cast<osip_via_t*>(osip_list_get(&sip->vias, 0)), &text);
  std::string result = text ? text : "";
  osip_free(text);
  return result;
}

void CheckRequest(osip_message_t* req, const SipTagKey& key) {
  for (bool known : {false, true})
    for (bool matches : {false, true}) {
      const SipStackAnswer answer = SipScreenRequest(req, SipRequestFacts{known, matches});
      FUZZ_CHECK(IsRuleStatus(answer.nStatus));
      if (!known) FUZZ_CHECK(answer.nStatus == 403);
    }
  const int left = SipLeftRequestStatus(req);
  FUZZ_CHECK(left == 400 || left == 481);
  const std::string tag = SipDerivedTagOf(key, req);
  FUZZ_CHECK(tag.size() == 16 && tag.find_first_not_of("0123456789abcdef") == std::string::npos);
  FUZZ_CHECK_EQ(tag, SipDerivedTagOf(key, req), "the same request, the same tag");
  auto* via = static_cast<osip_via_t*>(osip_list_get(&req->vias, 0));
  const int port = SipAnswerPort(via, kSourcePort);
  FUZZ_CHECK(port > 0 && port <= 65535);
  if (SipStampReceived(req, "10.0.0.9", kSourcePort) != 0) return;
  const std::string once = TopVia(req);
  FUZZ_CHECK(SipStampReceived(req, "10.0.0.9", kSourcePort) == 0);
  FUZZ_CHECK_EQ(once, TopVia(req), "stamped twice");
}

// RFC 3581 section 4 on the raw 400's Via: an rport carries the source port, received beside it.
void CheckStampedText(const std::string& stamped) {
  osip_via_t* via = nullptr;
  if (osip_via_init(&via) != 0) return;
  if (osip_via_parse(via, stamped.substr(0, stamped.find(',')).c_str()) == 0) {
    osip_generic_param_t* rport = nullptr;
    osip_generic_param_t* received = nullptr;
    if (osip_via_param_get_byname(via, const_cast<char*>("rport"), &rport) == 0 && rport) {
      FUZZ_CHECK(rport->gvalue && std::string(rport->gvalue) == std::to_string(kSourcePort));
      FUZZ_CHECK(osip_via_param_get_byname(via, const_cast<char*>("received"), &received) == 0 && received &&
                 received->gvalue && std::string(received->gvalue) == "10.0.0.9");
    }
  }
  osip_via_free(via);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool s_bReady = [] {
    for (int i = 0; i < END_TRACE_LEVEL; ++i) osip_trace_disable_level(static_cast<osip_trace_level_t>(i));
    parser_init();
    return true;
  }();
  (void)s_bReady;
  static SipTagKey s_key;
  const std::string text(reinterpret_cast<const char*>(data), size);
  osip_message_t* req = nullptr;
  if (osip_message_init(&req) == 0) {
    if (osip_message_parse(req, text.data(), text.size()) == 0 && MSG_IS_REQUEST(req)) CheckRequest(req, s_key);
    osip_message_free(req);
  }
  for (size_t begin = 0; begin < text.size();) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(begin, end - begin);
    const int port = SipAnswerPortOfText(line, kSourcePort);
    FUZZ_CHECK(port > 0 && port <= 65535);
    CheckStampedText(SipStampReceivedText(line, "10.0.0.9", kSourcePort));
    begin = end + 1;
  }
  return 0;
}
