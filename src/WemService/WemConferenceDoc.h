// Answering the server's requests and writing small host-document pieces, shared by the conference files.
#pragma once
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "platform/XmlCursor.h"

class CInfReader;
class CSipBody;
struct Attendee;
struct SipEvent;
struct WemCmd;

// Answers the server's request of the event with 200 first, then reads its body.
CInfReader& AnswerServerRequest(SipEvent* pSipEvent, CSipBody& body);

// Appends an "attendee" element holding one child element per field, in order.
void AppendAttendeeElem(XmlCursor& doc,
                        std::initializer_list<std::pair<const char*, std::string>> fields);
// A new roster record for no, or null when allocation failed (the number's copy may still throw,
// which the entry points catch).
std::unique_ptr<Attendee> NewAttendee(const std::string& no);
// The first attendee the command is about, or null (none, or its record has left the roster).
Attendee* FirstObject(const WemCmd* pCmd);
