// EVP digest, cipher, Base64 and random calls computed by the CryptoAPI of advapi32 and crypt32.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <windows.h>
#include <wincrypt.h>

#include <cstring>
#include <string>

// Provides a small part of OpenSSL's EVP and RAND interface on top of the Windows CryptoAPI.
// Constant descriptors pair an algorithm id with a size, and a cipher context owns the key handle
// made from one. A context goes through new, init, update, final and free; update and final fail
// while it holds no key. Hashing, key import and random bytes share one provider handle. These
// calls return 1 or 0, whereas the Base64 functions return a length, or -1 on failure.
struct evp_md_st {
  ALG_ID alg;
  DWORD size;
};
struct evp_cipher_st {
  ALG_ID alg;
  DWORD keySize;
};
struct evp_cipher_ctx_st {
  // Owned by the context; 0 means that no key is loaded.
  HCRYPTKEY hKey = 0;
  bool bEncrypt = true;
};

namespace {

// DES works on blocks of 8 bytes, with one key or three.
constexpr int kBlock = 8;
const evp_md_st kMd5{CALG_MD5, 16};
// The size is that of the whole key in bytes: three DES keys of 8.
const evp_cipher_st kDes3Cbc{CALG_3DES, 24};

// One verify-only context for the process: no key container is created or touched.
HCRYPTPROV Provider() {
  // Set on the first call and then kept, a failure included: 0 stays 0 for the rest of the
  // process, and callers test for it.
  static const HCRYPTPROV hProv = [] {
    HCRYPTPROV h = 0;
    if (!CryptAcquireContextA(&h, nullptr, MS_ENHANCED_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
      h = 0;
    return h;
  }();
  return hProv;
}

void ReleaseKey(EVP_CIPHER_CTX* ctx) {
  if (ctx->hKey) CryptDestroyKey(ctx->hKey);
  // Clearing the handle lets the function run again on the same context without destroying a key
  // twice.
  ctx->hKey = 0;
}

bool IsBase64Char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

}  // namespace

const EVP_MD* EVP_md5() { return &kMd5; }

int EVP_Digest(const void* data, size_t count, unsigned char* md, unsigned int* len,
               const EVP_MD* type, ENGINE*) {
  HCRYPTHASH hHash = 0;
  if (!type || !Provider() || !CryptCreateHash(Provider(), type->alg, 0, 0, &hHash)) return 0;
  // Goes in as the room in md and comes back as the bytes written, so md must hold 16 bytes for
  // MD5.
  DWORD size = type->size;
  const bool ok =
      CryptHashData(hHash, static_cast<const BYTE*>(data), static_cast<DWORD>(count), 0) &&
      CryptGetHashParam(hHash, HP_HASHVAL, md, &size, 0);
  CryptDestroyHash(hHash);
  if (!ok) return 0;
  if (len) *len = size;
  return 1;
}

const EVP_CIPHER* EVP_des_ede3_cbc() { return &kDes3Cbc; }

EVP_CIPHER_CTX* EVP_CIPHER_CTX_new() { return new (std::nothrow) EVP_CIPHER_CTX; }

void EVP_CIPHER_CTX_free(EVP_CIPHER_CTX* ctx) {
  if (!ctx) return;
  ReleaseKey(ctx);
  delete ctx;
}

// Only "no padding" can be granted, because update passes whole blocks through and final adds
// nothing.
int EVP_CIPHER_CTX_set_padding(EVP_CIPHER_CTX* ctx, int pad) { return ctx && pad == 0 ? 1 : 0; }

int EVP_CipherInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* type, ENGINE*,
                      const unsigned char* key, const unsigned char* iv, int enc) {
  // Cipher, key and IV must all come in the same call; setting them one at a time is refused.
  if (!ctx || !type || !key || !iv || !Provider()) return 0;
  ReleaseKey(ctx);
  // The layout CryptImportKey expects for a plain key: an 8-byte header, the key length, then the
  // key bytes, 36 bytes in all without gaps.
  struct {
    BLOBHEADER header;
    DWORD keySize;
    BYTE key[24];
  } blob{};
  blob.header.bType = PLAINTEXTKEYBLOB;
  blob.header.bVersion = CUR_BLOB_VERSION;
  blob.header.aiKeyAlg = type->alg;
  blob.keySize = type->keySize;
  std::memcpy(blob.key, key, type->keySize);
  DWORD mode = CRYPT_MODE_CBC;
  const bool ok =
      CryptImportKey(Provider(), reinterpret_cast<const BYTE*>(&blob), sizeof blob, 0, 0,
                     &ctx->hKey) &&
      CryptSetKeyParam(ctx->hKey, KP_MODE, reinterpret_cast<const BYTE*>(&mode), 0) &&
      CryptSetKeyParam(ctx->hKey, KP_IV, iv, 0);
  // Wipes the stack copy of the key on success and failure alike, with a call the compiler may not
  // drop.
  SecureZeroMemory(&blob, sizeof blob);
  if (!ok) {
    // The import may have worked and a later parameter failed; a half-configured key must not stay
    // usable.
    ReleaseKey(ctx);
    return 0;
  }
  ctx->bEncrypt = enc != 0;
  return 1;
}

int EVP_EncryptInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* type, ENGINE* impl,
                       const unsigned char* key, const unsigned char* iv) {
  return EVP_CipherInit_ex(ctx, type, impl, key, iv, 1);
}

// Never the last block for the provider, so it neither adds nor strips padding; the chain
// carries on across calls as in OpenSSL.
int EVP_CipherUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in,
                     int inl) {
  // Whole blocks only: 16 bytes pass, 12 are refused rather than buffered for the next call.
  if (!ctx || !ctx->hKey || inl < 0 || inl % kBlock != 0) return 0;
  // CryptoAPI converts in place, so the input is first brought into out; memmove also allows the
  // two to overlap.
  if (inl > 0) std::memmove(out, in, static_cast<size_t>(inl));
  DWORD len = static_cast<DWORD>(inl);
  const BOOL ok = ctx->bEncrypt ? CryptEncrypt(ctx->hKey, 0, FALSE, 0, out, &len, len)
                                : CryptDecrypt(ctx->hKey, 0, FALSE, 0, out, &len);
  if (!ok) return 0;
  *outl = static_cast<int>(len);
  return 1;
}

int EVP_EncryptUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in,
                      int inl) {
  // Refuses a context that was set up for decryption.
  return ctx && ctx->bEncrypt ? EVP_CipherUpdate(ctx, out, outl, in, inl) : 0;
}

int EVP_CipherFinal_ex(EVP_CIPHER_CTX* ctx, unsigned char*, int* outl) {
  // Update holds no bytes back, so there is nothing to flush and the length is 0.
  if (!ctx || !ctx->hKey) return 0;
  *outl = 0;
  return 1;
}

int EVP_EncryptFinal_ex(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl) {
  return EVP_CipherFinal_ex(ctx, out, outl);
}

int EVP_EncodeBlock(unsigned char* t, const unsigned char* f, int n) {
  t[0] = '\0';
  if (n <= 0) return 0;
  // Four digits for every started group of three bytes, plus the terminator: n = 4 gives 4 * 2 + 1
  // = 9. The length returned leaves the terminator out, here 8.
  DWORD len = static_cast<DWORD>(4 * ((n + 2) / 3) + 1);
  if (!CryptBinaryToStringA(f, static_cast<DWORD>(n), CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF,
                            reinterpret_cast<char*>(t), &len))
    return -1;
  return static_cast<int>(len);
}

int EVP_DecodeBlock(unsigned char* t, const unsigned char* f, int n) {
  // OpenSSL trims white space at both ends and reads "=" as the digit of value zero.
  while (n > 0 && (*f == ' ' || *f == '\t')) {
    ++f;
    --n;
  }
  while (n > 0 && std::strchr(" \t\r\n", f[n - 1]) != nullptr) --n;
  if (n < 0 || n % 4 != 0) return -1;
  if (n == 0) return 0;
  std::string text(reinterpret_cast<const char*>(f), static_cast<size_t>(n));
  for (char& c : text) {
    if (!IsBase64Char(static_cast<unsigned char>(c))) return -1;
    // Padding thus decodes to zero bytes that count in the result: "TQ==" is read as "TQAA" and
    // gives three bytes, 4D 00 00. The caller has to drop the extra ones.
    if (c == '=') c = 'A';
  }
  DWORD len = static_cast<DWORD>(n / 4 * 3);
  if (!CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(n), CRYPT_STRING_BASE64, t, &len,
                            nullptr, nullptr))
    return -1;
  return static_cast<int>(len);
}

int RAND_bytes(unsigned char* buf, int num) {
  if (num < 0 || !Provider()) return 0;
  // A request for zero bytes succeeds without touching buf.
  return num == 0 || CryptGenRandom(Provider(), static_cast<DWORD>(num), buf) ? 1 : 0;
}
