#include "crypto/Base64.h"

#include <cstdint>
#include <cstdlib>

#include "src/ServiceContext/ServiceContext.h"

bool Base64Decode(const unsigned char* in, size_t len, unsigned char** out, size_t* outLen) {
  const int8_t* value = ServiceContext::Instance().Tables().base64Dec;
  // Room for every full group plus the two bytes a trailing partial group can give.
  auto* buf = static_cast<unsigned char*>(std::malloc(3 * (len / 4) + 2));
  *out = buf;
  if (buf == nullptr) return true;

  size_t pos = 0;
  size_t written = 0;
  while (len - pos >= 2) {
    const size_t left = len - pos;
    const unsigned char* g = in + pos;
    const int v0 = value[g[0]];
    const int v1 = value[g[1]];
    if (v0 < 0 || v1 < 0) break;
    buf[written++] = static_cast<unsigned char>((v0 << 2) | (v1 >> 4));
    if (left == 2) break;
    if (g[2] == '=') {
      if (left != 4 || g[3] != '=') break;
    } else {
      const int v2 = value[g[2]];
      if (v2 < 0) break;
      buf[written++] = static_cast<unsigned char>(((v1 << 4) & 0xF0) | (v2 >> 2));
      if (left == 3) break;
      if (g[3] == '=') {
        if (left != 4) break;
      } else {
        const int v3 = value[g[3]];
        if (v3 < 0) break;
        buf[written++] = static_cast<unsigned char>(((v2 << 6) & 0xC0) | v3);
      }
    }
    pos += 4;
  }

  if (pos != len) {
    std::free(buf);
    *out = nullptr;
    return false;
  }
  if (outLen != nullptr) *outLen = written;
  return true;
}

std::string Base64DecodeText(const std::string& text) {
  // A text already of whole groups, as a server sends it, is decoded without a copy.
  std::string completed;
  const std::string* pText = &text;
  if (text.size() % 4 != 0) {
    completed = text;
    completed.append(4 - text.size() % 4, '=');
    pText = &completed;
  }

  unsigned char* out = nullptr;
  size_t outLen = 0;
  if (!Base64Decode(reinterpret_cast<const unsigned char*>(pText->data()), pText->size(), &out,
                    &outLen)) {
    return std::string();
  }
  std::string bytes;
  if (out != nullptr) bytes.assign(reinterpret_cast<const char*>(out), outLen);
  std::free(out);
  return bytes;
}
