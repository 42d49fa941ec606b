// Wire functions shared by the manager and the conferences, and the scoped lock.
#pragma once
#include <mutex>
#include <optional>
#include <string>

#include "platform/XmlCursor.h"
#include "src/WemService/WemCommonText.h"

struct SipEvent;
struct WemAccount;

// Scoped hold of the manager's recursive lock, with its trace lines.
class CLocker {
 public:
  explicit CLocker(std::recursive_mutex& cs);
  ~CLocker();
  CLocker(const CLocker&) = delete;
  CLocker& operator=(const CLocker&) = delete;

 private:
  std::recursive_mutex& m_csLock;
};

// Sends body in an INFO request from the account's user URI to its conference URI.
// The transaction id (> 0), or a negative value when nothing was sent.
long SipxSendInfo(const WemAccount& account, const std::string& body);
// Answers the server's INFO request of the event with 200; 0 sent, -1 failed.
int SipxSendRspForInfo(SipEvent* pSipEvent);
// The event's first body, converted from UTF-8 to the local code page; "" when none.
std::string GetSipBody(SipEvent* pSipEvent);
// Whether a received (UTF-8) text comes through the local code page unchanged. False when it
// holds bytes that are no UTF-8 or characters the page lacks: both become the page's default
// character, so distinct texts would read the same.
bool SurvivesLocalCodePage(const std::string& received);
// Text of the child name of the root "inf"; for "id", falls back to the "id" attribute of "res".
std::string GetInfoElem(const std::string& body, const char* name);

// A received "inf" body whose children are looked up by name, in any order.
class CInfReader {
 public:
  // A body already converted; every text of it counts as surviving the conversion.
  explicit CInfReader(const std::string& body);
  // A body as converted and as received (UTF-8); the received one is parsed only when it differs.
  CInfReader(const std::string& body, const std::string& received);
  CInfReader(const CInfReader&) = delete;
  CInfReader& operator=(const CInfReader&) = delete;

  // Positions on the child name of "inf"; false when absent or the body is not an "inf" document.
  bool Seek(const char* name);
  // The text of the child name into *text; false (text untouched) when absent.
  bool Find(const char* name, std::string* text);
  // GetInfoElem of this body: the text of the child name, "" when absent.
  std::string Elem(const char* name);
  // Text and attributes of the child found by the last successful Seek; "" otherwise.
  std::string Text() const;
  std::string Attr(const char* name) const;
  // Whether the attribute name of that child, or its text for a null name, came through the
  // local code page unchanged (SurvivesLocalCodePage); true when the body was not received.
  bool Survives(const char* name) const;
  // The text of that child as received; Text() when the body was not received.
  std::string ReceivedText() const;
  // The converted document, positioned on "inf" (its root when the root is another element).
  XmlCursor& Doc() { return m_doc; }

 private:
  // The received document where it differs from the converted one, else the converted one.
  const XmlCursor& Received() const { return m_bReceivedApart ? m_received : m_doc; }

  XmlCursor m_doc;
  bool m_bInf;
  bool m_bReceived = false;        // a received text stands behind m_doc
  XmlCursor m_received;            // that text where the conversion changed it, positioned alongside m_doc
  bool m_bReceivedApart = false;
};

// The body of one SIP event, taken out of its message and parsed once, however many steps of the
// event's road read it. Every Read writes the trace lines of GetSipBody, as each step always has.
class CSipBody {
 public:
  explicit CSipBody(SipEvent* pSipEvent) : m_pSipEvent(pSipEvent) {}
  CSipBody(const CSipBody&) = delete;
  CSipBody& operator=(const CSipBody&) = delete;

  // The parsed body (an empty document when the event has none); read on the first call.
  CInfReader& Read();
  // The converted text (GetSipBody's result); "" before the first Read.
  const std::string& Text() const { return m_strText; }

 private:
  SipEvent* m_pSipEvent;
  std::string m_strText;
  int m_nRead = 0;                      // which lines the first read wrote (WemCommon.cpp)
  std::optional<CInfReader> m_reader;   // set by the first Read
};

// How many event bodies were taken out of their messages, and how many "inf" documents were
// parsed for them, in this process: what shows a test or a benchmark that each is read once.
struct WemBodyWork {
  long lReads;
  long lParses;
};
WemBodyWork BodyWorkSoFar();
// "0" -100, "1" -101, "2" -102, anything else -1.
int ResToResult(const std::string& res);
// The body with every secret (pw texts, confpw attributes, contact passwords in nums) masked.
std::string MaskSecrets(const std::string& body);

// Sends the random-string request (cmd 1023, "uc"); the result of SipxSendInfo.
long SipxSendRandStrReq(const WemAccount& account);
// Opens doc with "inf" and the envelope: cmd, uc, pw (challenge answer of rdes), rdes.
void BuildBaseCmdBody(XmlCursor& doc, const std::string& rdes, int cmd);
