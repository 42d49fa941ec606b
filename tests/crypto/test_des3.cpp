#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "crypto/Des3Cbc.h"
#include "tests/crypto/PublishedVectors.h"
#include "tests/crypto/TestBytes.h"
#include "tools/simcrypto/SimCrypto.h"

using testbytes::FromHex;
using testbytes::ToHex;

namespace {

const std::string kZeroIv(8, '\0');

struct CipherInput {
  std::string key;
  std::string iv;
  std::string data;
};

CipherInput RandomInput(std::mt19937& rng, size_t dataLen, size_t keyLen = 24) {
  CipherInput in;
  in.key = testbytes::RandomBytes(rng, keyLen);
  in.iv = testbytes::RandomBytes(rng, 8);
  in.data = testbytes::RandomBytes(rng, dataLen);
  return in;
}

// Electronic-codebook encryption, block by block, as CBC runs of one block under a zero IV.
std::string EncryptEcb(const std::string& plain, const std::string& key) {
  std::string out;
  for (size_t i = 0; i < plain.size(); i += 8) {
    out += Des3CbcCrypt(plain.substr(i, 8), key, kZeroIv, 1);
  }
  return out;
}

TEST(Des3Cbc, PublishedEcbAnswers) {
  for (const vectors::CipherAnswer& k : vectors::kDes3Ecb) {
    const std::string key = FromHex(k.szKey);
    const std::string cipher = EncryptEcb(FromHex(k.szPlain), key);
    EXPECT_EQ(ToHex(FromHex(k.szCipher)), ToHex(cipher)) << k.szSource;
    std::string plain;
    for (size_t i = 0; i < cipher.size(); i += 8) {
      plain += Des3CbcCrypt(cipher.substr(i, 8), key, kZeroIv, 0);
    }
    EXPECT_EQ(ToHex(FromHex(k.szPlain)), ToHex(plain)) << k.szSource;
  }
}

TEST(Des3Cbc, PublishedCbcAnswer) {
  const vectors::CipherAnswer& k = vectors::kDes3CbcFips81;
  const std::string key = FromHex(k.szKey);
  const std::string iv = FromHex(k.szIv);
  const std::string plain = FromHex(k.szPlain);
  const std::string cipher = FromHex(k.szCipher);
  EXPECT_EQ(ToHex(cipher), ToHex(Des3CbcCrypt(plain, key, iv, 1)));
  EXPECT_EQ(ToHex(plain), ToHex(Des3CbcCrypt(cipher, key, iv, 0)));
}

TEST(Des3Cbc, DecryptsOracleCiphertexts) {
  std::mt19937 rng(800);
  for (int round = 0; round < 300; ++round) {
    const CipherInput in = RandomInput(rng, 8 * static_cast<size_t>(round % 40));
    const std::string& key = in.key;
    const std::string& iv = in.iv;
    const std::string& plain = in.data;
    const std::string cipher = simcrypto::Des3Cbc(key, iv, plain, true);
    ASSERT_EQ(ToHex(plain), ToHex(Des3CbcCrypt(cipher, key, iv, 0)))
        << "round " << round << " key " << ToHex(key) << " iv " << ToHex(iv);
    ASSERT_EQ(ToHex(cipher), ToHex(Des3CbcCrypt(plain, key, iv, 1)))
        << "round " << round << " key " << ToHex(key) << " iv " << ToHex(iv);
  }
}

TEST(Des3Cbc, EncryptThenDecryptGivesZeroCompletedData) {
  std::mt19937 rng(38);
  for (size_t len = 0; len <= 33; ++len) {
    const CipherInput in = RandomInput(rng, len);
    std::string completed = in.data;
    completed.resize((len + 7) / 8 * 8, '\0');
    EXPECT_EQ(ToHex(completed),
              ToHex(Des3CbcCrypt(Des3CbcCrypt(in.data, in.key, in.iv, 1), in.key, in.iv, 0)))
        << "length " << len;
  }
}

// A 13-byte ciphertext is completed to two blocks with three zero bytes, and all 16 decrypted
// bytes are kept.
TEST(Des3Cbc, PartialBlockIsCompletedWithZeros) {
  std::mt19937 rng(13);
  const CipherInput in = RandomInput(rng, 13);
  const std::string result = Des3CbcCrypt(in.data, in.key, in.iv, 0);
  ASSERT_EQ(16u, result.size());
  EXPECT_EQ(ToHex(simcrypto::Des3Cbc(in.key, in.iv, in.data + std::string(3, '\0'), false)),
            ToHex(result));
  EXPECT_EQ("", ToHex(Des3CbcCrypt("", in.key, in.iv, 0)));
  EXPECT_EQ("", ToHex(Des3CbcCrypt("", in.key, in.iv, 1)));
}

TEST(Des3Cbc, KeyAndIvAreCompletedOrCut) {
  std::mt19937 rng(24);
  const CipherInput in = RandomInput(rng, 32, 32);
  const std::string& data = in.data;
  const std::string& key32 = in.key;
  const std::string& iv = in.iv;
  const std::string key24 = key32.substr(0, 24);
  const std::string expected = ToHex(simcrypto::Des3Cbc(key24, iv, data, false));
  EXPECT_EQ(expected, ToHex(Des3CbcCrypt(data, key32, iv, 0)));
  EXPECT_EQ(expected, ToHex(Des3CbcCrypt(data, key24 + std::string(100000, 'x'), iv, 0)));
  EXPECT_EQ(expected, ToHex(Des3CbcCrypt(data, key24, iv + "extra", 0)));

  for (size_t len : {0u, 1u, 7u, 8u, 16u, 23u}) {
    const std::string shortKey = key24.substr(0, len);
    const std::string zeroKey = shortKey + std::string(24 - len, '\0');
    EXPECT_EQ(ToHex(simcrypto::Des3Cbc(zeroKey, iv, data, false)),
              ToHex(Des3CbcCrypt(data, shortKey, iv, 0)))
        << "key length " << len;
  }
  for (size_t len : {0u, 3u, 7u}) {
    const std::string shortIv = iv.substr(0, len);
    const std::string zeroIv = shortIv + std::string(8 - len, '\0');
    EXPECT_EQ(ToHex(simcrypto::Des3Cbc(key24, zeroIv, data, false)),
              ToHex(Des3CbcCrypt(data, key24, shortIv, 0)))
        << "IV length " << len;
  }
}

TEST(Des3Cbc, OnlyParityBitsOfTheKeyAreIgnored) {
  std::mt19937 rng(463);
  const CipherInput in = RandomInput(rng, 24);
  const std::string expected = ToHex(Des3CbcCrypt(in.data, in.key, in.iv, 0));
  for (size_t i = 0; i < in.key.size(); ++i) {
    std::string parity = in.key;
    parity[i] = static_cast<char>(parity[i] ^ 0x01);
    EXPECT_EQ(expected, ToHex(Des3CbcCrypt(in.data, parity, in.iv, 0)))
        << "parity bit of byte " << i;
    std::string keyBit = in.key;
    keyBit[i] = static_cast<char>(keyBit[i] ^ 0x02);
    EXPECT_NE(expected, ToHex(Des3CbcCrypt(in.data, keyBit, in.iv, 0))) << "key bit of byte " << i;
  }
}

TEST(Des3CbcUpdate, LengthErrorWritesNothingAndKeepsTheContext) {
  const unsigned char key[24] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
  const unsigned char iv[8] = {8, 7, 6, 5, 4, 3, 2, 1};
  Des3CbcContext ctx;
  Des3CbcInit(&ctx, key, iv, 0);
  const Des3CbcContext before = ctx;
  unsigned char in[16] = {};
  unsigned char out[16];
  std::memset(out, 0xA5, sizeof out);
  for (unsigned int n : {1u, 7u, 12u, 15u}) {
    EXPECT_EQ(1030, Des3CbcUpdate(&ctx, out, in, n)) << "count " << n;
    EXPECT_EQ(std::string(16, '\xA5'), std::string(reinterpret_cast<char*>(out), 16))
        << "count " << n;
    EXPECT_EQ(0, std::memcmp(&before, &ctx, sizeof ctx)) << "count " << n;
  }
  EXPECT_EQ(0, Des3CbcUpdate(&ctx, out, in, 0));
  EXPECT_EQ(0, std::memcmp(&before, &ctx, sizeof ctx));
}

TEST(Des3CbcUpdate, ChainingCarriesAcrossCalls) {
  std::mt19937 rng(3838);
  const CipherInput input = RandomInput(rng, 64);
  const std::string& key = input.key;
  const std::string& iv = input.iv;
  const std::string& data = input.data;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  for (int encrypt : {0, 1}) {
    unsigned char whole[64];
    unsigned char pieces[64];
    Des3CbcContext ctx;
    Des3CbcInit(&ctx, k, v, encrypt);
    ASSERT_EQ(0, Des3CbcUpdate(&ctx, whole, in, 64));
    Des3CbcInit(&ctx, k, v, encrypt);
    for (unsigned int i = 0; i < 64; i += 8)
      ASSERT_EQ(0, Des3CbcUpdate(&ctx, pieces + i, in + i, 8));
    const std::string wholeText(reinterpret_cast<char*>(whole), 64);
    EXPECT_EQ(ToHex(wholeText), ToHex(std::string(reinterpret_cast<char*>(pieces), 64)))
        << "encrypt " << encrypt;
    EXPECT_EQ(ToHex(simcrypto::Des3Cbc(key, iv, data, encrypt != 0)), ToHex(wholeText))
        << "encrypt " << encrypt;
  }
}

// The schedule and one DES pass on their own, against a FIPS 81 single-DES answer, in both
// directions.
TEST(DesBlock, SingleBlockBothDirections) {
  const unsigned char key[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  uint32_t sk[32];
  uint32_t block[2] = {0x4E6F7720, 0x69732074};  // "Now is t"
  DesKeySchedule(sk, key, 1);
  DesBlock(block, sk);
  EXPECT_EQ(0x3FA40E8Au, block[0]);
  EXPECT_EQ(0x984D4815u, block[1]);
  DesKeySchedule(sk, key, 0);
  DesBlock(block, sk);
  EXPECT_EQ(0x4E6F7720u, block[0]);
  EXPECT_EQ(0x69732074u, block[1]);
}

}  // namespace
