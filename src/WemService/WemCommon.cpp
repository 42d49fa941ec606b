// The scoped lock and the wire functions: INFO transport, body access, envelope, log masking.
#include "src/WemService/WemCommon.h"

#include <algorithm>
#include <atomic>
#include <cstddef>

#include "crypto/Credentials.h"
#include "include/ComponentCommon/ComSipParser.h"
#include "include/ComponentCommon/commonFunc.h"
#include "platform/SipMessage.h"
#include "platform/SipStack.h"
#include "platform/XmlCursor.h"
#include "src/ServiceContext/ServiceContext.h"
#include "src/WemService/WemAccount.h"
#include "src/WemService/WemProtocol.h"
#include "tracelog/TraceLog.h"

namespace {

constexpr const char* kMask = "***";

std::atomic<long> g_lBodyReads{0};
std::atomic<long> g_lBodyParses{0};

// An empty text is no document: it costs no parse.
bool ParseCounted(XmlCursor& doc, const std::string& text) {
  if (text.empty()) return false;
  g_lBodyParses.fetch_add(1, std::memory_order_relaxed);
  return doc.Parse(text);
}

// ---- masking ----

// A "nums" list with everything after the second "|" of each entry (the contact password)
// masked. The fields go out unescaped, so a contact password may hold "|" or ","; a piece
// after the first that lacks two "|" can only be the rest of one, and is masked whole.
std::string MaskNums(const std::string& nums) {
  std::string out;
  out.reserve(nums.size());
  for (size_t start = 0;;) {
    const size_t end = nums.find(',', start);
    const std::string entry = nums.substr(start, end == std::string::npos ? end : end - start);
    const size_t bar = entry.find('|');
    const size_t secondBar = bar == std::string::npos ? bar : entry.find('|', bar + 1);
    const size_t keep = secondBar == std::string::npos ? (start == 0 ? entry.size() : 0) : secondBar + 1;
    out.append(entry, 0, keep);
    if (keep < entry.size()) out += kMask;
    if (end == std::string::npos) return out;
    out += ',';
    start = end + 1;
  }
}

bool IsNameEnd(char c) {
  return c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Builds a rewritten copy of a text in one pass, so masking many secrets stays linear.
class CTextRewriter {
 public:
  explicit CTextRewriter(std::string& text) : m_text(text) {}
  // Copies the text up to from, then puts replacement where [from, to) stood.
  void Replace(size_t from, size_t to, const std::string& replacement) {
    m_out.append(m_text, m_copied, from - m_copied);
    m_out += replacement;
    m_copied = to;
    m_bChanged = true;
  }
  // Replaces the text by the rewritten copy, when anything was replaced.
  void Finish() {
    if (!m_bChanged) return;
    m_out.append(m_text, m_copied, std::string::npos);
    m_text.swap(m_out);
  }

 private:
  std::string& m_text;
  std::string m_out;
  size_t m_copied = 0;  // m_text[0, m_copied) is accounted for in m_out
  bool m_bChanged = false;
};

// Masks the contents of every <tag ...>...</tag> in place, through mask(content).
// An element that never closes is masked to the end of the text.
template <typename Mask>
void MaskElementsByText(std::string& text, const std::string& tag, Mask mask) {
  const std::string open = "<" + tag;
  const std::string close = "</" + tag;
  CTextRewriter rewriter(text);
  for (size_t pos = text.find(open); pos != std::string::npos; pos = text.find(open, pos)) {
    size_t nameEnd = pos + open.size();
    if (nameEnd < text.size() && !IsNameEnd(text[nameEnd])) {
      pos = nameEnd;
      continue;
    }
    size_t tagEnd = text.find('>', nameEnd);
    if (tagEnd == std::string::npos) {
      rewriter.Replace(nameEnd, text.size(), kMask);
      break;
    }
    if (text[tagEnd - 1] == '/') {
      pos = tagEnd;
      continue;
    }
    size_t start = tagEnd + 1;
    size_t end = text.find(close, start);
    size_t stop = end == std::string::npos ? text.size() : end;
    rewriter.Replace(start, stop, mask(text.substr(start, stop - start)));
    if (end == std::string::npos) break;
    pos = end + close.size();
  }
  rewriter.Finish();
}

// Masks the value of every attr="..." (or '...'); an unterminated value is masked to the end.
void MaskAttributeByText(std::string& text, const std::string& attr) {
  CTextRewriter rewriter(text);
  for (size_t pos = text.find(attr); pos != std::string::npos; pos = text.find(attr, pos)) {
    size_t i = pos + attr.size();
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size() || text[i] != '=') {
      pos = i;
      continue;
    }
    ++i;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) {
      rewriter.Replace(i, text.size(), kMask);
      break;
    }
    size_t start = i + 1;
    size_t end = text.find(text[i], start);
    if (end == std::string::npos) {
      rewriter.Replace(start, text.size(), kMask);
      break;
    }
    if (end > start) rewriter.Replace(start, end, kMask);
    pos = end + 1;
  }
  rewriter.Finish();
}

// Secrets wherever they stand, even in text that is not well-formed XML.
void MaskByText(std::string& text) {
  MaskElementsByText(text, "pw", [](const std::string& s) { return s.empty() ? s : kMask; });
  MaskElementsByText(text, "nums", MaskNums);
  MaskAttributeByText(text, "confpw");
}

// The secrets of the root's children, read as the protocol writes them.
void MaskInfChildren(XmlCursor& doc) {
  doc.RewindChild();
  while (doc.SeekChild("pw")) {
    if (!doc.ChildText().empty()) doc.SetChildText(kMask);
  }
  doc.RewindChild();
  while (doc.SeekChild("nums")) doc.SetChildText(MaskNums(doc.ChildText()).c_str());
  doc.RewindChild();
  while (doc.SeekChild("opt")) {
    if (!doc.ChildAttr("confpw").empty()) doc.SetChildAttr("confpw", kMask);
  }
}

}  // namespace

// ---- CLocker ----

CLocker::CLocker(std::recursive_mutex& cs) : m_csLock(cs) {
  WEM_TRACE("Enter CLocker::Lock.");
  m_csLock.lock();
  WEM_TRACE("Leave CLocker::Lock.");
}

CLocker::~CLocker() {
  WEM_TRACE("Enter CLocker::UnLock.");
  m_csLock.unlock();
  WEM_TRACE("Leave CLocker::UnLock.");
}

// ---- INFO transport and body access ----

long SipxSendInfo(const WemAccount& account, const std::string& body) {
  WEM_TRACE("Enter SipxSendInfo().");
  WEM_TRACE("Send SIP Body:%s", MaskSecrets(body).c_str());

  SipMessage* pMsg = nullptr;
  if (SipInfoBuild(&pMsg, account.m_strConfUri.c_str(), account.m_strUserUri.c_str()) != 0 || pMsg == nullptr) {
    WEM_TRACE("[Error] SipInfoBuild failed.\nLeave SipxSendInfo().");
    return -1;
  }
  SipMsgSetHeader(pMsg, "User-Agent", "Dorvi v1.0");
  SipMsgSetHeader(pMsg, "Subject", "Client Request");
  SipMsgSetContentType(pMsg, "text/xml");
  SipMsgSetBody(pMsg, body.data(), body.size());

  long transId = SipInfoSend(pMsg);
  if (transId < 0) WEM_TRACE("[Error] SipInfoSend failed.");
  WEM_TRACE("Leave SipxSendInfo().");
  return transId;
}

int SipxSendRspForInfo(SipEvent* pSipEvent) {
  WEM_TRACE("Enter SipxSendRspForInfo().");
  if (pSipEvent == nullptr) {
    WEM_TRACE("[Error] pSipEvent is null.\nLeave SipxSendRspForInfo().");
    return -1;
  }
  SipMessage* pRsp = nullptr;
  if (SipInfoBuildResponse(&pRsp, 200, pSipEvent->lTransId) != 0 || pRsp == nullptr) {
    WEM_TRACE("[Error] SipInfoBuildResponse failed.\nLeave SipxSendRspForInfo().");
    return -1;
  }
  if (SipInfoSendResponse(pSipEvent->lTransId, pRsp) != 0) {
    WEM_TRACE("[Error] SipInfoSendResponse failed.\nLeave SipxSendRspForInfo().");
    return -1;
  }
  WEM_TRACE("Leave SipxSendRspForInfo().");
  return 0;
}

namespace {

// Which trace lines a read of an event's body wrote, so that a later step can write them again.
enum class EBodyRead {
  kNoEvent,        // no event: no accessor was called
  kNotFound,       // the accessor found no body
  kTypeOfMessage,  // a body without its own content type: the accessor read the message's
  kTypeOfBody,
};

// GetSipBody, telling in *pRead which lines it wrote.
std::string ReadSipBody(SipEvent* pSipEvent, std::string* pReceived, EBodyRead* pRead) {
  WEM_TRACE("Enter GetSipBody().");
  std::string& raw = *pReceived;
  std::string contentType;
  *pRead = pSipEvent == nullptr ? EBodyRead::kNoEvent : EBodyRead::kNotFound;
  if (pSipEvent == nullptr ||
      !CComSipParser::GetSipMsgBody(pSipEvent->pMessage, 0, raw, contentType)) {
    WEM_TRACE("[Error] Get msg body error.\nLeave GetSipBody().");
    return std::string();
  }
  osip_body_t* pBody = nullptr;
  SipMsgGetBody(pSipEvent->pMessage, 0, &pBody);
  *pRead = pBody != nullptr && pBody->content_type != nullptr ? EBodyRead::kTypeOfBody : EBodyRead::kTypeOfMessage;
  std::string body;
  Utf8ToAcp(raw, body);
  WEM_TRACE("Leave GetSipBody().");
  return body;
}

// The lines ReadSipBody wrote, for a step that reads a body already read. The accessor's
// lines are its own texts, written from here.
void TraceBodyRead(EBodyRead read) {
  WEM_TRACE("Enter GetSipBody().");
  if (read != EBodyRead::kNoEvent) WEM_TRACE("Enter CComSipParser::GetSipMsgBody().\n");
  if (read == EBodyRead::kNoEvent || read == EBodyRead::kNotFound) {
    WEM_TRACE("[Error] Get msg body error.\nLeave GetSipBody().");
    return;
  }
  if (read == EBodyRead::kTypeOfMessage) WEM_TRACE("Enter CComSipParser::GetContentype().\n");
  WEM_TRACE("Leave GetSipBody().");
}

}  // namespace

std::string GetSipBody(SipEvent* pSipEvent) {
  std::string received;
  EBodyRead read = EBodyRead::kNoEvent;
  return ReadSipBody(pSipEvent, &received, &read);
}

bool SurvivesLocalCodePage(const std::string& received) {
  const bool bAscii = std::all_of(received.begin(), received.end(),
                                  [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (bAscii) return true;   // every code page holds ASCII
  std::string local, back;
  Utf8ToAcp(received, local);
  AcpToUtf8(local, back);
  return back == received;
}

std::string GetInfoElem(const std::string& body, const char* name) { return CInfReader(body).Elem(name); }

// ---- received bodies ----

CInfReader::CInfReader(const std::string& body) : m_bInf(ParseCounted(m_doc, body) && m_doc.SeekElem("inf")) {}

CInfReader::CInfReader(const std::string& body, const std::string& received)
    : m_bInf(ParseCounted(m_doc, body) && m_doc.SeekElem("inf")), m_bReceived(true) {
  // Most bodies are ASCII, which every code page keeps: one document serves as both.
  if (received != body) {
    m_bReceivedApart = ParseCounted(m_received, received) && m_received.SeekElem("inf");
    m_bReceived = m_bReceivedApart;
  }
}

bool CInfReader::Seek(const char* name) {
  if (!m_bInf) return false;
  m_doc.RewindChild();
  if (m_bReceivedApart) {
    m_received.RewindChild();
    m_received.SeekChild(name);
  }
  return m_doc.SeekChild(name) != 0;
}

bool CInfReader::Find(const char* name, std::string* text) {
  if (!Seek(name)) return false;
  *text = m_doc.ChildText();
  return true;
}

std::string CInfReader::Elem(const char* name) {
  std::string value;
  Find(name, &value);
  // Server answers may carry the conference id as an attribute of "res" instead.
  if (value.empty() && std::string(name) == "id" && Seek("res")) value = Attr("id");
  return value;
}

std::string CInfReader::Text() const { return m_doc.ChildText(); }

std::string CInfReader::Attr(const char* name) const { return m_doc.ChildAttr(name); }

bool CInfReader::Survives(const char* name) const {
  if (!m_bReceived) return true;
  return SurvivesLocalCodePage(name ? Received().ChildAttr(name) : Received().ChildText());
}

std::string CInfReader::ReceivedText() const { return Received().ChildText(); }

CInfReader& CSipBody::Read() {
  if (m_reader) {
    TraceBodyRead(static_cast<EBodyRead>(m_nRead));
    return *m_reader;
  }
  g_lBodyReads.fetch_add(1, std::memory_order_relaxed);
  std::string received;
  EBodyRead read = EBodyRead::kNoEvent;
  m_strText = ReadSipBody(m_pSipEvent, &received, &read);
  m_nRead = static_cast<int>(read);
  m_reader.emplace(m_strText, received);
  return *m_reader;
}

WemBodyWork BodyWorkSoFar() {
  return {g_lBodyReads.load(std::memory_order_relaxed), g_lBodyParses.load(std::memory_order_relaxed)};
}

int ResToResult(const std::string& res) {
  if (res == "0") return WEM_RESULT_AUTH_RES_0;
  if (res == "1") return WEM_RESULT_AUTH_RES_1;
  if (res == "2") return WEM_RESULT_AUTH_RES_2;
  return WEM_RESULT_AUTH_OTHER;
}

std::string MaskSecrets(const std::string& body) {
  std::string text = body;
  XmlCursor doc;
  if (!body.empty() && doc.Parse(body)) {
    if (doc.SeekElem("inf")) MaskInfChildren(doc);
    text = doc.DocText();
  }
  // Also catches secrets below the root's children, and every secret of a text that did not
  // parse: a trace line must never carry one in the clear.
  MaskByText(text);
  return text;
}

// ---- command envelope and random-string request ----

long SipxSendRandStrReq(const WemAccount& account) {
  WEM_TRACE("Enter SipxSendRandStrReq().");
  XmlCursor doc;
  doc.AppendElem("inf");
  doc.AppendChild("cmd", WEM_CMD_RAND_STR_REQ);
  doc.AppendChild("uc", ServiceContext::Instance().UcNumber());
  long transId = SipxSendInfo(account, doc.DocText());
  WEM_TRACE("Leave SipxSendRandStrReq().");
  return transId;
}

void BuildBaseCmdBody(XmlCursor& doc, const std::string& rdes, int cmd) {
  WEM_TRACE("Enter BuildBaseCmdBody().");
  std::string answer = ComputePw(rdes);
  doc.AppendElem("inf");
  doc.AppendChild("cmd", cmd);
  doc.AppendChild("uc", ServiceContext::Instance().UcNumber());
  doc.AppendChild("pw", answer);
  doc.AppendChild("rdes", rdes);
  WEM_TRACE("Leave BuildBaseCmdBody().");
}
