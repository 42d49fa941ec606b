#include "include/ComponentCommon/commonFunc.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "os/WemOs.h"
#include "platform/HostUtil.h"
#include "tracelog/TraceLog.h"

namespace {

constexpr char kSipPrefix[] = "sip:";
constexpr size_t kSipPrefixLen = sizeof(kSipPrefix) - 1;

// Two steps, like the Windows conversion pair: the source page to wide characters (malformed
// input becomes U+FFFD), then wide characters to the target page (its default character for what
// it lacks). Only the input's zero-terminated part is read. Output unchanged on empty input or a
// failed allocation, each with one exit line.
void ConvertThroughWide(const std::string& in, std::string& out, wemos::CodePage from,
                        wemos::CodePage to) {
  const char* src = in.c_str();
  if (*src == '\0') {
    WEM_TRACE("Exit Function!");
    return;
  }
  const size_t wideCount = wemos::ToWide(from, src, nullptr, 0);  // with the terminator
  wchar_t* pWide = new (std::nothrow) wchar_t[wideCount + 1];
  if (pWide == nullptr) {
    WEM_TRACE("Exit Function!");
    return;
  }
  std::memset(pWide, 0, (wideCount + 1) * sizeof(wchar_t));
  wemos::ToWide(from, src, pWide, wideCount);

  const size_t size = wemos::FromWide(to, pWide, nullptr, 0);  // with the terminator
  char* pText = new (std::nothrow) char[size + 1];
  if (pText == nullptr) {
    delete[] pWide;
    WEM_TRACE("Exit Function!");
    return;
  }
  std::memset(pText, 0, size + 1);
  wemos::FromWide(to, pWide, pText, size);
  out = pText;
  delete[] pText;
  delete[] pWide;
}

using HostConversion = long (*)(const char*, char*, size_t*);

// Size query, then the conversion into a buffer of that size; out stays "" on any failure.
void ConvertThroughHost(HostConversion convert, const std::string& in, std::string& out) {
  out.clear();
  size_t size = 0;
  convert(in.c_str(), nullptr, &size);
  char* pText = new (std::nothrow) char[size + 1];
  if (pText == nullptr) {
    WEM_TRACE("Exit Function!");
    return;
  }
  std::memset(pText, 0, size + 1);
  if (convert(in.c_str(), pText, &size) == 0) out = pText;
  delete[] pText;
}

// RFC 4648, section 4: the standard alphabet.
static constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

long StrToLong(const std::string& text) {
  WEM_TRACE("Exit Function!");
  // Document numbers are 32-bit: saturate as a 32-bit strtol does on overflow.
  const long value = std::strtol(text.c_str(), nullptr, 10);
  return std::clamp<long>(value, INT32_MIN, INT32_MAX);
}

void Utf8ToAcp(const std::string& in, std::string& out) {
  ConvertThroughWide(in, out, wemos::CodePage::kUtf8, wemos::CodePage::kAnsi);
}

void AcpToUtf8(const std::string& in, std::string& out) {
  ConvertThroughWide(in, out, wemos::CodePage::kAnsi, wemos::CodePage::kUtf8);
}

void Utf8ToLocalText(const std::string& in, std::string& out) {
  ConvertThroughHost(Utf8ToLocal, in, out);
}

void LocalToUtf8Text(const std::string& in, std::string& out) {
  ConvertThroughHost(LocalToUtf8, in, out);
}

std::string IntToText(long value) {
  WEM_TRACE("Exit Function!");
  char text[32];
  std::snprintf(text, sizeof(text), "%ld", value);
  return text;
}

void NowSecondsText(std::string& out) {
  char text[32];
  std::snprintf(text, sizeof(text), "%ld", NowSeconds());
  out = text;
}

int HasSipPrefix(const std::string& text) {
  if (text.size() < kSipPrefixLen) {
    WEM_TRACE("Exit Function!");
    return 0;
  }
  if (text.compare(0, kSipPrefixLen, kSipPrefix) == 0) {
    WEM_TRACE("Exit Function!");
    return 1;
  }
  WEM_TRACE("Exit Function!");
  return 0;
}

int StripSipPrefix(const std::string& in, std::string& out) {
  out = in;
  while (HasSipPrefix(out)) out.erase(0, kSipPrefixLen);
  if (out.empty()) {
    WEM_TRACE("Exit Function!");
    return 0;
  }
  WEM_TRACE("Exit Function!");
  return 1;
}

void ExtractAngleUri(std::string& text) {
  const size_t open = text.find('<');
  if (open == std::string::npos) {
    WEM_TRACE("Exit Function!");
    return;
  }
  if (text.find('>', open + 1) == std::string::npos) {
    WEM_TRACE("Exit Function!");
    return;
  }
  const size_t end = text.find_first_of(";>", open + 1);
  text = text.substr(open + 1, end - open - 1);
}

void ExtractQuoted(const std::string& in, std::string& out) {
  out.clear();
  if (in.empty()) {
    WEM_TRACE("Exit Function!");
    return;
  }
  const size_t first = in.find('"');
  if (first == std::string::npos) {
    WEM_TRACE("Exit Function!");
    return;
  }
  const size_t second = in.find('"', first + 1);
  if (second == std::string::npos) {
    WEM_TRACE("Exit Function!");
    return;
  }
  out = in.substr(first + 1, second - first - 1);
}

size_t Base64EncodeBuffer(const unsigned char* in, size_t len, char* out) {
  WEM_TRACE("Exit Function!");
  size_t n = 0;
  for (size_t i = 0; i < len; i += 3) {
    const size_t rest = len - i;
    const unsigned long group = (static_cast<unsigned long>(in[i]) << 16) |
                                (rest > 1 ? static_cast<unsigned long>(in[i + 1]) << 8 : 0) |
                                (rest > 2 ? static_cast<unsigned long>(in[i + 2]) : 0);
    out[n++] = kBase64Alphabet[(group >> 18) & 0x3F];
    out[n++] = kBase64Alphabet[(group >> 12) & 0x3F];
    out[n++] = rest > 1 ? kBase64Alphabet[(group >> 6) & 0x3F] : '=';
    out[n++] = rest > 2 ? kBase64Alphabet[group & 0x3F] : '=';
  }
  out[n] = '\0';
  return n;
}

size_t Base64DecodeLenient(const char* in, unsigned char* out) {
  WEM_TRACE("Exit Function!");
  size_t n = 0;
  unsigned long bits = 0;
  int count = 0;
  for (const char* p = in; *p != '\0' && *p != '='; ++p) {
    const int value = Base64Value(static_cast<unsigned char>(*p));
    if (value < 0) continue;
    bits = ((bits << 6) | static_cast<unsigned long>(value)) & 0xFFFFFF;
    count += 6;
    if (count >= 8) {
      count -= 8;
      out[n++] = static_cast<unsigned char>((bits >> count) & 0xFF);
    }
  }
  return n;
}
