#include "tools/wemhost/HostSession.h"

#include <cstdint>
#include <algorithm>
#include <thread>
#include <vector>

#include "include/wemservice/WemService.h"
#include "platform/HostBus.h"
#include "platform/XmlCursor.h"
#include "tools/wemhost/HostLadder.h"
#include "tools/wemhost/HostLines.h"
#include "tools/wemhost/HostRender.h"
#include "tools/wemhost/HostTap.h"

using namespace wemhost;

namespace {

constexpr double kDefaultWaitSeconds = 5;
constexpr double kMaxWaitSeconds = 3600;
constexpr long kMaxSleepMs = 3600 * 1000;
constexpr size_t kStartRecordSize = WEM_START_RECORD_SIZE;
// The information record: the module number is its second 32-bit field.
constexpr size_t kInfoFields = 8;
constexpr size_t kInfoModuleField = 1;
// How often a person at a terminal hears about a wait that goes on.
constexpr std::chrono::seconds kProgressEvery{3};
// The stack gives up on a request after Timer F, 64 * T1.
constexpr long kTimerFInT1 = 64;

// "0x120002 (created)", or the code alone when it has no name.
std::string NamedCode(int code) {
  const std::string strName = CodeName(code);
  return FormatCode(code) + (strName.empty() ? "" : " (" + strName + ")");
}

// The value of /wem/result of a notification, "" when it has none.
std::string ResultOf(const std::string& docText) {
  XmlCursor doc(docText);
  return doc.SeekPath("/wem/result") ? doc.ElemText() : "";
}

}  // namespace

void CNoteBoard::Interrupt() {
  {
    std::lock_guard<std::mutex> lock(m_csLock);
    m_bInterrupted = true;
  }
  m_cvPosted.notify_all();
}

bool CNoteBoard::Pause(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(m_csLock);
  return !m_cvPosted.wait_for(lock, duration, [&] { return m_bInterrupted; });
}

void CNoteBoard::Post(int code) {
  {
    std::lock_guard<std::mutex> lock(m_csLock);
    ++m_mapUnclaimed[code];
  }
  m_cvPosted.notify_all();
}

CNoteBoard::EClaim CNoteBoard::Claim(int code, std::chrono::milliseconds timeout, std::chrono::milliseconds tickEvery,
                                     const std::function<void(std::chrono::milliseconds waited)>& tick) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point tStart = Clock::now();
  const Clock::time_point tDeadline = tStart + timeout;
  std::unique_lock<std::mutex> lock(m_csLock);
  for (;;) {
    const Clock::time_point tNextTick = tickEvery.count() > 0 ? Clock::now() + tickEvery : tDeadline;
    const bool bDone = m_cvPosted.wait_until(lock, std::min(tNextTick, tDeadline),
                                             [&] { return m_bInterrupted || m_mapUnclaimed[code] > 0; });
    if (m_bInterrupted) return EClaim::Interrupted;
    if (bDone) break;
    if (Clock::now() >= tDeadline) return EClaim::TimedOut;
    if (tick) {
      // The tick prints: not under the lock, which notifications need.
      lock.unlock();
      tick(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - tStart));
      lock.lock();
    }
  }
  --m_mapUnclaimed[code];
  return EClaim::Claimed;
}

CHostSession::CHostSession(const CServiceLibrary& service, CLineWriter& out, const SessionOptions& options)
    : m_pService(&service), m_pOut(&out), m_options(options) {}

CHostSession::~CHostSession() { Stop(); }

bool CHostSession::Start() {
  // Listening first: a notification raised while the service starts is not lost.
  m_nListenerId = HostAddListener([this](int code, const std::string& docText) { OnNotification(code, docText); });
  unsigned char startRecord[kStartRecordSize] = {};
  const int nStarted = m_pService->m_pInitialize(startRecord);
  if (nStarted != 0) {
    Error("XSCInitialize returned " + std::to_string(nStarted));
    return false;
  }
  m_bStarted = true;
  int32_t info[kInfoFields] = {};
  const int nInfo = m_pService->m_pInformation(info);
  if (nInfo != 0) {
    Error("XSCInformation returned " + std::to_string(nInfo));
    return false;
  }
  m_pOut->Line("module " + std::to_string(info[kInfoModuleField]),
             "service module " + std::to_string(info[kInfoModuleField]) + " started");
  if (m_options.bProgress) m_ticker.Start([this] { TickWhileIdle(); });
  return true;
}

void CHostSession::Stop() {
  m_ticker.Stop();
  if (m_bStarted) m_pService->m_pUninitialize();
  m_bStarted = false;
  if (m_nListenerId > 0) HostRemoveListener(m_nListenerId);
  m_nListenerId = 0;
}

bool CHostSession::RunLine(const std::string& line, long lineNo) {
  m_lLineNo = lineNo;
  std::string strLine = line;
  if (!strLine.empty() && strLine.back() == '\r') strLine.pop_back();
  const LineHead head = SplitHead(strLine);
  if (head.strWord.empty() || head.strWord[0] == '#') return true;
  if (m_options.bEcho) m_pOut->Sentence(EchoText(head));
  if (head.strWord == "quit") return false;
  Dispatch(strLine);
  return true;
}

void CHostSession::Dispatch(const std::string& line) {
  const LineHead head = SplitHead(line);
  if (head.strWord == "cmd" || head.strWord == "host") {
    RunCall(head.strWord == "host", head.strRest);
  } else if (head.strWord == "wait") {
    RunWait(head.strRest);
  } else if (head.strWord == "sleep") {
    RunSleep(head.strRest);
  } else if (head.strWord == "say") {
    m_pOut->Sentence(head.strRest);
  } else if (head.strWord == "help") {
    for (const std::string& text : CommandHelp()) m_pOut->Text(text);
  } else if ((head.strWord == "create" || head.strWord == "login") && !m_bAccountGiven) {
    Error("an account is needed first: account NUMBER PASSWORD SERVER (or settings FILE)");
  } else {
    std::string strResult;
    switch (TranslateFriendly(line, &strResult)) {
      case EFriendly::Machine: Dispatch(strResult); break;
      case EFriendly::Error: Error(strResult); break;
      case EFriendly::None: Error("unknown command " + head.strWord); break;
    }
  }
}

// cmd CODE [XML] and host CODE [XML].
void CHostSession::RunCall(bool host, const std::string& args) {
  const LineHead head = SplitHead(args);
  int nCode = 0;
  if (head.strWord.empty()) return Error(host ? "usage: host CODE [XML]" : "usage: cmd CODE [XML]");
  if (!ParseCode(head.strWord, &nCode)) return Error("bad code " + head.strWord);
  XmlCursor doc;
  if (!head.strRest.empty() && !doc.Parse(head.strRest)) return Error("bad XML: " + head.strRest);
  XmlCursor* pDoc = head.strRest.empty() ? nullptr : &doc;
  const std::string strPrefix = "return " + FormatCode(nCode) + " ";
  const std::string strArrow = std::string(host ? "host " : "cmd ") + NamedCode(nCode);
  if (host) {
    bool bDelivered = false;
    const int nResult = HostPublish(nCode, pDoc, nullptr, &bDelivered);
    // Refused settings still count: the service's own answer to what follows says more than we could.
    if (nCode == WEM_MSG_SYSTEM_SETTING && bDelivered) m_bAccountGiven = true;
    if (m_options.pLadder)
      m_options.pLadder->Arrow(ELane::Host, ELane::Service,
                               strArrow + " \u2192 " + (bDelivered ? std::to_string(nResult) : "none"), head.strRest);
    if (!bDelivered) return m_pOut->Line(strPrefix + "none", "nobody listens to " + FormatCode(nCode));
    return m_pOut->Line(strPrefix + std::to_string(nResult), DescribeReturn(nResult));
  }
  XmlCursor reply;
  // The command's arrow goes before the call: the INFO it sends is drawn during it.
  if (m_options.pLadder) m_options.pLadder->Arrow(ELane::Host, ELane::Service, strArrow, head.strRest);
  const int nResult = m_pService->m_pCmdCallBack(nCode, pDoc, &reply);
  const std::string strReply = reply.IsEmpty() ? "" : " " + OneLine(reply.DocText());
  if (m_options.pLadder)
    m_options.pLadder->Arrow(ELane::Service, ELane::Host, "return " + NamedCode(nCode) + " \u2192 " + std::to_string(nResult),
                             reply.IsEmpty() ? "" : reply.DocText());
  m_pOut->Line(strPrefix + std::to_string(nResult) + strReply, DescribeReturn(nResult));
}

// wait CODE [SECONDS]
void CHostSession::RunWait(const std::string& args) {
  std::vector<std::string> vecWords;
  std::string strError;
  SplitWords(args, &vecWords, &strError);
  int nCode = 0;
  double dSeconds = kDefaultWaitSeconds;
  if (vecWords.empty() || vecWords.size() > 2) return Error("usage: wait CODE [SECONDS]");
  if (!ParseCode(vecWords[0], &nCode)) return Error("bad code " + vecWords[0]);
  if (vecWords.size() == 2 && !ParseSeconds(vecWords[1], kMaxWaitSeconds, &dSeconds))
    return Error("bad seconds " + vecWords[1]);
  const auto timeout = std::chrono::milliseconds(static_cast<long long>(dSeconds * 1000));
  const auto tickEvery = m_options.bProgress ? std::chrono::milliseconds(kProgressEvery) : std::chrono::milliseconds(0);
  m_bInWait = true;
  const CNoteBoard::EClaim eClaim =
      m_board.Claim(nCode, timeout, tickEvery, [&](std::chrono::milliseconds waited) { ShowProgress(nCode, waited); });
  m_bInWait = false;
  if (eClaim != CNoteBoard::EClaim::TimedOut) return;
  m_bTimedOut = true;
  m_pOut->Line("timeout " + FormatCode(nCode), "no notification " + FormatCode(nCode) + " in time");
}

// sleep MS
void CHostSession::RunSleep(const std::string& args) {
  long lMs = 0;
  if (!ParseCount(args, kMaxSleepMs, &lMs)) return Error("usage: sleep MS");
  m_board.Pause(std::chrono::milliseconds(lMs));
}

void CHostSession::Error(const std::string& reason) {
  ++m_lFailedLines;
  const std::string strWhere =
      m_options.strScript.empty() ? "" : m_options.strScript + ":" + std::to_string(m_lLineNo) + ": ";
  m_pOut->Line(strWhere + "error " + reason);
}

// "cmd 2001 waits for an answer: 6 s, the stack gives up in 26 s (Timer F)", with how many
// more wait beside it.
std::string CHostSession::PendingText(const CSipTap::Pending& pending) const {
  const long long llLeftMs = kTimerFInT1 * m_options.lT1Ms - pending.oldest.count();
  const std::string strWho = pending.strOldestCmd.empty() ? "a request" : "cmd " + pending.strOldestCmd;
  const std::string strOthers =
      pending.nCount > 1 ? " (and " + std::to_string(pending.nCount - 1) + " more)" : std::string();
  return strWho + strOthers + " waits for an answer: " + std::to_string(pending.oldest.count() / 1000) +
         " s, the stack gives up in " + std::to_string(std::max(0LL, (llLeftMs + 999) / 1000)) + " s (Timer F)";
}

// How long the wait has lasted and how long the stack still waits for its oldest request.
void CHostSession::ShowProgress(int code, std::chrono::milliseconds waited) {
  const CSipTap::Pending pending = m_options.pTap ? m_options.pTap->PendingNow() : CSipTap::Pending{};
  m_pOut->Note("waiting for " + NamedCode(code) + ": " + std::to_string(waited.count() / 1000) + " s, " +
               (pending.nCount == 0 ? "no request waits for an answer" : PendingText(pending)));
}

// At the prompt nothing waits for a line, yet a request may hang: say so now and then.
void CHostSession::TickWhileIdle() {
  std::unique_lock<std::mutex> lock(m_ticker.Mutex());
  while (!m_ticker.Cv().wait_for(lock, kProgressEvery, [&] { return m_ticker.Stopping(); })) {
    if (m_bInWait.load() || !m_options.pTap) continue;
    const CSipTap::Pending pending = m_options.pTap->PendingNow();
    if (pending.nCount > 0 && pending.oldest >= kProgressEvery) m_pOut->Note(PendingText(pending));
  }
}

// On the SIP stack's thread, under the service's lock: print, then let a waiting line go on,
// so that a wait that returns has its event line printed already.
void CHostSession::OnNotification(int code, const std::string& docText) {
  const std::string strDoc = docText.empty() ? "" : " " + OneLine(docText);
  if (m_options.pLadder) {
    const std::string strResult = ResultOf(docText);
    m_options.pLadder->Arrow(ELane::Service, ELane::Host,
                             "event " + NamedCode(code) + (strResult.empty() ? "" : " \u00b7 result " + strResult),
                             docText);
  }
  const std::string strServerConf = code == 0x120002 && m_options.pTap ? m_options.pTap->LastCreatedConf() : "";
  m_pOut->Line("event " + FormatCode(code) + strDoc, DescribeEvent(code, docText, strServerConf));
  m_board.Post(code);
}
