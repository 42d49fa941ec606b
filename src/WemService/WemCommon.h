// Wire functions shared by the manager and the conferences, and the scoped lock.
#pragma once
#include <mutex>
#include <string>

#include "src/WemService/WemCommonText.h"

class XmlCursor;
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
// GetSipBody, with the body as received (UTF-8) in *pReceived too.
std::string GetSipBody(SipEvent* pSipEvent, std::string* pReceived);
// Whether a received (UTF-8) text comes through the local code page unchanged. False when it
// holds bytes that are no UTF-8 or characters the page lacks: both become the page's default
// character, so distinct texts would read the same.
bool SurvivesLocalCodePage(const std::string& received);
// Text of the child name of the root "inf"; for "id", falls back to the "id" attribute of "res".
std::string GetInfoElem(const std::string& body, const char* name);
// "0" -100, "1" -101, "2" -102, anything else -1.
int ResToResult(const std::string& res);
// The body with every secret (pw texts, confpw attributes, contact passwords in nums) masked.
std::string MaskSecrets(const std::string& body);

// Sends the random-string request (cmd 1023, "uc"); the result of SipxSendInfo.
long SipxSendRandStrReq(const WemAccount& account);
// Opens doc with "inf" and the envelope: cmd, uc, pw (challenge answer of rdes), rdes.
void BuildBaseCmdBody(XmlCursor& doc, const std::string& rdes, int cmd);
