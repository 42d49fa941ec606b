// The server-side oracle itself, pinned to published vectors before the service is judged by it.
#include <gtest/gtest.h>

#include <cctype>
#include <stdexcept>
#include <string>

#include "tests/crypto/PublishedVectors.h"
#include "tests/crypto/TestBytes.h"
#include "tools/simcrypto/SimCrypto.h"

namespace {

using namespace simcrypto;
using testbytes::FromHex;
using testbytes::ToHex;

const std::string kZeroIv(8, '\0');

TEST(SimCryptoMd5, Rfc1321Suite) {
  for (const vectors::DigestAnswer& c : vectors::kMd5Rfc1321) {
    SCOPED_TRACE(c.szMessage);
    const std::string digest = Md5(c.szMessage);
    EXPECT_EQ(c.szDigest, ToHex(digest));
    std::string upper = c.szDigest;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(upper, HexUpper(digest));
  }
  EXPECT_EQ("00FF7F80", HexUpper(std::string("\0\xff\x7f\x80", 4)));
}

// Block by block under a zero IV, which is the codebook mode the answers are given in.
TEST(SimCryptoDes3, PublishedEcbAnswers) {
  for (const vectors::CipherAnswer& k : vectors::kDes3Ecb) {
    SCOPED_TRACE(k.szSource);
    const std::string key = FromHex(k.szKey);
    const std::string plain = FromHex(k.szPlain);
    const std::string cipher = FromHex(k.szCipher);
    for (size_t i = 0; i < plain.size(); i += 8) {
      EXPECT_EQ(ToHex(cipher.substr(i, 8)), ToHex(Des3Cbc(key, kZeroIv, plain.substr(i, 8), true)));
      EXPECT_EQ(ToHex(plain.substr(i, 8)), ToHex(Des3Cbc(key, kZeroIv, cipher.substr(i, 8), false)));
    }
  }
}

TEST(SimCryptoDes3, PublishedCbcAnswer) {
  const vectors::CipherAnswer& k = vectors::kDes3CbcFips81;
  const std::string key = FromHex(k.szKey);
  const std::string iv = FromHex(k.szIv);
  EXPECT_EQ(ToHex(FromHex(k.szCipher)), ToHex(Des3Cbc(key, iv, FromHex(k.szPlain), true)));
  EXPECT_EQ(ToHex(FromHex(k.szPlain)), ToHex(Des3Cbc(key, iv, FromHex(k.szCipher), false)));
}

// OpenSSL reads exactly 24 key and 8 IV bytes and refuses a partial block only at the end; the
// oracle must refuse such input before either happens, not answer from bytes it was not given.
TEST(SimCryptoDes3, RefusesSizesOpenSslWouldMisread) {
  const struct {
    const char* label;
    size_t nKey;
    size_t nIv;
    size_t nData;
  } kRows[] = {{"short key", 23, 8, 8},  {"long key", 32, 8, 8}, {"short IV", 24, 7, 8},
               {"partial block", 24, 8, 13}, {"one byte", 24, 8, 1}};
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.label);
    EXPECT_THROW(Des3Cbc(std::string(row.nKey, 'k'), std::string(row.nIv, 'i'),
                         std::string(row.nData, 'd'), false),
                 std::invalid_argument);
  }
  EXPECT_EQ("", Des3Cbc(std::string(24, 'k'), kZeroIv, "", true));
}

TEST(SimCryptoPairKey, FixedIvLeadsTheCiphertext) {
  const std::string iv = "IVIVIVIV";
  const std::string rdes = EncryptWithPairKey("6001", "pass", "13 bytes here", iv);
  EXPECT_EQ(rdes, EncryptWithPairKey("6001", "pass", "13 bytes here", iv));
  std::string bytes;
  ASSERT_TRUE(Base64Decode(rdes, &bytes));
  ASSERT_EQ(8u + 16u, bytes.size());
  EXPECT_EQ(iv, bytes.substr(0, 8));
  EXPECT_EQ(ToHex(std::string("13 bytes here\0\0\0", 16)),
            ToHex(DecryptWithPairKey("6001", "pass", rdes)));
}

// RFC 4648, section 10.
TEST(SimCryptoBase64, Rfc4648Vectors) {
  const struct {
    const char* szPlain;
    const char* szText;
  } kRows[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.szPlain);
    EXPECT_EQ(row.szText, Base64Encode(row.szPlain));
    std::string decoded;
    ASSERT_TRUE(Base64Decode(row.szText, &decoded));
    EXPECT_EQ(row.szPlain, decoded);
  }
}

TEST(SimCryptoBase64, PaddingOptionalGarbageRefused) {
  std::string decoded;
  ASSERT_TRUE(Base64Decode("Zm9vYg", &decoded));
  EXPECT_EQ("foob", decoded);
  EXPECT_FALSE(Base64Decode("Zm9v!g==", &decoded));
  EXPECT_TRUE(decoded.empty());
}

// RFC 1321, appendix A.5: the answer is the digest of the three texts joined.
TEST(SimCryptoPw, Md5OfTheJoinedTexts) {
  EXPECT_EQ("D41D8CD98F00B204E9800998ECF8427E", ExpectedPw("", "", ""));
  EXPECT_EQ("900150983CD24FB0D6963F7D28E17F72", ExpectedPw("a", "b", "c"));
  EXPECT_EQ("F96B697D7CB7938D525A2F31AAF161D0", ExpectedPw("message", " ", "digest"));
}

TEST(SimCryptoPw, ChallengeAnsweredOnlyWithItsRandomAndAccount) {
  Challenge challenge = MakeChallenge("6001", "pass", 13);
  ASSERT_EQ(16u, challenge.strRandom.size());
  const std::string pw = ExpectedPw("6001", "pass", challenge.strRandom);
  EXPECT_TRUE(CheckPw("6001", "pass", challenge.strRdes, pw));
  EXPECT_FALSE(CheckPw("6001", "pasS", challenge.strRdes, pw));
  // Number and password swapped change the key, not only the digest input order.
  EXPECT_NE(challenge.strRandom, DecryptWithPairKey("pass", "6001", challenge.strRdes));
  // Two challenges never share their random string.
  EXPECT_NE(challenge.strRandom, MakeChallenge("6001", "pass").strRandom);
}

TEST(SimCryptoPw, UnreadableRdesGivesTheEmptyRandom) {
  for (const char* rdes : {"", "AAAAAAAAAAA=", "not base64!"}) {
    SCOPED_TRACE(rdes);
    EXPECT_TRUE(CheckPw("6001", "pass", rdes, ExpectedPw("6001", "pass", "")));
  }
}

TEST(SimCryptoKey, FirstSixteenFromFirstThenSecondLastEightReversed) {
  const std::string key = PairKey("ab", "cd");
  ASSERT_EQ(24u, key.size());
  EXPECT_EQ(PairKey("abc", "d").substr(0, 16), key.substr(0, 16));
  EXPECT_NE(PairKey("abc", "d").substr(16), key.substr(16));
}

TEST(SimCryptoAccount, RoundTripWithZeroFillRemoved) {
  const std::string userUri = "enc-account-0000000001";
  const std::string password = EncryptAccount("0123456789abcdefghijklmnopq", userUri, "bob;x=1");
  std::string bytes;
  ASSERT_TRUE(Base64Decode(password, &bytes));
  EXPECT_EQ(8u + 8u, bytes.size());
  // The inner key counts with its first 24 characters only.
  EXPECT_EQ("bob;x=1", DecryptAccount("0123456789abcdefghijklmnZZZ", userUri, password));
  EXPECT_NE("bob;x=1", DecryptAccount("0123456789abcdefghijklmZ", userUri, password));
}

}  // namespace
