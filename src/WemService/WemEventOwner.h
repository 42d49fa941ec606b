// What the one dispatcher of SIP events (DispatchSipEvent, WemCmdRoad.h) asks of whoever owns
// a transaction: a conference, or the manager for its list query.
#pragma once

class CSipBody;
class XmlCursor;
struct SipEvent;
struct WemCmd;

// How an owner's events are framed in the trace and whether server requests reach it.
struct WemEventRules {
  const char* szEnter;   // lines around the dispatch of an answer or request, null for none
  const char* szLeave;
  bool bServerRequests;
};

inline constexpr WemEventRules kConferenceEvents = {
    "Enter CWemConference::OnSipxRcvSipMsg().", "Leave CWemConference::OnSipxRcvSipMsg().", true};
// The list query's transactions carry only its answers.
inline constexpr WemEventRules kListQueryEvents = {nullptr, nullptr, false};

// Whoever a transaction's events go to: a conference, or the manager for its list query.
// DispatchSipEvent classifies every event and its body for both; these say what each step
// means to the owner. Each returns the notification function to raise, 0 for none.
class CWemEventOwner {
 public:
  explicit CWemEventOwner(const WemEventRules& rules) : m_rules(rules) {}
  const WemEventRules& Rules() const { return m_rules; }

  // The command pending on transId, or null.
  virtual WemCmd* FindCmd(long transId) const = 0;
  // A failure status: the command of the event's transaction fails with result (0 if none).
  virtual int FailCmd(SipEvent* pSipEvent, int result, XmlCursor& doc) = 0;
  // After a final answer: a command still pending on its transaction cannot finish and ends
  // with -107; code when none is pending.
  virtual int EndUnfinishedCmd(SipEvent* pSipEvent, int code, XmlCursor& doc) = 0;
  // Traces an answer whose cmd does not fit the command pending on its transaction.
  virtual void TraceMisfit(int cmd, const WemCmd& pending) const = 0;
  // An empty body: true when the owner has taken it, false to dispatch it as cmd 0.
  virtual bool TakeEmptyBody(SipEvent* pSipEvent) = 0;
  // The handler of a body by its cmd: an answer that fits its command, or a server request.
  virtual int OnBody(int cmd, SipEvent* pSipEvent, CSipBody& body, XmlCursor& doc) = 0;
  virtual int OnSendInfoTimeout(SipEvent* pSipEvent, XmlCursor& doc) = 0;
  virtual int OnTransportError(SipEvent* pSipEvent, XmlCursor& doc) = 0;

 protected:
  ~CWemEventOwner() = default;

 private:
  const WemEventRules& m_rules;
};
