// Byte-string helpers for the crypto tests: hex both ways, so that a failing comparison prints
// readable bytes, and seeded random inputs.
#pragma once
#include <cstddef>
#include <random>
#include <string>

namespace testbytes {

// Lowercase hex of every byte.
inline std::string ToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0xF]);
  }
  return text;
}

// The bytes of hex text (either case); a trailing odd digit is ignored.
inline std::string FromHex(const std::string& text) {
  std::string bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

inline std::string RandomBytes(std::mt19937& rng, size_t n) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(byte(rng));
  return bytes;
}

}  // namespace testbytes
