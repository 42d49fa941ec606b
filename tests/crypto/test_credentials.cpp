#include <gtest/gtest.h>

#include <random>
#include <string>

#include "crypto/Credentials.h"
#include "src/ServiceContext/ServiceContext.h"
#include "tests/crypto/TestBytes.h"
#include "tools/simcrypto/SimCrypto.h"

using simcrypto::ExpectedPw;
using testbytes::ToHex;

namespace {

// An "rdes" as a server builds it, with a fixed IV: Base64 of the IV and the encrypted random
// string.
std::string BuildRdes(const std::string& number, const std::string& password,
                      const std::string& iv, const std::string& random) {
  return simcrypto::EncryptWithPairKey(number, password, random, iv);
}

class Credentials : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceContext::Instance().SetCredentialSource(&m_strNumber, &m_strPassword);
  }
  void TearDown() override { ServiceContext::Instance().SetCredentialSource(nullptr, nullptr); }

  std::string m_strNumber = "80001234";
  std::string m_strPassword = "s3cret";
  const std::string m_strIv = std::string("\x11\x22\x33\x44\x55\x66\x77\x88", 8);
};

TEST_F(Credentials, RdesOfWholeBlocksDecryptsToTheRandomString) {
  std::mt19937 rng(42);
  for (size_t blocks : {1u, 2u, 5u}) {
    const std::string random = testbytes::RandomBytes(rng, 8 * blocks);
    const std::string rdes = BuildRdes(m_strNumber, m_strPassword, m_strIv, random);
    EXPECT_EQ(ToHex(random), ToHex(DecryptWithPairKey(m_strNumber, m_strPassword, rdes)))
        << "rdes " << rdes;
    EXPECT_EQ(ExpectedPw(m_strNumber, m_strPassword, random), ComputePw(rdes)) << "rdes " << rdes;
  }
}

// Texts with zero bytes and of odd lengths, as the settings call passes them.
TEST_F(Credentials, PairKeyAgreesWithOracleForArbitraryTexts) {
  std::mt19937 rng(1);
  for (int round = 0; round < 50; ++round) {
    const std::string first = testbytes::RandomBytes(rng, static_cast<size_t>(round % 30));
    const std::string second = testbytes::RandomBytes(rng, static_cast<size_t>(round % 7) + 20);
    const std::string iv = testbytes::RandomBytes(rng, 8);
    const std::string plain = testbytes::RandomBytes(rng, 8 * static_cast<size_t>(1 + round % 4));
    const std::string input = BuildRdes(first, second, iv, plain);
    ASSERT_EQ(ToHex(plain), ToHex(DecryptWithPairKey(first, second, input))) << "round " << round;
  }
}

// A ciphertext of 13 bytes: its last block is completed with three zero bytes before it is
// decrypted, and R keeps all 16 bytes.
TEST_F(Credentials, PartialCiphertextBlockIsCompletedWithZeros) {
  std::mt19937 rng(13);
  const std::string cipher = testbytes::RandomBytes(rng, 13);
  const std::string rdes = simcrypto::Base64Encode(m_strIv + cipher);
  const std::string expectedR =
      simcrypto::Des3Cbc(simcrypto::PairKey(m_strNumber, m_strPassword), m_strIv,
                         cipher + std::string(3, '\0'), false);
  const std::string r = DecryptWithPairKey(m_strNumber, m_strPassword, rdes);
  EXPECT_EQ(16u, r.size());
  EXPECT_EQ(ToHex(expectedR), ToHex(r));
  EXPECT_EQ(ExpectedPw(m_strNumber, m_strPassword, expectedR), ComputePw(rdes));
}

TEST_F(Credentials, UnusableRdesGivesEmptyRandomString) {
  const struct {
    const char* label;
    std::string rdes;
  } cases[] = {
      {"IV only", simcrypto::Base64Encode(m_strIv)},
      {"five bytes", simcrypto::Base64Encode("12345")},
      {"empty", ""},
      {"not Base64", "!!!!not base64!!!!"},
      {"five characters", "QUJDR"},
      {"line break inside", "ESIzRFVmd4gRIjNEVWZ3iA==\n"},
  };
  const std::string bare = ExpectedPw(m_strNumber, m_strPassword, "");
  for (const auto& c : cases) {
    EXPECT_EQ("", ToHex(DecryptWithPairKey(m_strNumber, m_strPassword, c.rdes))) << c.label;
    EXPECT_EQ(bare, ComputePw(c.rdes)) << c.label;
  }
}

TEST_F(Credentials, MissingPaddingGivesTheSameAnswer) {
  // 8 + 8 bytes encode to 24 characters with two "=" signs; 8 + 16 would need none.
  const std::string rdes = BuildRdes(m_strNumber, m_strPassword, m_strIv, "RANDOM!!");
  ASSERT_EQ("==", rdes.substr(rdes.size() - 2));
  EXPECT_EQ(ComputePw(rdes), ComputePw(rdes.substr(0, rdes.size() - 2)));
  EXPECT_EQ(ComputePw(rdes), ComputePw(rdes.substr(0, rdes.size() - 1)));
}

// The first 16 key bytes come from number + password, the last 8 from password + number, so a
// key built from the exchanged pair does not open the challenge.
TEST_F(Credentials, ExchangingNumberAndPasswordChangesTheKey) {
  const std::string random = "0123456789abcdef";
  const std::string rdes = BuildRdes(m_strNumber, m_strPassword, m_strIv, random);
  EXPECT_NE(ToHex(random), ToHex(DecryptWithPairKey(m_strPassword, m_strNumber, rdes)));
  const std::string swapped = BuildRdes(m_strPassword, m_strNumber, m_strIv, random);
  EXPECT_EQ(ToHex(random), ToHex(DecryptWithPairKey(m_strPassword, m_strNumber, swapped)));
  EXPECT_NE(ComputePw(rdes), ComputePw(swapped));
}

TEST_F(Credentials, TrailingZeroBytesOfTheRandomStringAreDigested) {
  const std::string random("RND\0\0\0\0\0", 8);
  const std::string rdes = BuildRdes(m_strNumber, m_strPassword, m_strIv, random);
  EXPECT_EQ(ExpectedPw(m_strNumber, m_strPassword, random), ComputePw(rdes));
  EXPECT_NE(ExpectedPw(m_strNumber, m_strPassword, "RND"), ComputePw(rdes));
}

// The pair is read through the context on every call, so new settings count at once.
TEST_F(Credentials, ReadsTheCurrentCredentialsOnEveryCall) {
  const std::string random = "ABCDEFGH";
  const std::string rdes = BuildRdes("80009999", "other", m_strIv, random);
  const std::string before = ComputePw(rdes);
  m_strNumber = "80009999";
  m_strPassword = "other";
  EXPECT_NE(before, ComputePw(rdes));
  EXPECT_EQ(ExpectedPw("80009999", "other", random), ComputePw(rdes));

  ServiceContext::Instance().SetCredentialSource(nullptr, nullptr);
  EXPECT_EQ(ExpectedPw("", "", DecryptWithPairKey("", "", rdes)), ComputePw(rdes));
}

TEST_F(Credentials, HugeRdesIsHandled) {
  std::mt19937 rng(5);
  const std::string random = testbytes::RandomBytes(rng, 1 << 20);
  const std::string rdes = BuildRdes(m_strNumber, m_strPassword, m_strIv, random);
  EXPECT_TRUE(random == DecryptWithPairKey(m_strNumber, m_strPassword, rdes));
  EXPECT_EQ(ExpectedPw(m_strNumber, m_strPassword, random), ComputePw(rdes));
  EXPECT_EQ(ExpectedPw(m_strNumber, m_strPassword, ""), ComputePw(rdes + "!"));
}

}  // namespace
