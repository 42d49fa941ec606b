// The conference server's side of the challenge and of the encrypted account setting, over
// OpenSSL: what a server issues and how it checks the client's answers. Written apart from the
// service's own cipher code, so that tests can judge that code by it.
// Every OpenSSL failure throws std::runtime_error; no result is built on a failed call.
#pragma once
#include <cstddef>
#include <string>

namespace simcrypto {

// The raw 16-byte MD5 digest of every byte of bytes.
std::string Md5(const std::string& bytes);
// Each byte as two uppercase hex digits; "" for "".
std::string HexUpper(const std::string& bytes);
// DES-EDE3-CBC without padding under a 24-byte key and an 8-byte IV; in must be whole 8-byte
// blocks (throws otherwise, as it does for another key or IV size).
std::string Des3Cbc(const std::string& key, const std::string& iv, const std::string& in,
                    bool encrypt);

// 24-byte triple-DES key: MD5(first + second) followed by the first 8 bytes of MD5(second + first).
std::string PairKey(const std::string& first, const std::string& second);

// Standard Base64 with "=" padding.
std::string Base64Encode(const std::string& bytes);
// Decodes standard Base64, trailing "=" optional; false (and *out empty) on any other character
// or an impossible length.
bool Base64Decode(const std::string& text, std::string* out);

// Base64(IV + DES-EDE3-CBC(plain, no padding) under PairKey(first, second)); plain is completed
// with zero bytes to a whole number of blocks first. The IV is random, or the given 8 bytes.
std::string EncryptWithPairKey(const std::string& first, const std::string& second,
                               const std::string& plain);
std::string EncryptWithPairKey(const std::string& first, const std::string& second,
                               const std::string& plain, const std::string& iv);
// The inverse as a client reads it: every decrypted byte kept (a partial last block is completed
// with zeros before decryption); "" when text is not Base64 or holds no more than the IV.
std::string DecryptWithPairKey(const std::string& first, const std::string& second,
                               const std::string& text);

// One challenge issued to a user: the "rdes" text and the random bytes it hides.
struct Challenge {
  std::string strRdes;
  std::string strRandom;
};
// A fresh challenge: random IV and randomLen random bytes (rounded up to whole blocks, at least one).
Challenge MakeChallenge(const std::string& number, const std::string& password, size_t randomLen = 16);

// The answer a client must give: uppercase hex MD5(number + password + random).
std::string ExpectedPw(const std::string& number, const std::string& password, const std::string& random);
// True when pw answers the challenge rdes of number/password.
bool CheckPw(const std::string& number, const std::string& password, const std::string& rdes,
             const std::string& pw);

// The encrypted "password" setting that carries account (e.g. "name;rest") for a user-uri of more
// than 20 characters; the key's first text is the inner key cut to 24 characters.
std::string EncryptAccount(const std::string& innerKey, const std::string& userUri, const std::string& account);
// The account text of such a setting, its zero fill removed; "" when it does not decrypt.
std::string DecryptAccount(const std::string& innerKey, const std::string& userUri, const std::string& password);

}  // namespace simcrypto
