#include "crypto/Des3Cbc.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "crypto/Bytes.h"
#include "src/ServiceContext/ServiceContext.h"

namespace {

// FIPS 46-3 key schedule: permuted choice 1 (bit 1 = most significant bit of the key),
// permuted choice 2 (bit 1 = most significant bit of C || D), and the left shifts per round.
static constexpr uint8_t kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                     10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                     63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                     14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
static constexpr uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
                                     23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
                                     41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
                                     44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
static constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// The two permuted choices as one look-up per byte instead of one test per bit; applying them
// bit by bit made the key set-up cost seven times OpenSSL's.
struct KeyTables {
  // Key byte i (its upper seven bits: PC-1 skips the parity bit) -> its bits of C || D, with
  // C || D held in the low 56 bits, bit 1 of C || D the most significant.
  uint64_t pc1[8][128];
  // Byte j of C || D (j = 0 the least significant) -> its bits of the round key, already in the
  // two words Round reads: groups 2, 4, 6, 8 in the high word, groups 1, 3, 5, 7 in the low one.
  uint64_t pc2[7][256];
};

constexpr KeyTables BuildKeyTables() {
  KeyTables t{};
  for (int i = 0; i < 8; ++i) {
    for (int v = 0; v < 128; ++v) {
      for (int j = 0; j < 56; ++j) {
        const int bit = kPc1[j] - 1 - 8 * i;  // 0 = most significant bit of key byte i
        if (bit >= 0 && bit < 7 && ((v >> (6 - bit)) & 1)) t.pc1[i][v] |= uint64_t{1} << (55 - j);
      }
    }
  }
  for (int j = 0; j < 7; ++j) {
    for (int v = 0; v < 256; ++v) {
      for (int o = 0; o < 48; ++o) {
        const int pos = 56 - kPc2[o] - 8 * j;  // bit of byte j, 0 = least significant
        if (pos < 0 || pos >= 8 || !((v >> pos) & 1)) continue;
        const int group = o / 6;
        const int shift = 24 - 8 * (group / 2) + (5 - o % 6) + (group % 2 ? 32 : 0);
        t.pc2[j][v] |= uint64_t{1} << shift;
      }
    }
  }
  return t;
}

static constexpr KeyTables kKeyTables = BuildKeyTables();

// Rotates C and D, the two 28-bit halves of cd, left by s bits each.
inline uint64_t RotateHalves(uint64_t cd, int s) {
  const uint64_t low = (uint64_t{1} << s) - 1;
  const uint64_t wrapped = (low << 28) | low;  // where each half's top bits come round
  const uint64_t kept = ((uint64_t{1} << 56) - 1) & ~wrapped;
  return ((cd << s) & kept) | ((cd >> (28 - s)) & wrapped);
}

inline uint64_t Pc2(uint64_t cd) {
  const uint64_t(*t)[256] = kKeyTables.pc2;
  return t[0][cd & 0xFF] | t[1][(cd >> 8) & 0xFF] | t[2][(cd >> 16) & 0xFF] |
         t[3][(cd >> 24) & 0xFF] | t[4][(cd >> 32) & 0xFF] | t[5][(cd >> 40) & 0xFF] |
         t[6][cd >> 48];
}

inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Exchanges the bits of b selected by mask with those of a selected by mask << shift.
inline void SwapBits(uint32_t& a, uint32_t& b, int shift, uint32_t mask) {
  const uint32_t t = ((a >> shift) ^ b) & mask;
  b ^= t;
  a ^= t << shift;
}

// The initial permutation as five exchanges; both halves come out rotated left by one bit,
// the form the combined tables expect.
inline void InitialPermutation(uint32_t& l, uint32_t& r) {
  SwapBits(l, r, 4, 0x0F0F0F0F);
  SwapBits(l, r, 16, 0x0000FFFF);
  SwapBits(r, l, 2, 0x33333333);
  SwapBits(r, l, 8, 0x00FF00FF);
  r = Rotl(r, 1);
  const uint32_t t = (l ^ r) & 0xAAAAAAAA;
  l ^= t;
  r ^= t;
  l = Rotl(l, 1);
}

// The exact inverse of InitialPermutation.
inline void FinalPermutation(uint32_t& l, uint32_t& r) {
  l = Rotr(l, 1);
  const uint32_t t = (l ^ r) & 0xAAAAAAAA;
  l ^= t;
  r ^= t;
  r = Rotr(r, 1);
  SwapBits(r, l, 8, 0x00FF00FF);
  SwapBits(r, l, 2, 0x33333333);
  SwapBits(l, r, 16, 0x0000FFFF);
  SwapBits(l, r, 4, 0x0F0F0F0F);
}

// One round: y ^= f(x, k). x is rotated left by one, so groups 8, 6, 4, 2 sit in the low six
// bits of each byte and groups 7, 5, 3, 1 do after a rotation right by four.
inline void Round(uint32_t x, uint32_t& y, const uint32_t* k, const uint32_t (*sp)[64]) {
  uint32_t t = k[0] ^ x;
  y ^= sp[7][t & 0x3F] ^ sp[5][(t >> 8) & 0x3F] ^ sp[3][(t >> 16) & 0x3F] ^
       sp[1][(t >> 24) & 0x3F];
  t = k[1] ^ Rotr(x, 4);
  y ^= sp[6][t & 0x3F] ^ sp[4][(t >> 8) & 0x3F] ^ sp[2][(t >> 16) & 0x3F] ^
       sp[0][(t >> 24) & 0x3F];
}

inline void Rounds(uint32_t& l, uint32_t& r, const uint32_t* sk, const uint32_t (*sp)[64]) {
  for (int i = 0; i < 8; ++i, sk += 4) {
    Round(r, l, sk, sp);
    Round(l, r, sk + 2, sp);
  }
}

inline void Des3Block(uint32_t block[2], const uint32_t (*schedule)[32],
                      const uint32_t (*sp)[64]) {
  uint32_t l = block[0];
  uint32_t r = block[1];
  // The final and initial permutations between the three passes cancel, so they are left out.
  InitialPermutation(l, r);
  Rounds(l, r, schedule[0], sp);
  Rounds(r, l, schedule[1], sp);
  Rounds(l, r, schedule[2], sp);
  FinalPermutation(r, l);
  block[0] = r;
  block[1] = l;
}

}  // namespace

void DesKeySchedule(uint32_t sk[32], const unsigned char key[8], int encrypt) {
  uint64_t cd = 0;  // C || D
  for (int i = 0; i < 8; ++i) cd |= kKeyTables.pc1[i][key[i] >> 1];

  uint32_t* pKey = encrypt ? sk : sk + 30;
  const int step = encrypt ? 2 : -2;
  // Unrolled, every shift count is a constant and both halves rotate in five operations.
#pragma GCC unroll 16
  for (int round = 0; round < 16; ++round) {
    cd = RotateHalves(cd, kShifts[round]);
    const uint64_t roundKey = Pc2(cd);
    pKey[0] = static_cast<uint32_t>(roundKey >> 32);
    pKey[1] = static_cast<uint32_t>(roundKey);
    pKey += step;
  }
  SecureWipe(&cd, sizeof cd);
}

void DesBlock(uint32_t block[2], const uint32_t sk[32]) {
  const uint32_t(*sp)[64] = ServiceContext::Instance().Tables().desSp;
  uint32_t l = block[0];
  uint32_t r = block[1];
  InitialPermutation(l, r);
  Rounds(l, r, sk, sp);
  FinalPermutation(r, l);
  block[0] = r;
  block[1] = l;
}

void Des3CbcInit(Des3CbcContext* pCtx, const unsigned char key[24], const unsigned char iv[8],
                 int encrypt) {
  pCtx->m_nEncrypt = encrypt;
  pCtx->m_lChain[0] = LoadBe32(iv);
  pCtx->m_lChain[1] = LoadBe32(iv + 4);
  if (encrypt) {
    DesKeySchedule(pCtx->m_lSchedule[0], key, 1);
    DesKeySchedule(pCtx->m_lSchedule[1], key + 8, 0);
    DesKeySchedule(pCtx->m_lSchedule[2], key + 16, 1);
  } else {
    DesKeySchedule(pCtx->m_lSchedule[0], key + 16, 0);
    DesKeySchedule(pCtx->m_lSchedule[1], key + 8, 1);
    DesKeySchedule(pCtx->m_lSchedule[2], key, 0);
  }
}

int Des3CbcUpdate(Des3CbcContext* pCtx, unsigned char* out, const unsigned char* in,
                  unsigned int n) {
  if (n % 8 != 0) return E_DES3_ERR_INPUT_LENGTH;
  const uint32_t(*sp)[64] = ServiceContext::Instance().Tables().desSp;
  uint32_t block[2];
  uint32_t cipher[2];
  for (unsigned int i = 0; i < n; i += 8) {
    block[0] = LoadBe32(in + i);
    block[1] = LoadBe32(in + i + 4);
    if (pCtx->m_nEncrypt) {
      block[0] ^= pCtx->m_lChain[0];
      block[1] ^= pCtx->m_lChain[1];
      Des3Block(block, pCtx->m_lSchedule, sp);
      pCtx->m_lChain[0] = block[0];
      pCtx->m_lChain[1] = block[1];
    } else {
      cipher[0] = block[0];
      cipher[1] = block[1];
      Des3Block(block, pCtx->m_lSchedule, sp);
      block[0] ^= pCtx->m_lChain[0];
      block[1] ^= pCtx->m_lChain[1];
      pCtx->m_lChain[0] = cipher[0];
      pCtx->m_lChain[1] = cipher[1];
    }
    // Stored after the input is read: out may be the same area as in.
    StoreBe32(out + i, block[0]);
    StoreBe32(out + i + 4, block[1]);
  }
  SecureWipe(block, sizeof block);
  SecureWipe(cipher, sizeof cipher);
  return 0;
}

std::string Des3CbcCrypt(const unsigned char* data, size_t len, const unsigned char key[24],
                         const unsigned char iv[8], int encrypt) {
  // The data completed with zero bytes to whole blocks, then ciphered in place: block by block
  // into a fresh string cost a call and a copy per 8 bytes for the same result.
  std::string result((len + 7) / 8 * 8, '\0');
  if (len > 0) std::memcpy(&result[0], data, len);

  Des3CbcContext ctx;
  Des3CbcInit(&ctx, key, iv, encrypt ? 1 : 0);
  auto* p = reinterpret_cast<unsigned char*>(&result[0]);
  // The update counts in unsigned int; longer data goes in pieces, chained through ctx.
  for (size_t left = result.size(); left > 0;) {
    const auto piece = static_cast<unsigned int>(std::min<size_t>(left, UINT_MAX & ~7u));
    Des3CbcUpdate(&ctx, p, p, piece);
    p += piece;
    left -= piece;
  }
  SecureWipe(&ctx, sizeof ctx);
  return result;
}

std::string Des3CbcCrypt(const std::string& data, const std::string& key, const std::string& iv,
                         int encrypt) {
  unsigned char fullKey[24] = {};
  std::memcpy(fullKey, key.data(), std::min<size_t>(key.size(), sizeof fullKey));
  unsigned char fullIv[8] = {};
  std::memcpy(fullIv, iv.data(), std::min<size_t>(iv.size(), sizeof fullIv));
  std::string result = Des3CbcCrypt(reinterpret_cast<const unsigned char*>(data.data()),
                                    data.size(), fullKey, fullIv, encrypt);
  SecureWipe(fullKey, sizeof fullKey);
  return result;
}
