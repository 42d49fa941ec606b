#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>
#include <string>

#include "crypto/Hex.h"
#include "crypto/Md5.h"
#include "tests/crypto/PublishedVectors.h"
#include "tests/crypto/TestBytes.h"
#include "tools/simcrypto/SimCrypto.h"

using testbytes::ToHex;

namespace {

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string DigestInPieces(const std::string& data, size_t cut1, size_t cut2) {
  Md5Context ctx;
  Md5Init(&ctx);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  Md5Update(&ctx, p, static_cast<unsigned int>(cut1));
  Md5Update(&ctx, p + cut1, 0);
  Md5Update(&ctx, p + cut1, static_cast<unsigned int>(cut2 - cut1));
  Md5Update(&ctx, p + cut2, static_cast<unsigned int>(data.size() - cut2));
  unsigned char digest[16];
  Md5Final(digest, &ctx);
  return std::string(reinterpret_cast<char*>(digest), 16);
}

TEST(Md5, Rfc1321Suite) {
  for (const vectors::DigestAnswer& c : vectors::kMd5Rfc1321) {
    EXPECT_EQ(c.szDigest, ToHex(Md5Digest(c.szMessage))) << "message \"" << c.szMessage << "\"";
    EXPECT_EQ(Upper(c.szDigest), Md5HexUpper(c.szMessage)) << "message \"" << c.szMessage << "\"";
  }
}

TEST(Md5, DigestsEveryByteIncludingZeros) {
  const std::string withZeros("ab\0cd\0\0", 7);
  EXPECT_EQ(ToHex(simcrypto::Md5(withZeros)), ToHex(Md5Digest(withZeros)));
  EXPECT_NE(ToHex(Md5Digest("ab")), ToHex(Md5Digest(withZeros)));
  EXPECT_EQ(ToHex(simcrypto::Md5(std::string(1, '\0'))), ToHex(Md5Digest(std::string(1, '\0'))));
}

// Lengths around the padding limits (55/56 bytes) and the block boundary, cut at every place
// that splits a block differently from the one-shot digest.
TEST(Md5, PiecesAcrossBlockBoundaryMatchOneShot) {
  std::mt19937 rng(1321);
  for (size_t len : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 127u, 128u, 129u, 200u}) {
    const std::string data = testbytes::RandomBytes(rng, len);
    const std::string expected = ToHex(simcrypto::Md5(data));
    ASSERT_EQ(expected, ToHex(Md5Digest(data))) << "length " << len;
    for (size_t cut1 = 0; cut1 <= len; ++cut1) {
      for (size_t cut2 : {cut1, std::min(len, cut1 + 1), std::min(len, cut1 + 64), len}) {
        ASSERT_EQ(expected, ToHex(DigestInPieces(data, cut1, cut2)))
            << "length " << len << " cut at " << cut1 << " and " << cut2;
      }
    }
  }
}

TEST(Md5, LargeInputsMatchOracle) {
  std::mt19937 rng(7);
  for (size_t len : {1000u, 4096u, 16384u, 1000003u}) {
    const std::string data = testbytes::RandomBytes(rng, len);
    EXPECT_EQ(ToHex(simcrypto::Md5(data)), ToHex(Md5Digest(data))) << "length " << len;
  }
}

TEST(Md5, FinalWipesTheContext) {
  Md5Context ctx;
  Md5Init(&ctx);
  const unsigned char text[] = "the context must not keep any of this";
  Md5Update(&ctx, text, sizeof text - 1);
  unsigned char digest[16];
  Md5Final(digest, &ctx);
  Md5Context zero;
  std::memset(&zero, 0, sizeof zero);
  EXPECT_EQ(0, std::memcmp(&zero, &ctx, sizeof ctx));
}

TEST(HexEncode, Cases) {
  const struct {
    std::string bytes;
    unsigned char lowercase;
    const char* text;
  } cases[] = {
      {"", 0, ""},
      {"", 1, ""},
      {std::string(1, '\0'), 0, "00"},
      {"\xff", 0, "FF"},
      {"\xff", 1, "ff"},
      {std::string("\x01\xab\0\x7f\x80", 5), 0, "01AB007F80"},
      {std::string("\x01\xab\0\x7f\x80", 5), 2, "01ab007f80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, HexEncode(c.bytes, c.lowercase))
        << "bytes " << ToHex(c.bytes) << " flag " << int(c.lowercase);
  }
}

TEST(HexEncode, EveryByteValue) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(ToHex(all), HexEncode(all, 1));
  EXPECT_EQ(Upper(ToHex(all)), HexEncode(all, 0));
}

}  // namespace
