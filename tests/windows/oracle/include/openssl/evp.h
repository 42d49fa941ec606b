// The slice of the OpenSSL EVP interface that the test oracles and the server simulator use,
// computed by the Windows CryptoAPI (no OpenSSL build exists for this target). It stays an
// oracle independent of the service's own cipher code.
#pragma once
#include <cstddef>

#define EVP_MAX_MD_SIZE 64

struct evp_md_st;
struct evp_cipher_st;
struct evp_cipher_ctx_st;
using EVP_MD = evp_md_st;
using EVP_CIPHER = evp_cipher_st;
using EVP_CIPHER_CTX = evp_cipher_ctx_st;
struct engine_st;
using ENGINE = engine_st;

const EVP_MD* EVP_md5();
// 1 on success; *len receives the digest size.
int EVP_Digest(const void* data, size_t count, unsigned char* md, unsigned int* len,
               const EVP_MD* type, ENGINE* impl);

const EVP_CIPHER* EVP_des_ede3_cbc();
EVP_CIPHER_CTX* EVP_CIPHER_CTX_new();
void EVP_CIPHER_CTX_free(EVP_CIPHER_CTX* ctx);
// Padding can only be switched off: callers hand whole blocks.
int EVP_CIPHER_CTX_set_padding(EVP_CIPHER_CTX* ctx, int pad);
int EVP_CipherInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* type, ENGINE* impl,
                      const unsigned char* key, const unsigned char* iv, int enc);
int EVP_EncryptInit_ex(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* type, ENGINE* impl,
                       const unsigned char* key, const unsigned char* iv);
// 0 when inl is not a whole number of blocks.
int EVP_CipherUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in,
                     int inl);
int EVP_EncryptUpdate(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl, const unsigned char* in,
                      int inl);
int EVP_CipherFinal_ex(EVP_CIPHER_CTX* ctx, unsigned char* outm, int* outl);
int EVP_EncryptFinal_ex(EVP_CIPHER_CTX* ctx, unsigned char* out, int* outl);

// Base64 with "=" padding and no line breaks; returns the characters written, a zero after them.
int EVP_EncodeBlock(unsigned char* t, const unsigned char* f, int n);
// Decodes n characters (a multiple of 4); padding counts as zero bytes, as OpenSSL's does;
// -1 on a bad character or length.
int EVP_DecodeBlock(unsigned char* t, const unsigned char* f, int n);
