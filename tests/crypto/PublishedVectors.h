// Published answers for MD5 and (triple) DES, each labelled with its source. The service's own
// primitives and the simulator's OpenSSL code are both held to these, so neither judges the
// other unchecked.
#pragma once

namespace vectors {

struct DigestAnswer {
  const char* szMessage;
  const char* szDigest;  // lowercase hex
};

// RFC 1321, appendix A.5 (test suite).
inline constexpr DigestAnswer kMd5Rfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

struct CipherAnswer {
  const char* szSource;
  const char* szKey;  // K1 K2 K3, hex
  const char* szIv;   // hex; all zero for the codebook answers
  const char* szPlain;
  const char* szCipher;
};

// Electronic-codebook answers, block by block. Single-DES answers run as triple DES with
// K1 = K2 = K3, which reduces to one DES pass.
inline constexpr CipherAnswer kDes3Ecb[] = {
    {"SP 800-67 appendix B sample", "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123",
     "0000000000000000",
     "54686520717566636B2062726F776E20666F78206A756D70",  // "The qufck brown fox jump"
     "A826FD8CE53B855FCCE21C8112256FE668D5C05DD9B6B900"},
    {"SP 800-20 variable plaintext, round 1", "010101010101010101010101010101010101010101010101",
     "0000000000000000", "8000000000000000", "95F8A5E5DD31D900"},
    {"SP 800-20 variable plaintext, round 2", "010101010101010101010101010101010101010101010101",
     "0000000000000000", "4000000000000000", "DD7F121CA5015619"},
    {"SP 800-20 variable key, round 1", "800101010101010180010101010101018001010101010101",
     "0000000000000000", "0000000000000000", "95A8D72813DAA94D"},
    {"SP 800-20 variable key, round 2", "400101010101010140010101010101014001010101010101",
     "0000000000000000", "0000000000000000", "0EEC1487DD8C26D5"},
    {"FIPS 81 table B1 (ECB)", "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF",
     "0000000000000000",
     "4E6F77206973207468652074696D6520666F7220616C6C20",  // "Now is the time for all "
     "3FA40E8A984D48156A271787AB8883F9893D51EC4B563B53"},
};

// Chaining across three blocks.
inline constexpr CipherAnswer kDes3CbcFips81 = {
    "FIPS 81 table C1 (CBC)", "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF",
    "1234567890ABCDEF",
    "4E6F77206973207468652074696D6520666F7220616C6C20",  // "Now is the time for all "
    "E5C7CDDE872BF27C43E934008C389C0F683788499A7C05F6"};

}  // namespace vectors
