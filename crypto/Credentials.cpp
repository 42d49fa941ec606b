#include "crypto/Credentials.h"

#include "crypto/Base64.h"
#include "crypto/Bytes.h"
#include "crypto/Des3Cbc.h"
#include "crypto/Hex.h"
#include "crypto/Md5.h"
#include "src/ServiceContext/ServiceContext.h"

namespace {

constexpr size_t kIvSize = 8;

void WipeText(std::string& text) {
  if (!text.empty()) SecureWipe(&text[0], text.size());
}

// MD5 of the texts joined, without building the joined text: it would be one more copy of the
// password to allocate and wipe.
void Md5Joined(unsigned char digest[16], const std::string& a, const std::string& b,
               const std::string& c = std::string()) {
  Md5Context ctx;
  Md5Init(&ctx);
  Md5UpdateString(&ctx, a);
  Md5UpdateString(&ctx, b);
  Md5UpdateString(&ctx, c);
  Md5Final(digest, &ctx);
}

}  // namespace

std::string DecryptWithPairKey(const std::string& first, const std::string& second,
                               const std::string& input) {
  const std::string decoded = Base64DecodeText(input);
  if (decoded.size() < kIvSize) return std::string();

  // MD5(first + second) || MD5(second + first), of which only the first 24 bytes key the cipher.
  unsigned char key[32];
  Md5Joined(key, first, second);
  Md5Joined(key + 16, second, first);
  const auto* bytes = reinterpret_cast<const unsigned char*>(decoded.data());
  std::string plain = Des3CbcCrypt(bytes + kIvSize, decoded.size() - kIvSize, key, bytes, 0);
  SecureWipe(key, sizeof key);
  return plain;
}

std::string ComputePw(const std::string& rdes) {
  const ServiceContext& context = ServiceContext::Instance();
  const std::string number = context.UcNumber();
  const std::string password = context.UcPassword();
  std::string random = DecryptWithPairKey(number, password, rdes);
  unsigned char digest[16];
  Md5Joined(digest, number, password, random);
  WipeText(random);
  return HexEncode(digest, sizeof digest, 0);
}
