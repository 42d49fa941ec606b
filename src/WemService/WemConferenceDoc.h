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
  // A body already converted; every text of it counts as surviving the conversion.
  explicit CInfReader(const std::string& body);
  // The event's body (GetSipBody), remembering it as received.
  explicit CInfReader(SipEvent* pSipEvent);

  // Positions on the child name of "inf"; false when absent or the body is not an "inf" document.
  bool Seek(const char* name);
  // The text of the child name into *text; false (text untouched) when absent.
  bool Find(const char* name, std::string* text);
  // Text and attributes of the child found by the last successful Seek; "" otherwise.
  std::string Text() const;
  std::string Attr(const char* name) const;
  // Whether the attribute name of that child, or its text for a null name, came through the
  // local code page unchanged (SurvivesLocalCodePage); true when the body was not received.
  bool Survives(const char* name) const;
  // The text of that child as received; Text() when the body was not received.
  std::string ReceivedText() const;

 private:
  XmlCursor m_doc;
  bool m_bInf;
  XmlCursor m_received;   // the same body before its conversion, positioned alongside m_doc
  bool m_bReceived = false;
};

// Answers the server's request of the event with 200 first, then reads its body (received too).
CInfReader AnswerServerRequest(SipEvent* pSipEvent);

// Appends an "attendee" element holding one child element per field, in order.
void AppendAttendeeElem(XmlCursor& doc,
                        std::initializer_list<std::pair<const char*, std::string>> fields);
// A new roster record for no, or null when allocation failed (the number's copy may still throw,
// which the entry points catch).
std::unique_ptr<Attendee> NewAttendee(const std::string& no);
// The first attendee the command is about, or null (none, or its record has left the roster).
Attendee* FirstObject(const WemCmd* pCmd);
