// The text side of wemhost's line protocol: codes, words, and the friendly commands that a
// person types, each turned into the machine line that does its work.
#pragma once
#include <string>
#include <vector>

namespace wemhost {

// A host message code, decimal (sign allowed) or "0x" hexadecimal, within 32 bits; false otherwise.
bool ParseCode(const std::string& text, int* code);
// "0x" and the uppercase hexadecimal digits of the code's 32 bits: 0x12000F.
std::string FormatCode(int code);
// A whole non-negative decimal number up to max; false otherwise.
bool ParseCount(const std::string& text, long max, long* value);
// A non-negative number of seconds, fraction allowed, up to max; false otherwise.
bool ParseSeconds(const std::string& text, double max, double* seconds);

// A document's text on one line: line breaks become character references.
std::string OneLine(const std::string& xml);

// The first word of a line and the rest, blanks around both removed.
struct LineHead {
  std::string strWord;
  std::string strRest;
};
LineHead SplitHead(const std::string& line);

// Blank-separated words; double quotes group blanks into a word (subject="Weekly sync").
// False with *error on an unclosed quote.
bool SplitWords(const std::string& text, std::vector<std::string>* words, std::string* error);

// What a friendly command line comes to.
enum class EFriendly {
  None,     // not a friendly command: the line is for the machine interface
  Machine,  // *out is the machine line that does the work
  Error,    // *out is the reason the command cannot run
};
EFriendly TranslateFriendly(const std::string& line, std::string* out);

// The copy of an input line that readable output shows, "> " first, with every secret masked:
// passwords, contact passwords, and those inside a document. "" for a line that is not part of
// the story (waits, pauses, said lines).
std::string EchoText(const LineHead& head);

// One line per friendly and machine command, for the help command and --help.
const std::vector<std::string>& CommandHelp();

}  // namespace wemhost
