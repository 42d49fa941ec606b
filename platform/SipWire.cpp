#include "platform/SipWire.h"

#include <osip2/osip.h>
#include <strings.h>

#include <cctype>
#include <cstring>

#include "platform/OsipAllocator.h"

osip_event* SipWireParse(const char* data, size_t len) {
  COsipArena arena;
  osip_event* pEvt = arena.Run([&] { return osip_parse(data, len); });
  if (pEvt && !pEvt->sip) {
    osip_event_free(pEvt);
    pEvt = nullptr;
  }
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

// The value of a Content-Length line ("Content-Length" or "l", any case); -1 when the line is
// another header, -2 when the value is not a plain number.
long long ContentLengthOf(const char* line, size_t len) {
  const char* pColon = static_cast<const char*>(memchr(line, ':', len));
  if (!pColon) return -1;
  size_t nName = static_cast<size_t>(pColon - line);
  while (nName > 0 && (line[nName - 1] == ' ' || line[nName - 1] == '\t')) --nName;
  const bool bLong = nName == 14 && strncasecmp(line, "Content-Length", 14) == 0;
  const bool bCompact = nName == 1 && (line[0] == 'l' || line[0] == 'L');
  if (!bLong && !bCompact) return -1;
  const char* p = pColon + 1;
  const char* pEnd = line + len;
  while (p < pEnd && (*p == ' ' || *p == '\t')) ++p;
  if (p == pEnd) return -2;
  long long llValue = 0;
  for (; p < pEnd && isdigit(static_cast<unsigned char>(*p)); ++p) {
    llValue = llValue * 10 + (*p - '0');
    if (llValue > (1LL << 40)) return -2;
  }
  while (p < pEnd && (*p == ' ' || *p == '\t')) ++p;
  return p == pEnd ? llValue : -2;
}

}  // namespace

SipStreamCut SipCutStream(const char* data, size_t len, size_t maxMessage) {
  SipStreamCut cut;
  // Line breaks between messages are keep-alives (RFC 5626), not part of either.
  while (cut.nSkip < len && (data[cut.nSkip] == '\r' || data[cut.nSkip] == '\n')) ++cut.nSkip;
  const char* pStart = data + cut.nSkip;
  const size_t nAvail = len - cut.nSkip;
  long long llBody = -1;
  size_t nLine = 0;
  for (;;) {
    const char* pEol = static_cast<const char*>(memchr(pStart + nLine, '\n', nAvail - nLine));
    if (!pEol) {
      if (nAvail > maxMessage) cut.eKind = SipStreamCut::Kind::Bad;
      return cut;
    }
    size_t nEnd = static_cast<size_t>(pEol - pStart);
    const size_t nNext = nEnd + 1;
    if (nEnd > nLine && pStart[nEnd - 1] == '\r') --nEnd;
    if (nEnd == nLine) {   // the empty line: the headers end here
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
    // The start line and folded lines are no Content-Length; a second one that differs is.
    if (nLine > 0 && pStart[nLine] != ' ' && pStart[nLine] != '\t') {
      const long long llValue = ContentLengthOf(pStart + nLine, nEnd - nLine);
      if (llValue == -2 || (llValue >= 0 && llBody >= 0 && llValue != llBody)) {
        cut.eKind = SipStreamCut::Kind::Bad;
        return cut;
      }
      if (llValue >= 0) llBody = llValue;
    }
    nLine = nNext;
    if (nLine > maxMessage) {
      cut.eKind = SipStreamCut::Kind::Bad;
      return cut;
    }
  }
}
