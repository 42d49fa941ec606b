// DES and triple DES (three independent keys, encrypt-decrypt-encrypt) in CBC mode.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Des3CbcUpdate with a count that is not a multiple of the block size.
inline constexpr int E_DES3_ERR_INPUT_LENGTH = 0x406;

struct Des3CbcContext {
  uint32_t m_lSchedule[3][32];  // applied in order 1, 2, 3; two words a round
  uint32_t m_lChain[2];         // IV or previous ciphertext block, big-endian halves
  int m_nEncrypt;               // nonzero encrypts
};

// Builds the 16 round keys of the 8-byte key, in reverse order when encrypt is 0.
// The low bit of each key byte (parity) is ignored.
void DesKeySchedule(uint32_t sk[32], const unsigned char key[8], int encrypt);
// Runs one block, held as two big-endian halves, through DES with the schedule sk.
void DesBlock(uint32_t block[2], const uint32_t sk[32]);

// Prepares ctx for the 24-byte key (K1, K2, K3) and the 8-byte IV; encrypt nonzero encrypts.
void Des3CbcInit(Des3CbcContext* pCtx, const unsigned char key[24], const unsigned char iv[8],
                 int encrypt);
// Processes n bytes from in to out, chaining across calls. 0, or E_DES3_ERR_INPUT_LENGTH
// when n is not a multiple of 8 (then nothing is written and ctx is unchanged).
int Des3CbcUpdate(Des3CbcContext* pCtx, unsigned char* out, const unsigned char* in,
                  unsigned int n);

// Triple-DES-CBC over data completed with zero bytes to a multiple of 8; the key is completed
// with zero bytes or cut to 24 bytes, the IV to 8. Nothing is removed from the result.
std::string Des3CbcCrypt(const std::string& data, const std::string& key, const std::string& iv,
                         int encrypt);
// The same for len bytes at data, with the key and IV already complete.
std::string Des3CbcCrypt(const unsigned char* data, size_t len, const unsigned char key[24],
                         const unsigned char iv[8], int encrypt);
