/*
 * Turns the service's codes and XML documents into short English sentences, without keeping
 * anything between calls. DescribeEvent parses a notification's document once into a cursor and
 * picks the wording by code, handing attendee lists, conference info, conference lists and joins
 * to helpers that share that cursor. Most sentences pass through Outcome, which chooses between
 * the success text and a failure text with a reason from Reason. CodeName and DescribeReturn need
 * no document: they look a number up in a fixed table.
 */
#include "tools/wemhost/HostRender.h"

#include <vector>

#include "include/wemservice/WemService.h"
#include "platform/XmlCursor.h"

namespace wemhost {

namespace {

// The text at an absolute path, "" when absent.
std::string At(XmlCursor& doc, const char* path) { return doc.SeekPath(path) ? doc.ElemText() : ""; }

// For each item of the list at listPath: the text of its child field, or with "@name" its attribute.
std::vector<std::string> ItemsAt(XmlCursor& doc, const char* listPath, const char* item, const char* field) {
  std::vector<std::string> vecItems;
  // A document without the list gives an empty vector, the same as a list without items.
  if (!doc.SeekPath(listPath)) return vecItems;
  doc.RewindChild();
  while (doc.SeekChild(item)) {
    if (*field == '@') {
      vecItems.push_back(doc.ChildAttr(field + 1));
      continue;
    }
    // The field is a child of the item, so the cursor steps into the item and must step out again
    // with Ascend; otherwise the next SeekChild would look for items inside this one.
    doc.Descend();
    doc.RewindChild();
    // An item without the field still adds "", which keeps one entry per item. DescribeAttendees
    // pairs two such vectors by index and depends on this.
    vecItems.push_back(doc.SeekChild(field) ? doc.ChildText() : "");
    doc.Ascend();
  }
  return vecItems;
}

std::string Join(const std::vector<std::string>& items) {
  // The separator goes in only once there is text, so "1001" and "1002" give "1001, 1002", and an
  // empty list falls through to "nobody".
  std::string strText;
  for (const std::string& item : items) strText += (strText.empty() ? "" : ", ") + item;
  return strText.empty() ? "nobody" : strText;
}

// Why a command failed, from the "result" the service reported.
std::string Reason(const std::string& result) {
  static const std::pair<const char*, const char*> kReasons[] = {
      {"-1", "it failed"},
      {"-100", "the server does not know the user"},
      {"-101", "the server refused the password"},
      {"-102", "the server refused the authentication"},
      {"-103", "the request could not be sent"},
      {"-104", "the server answered with an error status"},
      {"-105", "the server did not answer"},
      {"-106", "the server cannot be reached"},
      {"-107", "the server's answer could not be read"},
      {"-108", "the server refused the conference"},
  };
  for (const auto& reason : kReasons)
    if (result == reason.first) return reason.second;
  // A result outside the table is shown as it came, so a new number from the service still reaches
  // the reader.
  return "the server's result is " + result;
}

// done when the result is 0, otherwise what could not be done and why.
std::string Outcome(const std::string& result, const std::string& task, const std::string& done) {
  // The comparison is with the text "0", so an empty result counts as a failure. Callers whose
  // document may lack a result must put "0" in its place first. The done text is built by the
  // caller either way and is dropped on failure.
  if (result == "0") return done;
  return "could not " + task + ": " + Reason(result);
}

// The states of an attendee, which are numbered apart from those of a conference in DescribeInfo:
// "4" is "on hold" here and "ended" there.
const char* StateName(const std::string& state) {
  static const std::pair<const char*, const char*> kStates[] = {
      {"1", "invited"}, {"2", "called"}, {"3", "in the meeting"}, {"4", "on hold"}, {"5", "gone"}};
  for (const auto& name : kStates)
    if (state == name.first) return name.second;
  return "unknown";
}

// Reads the list twice, once for numbers and once for states, then joins entry i of both: number
// 1001 with state 3 becomes "1001 in the meeting".
std::string DescribeAttendees(XmlCursor& doc, const std::string& conf) {
  const std::vector<std::string> vecNo = ItemsAt(doc, "/wem/attendee-list", "attendee", "no");
  const std::vector<std::string> vecState = ItemsAt(doc, "/wem/attendee-list", "attendee", "state");
  std::vector<std::string> vecText;
  for (size_t i = 0; i < vecNo.size(); ++i)
    vecText.push_back(vecNo[i] + " " + StateName(i < vecState.size() ? vecState[i] : ""));
  return Outcome(At(doc, "/wem/result"), "query the attendees of " + conf,
                 "attendees of " + conf + ": " + Join(vecText));
}

std::string DescribeInfo(XmlCursor& doc, const std::string& conf) {
  // The empty first entry lets the state's digit serve directly as the index.
  static const char* const kStates[] = {"", "being created", "created", "in the meeting", "ended"};
  const std::string strState = At(doc, "/wem/state");
  // Just a single digit from 1 to 4 may index the table: "2" gives '2' - '0' = 2, "created". Other
  // text, such as "12" or "", is shown unchanged, which keeps the index within the array.
  const std::string strStateText =
      strState.size() == 1 && strState[0] >= '1' && strState[0] <= '4' ? kStates[strState[0] - '0'] : strState;
  const std::string strResult = At(doc, "/wem/result");
  // A missing result is taken as success here, so the details are still shown. The At calls in
  // this expression may run in any order, which is harmless because each one seeks its own
  // absolute path.
  return Outcome(strResult.empty() ? "0" : strResult, "query " + conf,
                 conf + ": \"" + At(doc, "/wem/subject") + "\", chairman " + At(doc, "/wem/chairman") + ", " +
                     strStateText + ", size " + At(doc, "/wem/size") + ", created " + At(doc, "/wem/create-time"));
}

std::string DescribeList(XmlCursor& doc) {
  const std::vector<std::string> vecIds = ItemsAt(doc, "/wem/conference-list", "conference", "@id");
  const std::string strResult = At(doc, "/wem/result");
  return Outcome(strResult.empty() ? "0" : strResult, "list the conferences",
                 "the server lists " + std::to_string(vecIds.size()) + " conference(s): " + Join(vecIds));
}

std::string DescribeJoin(XmlCursor& doc, const std::string& conf) {
  const std::string strResult = At(doc, "/wem/result");
  const std::string strNo = At(doc, "/wem/attendee/no");
  // "-60" counts as joined, just like "0". Other results are printed as raw numbers instead of
  // going through Reason.
  if (strResult == "0" || strResult == "-60")
    return strNo + " joined " + conf + " with right " + At(doc, "/wem/attendee/right");
  return strNo + " could not join " + conf + " (result " + strResult + ")";
}

}  // namespace

std::string DescribeEvent(int code, const std::string& xml, const std::string& serverConf) {
  XmlCursor doc(xml);
  // These three fields are read before the switch because most cases use them; one that the
  // document lacks is simply "".
  const std::string strConf = "conference " + At(doc, "/wem/id");
  const std::string strResult = At(doc, "/wem/result");
  const std::string strNo = At(doc, "/wem/attendee/no");
  switch (code) {
    case WEM_NTF_CREATE_CONF:
      return Outcome(strResult, "create " + strConf,
                     strConf + " created" + (serverConf.empty() ? "" : " (the server's conference " + serverConf + ")"));
    case WEM_NTF_INVITE_ATTENDEES:
      return Outcome(strResult, "invite to " + strConf,
                     Join(ItemsAt(doc, "/wem/attendee-list", "attendee", "no")) + " invited to " + strConf);
    case WEM_NTF_KICK_ATTENDEE: return Outcome(strResult, "remove " + strNo, strNo + " removed from " + strConf);
    case WEM_NTF_MODIFY_RIGHT:
      return Outcome(strResult, "change the right of " + strNo,
                     strNo + " has right " + At(doc, "/wem/attendee/right") + " in " + strConf);
    case WEM_NTF_PLAY_BG_SOUND: return Outcome(strResult, "play music in " + strConf, "background music plays in " + strConf);
    case WEM_NTF_STOP_BG_SOUND: return Outcome(strResult, "stop music in " + strConf, "background music stopped in " + strConf);
    case WEM_NTF_BG_SOUND_FAILED: return "background music failed in " + strConf + " (result " + strResult + ")";
    case WEM_NTF_BG_SOUND_FINISHED: return "background music finished in " + strConf;
    case WEM_NTF_ATTENDEE_JOINED: return DescribeJoin(doc, strConf);
    case WEM_NTF_ATTENDEE_SECOND_CONDITION: return strNo + " is on hold in " + strConf;
    case WEM_NTF_ATTENDEE_IN_MEETING: return strNo + " is back in " + strConf;
    case WEM_NTF_ATTENDEE_LEFT: return strNo + " left " + strConf;
    case WEM_NTF_CONF_ENDED:
      // An ended conference is no failed command, so Outcome is not used: the sentence always says
      // "ended", and just "-106" adds its reason, "the server cannot be reached".
      return strConf + " ended" + (strResult == "-106" ? ": " + Reason(strResult) : std::string());
    case WEM_NTF_TERMINATE_CONF: return Outcome(strResult, "terminate " + strConf, strConf + " terminated");
    case WEM_NTF_QUERY_CONF_LIST: return DescribeList(doc);
    case WEM_NTF_QUERY_CONF_INFO: return DescribeInfo(doc, strConf);
    case WEM_NTF_QUERY_CONF_ATTENDEES: return DescribeAttendees(doc, strConf);
    // CLineWriter writes no sentence for an empty string, so an unlisted code adds nothing to
    // readable output.
    default: return "";
  }
}

// Names are not unique: the list, info and attendees queries share one between command and
// notification, so a name cannot be turned back into a code.
std::string CodeName(int code) {
  static const std::pair<int, const char*> kNames[] = {
      {WEM_MSG_CREATE_CONF, "create"}, {WEM_NTF_CREATE_CONF, "created"},
      {WEM_MSG_INVITE_ATTENDEES, "invite"}, {WEM_NTF_INVITE_ATTENDEES, "invited"},
      {WEM_MSG_KICK_ATTENDEE, "kick"}, {WEM_NTF_KICK_ATTENDEE, "kicked"},
      {WEM_MSG_MODIFY_RIGHT, "right"}, {WEM_NTF_MODIFY_RIGHT, "right changed"},
      {WEM_MSG_PLAY_BG_SOUND, "play"}, {WEM_NTF_PLAY_BG_SOUND, "playing"},
      {WEM_MSG_STOP_BG_SOUND, "stop"}, {WEM_NTF_STOP_BG_SOUND, "stopped"},
      {WEM_NTF_BG_SOUND_FAILED, "music failed"}, {WEM_NTF_BG_SOUND_FINISHED, "music over"},
      {WEM_NTF_ATTENDEE_JOINED, "joined"}, {WEM_NTF_ATTENDEE_SECOND_CONDITION, "on hold"},
      {WEM_NTF_ATTENDEE_IN_MEETING, "back"}, {WEM_NTF_ATTENDEE_LEFT, "left"},
      {WEM_NTF_CONF_ENDED, "ended"}, {WEM_MSG_TERMINATE_CONF, "terminate"},
      {WEM_NTF_TERMINATE_CONF, "terminated"}, {WEM_MSG_QUERY_CONF_LIST, "list"},
      {WEM_NTF_QUERY_CONF_LIST, "list"}, {WEM_MSG_QUERY_CONF_INFO, "info"},
      {WEM_NTF_QUERY_CONF_INFO, "info"}, {WEM_MSG_QUERY_CONF_ATTENDEES, "attendees"},
      {WEM_NTF_QUERY_CONF_ATTENDEES, "attendees"}, {WEM_MSG_SYSTEM_SETTING, "settings"},
      {WEM_MSG_LOGOUT, "logout"}, {WEM_MSG_LOGIN_SUCCESS, "login"},
  };
  for (const auto& name : kNames)
    if (name.first == code) return name.second;
  return "";
}

std::string DescribeReturn(int value) {
  static const std::pair<int, const char*> kValues[] = {
      {-1, "failed"},
      {WEM_RET_NOT_IMPLEMENTED, "function not implemented"},
      {WEM_RET_NOT_WEM_MESSAGE, "not a message of this service"},
      {WEM_RET_NULL_ARGUMENT, "null argument"},
      {E_WEM_ERR_NOT_INCLUDE_ID, "no conference id (E_WEM_ERR_NOT_INCLUDE_ID)"},
      {E_WEM_ERR_CONF_NOT_EXIST, "no such conference (E_WEM_ERR_CONF_NOT_EXIST)"},
      {E_WEM_ERR_SIPX_FAILED, "the request could not be sent (E_WEM_ERR_SIPX_FAILED)"},
      {E_WEM_ERR_NOT_INCLUDE_CHAIRMAN, "no chairman (E_WEM_ERR_NOT_INCLUDE_CHAIRMAN)"},
      {E_WEM_ERR_NOT_INCLUDE_ATTENDEE, "no attendee (E_WEM_ERR_NOT_INCLUDE_ATTENDEE)"},
      {E_WEM_ERR_CREATE_ATTENDEE, "attendee record failed (E_WEM_ERR_CREATE_ATTENDEE)"},
      {E_WEM_ERR_NOT_IN_MEETING, "the conference is not in the meeting (E_WEM_ERR_NOT_IN_MEETING)"},
      {E_WEM_ERR_ATTENDEE_NOT_IN_MEETING, "the attendee is not in the meeting (E_WEM_ERR_ATTENDEE_NOT_IN_MEETING)"},
      {E_WEM_ERR_ATTENDEE_NOT_NOT_EXIST, "no such attendee (E_WEM_ERR_ATTENDEE_NOT_NOT_EXIST)"},
  };
  // Zero must leave before the lookup, since everything below is worded as a refusal.
  if (value == 0) return "";
  for (const auto& known : kValues)
    if (value == known.first) return "refused: " + std::string(known.second);
  // An unlisted value keeps its number: 7 gives "refused: 7".
  return "refused: " + std::to_string(value);
}

}  // namespace wemhost
