#include "tools/wemhost/HostRender.h"

#include <vector>

#include "platform/XmlCursor.h"

namespace wemhost {

namespace {

// The text at an absolute path, "" when absent.
std::string At(XmlCursor& doc, const char* path) { return doc.SeekPath(path) ? doc.ElemText() : ""; }

// For each item of the list at listPath: the text of its child field, or with "@name" its attribute.
std::vector<std::string> ItemsAt(XmlCursor& doc, const char* listPath, const char* item, const char* field) {
  std::vector<std::string> vecItems;
  if (!doc.SeekPath(listPath)) return vecItems;
  doc.RewindChild();
  while (doc.SeekChild(item)) {
    if (*field == '@') {
      vecItems.push_back(doc.ChildAttr(field + 1));
      continue;
    }
    doc.Descend();
    doc.RewindChild();
    vecItems.push_back(doc.SeekChild(field) ? doc.ChildText() : "");
    doc.Ascend();
  }
  return vecItems;
}

std::string Join(const std::vector<std::string>& items) {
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
  return "the server's result is " + result;
}

// done when the result is 0, otherwise what could not be done and why.
std::string Outcome(const std::string& result, const std::string& task, const std::string& done) {
  if (result == "0") return done;
  return "could not " + task + ": " + Reason(result);
}

const char* StateName(const std::string& state) {
  static const std::pair<const char*, const char*> kStates[] = {
      {"1", "invited"}, {"2", "called"}, {"3", "in the meeting"}, {"4", "on hold"}, {"5", "gone"}};
  for (const auto& name : kStates)
    if (state == name.first) return name.second;
  return "unknown";
}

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
  static const char* const kStates[] = {"", "being created", "created", "in the meeting", "ended"};
  const std::string strState = At(doc, "/wem/state");
  const std::string strStateText =
      strState.size() == 1 && strState[0] >= '1' && strState[0] <= '4' ? kStates[strState[0] - '0'] : strState;
  const std::string strResult = At(doc, "/wem/result");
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
  if (strResult == "0" || strResult == "-60")
    return strNo + " joined " + conf + " with right " + At(doc, "/wem/attendee/right");
  return strNo + " could not join " + conf + " (result " + strResult + ")";
}

}  // namespace

std::string DescribeEvent(int code, const std::string& xml, const std::string& serverConf) {
  XmlCursor doc(xml);
  const std::string strConf = "conference " + At(doc, "/wem/id");
  const std::string strResult = At(doc, "/wem/result");
  const std::string strNo = At(doc, "/wem/attendee/no");
  switch (code) {
    case 0x120002:
      return Outcome(strResult, "create " + strConf,
                     strConf + " created" + (serverConf.empty() ? "" : " (the server's conference " + serverConf + ")"));
    case 0x120004:
      return Outcome(strResult, "invite to " + strConf,
                     Join(ItemsAt(doc, "/wem/attendee-list", "attendee", "no")) + " invited to " + strConf);
    case 0x120006: return Outcome(strResult, "remove " + strNo, strNo + " removed from " + strConf);
    case 0x120008:
      return Outcome(strResult, "change the right of " + strNo,
                     strNo + " has right " + At(doc, "/wem/attendee/right") + " in " + strConf);
    case 0x12000A: return Outcome(strResult, "play music in " + strConf, "background music plays in " + strConf);
    case 0x12000C: return Outcome(strResult, "stop music in " + strConf, "background music stopped in " + strConf);
    case 0x12000D: return "background music failed in " + strConf + " (result " + strResult + ")";
    case 0x12000E: return "background music finished in " + strConf;
    case 0x12000F: return DescribeJoin(doc, strConf);
    case 0x120010: return strNo + " is on hold in " + strConf;
    case 0x120011: return strNo + " is back in " + strConf;
    case 0x120012: return strNo + " left " + strConf;
    case 0x120013:
      return strConf + " ended" + (strResult == "-106" ? ": " + Reason(strResult) : std::string());
    case 0x120015: return Outcome(strResult, "terminate " + strConf, strConf + " terminated");
    case 0x120017: return DescribeList(doc);
    case 0x120019: return DescribeInfo(doc, strConf);
    case 0x12001B: return DescribeAttendees(doc, strConf);
    default: return "";
  }
}

std::string CodeName(int code) {
  static const std::pair<int, const char*> kNames[] = {
      {0x120001, "create"},       {0x120002, "created"},     {0x120003, "invite"},      {0x120004, "invited"},
      {0x120005, "kick"},         {0x120006, "kicked"},      {0x120007, "right"},       {0x120008, "right changed"},
      {0x120009, "play"},         {0x12000A, "playing"},     {0x12000B, "stop"},        {0x12000C, "stopped"},
      {0x12000D, "music failed"}, {0x12000E, "music over"},  {0x12000F, "joined"},      {0x120010, "on hold"},
      {0x120011, "back"},         {0x120012, "left"},        {0x120013, "ended"},       {0x120014, "terminate"},
      {0x120015, "terminated"},   {0x120016, "list"},        {0x120017, "list"},        {0x120018, "info"},
      {0x120019, "info"},         {0x12001A, "attendees"},   {0x12001B, "attendees"},   {0x60001, "settings"},
      {0x60003, "logout"},        {0x60005, "login"},
  };
  for (const auto& name : kNames)
    if (name.first == code) return name.second;
  return "";
}

std::string DescribeReturn(int value) {
  static const std::pair<int, const char*> kValues[] = {
      {-1, "failed"},
      {0x40000002, "function not implemented"},
      {0x40000004, "not a message of this service"},
      {0x40000006, "null argument"},
      {180000900, "no conference id (E_WEM_ERR_NOT_INCLUDE_ID)"},
      {180000901, "no such conference (E_WEM_ERR_CONF_NOT_EXIST)"},
      {180000902, "the request could not be sent (E_WEM_ERR_SIPX_FAILED)"},
      {180000903, "no chairman (E_WEM_ERR_NOT_INCLUDE_CHAIRMAN)"},
      {180000904, "no attendee (E_WEM_ERR_NOT_INCLUDE_ATTENDEE)"},
      {180000905, "attendee record failed (E_WEM_ERR_CREATE_ATTENDEE)"},
      {180000906, "the conference is not in the meeting (E_WEM_ERR_NOT_IN_MEETING)"},
      {180000907, "the attendee is not in the meeting (E_WEM_ERR_ATTENDEE_NOT_IN_MEETING)"},
      {180000908, "no such attendee (E_WEM_ERR_ATTENDEE_NOT_NOT_EXIST)"},
  };
  if (value == 0) return "";
  for (const auto& known : kValues)
    if (value == known.first) return "refused: " + std::string(known.second);
  return "refused: " + std::to_string(value);
}

}  // namespace wemhost
