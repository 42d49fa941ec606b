// The whole service on a server body of any shape. Each input arrives as a server INFO request
// to the conference in the meeting, then meets one host command's two requests.
//
// An input may open with a plan line, "@" and up to three letters, then a line feed:
//   1. the command: l list, c create, i invite, k kick, r right, p play, s stop, t terminate,
//      q details, a attendees (otherwise one drawn from the body);
//   2. what the random-string request meets: a the challenge, b the body, e an error status,
//      v a provisional status and then the challenge, t a time-out, x a transport error;
//   3. what the command's own request meets: b the body, e, v (then the body), t, x as above,
//      f its send fails (after the challenge only).
// Without a plan the body answers the random-string request of one command and, after a
// challenge, the own request of the same command.
#include <algorithm>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "fuzz/ServiceRig.h"
#include "src/WemService/WemCommon.h"
#include "tests/common/WireNames.h"

namespace {

using fuzz::CServiceRig;
using fuzz::Hash;

// A body beyond this cannot reach the service in one UDP datagram.
constexpr size_t kDatagramLimit = 65507;

// Every host command whose answer a body may be.
struct HostCommand {
  char cLetter;   // in a plan line
  int nCode;
  const char* szInner;   // the command document's children after "id"; null: no "id"
};
constexpr HostCommand kCommands[] = {
    {'l', wire::kList, nullptr},
    {'i', wire::kInvite, "<attendee-list><attendee><no>104</no></attendee></attendee-list>"},
    {'k', wire::kKick, "<attendee><no>102</no></attendee>"},
    {'r', wire::kModifyRight, "<attendee><no>102</no><right>2</right></attendee>"},
    {'p', wire::kPlay, "<file-id>5</file-id><play-mode>1</play-mode>"},
    {'s', wire::kStop, ""},
    {'t', wire::kTerminate, ""},
    {'q', wire::kQueryInfo, ""},
    {'a', wire::kQueryAttendees, ""},
    {'c', wire::kCreate, nullptr},
};
constexpr size_t kCommandCount = sizeof kCommands / sizeof kCommands[0];

// What one request of the command meets.
enum class Fate { Challenge, Body, ErrorStatus, Provisional, Timeout, TransportError, SendFails };

struct Plan {
  const HostCommand* pCommand = nullptr;   // null: no plan line
  Fate randFate = Fate::Challenge;
  Fate cmdFate = Fate::Body;
};

Fate FateOf(char letter, Fate otherwise) {
  switch (letter) {
    case 'a': return Fate::Challenge;
    case 'b': return Fate::Body;
    case 'e': return Fate::ErrorStatus;
    case 'v': return Fate::Provisional;
    case 't': return Fate::Timeout;
    case 'x': return Fate::TransportError;
    case 'f': return Fate::SendFails;
    default: return otherwise;
  }
}

// Splits the plan line off the input; the rest, cut to one datagram, is the body.
Plan ReadPlan(const std::string& input, std::string* pBody) {
  Plan plan;
  if (input.empty() || input[0] != '@') {
    *pBody = input.substr(0, kDatagramLimit);
    return plan;
  }
  const size_t end = std::min(input.find('\n'), input.size());
  const std::string letters = input.substr(1, std::min<size_t>(end - 1, 3));
  *pBody = input.substr(std::min(end + 1, input.size()), kDatagramLimit);
  plan.pCommand = &kCommands[Hash(*pBody) % kCommandCount];
  for (const HostCommand& command : kCommands) {
    if (!letters.empty() && command.cLetter == letters[0]) plan.pCommand = &command;
  }
  if (letters.size() > 1) plan.randFate = FateOf(letters[1], Fate::Challenge);
  if (letters.size() > 2) plan.cmdFate = FateOf(letters[2], Fate::Body);
  if (plan.randFate == Fate::SendFails) plan.randFate = Fate::Challenge;
  return plan;
}

class CServerBodyRun {
 public:
  explicit CServerBodyRun(CServiceRig& rig) : m_rig(rig) {}

  void Run(const std::string& input) {
    std::string body;
    const Plan plan = ReadPlan(input, &body);
    m_rig.BeginInput();
    m_rig.Request(body);
    m_rig.FinishPending();

    if (plan.pCommand != nullptr) {
      RunPlanned(*plan.pCommand, plan, body);
    } else {
      // A small edit moves the body to another command, so answers meet foreign commands too.
      const HostCommand& command = kCommands[Hash(body) % kCommandCount];
      size_t mark = 0;
      if (Start(command, &mark)) m_rig.Answer(body);
      m_rig.FinishPending();
      m_rig.CheckOneResultSince(mark, command.nCode);
      RunPlanned(command, Plan(), body);
    }

    MaskSecrets(body);
  }

 private:
  // Starts the command on the meeting as it was set up; *pMark is taken just before.
  bool Start(const HostCommand& command, size_t* pMark) {
    m_rig.EnsureMeeting();
    *pMark = m_rig.Mark();
    if (command.nCode == wire::kCreate) return m_rig.Command(command.nCode, fuzz::kCreateDoc) == 0;
    std::string doc = "<wem/>";
    if (command.szInner != nullptr)
      doc = "<wem><id>" + std::to_string(m_rig.LocalId()) + "</id>" + command.szInner + "</wem>";
    return m_rig.Command(command.nCode, doc) == 0;
  }

  void RunPlanned(const HostCommand& command, const Plan& plan, const std::string& body) {
    size_t mark = 0;
    if (Start(command, &mark)) Drive(plan, body);
    m_rig.FinishPending();
    m_rig.CheckOneResultSince(mark, command.nCode);
  }

  void Drive(const Plan& plan, const std::string& body) {
    const long randTrans = m_rig.LastTrans();
    // Armed only when the challenge makes the service send at once, so it cannot linger.
    const bool bFailSend = plan.cmdFate == Fate::SendFails && plan.randFate == Fate::Challenge;
    if (bFailSend) m_rig.Transport().FailNextSend();
    Meet(randTrans, plan.randFate, Fate::Challenge, body);
    const long cmdTrans = m_rig.LastTrans();
    if (!bFailSend && cmdTrans != randTrans) Meet(cmdTrans, plan.cmdFate, Fate::Body, body);
  }

  // One request meets its fate; a provisional status is followed by the usual answer. Every
  // status is drawn from the body, so that edits move it.
  void Meet(long transId, Fate fate, Fate usual, const std::string& body) {
    const int pick = static_cast<int>(Hash(body) % 100);
    switch (fate) {
      case Fate::Challenge:
        m_rig.Answer(transId, 200, fuzz::kRdesBody);
        break;
      case Fate::Body:
      case Fate::SendFails:
        m_rig.Answer(transId, 200, body);
        break;
      case Fate::ErrorStatus:
        m_rig.Answer(transId, 400 + pick * 3, body);
        break;
      case Fate::Provisional:
        m_rig.Answer(transId, pick % 2 == 0 ? 100 + pick : 300 + pick, body);
        Meet(transId, usual, usual, body);
        break;
      case Fate::Timeout:
        m_rig.Timeout(transId);
        break;
      case Fate::TransportError:
        m_rig.TransportError(transId);
        break;
    }
  }

  CServiceRig& m_rig;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CServiceRig s_rig("server_body");
  CServerBodyRun(s_rig).Run(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
