// Host command documents of any shape through the entry points, to a logged-in service with a
// conference in the meeting. "{id}" in a document stands for that conference's local id.
//
// An input may open with a plan line, "@", a code letter and flags, then a line feed. Codes:
// c create, i invite, k kick, r right, p play, s stop, t terminate, l list, q details,
// a attendees, S settings, O logout, L login; x and y functions that modules 18 and 6 lack,
// z and w foreign modules, 0 the code 0. Flags: n through XSCNtfCallBack, - no request
// document, / no reply document. Without a plan the code is drawn from the document.
//
// Whatever the document, the entry point returns a value of the protocol, every request the
// service sends is a well-formed body with a command number of its own, and the command's result
// arrives once at most; a command it accepted is carried through the challenge and a successful
// answer.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "fuzz/ServiceRig.h"
#include "tests/common/WireNames.h"

namespace {

using fuzz::CServiceRig;

struct CodeLetter {
  char cLetter;
  int nCode;
};
constexpr CodeLetter kCodes[] = {
    {'c', wire::kCreate},   {'i', wire::kInvite},     {'k', wire::kKick},
    {'r', wire::kModifyRight}, {'p', wire::kPlay},    {'s', wire::kStop},
    {'t', wire::kTerminate}, {'l', wire::kList},      {'q', wire::kQueryInfo},
    {'a', wire::kQueryAttendees}, {'S', wire::kSettings}, {'O', wire::kLogout},
    {'L', wire::kLogin},    {'x', 0x120002},          {'y', 0x60002},
    {'z', 0x70001},         {'w', static_cast<int>(0xFFFF0001u)}, {'0', 0},
};
constexpr size_t kCodeCount = sizeof kCodes / sizeof kCodes[0];

struct Plan {
  int nCode = 0;
  bool bNtfEntry = false;
  bool bNoRequest = false;
  bool bNoReply = false;
};

std::string FillId(std::string doc, long id) {
  const std::string value = std::to_string(id);
  for (size_t pos = doc.find("{id}"); pos != std::string::npos; pos = doc.find("{id}", pos + value.size()))
    doc.replace(pos, 4, value);
  return doc;
}

Plan ReadPlan(const std::string& input, std::string* pDoc) {
  Plan plan;
  std::string letters;
  if (!input.empty() && input[0] == '@') {
    const size_t end = std::min(input.find('\n'), input.size());
    letters = input.substr(1, end - 1);
    *pDoc = input.substr(std::min(end + 1, input.size()));
  } else {
    *pDoc = input;
  }
  plan.nCode = kCodes[fuzz::Hash(*pDoc) % kCodeCount].nCode;
  for (const CodeLetter& code : kCodes) {
    if (!letters.empty() && code.cLetter == letters[0]) plan.nCode = code.nCode;
  }
  plan.bNtfEntry = letters.find('n') != std::string::npos;
  plan.bNoRequest = letters.find('-') != std::string::npos;
  plan.bNoReply = letters.find('/') != std::string::npos;
  return plan;
}

bool IsReturnValue(int result) {
  return result == wire::kAccepted || result == wire::kFailed ||
         result == wire::kNotImplemented || result == wire::kNotWemMessage ||
         (result >= wire::kErrNotIncludeId && result <= wire::kErrAttendeeNotExist);
}

// The command number of a request body the service sent; fails the run on anything else.
int SentCmd(const std::string& body) {
  XmlCursor doc(body);
  FUZZ_CHECK(doc.SeekElem("inf"));
  FUZZ_CHECK(doc.SeekChild("cmd"));
  const int cmd = std::atoi(doc.ChildText().c_str());
  FUZZ_CHECK(cmd == wire::kCmdRandomStrReq || cmd == wire::kCmdCreate ||
             cmd == wire::kCmdInvite || cmd == wire::kCmdKick || cmd == wire::kCmdTerminate ||
             cmd == wire::kCmdPlay || cmd == wire::kCmdStop || cmd == wire::kCmdModifyRight ||
             cmd == wire::kCmdList || cmd == wire::kCmdQueryInfo ||
             cmd == wire::kCmdQueryAttendees);
  return cmd;
}

// The server's successful answer to a command's own request.
std::string SuccessFor(int cmd) {
  switch (cmd) {
    case wire::kCmdCreate: return "<inf><cmd>2002</cmd><res>1</res><id>48</id></inf>";
    case wire::kCmdInvite: return "<inf><cmd>2006</cmd><res>0</res></inf>";
    case wire::kCmdKick: return "<inf><cmd>2008</cmd><res>0</res></inf>";
    case wire::kCmdTerminate: return "<inf><cmd>2010</cmd><res>0</res><endtime>1200</endtime></inf>";
    case wire::kCmdPlay: return "<inf><cmd>2012</cmd><res>0</res></inf>";
    case wire::kCmdStop: return "<inf><cmd>2014</cmd><res>0</res></inf>";
    case wire::kCmdModifyRight: return "<inf><cmd>2020</cmd><res>0</res></inf>";
    case wire::kCmdList: return "<inf><cmd>2042</cmd><res>0</res><total>0</total></inf>";
    case wire::kCmdQueryInfo: return "<inf><cmd>2044</cmd><res>0</res><conf-state>2</conf-state></inf>";
    default: return std::string();   // the attendees follow in a server request of their own
  }
}

void Run(CServiceRig& rig, const std::string& input) {
  std::string text;
  const Plan plan = ReadPlan(input, &text);
  rig.BeginInput();
  const size_t mark = rig.Mark();
  XmlCursor req(FillId(text, rig.LocalId()));
  XmlCursor reply;
  XmlCursor* pReq = plan.bNoRequest ? nullptr : &req;
  XmlCursor* pReply = plan.bNoReply ? nullptr : &reply;
  const int result = plan.bNtfEntry ? XSCNtfCallBack(plan.nCode, pReq, pReply)
                                    : XSCCmdCallBack(plan.nCode, pReq, pReply);
  FUZZ_CHECK(IsReturnValue(result));
  const int module = static_cast<int>(static_cast<unsigned>(plan.nCode) >> 16);
  if (module != wire::kModuleWem && module != wire::kModuleAccount)
    FUZZ_CHECK(result == wire::kNotWemMessage);
  if (plan.nCode == 0x120002 || plan.nCode == 0x60002) FUZZ_CHECK(result == wire::kNotImplemented);

  // Through the challenge, then the command's request answered as a success.
  for (size_t seen = 0; seen < rig.Transport().SentRequests().size(); ++seen) {
    const auto sent = rig.Transport().SentRequests()[seen];
    const int cmd = SentCmd(sent.strBody);
    if (cmd == wire::kCmdRandomStrReq) {
      rig.Answer(sent.lTransId, 200, fuzz::kRdesBody);
    } else {
      rig.Answer(sent.lTransId, 200, SuccessFor(cmd));
    }
  }
  rig.FinishPending();
  if (module == wire::kModuleWem) rig.CheckOneResultSince(mark, plan.nCode);
  if (module == wire::kModuleAccount) rig.RestoreAccount();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CServiceRig s_rig("host_command");
  Run(s_rig, std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
