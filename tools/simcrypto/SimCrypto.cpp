#include "tools/simcrypto/SimCrypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>
#include <stdexcept>

namespace simcrypto {
namespace {

constexpr size_t kBlock = 8;
constexpr size_t kKeySize = 24;
constexpr size_t kInnerKeySize = 24;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* Bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(&s[0]); }

// OpenSSL counts in int; a larger text would be cut short without a word.
int IntSize(const std::string& s) {
  if (s.size() > INT_MAX / 2) throw std::length_error("simcrypto: input too large");
  return static_cast<int>(s.size());
}

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("simcrypto: ") + what + " failed");
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0) Check(RAND_bytes(Bytes(out), IntSize(out)) == 1, "RAND_bytes");
  return out;
}

std::string ZeroFill(std::string bytes) {
  bytes.resize((bytes.size() + kBlock - 1) / kBlock * kBlock, '\0');
  return bytes;
}

}  // namespace

std::string Md5(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  Check(EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr) == 1 &&
            len == 16,
        "MD5");
  return std::string(reinterpret_cast<const char*>(digest), len);
}

std::string HexUpper(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(2 * bytes.size());
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0F];
  }
  return out;
}

// Whole blocks only: the protocol pads with zeros, never with PKCS#7.
std::string Des3Cbc(const std::string& key, const std::string& iv, const std::string& in,
                    bool encrypt) {
  if (key.size() != kKeySize || iv.size() != kBlock || in.size() % kBlock != 0)
    throw std::invalid_argument("simcrypto: DES-EDE3-CBC needs a 24-byte key, an 8-byte IV "
                                "and whole blocks");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  Check(ctx != nullptr, "EVP_CIPHER_CTX_new");
  Check(EVP_CipherInit_ex(ctx.get(), EVP_des_ede3_cbc(), nullptr, Bytes(key), Bytes(iv),
                          encrypt ? 1 : 0) == 1,
        "DES-EDE3-CBC init");
  Check(EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1, "EVP_CIPHER_CTX_set_padding");
  std::string out(in.size() + kBlock, '\0');
  int n = 0;
  int tail = 0;
  Check(EVP_CipherUpdate(ctx.get(), Bytes(out), &n, Bytes(in), IntSize(in)) == 1,
        "DES-EDE3-CBC update");
  Check(EVP_CipherFinal_ex(ctx.get(), Bytes(out) + n, &tail) == 1, "DES-EDE3-CBC final");
  Check(static_cast<size_t>(n) + static_cast<size_t>(tail) == in.size(), "DES-EDE3-CBC length");
  out.resize(in.size());
  return out;
}

std::string PairKey(const std::string& first, const std::string& second) {
  return (Md5(first + second) + Md5(second + first)).substr(0, kKeySize);
}

std::string Base64Encode(const std::string& bytes) {
  const size_t expected = 4 * ((bytes.size() + 2) / 3);
  std::string out(expected + 1, '\0');
  const int n = EVP_EncodeBlock(Bytes(out), Bytes(bytes), IntSize(bytes));
  Check(n >= 0 && static_cast<size_t>(n) == expected, "EVP_EncodeBlock");
  out.resize(expected);
  return out;
}

bool Base64Decode(const std::string& text, std::string* out) {
  out->clear();
  std::string padded = text;
  while (padded.size() % 4 != 0) padded += '=';
  if (text.size() % 4 == 1) return false;
  size_t pad = 0;
  while (pad < padded.size() && pad < 2 && padded[padded.size() - 1 - pad] == '=') ++pad;
  std::string bytes(padded.size() / 4 * 3 + 1, '\0');
  const int n = EVP_DecodeBlock(Bytes(bytes), Bytes(padded), IntSize(padded));
  // A refused text is an answer, not a failure of the oracle.
  if (n < 0 || static_cast<size_t>(n) < pad) return false;
  // EVP_DecodeBlock counts the padding as zero bytes.
  bytes.resize(static_cast<size_t>(n) - pad);
  *out = bytes;
  return true;
}

std::string EncryptWithPairKey(const std::string& first, const std::string& second,
                               const std::string& plain) {
  return EncryptWithPairKey(first, second, plain, RandomBytes(kBlock));
}

std::string EncryptWithPairKey(const std::string& first, const std::string& second,
                               const std::string& plain, const std::string& iv) {
  return Base64Encode(iv + Des3Cbc(PairKey(first, second), iv, ZeroFill(plain), true));
}

std::string DecryptWithPairKey(const std::string& first, const std::string& second, const std::string& text) {
  std::string bytes;
  if (!Base64Decode(text, &bytes) || bytes.size() <= kBlock) return std::string();
  return Des3Cbc(PairKey(first, second), bytes.substr(0, kBlock), ZeroFill(bytes.substr(kBlock)), false);
}

Challenge MakeChallenge(const std::string& number, const std::string& password, size_t randomLen) {
  Challenge challenge;
  challenge.strRandom = RandomBytes(randomLen == 0 ? kBlock : (randomLen + kBlock - 1) / kBlock * kBlock);
  challenge.strRdes = EncryptWithPairKey(number, password, challenge.strRandom);
  return challenge;
}

std::string ExpectedPw(const std::string& number, const std::string& password, const std::string& random) {
  return HexUpper(Md5(number + password + random));
}

bool CheckPw(const std::string& number, const std::string& password, const std::string& rdes,
             const std::string& pw) {
  return pw == ExpectedPw(number, password, DecryptWithPairKey(number, password, rdes));
}

std::string EncryptAccount(const std::string& innerKey, const std::string& userUri, const std::string& account) {
  return EncryptWithPairKey(innerKey.substr(0, kInnerKeySize), userUri, account);
}

std::string DecryptAccount(const std::string& innerKey, const std::string& userUri, const std::string& password) {
  std::string account = DecryptWithPairKey(innerKey.substr(0, kInnerKeySize), userUri, password);
  const size_t end = account.find_last_not_of('\0');
  account.resize(end == std::string::npos ? 0 : end + 1);
  return account;
}

}  // namespace simcrypto
