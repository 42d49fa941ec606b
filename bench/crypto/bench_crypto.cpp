// Our digest, cipher and challenge answer beside OpenSSL's low-level calls on the same data, at
// the sizes the protocol really uses. Each pair runs interleaved repetitions in one process and
// the ratio of their medians is printed at the end (above 1 means ours is faster).
//
// The low-level calls are the anchor because the EVP one-shots fetch their algorithm on every
// call, which would flatter us at small sizes. OpenSSL 3 marks them deprecated; this program
// alone is built with that warning silenced.
#include <benchmark/benchmark.h>
#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/md5.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchMedians.h"
#include "crypto/Credentials.h"
#include "crypto/Des3Cbc.h"
#include "crypto/Md5.h"
#include "src/ServiceContext/ServiceContext.h"
#include "tools/simcrypto/SimCrypto.h"

namespace {

// Short repetitions, many of them: the finer the interleaving, the less a burst of load on the
// shared machine lands on one side of a pair only.
constexpr int kRepetitions = 15;
constexpr double kMinTime = 0.1;
constexpr size_t kSizes[] = {8, 64, 1024};

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

const std::string& Data() {
  static const std::string data = RandomBytes(1024, 1);
  return data;
}
// As the challenge passes it: 32 bytes, of which the cipher uses the first 24.
const std::string& Key() {
  static const std::string key = RandomBytes(32, 2);
  return key;
}
const std::string& Iv() {
  static const std::string iv = RandomBytes(8, 3);
  return iv;
}

const unsigned char* Bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

size_t Size(const benchmark::State& state) { return static_cast<size_t>(state.range(0)); }

// The anchors, each handing back its result as a byte string, the form every caller of ours
// receives. The key set-up is part of every call on both sides: there is no key cache.
std::string OpenSslDes3Decrypt(const unsigned char* data, size_t len, const unsigned char* key,
                               const unsigned char* iv8) {
  DES_cblock keys[3];
  std::memcpy(keys, key, sizeof keys);
  DES_key_schedule ks[3];
  for (int i = 0; i < 3; ++i) DES_set_key_unchecked(&keys[i], &ks[i]);
  DES_cblock iv;
  std::memcpy(iv, iv8, sizeof iv);
  std::string plain(len, '\0');
  DES_ede3_cbc_encrypt(data, reinterpret_cast<unsigned char*>(&plain[0]), static_cast<long>(len),
                       &ks[0], &ks[1], &ks[2], &iv, DES_DECRYPT);
  return plain;
}

std::string OpenSslMd5(const std::string& data) {
  unsigned char raw[MD5_DIGEST_LENGTH];
  MD5(Bytes(data), data.size(), raw);
  return std::string(reinterpret_cast<const char*>(raw), sizeof raw);
}

// The same steps as ComputePw on the low-level calls: the pair key, the Base64 text completed
// and decoded, the decryption, and the uppercase hex digest of number, password and random.
std::string OpenSslComputePw(const std::string& number, const std::string& password,
                             const std::string& rdes) {
  unsigned char key[2 * MD5_DIGEST_LENGTH];
  const std::string np = number + password;
  const std::string pn = password + number;
  MD5(Bytes(np), np.size(), key);
  MD5(Bytes(pn), pn.size(), key + MD5_DIGEST_LENGTH);

  std::string text = rdes;
  while (text.size() % 4 != 0) text.push_back('=');
  std::string decoded(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&decoded[0]), Bytes(text),
                                static_cast<int>(text.size()));
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  decoded.resize(n < 0 ? 0 : static_cast<size_t>(n) - pad);

  std::string random;
  if (decoded.size() >= 8) {
    std::string cipher = decoded.substr(8);
    cipher.resize((cipher.size() + 7) / 8 * 8, '\0');
    random = OpenSslDes3Decrypt(Bytes(cipher), cipher.size(), key, Bytes(decoded));
  }

  const std::string all = np + random;
  unsigned char digest[MD5_DIGEST_LENGTH];
  MD5(Bytes(all), all.size(), digest);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string pw(2 * sizeof digest, '\0');
  for (size_t i = 0; i < sizeof digest; ++i) {
    pw[2 * i] = kDigits[digest[i] >> 4];
    pw[2 * i + 1] = kDigits[digest[i] & 0x0F];
  }
  return pw;
}

const std::string kNumber = "80001234";
const std::string kPassword = "s3cret";

// A challenge of the usual size: Base64 of the IV and two ciphertext blocks.
const std::string& Rdes() {
  static const std::string rdes =
      simcrypto::EncryptWithPairKey(kNumber, kPassword, RandomBytes(16, 4), RandomBytes(8, 5));
  return rdes;
}

void BM_Des3CbcCrypt_Ours(benchmark::State& state) {
  const std::string data = Data().substr(0, Size(state));
  for (auto _ : state) {
    std::string plain = Des3CbcCrypt(data, Key(), Iv(), 0);
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_Des3CbcCrypt_OpenSsl(benchmark::State& state) {
  const std::string data = Data().substr(0, Size(state));
  for (auto _ : state) {
    std::string plain = OpenSslDes3Decrypt(Bytes(data), data.size(), Bytes(Key()), Bytes(Iv()));
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_Md5Digest_Ours(benchmark::State& state) {
  const std::string data = Data().substr(0, Size(state));
  for (auto _ : state) {
    std::string digest = Md5Digest(data);
    benchmark::DoNotOptimize(digest.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_Md5Digest_OpenSsl(benchmark::State& state) {
  const std::string data = Data().substr(0, Size(state));
  for (auto _ : state) {
    std::string digest = OpenSslMd5(data);
    benchmark::DoNotOptimize(digest.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_ComputePw_Ours(benchmark::State& state) {
  ServiceContext::Instance().SetCredentialSource(&kNumber, &kPassword);
  for (auto _ : state) {
    std::string pw = ComputePw(Rdes());
    benchmark::DoNotOptimize(pw.data());
  }
  ServiceContext::Instance().SetCredentialSource(nullptr, nullptr);
}

void BM_ComputePw_OpenSsl(benchmark::State& state) {
  for (auto _ : state) {
    std::string pw = OpenSslComputePw(kNumber, kPassword, Rdes());
    benchmark::DoNotOptimize(pw.data());
  }
}

// Both sides of every pair must give the same bytes, or the ratios would compare different work.
bool SameResults() {
  bool same = true;
  for (size_t size : kSizes) {
    const std::string data = Data().substr(0, size);
    same &= Des3CbcCrypt(data, Key(), Iv(), 0) ==
            OpenSslDes3Decrypt(Bytes(data), data.size(), Bytes(Key()), Bytes(Iv()));
    same &= Md5Digest(data) == OpenSslMd5(data);
  }
  ServiceContext::Instance().SetCredentialSource(&kNumber, &kPassword);
  same &= ComputePw(Rdes()) == OpenSslComputePw(kNumber, kPassword, Rdes());
  ServiceContext::Instance().SetCredentialSource(nullptr, nullptr);
  return same;
}

void SizeArgs(benchmark::internal::Benchmark* b) {
  for (size_t size : kSizes) b->Arg(static_cast<int64_t>(size));
  b->Repetitions(kRepetitions)->MinTime(kMinTime)->ReportAggregatesOnly(true);
}

BENCHMARK(BM_Des3CbcCrypt_Ours)->Apply(SizeArgs);
BENCHMARK(BM_Des3CbcCrypt_OpenSsl)->Apply(SizeArgs);
BENCHMARK(BM_Md5Digest_Ours)->Apply(SizeArgs);
BENCHMARK(BM_Md5Digest_OpenSsl)->Apply(SizeArgs);
BENCHMARK(BM_ComputePw_Ours)->Repetitions(kRepetitions)->MinTime(kMinTime)->ReportAggregatesOnly(true);
BENCHMARK(BM_ComputePw_OpenSsl)->Repetitions(kRepetitions)->MinTime(kMinTime)->ReportAggregatesOnly(true);

void PrintRatio(const MedianReporter& reporter, const char* label, const std::string& base,
                const std::string& args) {
  const double ours = reporter.Median(base + "_Ours", args);
  const double theirs = reporter.Median(base + "_OpenSsl", args);
  if (ours <= 0 || theirs <= 0) return;
  const double ratio = theirs / ours;  // OpenSSL's median over ours
  std::printf("%-22s %6s: %.2fx OpenSSL low-level (target >= 1.0) %s\n", label,
              args.empty() ? "" : (args + " B").c_str(), ratio, ratio >= 1.0 ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  if (!SameResults()) {
    std::fprintf(stderr, "ours and OpenSSL's low-level calls disagree; no figures\n");
    return 1;
  }
  MedianReporter reporter;
  if (!RunInterleavedInto(argc, argv, reporter)) return 1;

  for (size_t size : kSizes) {
    PrintRatio(reporter, "Des3CbcCrypt decrypt", "BM_Des3CbcCrypt", std::to_string(size));
  }
  for (size_t size : kSizes) {
    PrintRatio(reporter, "Md5Digest", "BM_Md5Digest", std::to_string(size));
  }
  PrintRatio(reporter, "ComputePw (8 + 16 B)", "BM_ComputePw", "");
  return 0;
}
