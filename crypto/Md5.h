// The MD5 message digest of RFC 1321.
#pragma once
#include <cstdint>
#include <string>

struct Md5Context {
  uint32_t m_lState[4];         // A, B, C, D
  uint32_t m_lCount[2];         // message length in bits, low word first
  unsigned char m_szBuffer[64]; // bytes of the block not yet transformed
};

// Starts a digest: the initial state words and a bit count of 0.
void Md5Init(Md5Context* pCtx);
// Advances the digest over len bytes of input; len 0 changes nothing.
void Md5Update(Md5Context* pCtx, const unsigned char* input, unsigned int len);
// Advances the digest over every byte of data, of any length.
void Md5UpdateString(Md5Context* pCtx, const std::string& data);
// Writes the 16-byte digest to digest and wipes the whole context to zero.
void Md5Final(unsigned char digest[16], Md5Context* pCtx);

// The raw 16-byte digest of every byte of data, zero bytes included.
std::string Md5Digest(const std::string& data);
