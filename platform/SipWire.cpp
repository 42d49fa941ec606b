#include "platform/SipWire.h"

#include <osip2/osip.h>
#include <strings.h>

#include <cctype>
#include <cstring>

#include "platform/OsipAllocator.h"

osip_event* SipWireParse(const char* data, size_t len, size_t* parsedBytes) {
  COsipArena arena;
  osip_event* pEvt = arena.Run([&] { return osip_parse(data, len); });
  if (pEvt && !pEvt->sip) {
    osip_event_free(pEvt);
    pEvt = nullptr;
  }
  if (parsedBytes) *parsedBytes = pEvt ? arena.Bytes() : 0;
  return pEvt;
}

namespace {

// Each transport's names, in SipProto's order: as a Via shows it and as a transport= parameter.
struct ProtoNames {
  const char* pVia;
  const char* pParam;
};
constexpr ProtoNames kProtoNames[] = {{"UDP", "udp"}, {"TCP", "tcp"}, {"TLS", "tls"}};
static_assert(static_cast<size_t>(SipProto::Udp) == 0 && static_cast<size_t>(SipProto::Tls) == 2,
              "kProtoNames follows SipProto");

const ProtoNames& NamesOf(SipProto proto) {
  const size_t nIndex = static_cast<size_t>(proto);
  return kProtoNames[nIndex < sizeof(kProtoNames) / sizeof(kProtoNames[0]) ? nIndex : 0];
}

}  // namespace

const char* SipProtoName(SipProto proto) { return NamesOf(proto).pVia; }

const char* SipProtoParam(SipProto proto) { return NamesOf(proto).pParam; }

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// RFC 3261 25.1: the characters of a token, which a method is.
bool IsTokenChar(char c) {
  return isalnum(static_cast<unsigned char>(c)) || (c != '\0' && strchr("-.!%*_+`'~", c) != nullptr);
}

// Whether the bytes so far can open a start line: a method token or "SIP/" and a version, then
// a space. Decided on the bytes present only, so a stream cut anywhere is judged alike.
bool CanStartMessage(const char* data, size_t len) {
  if (len > 0 && data[0] == ' ') return false;
  for (size_t i = 0; i < len && data[i] != ' '; ++i) {
    const bool bVersionSlash = data[i] == '/' && i == 3 && strncasecmp(data, "SIP", 3) == 0;
    if (!IsTokenChar(data[i]) && !bVersionSlash) return false;
  }
  return true;
}

// The value of a Content-Length header ("Content-Length" or "l", any case), folded lines
// included; -1 when the header is another one, -2 when the value is not a plain number.
long long ContentLengthOf(const char* line, size_t len) {
  const char* pColon = static_cast<const char*>(memchr(line, ':', len));
  if (!pColon) return -1;
  size_t nName = static_cast<size_t>(pColon - line);
  while (nName > 0 && IsSpace(line[nName - 1])) --nName;
  const bool bLong = nName == 14 && strncasecmp(line, "Content-Length", 14) == 0;
  const bool bCompact = nName == 1 && (line[0] == 'l' || line[0] == 'L');
  if (!bLong && !bCompact) return -1;
  // Inside a header a line break is always followed by a space or tab: it is folding (7.3.1).
  auto isBlank = [](char c) { return IsSpace(c) || c == '\r' || c == '\n'; };
  const char* p = pColon + 1;
  const char* pEnd = line + len;
  while (p < pEnd && isBlank(*p)) ++p;
  if (p == pEnd) return -2;
  long long llValue = 0;
  for (; p < pEnd && isdigit(static_cast<unsigned char>(*p)); ++p) {
    llValue = llValue * 10 + (*p - '0');
    if (llValue > (1LL << 40)) return -2;
  }
  while (p < pEnd && isBlank(*p)) ++p;
  return p == pEnd ? llValue : -2;
}

// Folds the header [from, to) into what the head knew of the body's length; false when it makes
// the length unreadable (a bad value, or a second one that differs).
bool TakeHeader(const char* from, const char* to, long long* body) {
  const long long llValue = ContentLengthOf(from, static_cast<size_t>(to - from));
  if (llValue == -2 || (llValue >= 0 && *body >= 0 && llValue != *body)) return false;
  if (llValue >= 0) *body = llValue;
  return true;
}

}  // namespace

SipStreamCut SipCutStream(const char* data, size_t len, size_t maxMessage) {
  SipStreamCut cut;
  // Line breaks between messages are keep-alives (RFC 5626), not part of either.
  while (cut.nSkip < len && (data[cut.nSkip] == '\r' || data[cut.nSkip] == '\n')) ++cut.nSkip;
  const char* pStart = data + cut.nSkip;
  const size_t nAvail = len - cut.nSkip;
  // Bytes that open no message (a TLS ClientHello on the TCP port, a stranger's probe) are
  // refused before any more of them are held.
  if (!CanStartMessage(pStart, nAvail)) {
    cut.eKind = SipStreamCut::Kind::Bad;
    return cut;
  }
  long long llBody = -1;
  size_t nLine = 0;
  // The header being read, [nHeader, nHeaderEnd), continuation lines included; the start line
  // (and what is folded onto it) is none.
  size_t nHeader = 0;
  size_t nHeaderEnd = 0;
  bool bHeader = false;
  for (;;) {
    const char* pEol = static_cast<const char*>(memchr(pStart + nLine, '\n', nAvail - nLine));
    if (!pEol) {
      if (nAvail > maxMessage) cut.eKind = SipStreamCut::Kind::Bad;
      return cut;
    }
    size_t nEnd = static_cast<size_t>(pEol - pStart);
    const size_t nNext = nEnd + 1;
    if (nEnd > nLine && pStart[nEnd - 1] == '\r') --nEnd;
    const bool bEmpty = nEnd == nLine;
    const bool bFolded = !bEmpty && nLine > 0 && IsSpace(pStart[nLine]);
    if (bFolded) {
      nHeaderEnd = nEnd;
    } else {
      if (bHeader && !TakeHeader(pStart + nHeader, pStart + nHeaderEnd, &llBody)) {
        cut.eKind = SipStreamCut::Kind::Bad;
        return cut;
      }
      bHeader = nLine > 0;
      nHeader = nLine;
      nHeaderEnd = nEnd;
    }
    if (bEmpty) {   // the empty line: the headers end here
      if (llBody < 0 || nNext + static_cast<unsigned long long>(llBody) > maxMessage) {
        cut.eKind = SipStreamCut::Kind::Bad;
        return cut;
      }
      const size_t nTotal = nNext + static_cast<size_t>(llBody);
      if (nAvail >= nTotal) {
        cut.eKind = SipStreamCut::Kind::Message;
        cut.nLength = nTotal;
      }
      return cut;
    }
    nLine = nNext;
    if (nLine > maxMessage) {
      cut.eKind = SipStreamCut::Kind::Bad;
      return cut;
    }
  }
}
