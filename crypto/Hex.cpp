#include "crypto/Hex.h"

#include "crypto/Md5.h"

namespace {

// The digits "%02x" and "%02X" print; a look-up per nibble instead of a formatted call per byte,
// which cost more than the digest it printed.
constexpr char kLowerDigits[] = "0123456789abcdef";
constexpr char kUpperDigits[] = "0123456789ABCDEF";

}  // namespace

std::string HexEncode(const unsigned char* data, size_t len, unsigned char lowercase) {
  const char* digits = lowercase ? kLowerDigits : kUpperDigits;
  std::string text(2 * len, '\0');
  for (size_t i = 0; i < len; ++i) {
    text[2 * i] = digits[data[i] >> 4];
    text[2 * i + 1] = digits[data[i] & 0x0F];
  }
  return text;
}

std::string HexEncode(const std::string& data, unsigned char lowercase) {
  return HexEncode(reinterpret_cast<const unsigned char*>(data.data()), data.size(), lowercase);
}

std::string Md5HexUpper(const std::string& data) { return HexEncode(Md5Digest(data), 0); }
