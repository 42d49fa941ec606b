// Reading server bodies and writing small host-document pieces, shared by the conference files.
#include "src/WemService/WemConferenceDoc.h"

#include <new>

#include "src/WemService/WemCommon.h"
#include "src/WemService/WemConference.h"

std::unique_ptr<Attendee> NewAttendee(const std::string& no) {
  return std::unique_ptr<Attendee>(new (std::nothrow) Attendee(no));
}

CInfReader::CInfReader(const std::string& body) : m_doc(body), m_bInf(m_doc.SeekElem("inf") != 0) {}

CInfReader::CInfReader(SipEvent* pSipEvent) : m_bInf(false) {
  std::string received;
  m_doc.Parse(GetSipBody(pSipEvent, &received));
  m_bInf = m_doc.SeekElem("inf") != 0;
  m_bReceived = m_received.Parse(received) && m_received.SeekElem("inf");
}

bool CInfReader::Seek(const char* name) {
  if (!m_bInf) return false;
  m_doc.RewindChild();
  if (m_bReceived) {
    m_received.RewindChild();
    m_received.SeekChild(name);
  }
  return m_doc.SeekChild(name) != 0;
}

std::string CInfReader::ReceivedText() const {
  return m_bReceived ? m_received.ChildText() : m_doc.ChildText();
}

bool CInfReader::Survives(const char* name) const {
  if (!m_bReceived) return true;
  return SurvivesLocalCodePage(name ? m_received.ChildAttr(name) : m_received.ChildText());
}

bool CInfReader::Find(const char* name, std::string* text) {
  if (!Seek(name)) return false;
  *text = m_doc.ChildText();
  return true;
}

std::string CInfReader::Text() const {
  return m_doc.ChildText();
}

std::string CInfReader::Attr(const char* name) const {
  return m_doc.ChildAttr(name);
}

void AppendAttendeeElem(XmlCursor& doc,
                        std::initializer_list<std::pair<const char*, std::string>> fields) {
  doc.AppendChild("attendee");
  doc.Descend();
  for (const auto& field : fields) doc.AppendChild(field.first, field.second);
  doc.Ascend();
}

CInfReader AnswerServerRequest(SipEvent* pSipEvent) {
  SipxSendRspForInfo(pSipEvent);
  return CInfReader(pSipEvent);
}

Attendee* FirstObject(const WemCmd* pCmd) {
  return pCmd->m_vecObject.empty() ? nullptr : pCmd->m_vecObject.front();
}
