/*
 * Translates the short commands a person types into machine lines of a verb, a hexadecimal code
 * and an optional one-line XML document, and holds the parsers and printers such lines need.
 * TranslateFriendly looks the first word up in the kFriendly table, splits the rest into words,
 * checks their count and a leading conference ID, and calls the row's builder, which relies on
 * those checks. One out string carries either the finished line or the error message, and the
 * return value tells which. EchoText works separately on the typed line and repeats it with
 * secrets masked, so a command that takes a secret has to be known there too.
 */
#include "tools/wemhost/HostLines.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "include/wemservice/WemService.h"
#include "platform/XmlCursor.h"
#include "tools/wemhost/HostLadder.h"

namespace wemhost {

namespace {

constexpr int kCreate = WEM_MSG_CREATE_CONF, kInvite = WEM_MSG_INVITE_ATTENDEES, kKick = WEM_MSG_KICK_ATTENDEE;
constexpr int kModifyRight = WEM_MSG_MODIFY_RIGHT, kPlay = WEM_MSG_PLAY_BG_SOUND, kStop = WEM_MSG_STOP_BG_SOUND;
constexpr int kTerminate = WEM_MSG_TERMINATE_CONF, kList = WEM_MSG_QUERY_CONF_LIST;
constexpr int kQueryInfo = WEM_MSG_QUERY_CONF_INFO, kQueryAttendees = WEM_MSG_QUERY_CONF_ATTENDEES;
constexpr int kSettings = WEM_MSG_SYSTEM_SETTING, kLogout = WEM_MSG_LOGOUT, kLogin = WEM_MSG_LOGIN_SUCCESS;

using Words = std::vector<std::string>;

// Joins verb, code and document. A null or empty document leaves just the verb and code. OneLine
// keeps the result to a single line even when a value holds line breaks.
std::string MachineLine(const char* verb, int code, const XmlCursor* pDoc) {
  std::string strLine = std::string(verb) + " " + FormatCode(code);
  if (pDoc && !pDoc->IsEmpty()) strLine += " " + OneLine(pDoc->DocText());
  return strLine;
}

// A "wem" document naming conference id, the start of every in-conference command.
void StartConfDoc(XmlCursor* pDoc, const std::string& id) {
  pDoc->AppendElem("wem");
  pDoc->AppendChild("id", id);
}

// A whole non-negative decimal number; false with *out naming the field otherwise, since a
// person who typed "size=big" wants to hear which field was wrong, not the service's refusal.
bool CheckNumber(const std::string& value, const char* field, std::string* out) {
  // Just digits pass, so a sign, a blank or a decimal point is refused, and so is an empty value.
  // There is no upper limit: the text is forwarded as typed and never converted here.
  if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos) return true;
  *out = std::string(field) + " must be a number, got \"" + value + "\"";
  return false;
}

// NUM[:RIGHT[:CONTACT-PASSWORD]] as the children of the current child element; false with
// *out set when RIGHT is not a number.
bool AppendAttendee(XmlCursor* pDoc, const std::string& attendee, std::string* out) {
  std::istringstream fields(attendee);
  std::vector<std::string> vecFields;
  std::string strField;
  for (int i = 0; i < 3 && std::getline(fields, strField, ':'); ++i) vecFields.push_back(strField);
  // An empty right is allowed and left out. "101::pw" gives the fields 101, empty and pw, and so a
  // "no" and a "contact-password" element without a "right". The check runs before Descend, so a
  // refusal leaves the cursor where it was.
  if (vecFields.size() > 1 && !vecFields[1].empty() && !CheckNumber(vecFields[1], "the right", out)) return false;
  pDoc->Descend();
  static const char* const kNames[] = {"no", "right", "contact-password"};
  for (size_t i = 0; i < vecFields.size(); ++i)
    if (!vecFields[i].empty()) pDoc->AppendChild(kNames[i], vecFields[i]);
  // Returns to the level of the caller's child, so that BuildInvite can append the next attendee
  // beside this one.
  pDoc->Ascend();
  return true;
}

// key=value words into (key, value); false with *out naming the first word of another form.
bool SplitPairs(const Words& args, size_t first, std::vector<std::pair<std::string, std::string>>* pairs,
                std::string* out) {
  for (size_t i = first; i < args.size(); ++i) {
    const size_t nEq = args[i].find('=');
    // The first "=" divides the word, so a value may contain more of them: "subject=a=b" gives
    // subject and "a=b". A word starting with "=" has no key and is refused, while "subject=" is a
    // pair with an empty value.
    if (nEq == std::string::npos || nEq == 0) {
      *out = "expected key=value, got " + args[i];
      return false;
    }
    pairs->emplace_back(args[i].substr(0, nEq), args[i].substr(nEq + 1));
  }
  return true;
}

bool BuildCreate(const Words& args, std::string* out) {
  std::vector<std::pair<std::string, std::string>> vecPairs;
  if (!SplitPairs(args, 0, &vecPairs, out)) return false;
  // Friendly key -> host element, in document order; the keys from kFirstChairKey on go under "chairman".
  static const std::pair<const char*, const char*> kKeys[] = {
      {"subject", "subject"}, {"music", "background-music"}, {"size", "size"},
      {"type", "type"},       {"password", "password"},      {"chairman", "no"},
      {"right", "right"},     {"contact", "contact-password"}};
  // The index of "chairman" in kKeys. The chairman's keys must stay together at the end of the
  // table, because the cursor goes down once and comes up just after the loop.
  constexpr size_t kFirstChairKey = 5;
  std::map<std::string, std::string> mapValue;
  for (const auto& pair : vecPairs) {
    bool bKnown = false;
    for (const auto& key : kKeys) bKnown = bKnown || pair.first == key.first;
    if (!bKnown) {
      *out = "unknown key " + pair.first;
      return false;
    }
    const bool bNumeric = pair.first == "size" || pair.first == "type" || pair.first == "right";
    if (bNumeric && !CheckNumber(pair.second, pair.first.c_str(), out)) return false;
    // A repeated key overwrites the earlier value, so the last one typed counts.
    mapValue[pair.first] = pair.second;
  }
  XmlCursor doc;
  doc.AppendElem("wem");
  bool bChairman = false;
  // Walking the table instead of the typed words fixes the element order. "chairman=101 size=5"
  // gives "size" with 5 first, then "chairman" holding "no" with 101.
  for (size_t i = 0; i < std::size(kKeys); ++i) {
    const auto it = mapValue.find(kKeys[i].first);
    if (it == mapValue.end()) continue;
    // right= or contact= alone still make a "chairman": the service judges the command, not us.
    if (i >= kFirstChairKey && !bChairman) {
      doc.AppendChild("chairman");
      doc.Descend();
      bChairman = true;
    }
    doc.AppendChild(kKeys[i].second, it->second);
  }
  if (bChairman) doc.Ascend();
  *out = MachineLine("cmd", kCreate, &doc);
  return true;
}

bool BuildInvite(const Words& args, std::string* out) {
  XmlCursor doc;
  StartConfDoc(&doc, args[0]);
  doc.AppendChild("attendee-list");
  doc.Descend();
  for (size_t i = 1; i < args.size(); ++i) {
    doc.AppendChild("attendee");
    // A bad attendee fails the whole command; the half-built document is dropped with doc and *out
    // already names the field.
    if (!AppendAttendee(&doc, args[i], out)) return false;
  }
  doc.Ascend();
  *out = MachineLine("cmd", kInvite, &doc);
  return true;
}

bool BuildKick(const Words& args, std::string* out) {
  XmlCursor doc;
  StartConfDoc(&doc, args[0]);
  doc.AppendChild("attendee");
  // The attendee goes through the same colon splitting as in an invite, which is why
  // MaskFriendlyWords treats both commands alike.
  if (!AppendAttendee(&doc, args[1], out)) return false;
  *out = MachineLine("cmd", kKick, &doc);
  return true;
}

bool BuildRight(const Words& args, std::string* out) {
  // AppendAttendee leaves out an empty right without complaint, so a right typed as "" has to be
  // refused here, where it is the point of the command.
  if (!CheckNumber(args[2], "the right", out)) return false;
  XmlCursor doc;
  StartConfDoc(&doc, args[0]);
  doc.AppendChild("attendee");
  if (!AppendAttendee(&doc, args[1] + ":" + args[2], out)) return false;
  *out = MachineLine("cmd", kModifyRight, &doc);
  return true;
}

bool BuildPlay(const Words& args, std::string* out) {
  // The mode is optional, and without it the document has no "play-mode" element at all.
  if (args.size() > 2 && !CheckNumber(args[2], "the play mode", out)) return false;
  XmlCursor doc;
  StartConfDoc(&doc, args[0]);
  doc.AppendChild("file-id", args[1]);
  if (args.size() > 2) doc.AppendChild("play-mode", args[2]);
  *out = MachineLine("cmd", kPlay, &doc);
  return true;
}

// For commands whose document holds just the conference ID. The code is a template argument, so
// each instance is a plain function that fits the pBuild pointer.
template <int Code>
bool BuildConfOnly(const Words& args, std::string* out) {
  XmlCursor doc;
  StartConfDoc(&doc, args[0]);
  *out = MachineLine("cmd", Code, &doc);
  return true;
}

// For commands without a document. Verb must be an array with static storage, such as kCmd or
// kHost, since a string literal cannot be a template argument. The words are ignored; the table
// allows none.
template <const char* Verb, int Code>
bool BuildBare(const Words&, std::string* out) {
  *out = MachineLine(Verb, Code, nullptr);
  return true;
}

bool BuildSettingsFile(const Words& args, std::string* out) {
  std::ifstream file(args[0]);
  if (!file) {
    *out = "cannot read " + args[0];
    return false;
  }
  std::ostringstream text;
  text << file.rdbuf();
  XmlCursor doc;
  // Parsing catches a broken file before it is sent. It tests the XML alone; which elements the
  // document holds is not looked at here.
  if (!doc.Parse(text.str())) {
    *out = "not an XML document: " + args[0];
    return false;
  }
  *out = MachineLine("host", kSettings, &doc);
  return true;
}

// A plain account: the service needs every element, the unused ones get placeholders.
bool BuildAccount(const Words& args, std::string* out) {
  std::vector<std::pair<std::string, std::string>> vecPairs;
  if (!SplitPairs(args, 3, &vecPairs, out)) return false;
  // The user defaults to the account number. "account 1001 PW SERVER log=0" gives 1001 as both
  // "user-uri" and "uc-number", and 0 in the log switch.
  std::string strUser = args[0], strAccess = "8800", strLog = "1";
  for (const auto& pair : vecPairs) {
    // Picks the variable that the key replaces; null marks an unknown key. With a repeated key the
    // last value stays.
    std::string* pValue = pair.first == "user" ? &strUser : pair.first == "access" ? &strAccess
                          : pair.first == "log"  ? &strLog : nullptr;
    if (!pValue) {
      *out = "unknown key " + pair.first;
      return false;
    }
    *pValue = pair.second;
  }
  XmlCursor doc;
  doc.AppendElem("system-settings");
  doc.AppendChild("log-switch");
  doc.Descend();
  doc.AppendChild("wem", strLog);
  doc.Ascend();
  doc.AppendChild("user-uri", strUser);
  doc.AppendChild("password", "-");
  doc.AppendChild("inner-key", "000000000000000000000000");
  doc.AppendChild("proxy-ip", args[2]);
  doc.AppendChild("access-number", strAccess);
  doc.AppendChild("uc-number", args[0]);
  doc.AppendChild("uc-password", args[1]);
  *out = MachineLine("host", kSettings, &doc);
  return true;
}

constexpr char kCmd[] = "cmd";
constexpr char kHost[] = "host";
// No upper limit: a word count can never exceed SIZE_MAX, so the check in TranslateFriendly needs
// no special case.
constexpr size_t kAny = SIZE_MAX;

enum EFirstArg { kFree, kConfId };

// One row per friendly command. The word counts are taken after quotes are resolved and exclude
// the command itself. A builder may index the first nMinArgs words unchecked, and a kConfId row
// needs a minimum of at least one because its first word is read.
struct Friendly {
  const char* pName;
  EFirstArg eFirst;   // kConfId: the first word is a conference id, checked as a number
  size_t nMinArgs;
  size_t nMaxArgs;
  // Puts the machine line into *out and returns true, or an error message and returns false.
  bool (*pBuild)(const Words& args, std::string* out);
  const char* pUsage;
  const char* pPurpose;
};

// The order here is the order in the help, and names must differ because the first match wins. A
// new command whose words can hold a secret also needs a case in MaskFriendlyWords and its name in
// EchoText, which otherwise repeats the words as typed.
constexpr Friendly kFriendly[] = {
    {"settings", kFree, 1, 1, BuildSettingsFile, "settings FILE", "send the system-settings document in FILE"},
    {"account", kFree, 3, kAny, BuildAccount, "account NUMBER PASSWORD SERVER [user=U] [access=A] [log=0|1]",
     "plain settings for the server at SERVER (HOST:PORT)"},
    {"login", kFree, 0, 0, BuildBare<kHost, kLogin>, "login", "the user's login succeeded"},
    {"logout", kFree, 0, 0, BuildBare<kHost, kLogout>, "logout", "the user logged out"},
    {"create", kFree, 0, kAny, BuildCreate,
     "create chairman=NUM [subject=TEXT] [size=N] [type=N] [password=PW] [music=ID] [right=R] [contact=PW]",
     "create a conference"},
    {"invite", kConfId, 2, kAny, BuildInvite, "invite ID NUM[:RIGHT[:CONTACT]] ...", "invite attendees"},
    {"kick", kConfId, 2, 2, BuildKick, "kick ID NUM", "remove an attendee"},
    {"right", kConfId, 3, 3, BuildRight, "right ID NUM RIGHT", "change an attendee's right"},
    {"play", kConfId, 2, 3, BuildPlay, "play ID FILE [MODE]", "play background music"},
    {"stop", kConfId, 1, 1, BuildConfOnly<kStop>, "stop ID", "stop background music"},
    {"terminate", kConfId, 1, 1, BuildConfOnly<kTerminate>, "terminate ID", "end the conference"},
    {"info", kConfId, 1, 1, BuildConfOnly<kQueryInfo>, "info ID", "query the conference's details"},
    {"attendees", kConfId, 1, 1, BuildConfOnly<kQueryAttendees>, "attendees ID", "query the attendees"},
    {"list", kFree, 0, 0, BuildBare<kCmd, kList>, "list", "list the user's conferences"},
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

constexpr char kMask[] = "***";

// A word as SplitWords reads it back: quoted where it holds a blank or is empty.
std::string QuoteWord(const std::string& word) {
  // SplitWords drops the quote characters, so the words it produced hold none and nothing needs
  // escaping.
  const bool bQuote = word.empty() || word.find_first_of(" \t") != std::string::npos;
  return bQuote ? "\"" + word + "\"" : word;
}

// The words of a friendly command with its secrets masked.
void MaskFriendlyWords(const std::string& command, Words* words) {
  // The words exclude the command name, so the account's password, its second argument, is at
  // index 1.
  if (command == "account") {
    if (words->size() >= 2) (*words)[1] = kMask;
  } else if (command == "create") {
    for (std::string& word : *words) {
      const size_t nEq = word.find('=');
      if (nEq == std::string::npos) continue;
      const std::string strKey = word.substr(0, nEq);
      // An empty value stays visible as empty: "contact=ab" becomes "contact=***", but "contact="
      // is unchanged.
      if ((strKey == "password" || strKey == "contact") && nEq + 1 < word.size()) word = strKey + "=" + kMask;
    }
  } else if (command == "invite" || command == "kick") {
    // NUM:RIGHT:CONTACT after the conference id; the contact password is all after the second colon.
    for (size_t i = 1; i < words->size(); ++i) {
      std::string& word = (*words)[i];
      const size_t nFirst = word.find(':');
      const size_t nSecond = nFirst == std::string::npos ? nFirst : word.find(':', nFirst + 1);
      // "101:1:ab" becomes "101:1:***". A word with fewer than two colons, or with nothing after
      // the second, is left as it is.
      if (nSecond != std::string::npos && nSecond + 1 < word.size()) word = word.substr(0, nSecond + 1) + kMask;
    }
  }
}

}  // namespace

// Reads a code as 0x-hexadecimal or as decimal, with a minus sign allowed in decimal alone. *code
// is set just on success. A lone "0x" is too short to count as hexadecimal and then fails at the
// "x".
bool ParseCode(const std::string& text, int* code) {
  if (text.empty()) return false;
  const bool bHex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* pBegin = text.c_str() + (bHex ? 2 : 0);
  // strtoll would take blanks, a sign after 0x, or another base prefix; the whole text must be digits.
  for (const char* p = pBegin; *p; ++p) {
    // The minus sign is accepted just in first place and with something after it, so "-" alone is
    // refused.
    const bool bDigit = bHex ? std::isxdigit(static_cast<unsigned char>(*p)) != 0
                             : (*p >= '0' && *p <= '9') || (p == pBegin && *p == '-' && p[1]);
    if (!bDigit) return false;
  }
  errno = 0;
  char* pEnd = nullptr;
  const long long llValue = std::strtoll(pBegin, &pEnd, bHex ? 16 : 10);
  // The range covers both readings of 32 bits, signed and unsigned. "-1", "4294967295" and
  // "0xFFFFFFFF" are all accepted and end as the same int, -1, through the uint32_t cast below.
  // errno catches what does not even fit 64 bits.
  if (errno != 0 || *pEnd || llValue < INT32_MIN || llValue > static_cast<long long>(UINT32_MAX)) return false;
  *code = static_cast<int>(static_cast<uint32_t>(llValue));
  return true;
}

// Prints the code's 32 bits as unsigned, so 255 gives 0xFF and -1 gives 0xFFFFFFFF; ParseCode
// turns either back into the same value. The longest text has 10 characters, well within the
// buffer.
std::string FormatCode(int code) {
  char szText[16];
  std::snprintf(szText, sizeof szText, "0x%X", static_cast<unsigned>(code));
  return szText;
}

bool ParseCount(const std::string& text, long max, long* value) {
  // A number of 18 digits is below the 64-bit limit, so strtoll cannot overflow and needs no errno
  // check. Leading zeros count towards the 18.
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const long long llValue = std::strtoll(text.c_str(), nullptr, 10);
  // max itself is accepted.
  if (llValue > max) return false;
  *value = static_cast<long>(llValue);
  return true;
}

bool ParseSeconds(const std::string& text, double max, double* seconds) {
  // Allowing just digits and points keeps out what strtod would also take: signs, blanks,
  // exponents, hexadecimal, "inf" and "nan".
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return false;
  char* pEnd = nullptr;
  const double dValue = std::strtod(text.c_str(), &pEnd);
  // For "1.2.3" strtod stops at the second point, and for "." it converts nothing; in both cases
  // pEnd is left on a point and the text is refused. A digit string too long for a double becomes
  // infinity, which isfinite rejects.
  if (*pEnd || !std::isfinite(dValue) || dValue > max) return false;
  *seconds = dValue;
  return true;
}

// Replaces line breaks by character references, which an XML parser reads back as the same
// characters inside texts and attribute values. A text of "a", a line feed and "b" becomes
// "a&#10;b".
std::string OneLine(const std::string& xml) {
  std::string strLine;
  strLine.reserve(xml.size());
  for (char c : xml) {
    if (c == '\n')
      strLine += "&#10;";
    else if (c == '\r')
      strLine += "&#13;";
    else
      strLine += c;
  }
  return strLine;
}

// Cuts off the first word and trims the blanks around the rest; blanks and quotes inside the rest
// stay untouched. "  cmd  5 <a/> " gives "cmd" and "5 <a/>". A blank line gives two empty strings.
LineHead SplitHead(const std::string& line) {
  LineHead head;
  size_t nBegin = 0;
  while (nBegin < line.size() && IsBlank(line[nBegin])) ++nBegin;
  size_t nEnd = nBegin;
  while (nEnd < line.size() && !IsBlank(line[nEnd])) ++nEnd;
  head.strWord = line.substr(nBegin, nEnd - nBegin);
  size_t nRest = nEnd;
  while (nRest < line.size() && IsBlank(line[nRest])) ++nRest;
  // The backward trim stops at nRest, so the length below cannot become negative when nothing
  // follows the word.
  size_t nLast = line.size();
  while (nLast > nRest && IsBlank(line[nLast - 1])) --nLast;
  head.strRest = line.substr(nRest, nLast - nRest);
  return head;
}

// Splits at blanks outside double quotes and drops the quotes. They may open in the middle of a
// word: subject="a b" is the one word "subject=a b". A quote character itself cannot be written.
// On failure *words may already hold the words before the open quote.
bool SplitWords(const std::string& text, std::vector<std::string>* words, std::string* error) {
  words->clear();
  std::string strWord;
  bool bInWord = false, bQuoted = false;
  for (char c : text) {
    if (c == '"') {
      bQuoted = !bQuoted;
      // Starts a word even if nothing stands between the quotes, so "" gives an empty word instead
      // of none.
      bInWord = true;
    } else if (IsBlank(c) && !bQuoted) {
      if (bInWord) words->push_back(strWord);
      strWord.clear();
      bInWord = false;
    } else {
      strWord += c;
      bInWord = true;
    }
  }
  if (bQuoted) {
    *error = "unclosed quote";
    return false;
  }
  // The last word has no blank after it that would have stored it in the loop.
  if (bInWord) words->push_back(strWord);
  return true;
}

// Names must match exactly, including case. None leaves *out untouched, so the caller can try the
// line as something else; Error puts a message there and Machine the translated line.
EFriendly TranslateFriendly(const std::string& line, std::string* out) {
  const LineHead head = SplitHead(line);
  for (const Friendly& command : kFriendly) {
    if (head.strWord != command.pName) continue;
    Words vecArgs;
    if (!SplitWords(head.strRest, &vecArgs, out)) return EFriendly::Error;
    if (vecArgs.size() < command.nMinArgs || vecArgs.size() > command.nMaxArgs) {
      *out = std::string("usage: ") + command.pUsage;
      return EFriendly::Error;
    }
    // Done once here for the commands that start with a conference ID, so their builders use
    // args[0] without checking it again.
    if (command.eFirst == kConfId && !CheckNumber(vecArgs[0], "the conference ID", out)) return EFriendly::Error;
    return command.pBuild(vecArgs, out) ? EFriendly::Machine : EFriendly::Error;
  }
  return EFriendly::None;
}

// Returns an empty string for wait, sleep and say, which are not echoed. A command without a
// branch below is repeated as typed, apart from the trimmed blanks.
std::string EchoText(const LineHead& head) {
  if (head.strWord == "wait" || head.strWord == "sleep" || head.strWord == "say") return "";
  std::string strRest = head.strRest;
  if (head.strWord == "cmd" || head.strWord == "host") {
    const LineHead call = SplitHead(strRest);
    int nCode = 0;
    // The code is compared as a number, so hexadecimal and decimal spellings both match. The
    // settings document is replaced as a whole by a short note instead of being masked element by
    // element.
    if (head.strWord == "host" && ParseCode(call.strWord, &nCode) && nCode == kSettings) {
      strRest = FormatCode(nCode) + " (system settings)";
    } else if (!call.strRest.empty()) {
      // A document that does not parse comes back from MaskXmlLine as a note with its size.
      // OneLine then removes line breaks left inside texts. Without a document this branch is
      // skipped and the code stands alone.
      strRest = call.strWord + " " + OneLine(MaskXmlLine(call.strRest));
    }
  } else if (head.strWord == "account" || head.strWord == "create" || head.strWord == "invite" ||
             head.strWord == "kick") {
    Words vecWords;
    std::string strError;
    // Words that cannot be read leave no telling where a secret stands: none of them is shown.
    if (!SplitWords(strRest, &vecWords, &strError)) {
      strRest = std::string(kMask) + " (" + strError + ")";
    } else {
      // Masking works on the split words, after quotes are resolved, so a password containing
      // blanks is one word and is covered whole.
      MaskFriendlyWords(head.strWord, &vecWords);
      strRest.clear();
      for (const std::string& word : vecWords) {
        const size_t nEq = word.find('=');
        const bool bPair = nEq != std::string::npos && nEq > 0;
        // For a pair just the value is quoted, giving subject="a b" as a person would type it.
        // QuoteWord never returns an empty string, so an empty strRest reliably marks the first
        // word. "create chairman=101 contact=ab" is echoed as "> create chairman=101 contact=***".
        strRest += (strRest.empty() ? "" : " ") + (bPair ? word.substr(0, nEq + 1) + QuoteWord(word.substr(nEq + 1))
                                                         : QuoteWord(word));
      }
    }
  }
  return "> " + head.strWord + (strRest.empty() ? "" : " " + strRest);
}

const std::vector<std::string>& CommandHelp() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; C++ makes this initialisation happen once even with several threads.
  static const std::vector<std::string> vecHelp = [] {
    const std::pair<const char*, const char*> kMachine[] = {
        {"cmd CODE [XML]", "XSCCmdCallBack with the document: return CODE VALUE [REPLY]"},
        {"host CODE [XML]", "publish on the host bus: return CODE VALUE, or none"},
        {"wait CODE [SECONDS]", "wait for a notification (default 5 s), else timeout CODE"},
        {"sleep MS", "pause"},
        {"quit", "stop (so does the end of the input)"},
        {"help", "this list"},
        {"say TEXT", "a line of the story, shown only with readable output"},
    };
    std::vector<std::string> vecLines;
    constexpr size_t kColumn = 24;
    auto add = [&](const std::string& usage, const char* pPurpose) {
      // A usage text of 24 characters or more gets a line of its own and its purpose follows on
      // the next, indented by 24. A shorter one is padded: "quit" gets 20 blanks, so the purposes
      // line up in one column.
      if (usage.size() >= kColumn) vecLines.push_back(usage);
      const size_t nPad = usage.size() < kColumn ? kColumn - usage.size() : kColumn;
      vecLines.push_back((usage.size() < kColumn ? usage : "") + std::string(nPad, ' ') + pPurpose);
    };
    for (const auto& command : kMachine) add(command.first, command.second);
    // Taking the rows from kFriendly keeps the help in step with what TranslateFriendly accepts.
    for (const Friendly& command : kFriendly) add(command.pUsage, command.pPurpose);
    return vecLines;
  }();
  return vecHelp;
}

}  // namespace wemhost
