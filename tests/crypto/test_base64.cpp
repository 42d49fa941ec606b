#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

#include "crypto/Base64.h"
#include "tests/crypto/TestBytes.h"
#include "tools/simcrypto/SimCrypto.h"

using testbytes::ToHex;

// The allocation-failure case asks for an impossible buffer; the sanitizer must answer with null
// as the C library does instead of stopping the program.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
  return "allocator_may_return_null=1";
}

namespace {

struct DecodeResult {
  bool ok;
  bool null;
  size_t len;
  std::string bytes;
};

constexpr size_t kUntouched = 0xDEADBEEF;
unsigned char g_sentinel;  // where an output pointer points before the call

DecodeResult Decode(const std::string& text) {
  // An exact-size heap copy, so that the sanitizer sees any read past the input.
  auto* in = static_cast<unsigned char*>(std::malloc(text.size() + 1));
  std::copy(text.begin(), text.end(), in);
  unsigned char* out = &g_sentinel;
  size_t outLen = kUntouched;
  DecodeResult r{Base64Decode(in, text.size(), &out, &outLen), out == nullptr, outLen, ""};
  if (out != nullptr) r.bytes.assign(reinterpret_cast<char*>(out), outLen);
  std::free(out);
  std::free(in);
  return r;
}

// RFC 4648, section 10 (test vectors).
TEST(Base64, Rfc4648Vectors) {
  const struct {
    const char* text;
    const char* bytes;
  } cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToHex(c.bytes), ToHex(Base64DecodeText(c.text))) << "text \"" << c.text << "\"";
    const DecodeResult r = Decode(c.text);
    EXPECT_TRUE(r.ok) << c.text;
    EXPECT_EQ(std::string(c.bytes).size(), r.len) << c.text;
  }
}

TEST(Base64, MissingPaddingIsCompleted) {
  const struct {
    const char* unpadded;
    const char* padded;
  } cases[] = {
      {"Zg", "Zg=="},
      {"Zm8", "Zm8="},
      {"Zm9vYg", "Zm9vYg=="},
      {"Zm9vYmE", "Zm9vYmE="},
  };
  for (const auto& c : cases) {
    const std::string decoded = Base64DecodeText(c.unpadded);
    EXPECT_FALSE(decoded.empty()) << c.unpadded;
    EXPECT_EQ(ToHex(Base64DecodeText(c.padded)), ToHex(decoded)) << c.unpadded;
  }
}

TEST(Base64, MalformedTextGivesEmpty) {
  const char* cases[] = {
      "Zm9vY",       // five characters: "=" second in the last group
      "Z",           // one character
      "Zm9v Zm9v",   // space
      "Zm9v\nZm8=",  // line break
      "Zm9-",        // URL-safe alphabet
      "Zm9_",
      "Zg==Zm9v",  // "=" in a group that is not the last
      "Zm8=Zm9v",
      "Zm=v",  // third "=", fourth not
      "=Zm9",       "Zm9v====", "\x80\x80\x80\x80",
  };
  for (const char* text : cases) {
    EXPECT_EQ("", ToHex(Base64DecodeText(text))) << "text \"" << text << "\"";
  }
}

// Each byte value at the third place of a group: only the alphabet and "=" decode.
TEST(Base64, OnlyAlphabetCharactersDecode) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int b = 0; b < 256; ++b) {
    const std::string text = std::string("QU") + static_cast<char>(b) + "=";
    const bool valid = b == '=' || alphabet.find(static_cast<char>(b)) != std::string::npos;
    EXPECT_EQ(valid, !Base64DecodeText(text).empty()) << "byte " << b;
  }
  for (size_t v = 0; v < alphabet.size(); ++v) {
    // "A" + c + "==" decodes to the top six bits of c's value, shifted into place.
    const std::string bytes = Base64DecodeText(std::string("A") + alphabet[v] + "==");
    ASSERT_EQ(1u, bytes.size()) << alphabet[v];
    EXPECT_EQ(v >> 4, static_cast<unsigned char>(bytes[0])) << alphabet[v];
  }
}

// The raw decoder does not complete groups: a trailing partial group is a failure, and a
// failure frees the buffer and leaves the length alone.
TEST(Base64Decode, ResultContract) {
  const struct {
    const char* text;
    bool ok;
    size_t len;
  } cases[] = {
      {"", true, 0},        {"Zg", false, 0},      {"Zm8", false, 0},      {"Z", false, 0},
      {"Zg==", true, 1},    {"Zm8=", true, 2},     {"Zm9v", true, 3},      {"Zm9vZ", false, 0},
      {"Zm9vZg", false, 0}, {"Zm9vZm8", false, 0}, {"Zm9v!m9v", false, 0},
  };
  for (const auto& c : cases) {
    const DecodeResult r = Decode(c.text);
    EXPECT_EQ(c.ok, r.ok) << "text \"" << c.text << "\"";
    EXPECT_EQ(!c.ok, r.null) << "text \"" << c.text << "\"";
    EXPECT_EQ(c.ok ? c.len : kUntouched, r.len) << "text \"" << c.text << "\"";
  }
}

TEST(Base64Decode, NullLengthPlaceIsAllowed) {
  const unsigned char text[] = "Zm9vYmFy";
  unsigned char* out = nullptr;
  ASSERT_TRUE(Base64Decode(text, 8, &out, nullptr));
  ASSERT_NE(nullptr, out);
  EXPECT_EQ("foobar", std::string(reinterpret_cast<char*>(out), 6));
  std::free(out);
}

TEST(Base64Decode, AllocationFailureGivesTrueWithNullBuffer) {
  const unsigned char text[] = "Zm9v";
  unsigned char* out = &g_sentinel;
  size_t outLen = kUntouched;
  // No buffer of three quarters of the address space exists; the input is never read.
  EXPECT_TRUE(Base64Decode(text, SIZE_MAX / 2, &out, &outLen));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(kUntouched, outLen);
}

TEST(Base64, RoundTripsOracleEncoding) {
  std::mt19937 rng(4648);
  for (size_t len = 0; len < 200; ++len) {
    const std::string bytes = testbytes::RandomBytes(rng, len);
    const std::string text = simcrypto::Base64Encode(bytes);
    ASSERT_EQ(ToHex(bytes), ToHex(Base64DecodeText(text))) << "length " << len;
  }
  const std::string big = testbytes::RandomBytes(rng, 3 << 20);
  EXPECT_TRUE(big == Base64DecodeText(simcrypto::Base64Encode(big)));
}

// Random texts over the alphabet, "=" and a few outsiders, at every length near the group
// sizes: the sanitizer catches any access outside the input or the buffer.
TEST(Base64Decode, RandomTextsStayInBounds) {
  std::mt19937 rng(99);
  static const char kPool[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/====== \n-_\x00\xff";
  const std::string pool(kPool, sizeof kPool - 1);
  std::uniform_int_distribution<size_t> pick(0, pool.size() - 1);
  for (int round = 0; round < 20000; ++round) {
    std::string text(static_cast<size_t>(round % 23), '\0');
    for (char& c : text) c = pool[pick(rng)];
    const DecodeResult r = Decode(text);
    if (r.ok) {
      EXPECT_LE(r.len, 3 * (text.size() / 4)) << "text " << ToHex(text);
      EXPECT_EQ(0u, text.size() % 4) << "text " << ToHex(text);
    } else {
      EXPECT_TRUE(r.null);
    }
  }
}

}  // namespace
