#include "platform/UdpRawDatagram.h"

#include <cctype>

#include "platform/SipMessage.h"

std::string RawHeaders::First(const char* name, const char* compact) const {
  for (const auto& field : vecFields)
    if (field.first == name || field.first == compact) return field.second;
  return "";
}

namespace {

std::string Trim(const std::string& text) {
  const size_t nBegin = text.find_first_not_of(" \t");
  if (nBegin == std::string::npos) return "";
  return text.substr(nBegin, text.find_last_not_of(" \t") - nBegin + 1);
}

// The tag parameter of a From value, outside its URI's brackets; "" when it has none.
std::string TagOf(const std::string& from) {
  const size_t nClose = from.rfind('>');
  std::string strParams = from.substr(nClose == std::string::npos ? 0 : nClose);
  for (char& c : strParams) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  const size_t nAt = strParams.find("tag=");
  if (nAt == std::string::npos) return "";
  const size_t nBegin = (nClose == std::string::npos ? 0 : nClose) + nAt + 4;
  return from.substr(nBegin, from.find_first_of(";, \t", nBegin) - nBegin);
}

}  // namespace

RawHeaders ScanHeaders(const char* data, size_t len) {
  RawHeaders raw;
  size_t nPos = 0;
  bool bFirst = true;
  while (nPos < len) {
    size_t nEnd = nPos;
    while (nEnd < len && data[nEnd] != '\n') ++nEnd;
    std::string strLine(data + nPos, nEnd - nPos);
    nPos = nEnd + 1;
    if (!strLine.empty() && strLine.back() == '\r') strLine.pop_back();
    if (strLine.empty()) break;
    if (bFirst) {
      raw.strStartLine = strLine;
      bFirst = false;
    } else if ((strLine[0] == ' ' || strLine[0] == '\t') && !raw.vecFields.empty()) {
      raw.vecFields.back().second += " " + Trim(strLine);
    } else {
      const size_t nColon = strLine.find(':');
      if (nColon == std::string::npos) continue;
      std::string strName = Trim(strLine.substr(0, nColon));
      for (char& c : strName) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      raw.vecFields.emplace_back(strName, Trim(strLine.substr(nColon + 1)));
    }
  }
  return raw;
}

std::string BranchOf(const std::string& via) {
  std::string strLower = via;
  for (char& c : strLower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  const size_t nAt = strLower.find("branch=");
  if (nAt == std::string::npos) return "";
  const size_t nBegin = nAt + 7;
  return via.substr(nBegin, via.find_first_of(";, \t", nBegin) - nBegin);
}

std::string RawBadRequest(const char* data, size_t len, const std::string& sourceIp, int* port, const SipTagKey& key) {
  const RawHeaders raw = ScanHeaders(data, len);
  if (raw.strStartLine.empty() || raw.strStartLine.compare(0, 4, "SIP/") == 0) return "";
  const std::string strFrom = raw.First("from", "f");
  const std::string strTo = raw.First("to", "t");
  const std::string strCallId = raw.First("call-id", "i");
  const std::string strCSeq = raw.First("cseq", "cseq");
  if (strFrom.empty() || strTo.empty() || strCallId.empty() || strCSeq.empty()) return "";
  if (strCSeq.find("ACK") != std::string::npos) return "";
  std::string strText = "SIP/2.0 400 Bad Request\r\n";
  std::string strTopVia;
  const int nSourcePort = *port;
  for (const auto& field : raw.vecFields) {
    if (field.first != "via" && field.first != "v") continue;
    if (strTopVia.empty()) {
      strTopVia = field.second;
      *port = SipAnswerPortOfText(strTopVia, *port);
      strText += "Via: " + SipStampReceivedText(strTopVia, sourceIp, nSourcePort) + "\r\n";
      continue;
    }
    strText += "Via: " + field.second + "\r\n";
  }
  if (strTopVia.empty()) return "";
  std::string strToLower = strTo;
  for (char& c : strToLower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  strText += "From: " + strFrom + "\r\nTo: " + strTo;
  if (strToLower.find("tag=") == std::string::npos)
    strText += ";tag=" + SipDerivedTag(key, strCallId, TagOf(strFrom), strCSeq.substr(0, strCSeq.find_first_of(" \t")),
                                       BranchOf(strTopVia));
  strText += "\r\nCall-ID: " + strCallId + "\r\nCSeq: " + strCSeq + "\r\nContent-Length: 0\r\n\r\n";
  return strText;
}
