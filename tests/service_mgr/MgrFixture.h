// A started service over the in-memory transport, logged in with a plain account, with a
// listener recording every notification and the trace log in a private file.
#pragma once
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "common/LogCapture.h"
#include "common/NoteRecorder.h"
#include "common/SentRequests.h"
#include "platform/HostBus.h"
#include "platform/MemoryTransport.h"
#include "platform/SipStack.h"
#include "platform/XmlCursor.h"
#include "src/WemService/WemCommon.h"
#include "src/WemService/WemEntry.h"
#include "src/WemService/WemMgr.h"
#include "src/WemService/WemProtocol.h"
#include "src/WemService/WemServiceInstance.h"

using Delivery = MemoryTransport::Delivery;

constexpr const char* kPlainSettings =
    "<system-settings><log-switch><wem>1</wem></log-switch>"
    "<user-uri>alice</user-uri><password>unused</password><inner-key>k</inner-key>"
    "<proxy-ip>127.0.0.1</proxy-ip><access-number>8000</access-number>"
    "<uc-number>801</uc-number><uc-password>secret</uc-password></system-settings>";

// Text of child name of the document's root, "" when absent.
inline std::string RootChild(const std::string& docText, const char* name) {
  XmlCursor doc(docText);
  return doc.SeekChild(name) ? doc.ChildText() : std::string();
}

inline bool HasRootChild(const std::string& docText, const char* name) {
  XmlCursor doc(docText);
  return doc.SeekChild(name) != 0;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostBusReset();
    m_pTransport = std::make_shared<MemoryTransport>();
    SipStackStart(m_pTransport);
    unsigned char record[32] = {1, 2, 3};
    ASSERT_EQ(0, XSCInitialize(record));
    m_notes.Listen();
    ASSERT_EQ(0, Settings(kPlainSettings));
    ASSERT_EQ(0, XSCNtfCallBack(WEM_MSG_LOGIN_SUCCESS, nullptr, nullptr));
  }

  void TearDown() override {
    XSCUninitialize();
    m_notes.Stop();
    SipStackStop();
    HostBusReset();
  }

  static CWemMgr& Mgr() { return *CurrentWemMgr(); }
  static CWemService& Service() { return *CurrentWemService(); }

  static int Settings(const std::string& text) {
    XmlCursor doc(text);
    return XSCNtfCallBack(WEM_MSG_SYSTEM_SETTING, &doc, nullptr);
  }

  static int Command(int func, const std::string& text) {
    XmlCursor doc(text);
    return XSCCmdCallBack(WemNotifyCode(func), &doc, nullptr);
  }

  std::vector<MemoryTransport::SentRequest> Sent() const { return m_pTransport->SentRequests(); }
  long LastTrans() const { return LastSentTransId(*m_pTransport); }
  std::string LastBody() const { return LastSentBody(*m_pTransport); }
  void Answer(long transId, int status, const std::string& body) {
    m_pTransport->InjectResponse(transId, status, body, Delivery::Synchronous);
  }

  std::vector<Note> Notes() { return m_notes.Notes(); }
  void ClearNotes() { m_notes.Clear(); }

  CLogCapture m_log;
  std::shared_ptr<MemoryTransport> m_pTransport;
  CNoteRecorder m_notes;
};
