// Runs a harness without libFuzzer, so that every compiler and the sanitizer build exercise it
// under CTest: every file of the corpus, then a fixed number of mutations of them drawn from a
// seeded generator, so a run replays exactly the same inputs every time.
//
//   fuzz_<harness> [--iterations N] [--seed S] [--huge BYTES] [--max-size BYTES] [--dict FILE]
//                  PATH...
//
// A PATH is a folder (its files, in name order) or one file. A dictionary in libFuzzer's form
// adds its tokens to the ones inserted by mutation. When an input kills the process, the input
// is written to crash-<harness> in the working folder first.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"

#if defined(__SANITIZE_ADDRESS__)
#define WEM_REPLAY_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WEM_REPLAY_SANITIZED 1
#endif
#endif
#ifdef WEM_REPLAY_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

using Bytes = std::string;

// As libFuzzer caps its inputs by default; size beyond it is the huge inputs' job.
constexpr size_t kDefaultMaxSize = 4096;
constexpr size_t kDefaultHugeSize = 1024 * 1024;
constexpr int kHugeCount = 4;
constexpr unsigned kInputSeconds = 30;  // one input taking longer counts as a hang

// Read by the death hooks, which may run in a signal handler: plain data only.
const uint8_t* g_pCurrent = nullptr;
size_t g_nCurrent = 0;
char g_szCrashFile[256] = "crash-input";

void WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n <= 0) return;
    p += n;
    size -= static_cast<size_t>(n);
  }
}

void WriteStderr(const char* text) { WriteAll(2, text, std::strlen(text)); }

// Async-signal-safe: only open, write and close.
void SaveCurrentInput() {
  if (g_pCurrent == nullptr) return;
  int fd = open(g_szCrashFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  WriteAll(fd, g_pCurrent, g_nCurrent);
  close(fd);
  WriteStderr("replay: the failing input was written to ");
  WriteStderr(g_szCrashFile);
  WriteStderr("\n");
  g_pCurrent = nullptr;
}

void OnFatalSignal(int sig) {
  if (sig == SIGALRM) WriteStderr("replay: one input ran too long\n");
  SaveCurrentInput();
  signal(sig == SIGALRM ? SIGABRT : sig, SIG_DFL);
  raise(sig == SIGALRM ? SIGABRT : sig);
}

void InstallDeathHooks(const char* harness) {
  std::snprintf(g_szCrashFile, sizeof g_szCrashFile, "crash-%s", harness);
  // A failed check aborts; the sanitizers leave SIGABRT alone.
  signal(SIGABRT, OnFatalSignal);
  signal(SIGALRM, OnFatalSignal);
#ifdef WEM_REPLAY_SANITIZED
  // The sanitizers own the fault signals and call this before they exit.
  __sanitizer_set_death_callback(SaveCurrentInput);
#else
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) signal(sig, OnFatalSignal);
#endif
}

void RunOne(const Bytes& input) {
  // An allocation of exactly the input's size, so a read past its end meets the sanitizer.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[input.size()]);
  std::copy(input.begin(), input.end(), exact.get());
  g_pCurrent = exact.get();
  g_nCurrent = input.size();
  alarm(kInputSeconds);
  LLVMFuzzerTestOneInput(exact.get(), input.size());
  alarm(0);
  g_pCurrent = nullptr;
}

bool ReadFile(const std::filesystem::path& path, Bytes* pBytes) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  pBytes->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return true;
}

bool LoadCorpus(const std::vector<std::string>& paths, std::vector<Bytes>* pCorpus) {
  for (const std::string& arg : paths) {
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(arg, ec)) {
      for (const auto& entry : std::filesystem::directory_iterator(arg, ec)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
      std::sort(files.begin(), files.end());
    } else {
      files.emplace_back(arg);
    }
    for (const auto& file : files) {
      Bytes bytes;
      if (!ReadFile(file, &bytes)) {
        std::fprintf(stderr, "replay: cannot read %s\n", file.string().c_str());
        return false;
      }
      pCorpus->push_back(std::move(bytes));
    }
  }
  return true;
}

// The mutations libFuzzer would try first, over one generator whose output the standard fixes.
class CMutator {
 public:
  CMutator(const std::vector<Bytes>& corpus, const std::vector<Bytes>& dictionary, uint64_t seed,
           size_t hugeSize, size_t maxSize)
      : m_vecCorpus(corpus),
        m_vecDictionary(dictionary),
        m_rng(seed),
        m_nHugeSize(hugeSize),
        m_nMaxSize(maxSize) {}

  size_t Below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(m_rng() % n); }

  Bytes Mutate(Bytes input) {
    const size_t rounds = 1 + Below(4);
    for (size_t i = 0; i < rounds; ++i) MutateOnce(input);
    if (input.size() > m_nMaxSize) input.resize(m_nMaxSize);
    return input;
  }

  // The huge size: one corpus file over and over, one byte over and over, or a file's head
  // repeated (deep nesting when the head opens an element) followed by the file.
  Bytes Huge() {
    const Bytes& base = Pick();
    Bytes out;
    out.reserve(m_nHugeSize + base.size());
    switch (Below(3)) {
      case 0:
        if (base.empty()) return Bytes(m_nHugeSize, 'A');
        while (out.size() < m_nHugeSize) out += base;
        break;
      case 1:
        out.assign(m_nHugeSize, base.empty() ? '<' : base[Below(base.size())]);
        break;
      default: {
        const Bytes head = base.substr(0, 1 + Below(std::min<size_t>(base.size(), 16)));
        while (out.size() < m_nHugeSize) out += head;
        out += base;
        break;
      }
    }
    return out;
  }

  const Bytes& Pick() { return m_vecCorpus[Below(m_vecCorpus.size())]; }

 private:
  static constexpr unsigned char kBytes[] = {'<', '>', '/', '"', '\'', '=', '&', ';', ':', ',',
                                             '|', ' ', '\r', '\n', '\t', '\0', 0x7F, 0x80, 0xC3,
                                             0xFF, '0', '9', '-', '+', '[', ']', '%', '!', '?'};
  static constexpr const char* kTokens[] = {
      "<", "</", "/>", "<![CDATA[", "]]>", "&amp;", "&#0;", "&#13;", "&#x10FFFF;", "&bogus;",
      "\r\n", "\r\n\r\n", "==", "%s%n", "\xEF\xBB\xBF"};
  static constexpr const char* kNumbers[] = {"0", "-1", "2147483647", "2147483648",
                                             "-2147483649", "99999999999999999999"};

  unsigned char AnyByte() {
    return Below(2) ? static_cast<unsigned char>(m_rng()) : kBytes[Below(sizeof kBytes)];
  }

  void MutateOnce(Bytes& s) {
    const size_t pos = Below(s.size() + 1);
    switch (Below(9)) {
      case 0:
        if (!s.empty()) s[Below(s.size())] ^= static_cast<char>(1u << Below(8));
        break;
      case 1:
        if (!s.empty()) s[Below(s.size())] = static_cast<char>(AnyByte());
        break;
      case 2: {
        const size_t n = 1 + Below(8);
        for (size_t i = 0; i < n; ++i) s.insert(pos, 1, static_cast<char>(AnyByte()));
        break;
      }
      case 3:
        if (pos < s.size()) s.erase(pos, 1 + Below(std::max<size_t>(s.size() / 4, 16)));
        break;
      case 4:
        s.resize(Below(s.size() + 1));
        break;
      case 5: {  // a slice of itself, one or more times, somewhere else
        if (s.empty()) break;
        const size_t from = Below(s.size());
        const Bytes slice = s.substr(from, 1 + Below(64));
        const size_t times = 1 + Below(8);
        for (size_t i = 0; i < times; ++i) s.insert(pos, slice);
        break;
      }
      case 6: {  // head of this, tail of another file
        const Bytes& other = Pick();
        s = s.substr(0, pos) + other.substr(Below(other.size() + 1));
        break;
      }
      case 7:
        if (!m_vecDictionary.empty() && Below(2)) {
          s.insert(pos, m_vecDictionary[Below(m_vecDictionary.size())]);
        } else {
          s.insert(pos, kTokens[Below(sizeof kTokens / sizeof kTokens[0])]);
        }
        break;
      default: {  // a number replaced by an edge value
        const size_t digit = s.find_first_of("0123456789", pos);
        if (digit == Bytes::npos) break;
        const size_t end = s.find_first_not_of("0123456789", digit);
        s.replace(digit, (end == Bytes::npos ? s.size() : end) - digit, kNumbers[Below(sizeof kNumbers / sizeof kNumbers[0])]);
        break;
      }
    }
  }

  const std::vector<Bytes>& m_vecCorpus;
  const std::vector<Bytes>& m_vecDictionary;
  std::mt19937_64 m_rng;
  size_t m_nHugeSize;
  size_t m_nMaxSize;
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// libFuzzer's dictionary lines: [name=]"token", with \\, \" and \xNN escapes; # starts a comment.
bool LoadDictionary(const std::string& path, std::vector<Bytes>* pTokens) {
  std::ifstream file(path);
  if (!file) {
    std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
    return false;
  }
  std::string line;
  while (std::getline(file, line)) {
    const size_t open = line.find('"');
    const size_t close = line.rfind('"');
    if (line.empty() || line[0] == '#' || open == std::string::npos || close <= open) continue;
    Bytes token;
    for (size_t i = open + 1; i < close; ++i) {
      if (line[i] != '\\' || i + 1 >= close) {
        token += line[i];
      } else if (line[i + 1] == 'x' && i + 3 < close && HexDigit(line[i + 2]) >= 0 &&
                 HexDigit(line[i + 3]) >= 0) {
        token += static_cast<char>(HexDigit(line[i + 2]) * 16 + HexDigit(line[i + 3]));
        i += 3;
      } else {
        token += line[++i];
      }
    }
    pTokens->push_back(std::move(token));
  }
  return true;
}

int Usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s [--iterations N] [--seed S] [--huge BYTES] [--max-size BYTES] "
               "[--dict FILE] PATH...\n",
               argv0);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  size_t nIterations = 0;
  uint64_t nSeed = 1;
  size_t nHugeSize = kDefaultHugeSize;
  size_t nMaxSize = kDefaultMaxSize;
  std::vector<Bytes> vecDictionary;
  std::vector<std::string> vecPaths;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--dict" && i + 1 < argc) {
      if (!LoadDictionary(argv[++i], &vecDictionary)) return 2;
    } else if ((arg == "--iterations" || arg == "--seed" || arg == "--huge" ||
                arg == "--max-size") &&
               i + 1 < argc) {
      const unsigned long long value = std::strtoull(argv[++i], nullptr, 10);
      if (arg == "--iterations") nIterations = static_cast<size_t>(value);
      else if (arg == "--seed") nSeed = value;
      else if (arg == "--huge") nHugeSize = static_cast<size_t>(value);
      else nMaxSize = static_cast<size_t>(value);
    } else if (arg.rfind("--", 0) == 0) {
      return Usage(argv[0]);
    } else {
      vecPaths.push_back(arg);
    }
  }
  if (vecPaths.empty()) return Usage(argv[0]);

  const std::string harness = std::filesystem::path(argv[0]).filename().string();
  InstallDeathHooks(harness.c_str());

  std::vector<Bytes> vecCorpus;
  if (!LoadCorpus(vecPaths, &vecCorpus)) return 2;
  RunOne(Bytes());
  for (const Bytes& input : vecCorpus) RunOne(input);
  const size_t nCorpus = vecCorpus.size();
  if (vecCorpus.empty()) vecCorpus.emplace_back();

  CMutator mutator(vecCorpus, vecDictionary, nSeed, nHugeSize, nMaxSize);
  // Spread the huge inputs over the run rather than bunching them at one end.
  const size_t nHugeEvery = nIterations / (kHugeCount + 1);
  Bytes previous = mutator.Pick();
  for (size_t i = 1; i <= nIterations; ++i) {
    if (nHugeEvery > 0 && i % nHugeEvery == 0 && i / nHugeEvery <= kHugeCount) {
      RunOne(mutator.Huge());
      continue;
    }
    // Half the time build on the last mutant, to reach a few edits away from the corpus.
    Bytes input = mutator.Mutate(mutator.Below(2) ? previous : mutator.Pick());
    RunOne(input);
    previous = std::move(input);
  }
  std::printf("%s: %zu corpus files and %zu mutations (seed %llu) ran without a fault\n",
              harness.c_str(), nCorpus, nIterations, static_cast<unsigned long long>(nSeed));
  return 0;
}
