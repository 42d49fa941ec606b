// Answering the server's requests and writing small host-document pieces, shared by the conference files.
#include "src/WemService/WemConferenceDoc.h"

#include <new>

#include "src/WemService/WemCommon.h"
#include "src/WemService/WemConference.h"

std::unique_ptr<Attendee> NewAttendee(const std::string& no) {
  return std::unique_ptr<Attendee>(new (std::nothrow) Attendee(no));
}

void AppendAttendeeElem(XmlCursor& doc,
                        std::initializer_list<std::pair<const char*, std::string>> fields) {
  doc.AppendChild("attendee");
  doc.Descend();
  for (const auto& field : fields) doc.AppendChild(field.first, field.second);
  doc.Ascend();
}

CInfReader& AnswerServerRequest(SipEvent* pSipEvent, CSipBody& body) {
  SipxSendRspForInfo(pSipEvent);
  return body.Read();
}

Attendee* FirstObject(const WemCmd* pCmd) {
  return pCmd->m_vecObject.empty() ? nullptr : pCmd->m_vecObject.front();
}
