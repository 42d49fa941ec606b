// Reading server bodies and writing small host-document pieces, shared by the conference files.
#pragma once
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "platform/XmlCursor.h"

struct Attendee;
struct SipEvent;
struct WemCmd;

// A received "inf" body whose children are looked up by name, in any order.
class CInfReader {
 public:
  explicit CInfReader(const std::string& body);

  // Positions on the child name of "inf"; false when absent or the body is not an "inf" document.
  bool Seek(const char* name);
  // The text of the child name into *text; false (text untouched) when absent.
  bool Find(const char* name, std::string* text);
  // Text and attributes of the child found by the last successful Seek; "" otherwise.
  std::string Text() const;
  std::string Attr(const char* name) const;

 private:
  XmlCursor m_doc;
  bool m_bInf;
};

// Answers the server's request of the event with 200 first, then reads its body.
CInfReader AnswerServerRequest(SipEvent* pSipEvent);

// Appends an "attendee" element holding one child element per field, in order.
void AppendAttendeeElem(XmlCursor& doc,
                        std::initializer_list<std::pair<const char*, std::string>> fields);
// A new roster record for no, or null when allocation failed (the number's copy may still throw,
// which the entry points catch).
std::unique_ptr<Attendee> NewAttendee(const std::string& no);
// The first attendee the command is about, or null (none, or its record has left the roster).
Attendee* FirstObject(const WemCmd* pCmd);
