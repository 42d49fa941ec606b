#include "crypto/Md5.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "crypto/Bytes.h"
#include "src/ServiceContext/ServiceContext.h"

namespace {

inline uint32_t Rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// The four auxiliary functions of RFC 1321 in forms with the same values and a shorter path
// from x, the word the previous step produced: G adds its two disjoint terms, so only x & z
// waits for x; H and I combine the older words first.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (y & ~z) + (x & z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ (y ^ z); }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// The message word and constant are added before f, which comes last, off the critical path.
#define MD5_STEP(f, a, b, c, d, xk, s, t) \
  (a) = (b) + Rotl((a) + (xk) + (t) + f((b), (c), (d)), (s))

// RFC 1321, section 3.4: the four rounds, fully unrolled, over count consecutive 64-byte
// blocks. The state stays in registers from one block to the next.
void Md5Transform(uint32_t state[4], const unsigned char* block, size_t count) {
  uint32_t x[16];
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (; count > 0; --count, block += 64) {
    for (int i = 0; i < 16; ++i) x[i] = LoadLe32(block + 4 * i);
    const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;

    MD5_STEP(F, a, b, c, d, x[0], 7, 0xd76aa478);
    MD5_STEP(F, d, a, b, c, x[1], 12, 0xe8c7b756);
    MD5_STEP(F, c, d, a, b, x[2], 17, 0x242070db);
    MD5_STEP(F, b, c, d, a, x[3], 22, 0xc1bdceee);
    MD5_STEP(F, a, b, c, d, x[4], 7, 0xf57c0faf);
    MD5_STEP(F, d, a, b, c, x[5], 12, 0x4787c62a);
    MD5_STEP(F, c, d, a, b, x[6], 17, 0xa8304613);
    MD5_STEP(F, b, c, d, a, x[7], 22, 0xfd469501);
    MD5_STEP(F, a, b, c, d, x[8], 7, 0x698098d8);
    MD5_STEP(F, d, a, b, c, x[9], 12, 0x8b44f7af);
    MD5_STEP(F, c, d, a, b, x[10], 17, 0xffff5bb1);
    MD5_STEP(F, b, c, d, a, x[11], 22, 0x895cd7be);
    MD5_STEP(F, a, b, c, d, x[12], 7, 0x6b901122);
    MD5_STEP(F, d, a, b, c, x[13], 12, 0xfd987193);
    MD5_STEP(F, c, d, a, b, x[14], 17, 0xa679438e);
    MD5_STEP(F, b, c, d, a, x[15], 22, 0x49b40821);

    MD5_STEP(G, a, b, c, d, x[1], 5, 0xf61e2562);
    MD5_STEP(G, d, a, b, c, x[6], 9, 0xc040b340);
    MD5_STEP(G, c, d, a, b, x[11], 14, 0x265e5a51);
    MD5_STEP(G, b, c, d, a, x[0], 20, 0xe9b6c7aa);
    MD5_STEP(G, a, b, c, d, x[5], 5, 0xd62f105d);
    MD5_STEP(G, d, a, b, c, x[10], 9, 0x02441453);
    MD5_STEP(G, c, d, a, b, x[15], 14, 0xd8a1e681);
    MD5_STEP(G, b, c, d, a, x[4], 20, 0xe7d3fbc8);
    MD5_STEP(G, a, b, c, d, x[9], 5, 0x21e1cde6);
    MD5_STEP(G, d, a, b, c, x[14], 9, 0xc33707d6);
    MD5_STEP(G, c, d, a, b, x[3], 14, 0xf4d50d87);
    MD5_STEP(G, b, c, d, a, x[8], 20, 0x455a14ed);
    MD5_STEP(G, a, b, c, d, x[13], 5, 0xa9e3e905);
    MD5_STEP(G, d, a, b, c, x[2], 9, 0xfcefa3f8);
    MD5_STEP(G, c, d, a, b, x[7], 14, 0x676f02d9);
    MD5_STEP(G, b, c, d, a, x[12], 20, 0x8d2a4c8a);

    MD5_STEP(H, a, b, c, d, x[5], 4, 0xfffa3942);
    MD5_STEP(H, d, a, b, c, x[8], 11, 0x8771f681);
    MD5_STEP(H, c, d, a, b, x[11], 16, 0x6d9d6122);
    MD5_STEP(H, b, c, d, a, x[14], 23, 0xfde5380c);
    MD5_STEP(H, a, b, c, d, x[1], 4, 0xa4beea44);
    MD5_STEP(H, d, a, b, c, x[4], 11, 0x4bdecfa9);
    MD5_STEP(H, c, d, a, b, x[7], 16, 0xf6bb4b60);
    MD5_STEP(H, b, c, d, a, x[10], 23, 0xbebfbc70);
    MD5_STEP(H, a, b, c, d, x[13], 4, 0x289b7ec6);
    MD5_STEP(H, d, a, b, c, x[0], 11, 0xeaa127fa);
    MD5_STEP(H, c, d, a, b, x[3], 16, 0xd4ef3085);
    MD5_STEP(H, b, c, d, a, x[6], 23, 0x04881d05);
    MD5_STEP(H, a, b, c, d, x[9], 4, 0xd9d4d039);
    MD5_STEP(H, d, a, b, c, x[12], 11, 0xe6db99e5);
    MD5_STEP(H, c, d, a, b, x[15], 16, 0x1fa27cf8);
    MD5_STEP(H, b, c, d, a, x[2], 23, 0xc4ac5665);

    MD5_STEP(I, a, b, c, d, x[0], 6, 0xf4292244);
    MD5_STEP(I, d, a, b, c, x[7], 10, 0x432aff97);
    MD5_STEP(I, c, d, a, b, x[14], 15, 0xab9423a7);
    MD5_STEP(I, b, c, d, a, x[5], 21, 0xfc93a039);
    MD5_STEP(I, a, b, c, d, x[12], 6, 0x655b59c3);
    MD5_STEP(I, d, a, b, c, x[3], 10, 0x8f0ccc92);
    MD5_STEP(I, c, d, a, b, x[10], 15, 0xffeff47d);
    MD5_STEP(I, b, c, d, a, x[1], 21, 0x85845dd1);
    MD5_STEP(I, a, b, c, d, x[8], 6, 0x6fa87e4f);
    MD5_STEP(I, d, a, b, c, x[15], 10, 0xfe2ce6e0);
    MD5_STEP(I, c, d, a, b, x[6], 15, 0xa3014314);
    MD5_STEP(I, b, c, d, a, x[13], 21, 0x4e0811a1);
    MD5_STEP(I, a, b, c, d, x[4], 6, 0xf7537e82);
    MD5_STEP(I, d, a, b, c, x[11], 10, 0xbd3af235);
    MD5_STEP(I, c, d, a, b, x[2], 15, 0x2ad7d2bb);
    MD5_STEP(I, b, c, d, a, x[9], 21, 0xeb86d391);

    a += a0;
    b += b0;
    c += c0;
    d += d0;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
  // The words are the message itself, which may be a secret.
  SecureWipe(x, sizeof x);
}

#undef MD5_STEP

}  // namespace

void Md5Init(Md5Context* pCtx) {
  pCtx->m_lCount[0] = pCtx->m_lCount[1] = 0;
  pCtx->m_lState[0] = 0x67452301;
  pCtx->m_lState[1] = 0xefcdab89;
  pCtx->m_lState[2] = 0x98badcfe;
  pCtx->m_lState[3] = 0x10325476;
}

void Md5Update(Md5Context* pCtx, const unsigned char* input, unsigned int len) {
  const unsigned int index = (pCtx->m_lCount[0] >> 3) & 0x3F;
  const uint32_t addBits = static_cast<uint32_t>(len) << 3;
  pCtx->m_lCount[0] += addBits;
  if (pCtx->m_lCount[0] < addBits) ++pCtx->m_lCount[1];
  pCtx->m_lCount[1] += static_cast<uint32_t>(len) >> 29;

  unsigned int i = 0;
  if (index > 0) {
    const unsigned int partLen = 64 - index;
    if (len < partLen) {
      if (len > 0) std::memcpy(pCtx->m_szBuffer + index, input, len);
      return;
    }
    std::memcpy(pCtx->m_szBuffer + index, input, partLen);
    Md5Transform(pCtx->m_lState, pCtx->m_szBuffer, 1);
    i = partLen;
  }
  // Whole blocks go straight from the input, without a copy through the buffer.
  const unsigned int blocks = (len - i) / 64;
  if (blocks > 0) Md5Transform(pCtx->m_lState, input + i, blocks);
  i += 64 * blocks;
  if (len > i) std::memcpy(pCtx->m_szBuffer, input + i, len - i);
}

void Md5Final(unsigned char digest[16], Md5Context* pCtx) {
  const unsigned char* pad = ServiceContext::Instance().Tables().md5Pad;
  unsigned char* buffer = pCtx->m_szBuffer;
  // The bytes two updates of the pad and the bit count would feed, written straight into the
  // block: on the short texts we digest, the updates' bookkeeping cost as much as the copying.
  const unsigned int index = (pCtx->m_lCount[0] >> 3) & 0x3F;
  if (index < 56) {
    std::memcpy(buffer + index, pad, 56 - index);
  } else {
    std::memcpy(buffer + index, pad, 64 - index);
    Md5Transform(pCtx->m_lState, buffer, 1);
    std::memcpy(buffer, pad + 64 - index, 56);
  }
  StoreLe32(buffer + 56, pCtx->m_lCount[0]);
  StoreLe32(buffer + 60, pCtx->m_lCount[1]);
  Md5Transform(pCtx->m_lState, buffer, 1);

  for (int i = 0; i < 4; ++i) StoreLe32(digest + 4 * i, pCtx->m_lState[i]);
  SecureWipe(pCtx, sizeof *pCtx);
}

void Md5UpdateString(Md5Context* pCtx, const std::string& data) {
  // The update counts in unsigned int; feed texts beyond that range in pieces.
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  for (size_t left = data.size(); left > 0;) {
    const auto piece = static_cast<unsigned int>(std::min<size_t>(left, UINT_MAX & ~63u));
    Md5Update(pCtx, p, piece);
    p += piece;
    left -= piece;
  }
}

std::string Md5Digest(const std::string& data) {
  Md5Context ctx;
  Md5Init(&ctx);
  Md5UpdateString(&ctx, data);
  unsigned char digest[16];
  Md5Final(digest, &ctx);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}
