// The operating-system layer on POSIX (Linux): raw file calls, inih for INI files, iconv for
// code pages.
#include <fcntl.h>
#include <iconv.h>
#include <ini.h>
#include <langinfo.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>

#include "os/WemOs.h"

namespace wemos {

namespace {

constexpr mode_t kFolderMode = 0750;
constexpr mode_t kFileMode = 0640;
constexpr mode_t kWriteByOthers = S_IWGRP | S_IWOTH;

// Both ids are syscalls on Linux; a written line must not cost more than its file work.
// Trivially constructible: no TLS guard on the hot path.
struct Ids {
  int nTid;
  int nPid;
};
thread_local Ids t_ids;

void ForgetIdsInChild() {
  // The child's only thread is the one that forked: its cache holds the parent's ids.
  t_ids.nTid = 0;
  t_ids.nPid = 0;
}

const Ids& CurrentIds() {
  if (t_ids.nTid == 0) {
    static const int s_nAtFork = pthread_atfork(nullptr, nullptr, &ForgetIdsInChild);
    (void)s_nAtFork;
    t_ids.nTid = static_cast<int>(gettid());
    t_ids.nPid = static_cast<int>(getpid());
  }
  return t_ids;
}

void CopyCut(char* dst, size_t size, const char* src) {
  if (size == 0) return;
  size_t len = src ? strnlen(src, size - 1) : 0;
  if (len) memcpy(dst, src, len);
  dst[len] = '\0';
}

struct IniLookup {
  const char* pSection;
  const char* pKey;
  char* pValue;
  size_t nSize;
  bool bFound;
};

int OnIniValue(void* user, const char* section, const char* name, const char* value) {
  auto* pLookup = static_cast<IniLookup*>(user);
  // The first occurrence counts, as with the profile function the settings were written for.
  if (!pLookup->bFound && strcasecmp(section, pLookup->pSection) == 0 &&
      strcasecmp(name, pLookup->pKey) == 0) {
    CopyCut(pLookup->pValue, pLookup->nSize, value);
    pLookup->bFound = true;
  }
  return 1;
}

// config.ini, read whole into memory before it is parsed.
struct IniText {
  const char* pNext;
  const char* pEnd;
};

// Hands inih one line of the text: up to its line feed, a zero byte or inih's buffer, whichever
// comes first. The rest of the line is skipped, so neither an over-long line nor a zero byte
// makes its tail a line of its own.
char* ReadIniLine(char* str, int num, void* stream) {
  auto* pText = static_cast<IniText*>(stream);
  if (pText->pNext >= pText->pEnd || num <= 0) return nullptr;
  const size_t left = static_cast<size_t>(pText->pEnd - pText->pNext);
  const char* pFeed = static_cast<const char*>(memchr(pText->pNext, '\n', left));
  const size_t line = pFeed ? static_cast<size_t>(pFeed - pText->pNext) + 1 : left;
  size_t len = strnlen(pText->pNext, std::min(line, static_cast<size_t>(num) - 1));
  memcpy(str, pText->pNext, len);
  str[len] = '\0';
  pText->pNext += line;
  // inih takes an indented line as the continuation of the previous value, not as a key.
  size_t indent = strspn(str, " \t");
  if (indent) memmove(str, str + indent, len - indent + 1);
  return str;
}

// The whole of a regular file of at most kMaxIniSize bytes into text; false for anything else.
// Opened without blocking, so a FIFO cannot hang the load; read to a bound, so a file that grows
// while it is read (or a device) cannot make it spin.
bool ReadSmallFile(const char* path, std::unique_ptr<char[]>* pText, size_t* pLen) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st;
  bool bOk = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxIniSize;
  size_t len = 0;
  if (bOk) {
    pText->reset(new (std::nothrow) char[kMaxIniSize + 1]);
    bOk = *pText != nullptr;
  }
  while (bOk) {
    ssize_t n = read(fd, pText->get() + len, kMaxIniSize + 1 - len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      bOk = n == 0;
      break;
    }
    len += static_cast<size_t>(n);
    if (len > static_cast<size_t>(kMaxIniSize)) bOk = false;
  }
  close(fd);
  *pLen = len;
  return bOk;
}

bool IsOwnFolder(const struct stat& st, uid_t user) {
  return S_ISDIR(st.st_mode) && st.st_uid == user && (st.st_mode & kWriteByOthers) == 0;
}

// The only file the log writes to: no link in either sense, and the process's own.
bool IsOwnFile(const struct stat& st, uid_t user) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == user;
}

// Blocks SIGXFSZ on this thread while it lives, and takes back one the writes raised: a record
// raced past the file-size limit by another process must fail, not end the host.
class CFileSizeSignalGuard {
 public:
  explicit CFileSizeSignalGuard(bool bArmed) : m_bArmed(bArmed) {
    if (!m_bArmed) return;
    sigemptyset(&m_xfsz);
    sigaddset(&m_xfsz, SIGXFSZ);
    pthread_sigmask(SIG_BLOCK, &m_xfsz, &m_saved);
    m_bWasPending = Pending();
  }
  ~CFileSizeSignalGuard() {
    if (!m_bArmed) return;
    if (!m_bWasPending && Pending()) {
      const timespec zero{};
      sigtimedwait(&m_xfsz, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &m_saved, nullptr);
  }
  CFileSizeSignalGuard(const CFileSizeSignalGuard&) = delete;
  CFileSizeSignalGuard& operator=(const CFileSizeSignalGuard&) = delete;

 private:
  static bool Pending() {
    sigset_t pending;
    return sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ) == 1;
  }
  bool m_bArmed;
  bool m_bWasPending = false;
  sigset_t m_xfsz;
  sigset_t m_saved;
};

// Writes all of data or, failing part-way, cuts the part that went out away again.
bool WriteRecord(int fd, const char* data, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = write(fd, data + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done == len) return true;
  struct stat st;
  // Appended last, so the record's bytes are the file's last ones.
  if (done > 0 && fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(done)) {
    while (ftruncate(fd, st.st_size - static_cast<off_t>(done)) != 0 && errno == EINTR) {
    }
  }
  return false;
}

// One cached iconv descriptor per direction and thread: iconv_open loads tables and costs far
// more than a short conversion. Reopened when the thread's locale names another character set.
class CConverter {
 public:
  CConverter() = default;
  CConverter(const CConverter&) = delete;
  CConverter& operator=(const CConverter&) = delete;
  ~CConverter() { Close(); }

  // The descriptor from `from` to `to`, reset to its initial state; null when there is none.
  iconv_t Get(const char* to, const char* from) {
    if (!m_bOpen || strcmp(m_szTo, to) != 0 || strcmp(m_szFrom, from) != 0) {
      Close();
      CopyCut(m_szTo, sizeof m_szTo, to);
      CopyCut(m_szFrom, sizeof m_szFrom, from);
      m_cd = iconv_open(to, from);
      m_bOpen = true;
    }
    if (Ok()) iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
    return m_cd;
  }
  bool Ok() const { return m_bOpen && m_cd != None(); }

 private:
  static iconv_t None() { return reinterpret_cast<iconv_t>(-1); }
  void Close() {
    if (Ok()) iconv_close(m_cd);
    m_bOpen = false;
    m_cd = None();
  }
  iconv_t m_cd = None();
  bool m_bOpen = false;
  char m_szTo[64] = "";
  char m_szFrom[64] = "";
};

// Indexed by CodePage, so alternating directions do not reopen each other's descriptor.
thread_local CConverter t_toWide[2];
thread_local CConverter t_fromWide[2];

size_t PageIndex(CodePage page) { return page == CodePage::kUtf8 ? 0 : 1; }

const char* CharsetName(CodePage page) {
  return page == CodePage::kUtf8 ? "UTF-8" : nl_langinfo(CODESET);
}

// Converts inLen bytes, counting only when out is null. Input the target cannot take is skipped
// `skip` bytes at a time and stands as `repl` in the result: callers expect a substitute
// character, never a failed conversion. Returns the bytes produced.
size_t ConvertLossy(iconv_t cd, bool bOk, const char* in, size_t inLen, size_t skip,
                    const char* repl, size_t replLen, char* out, size_t room) {
  size_t total = 0;
  auto emit = [&](const char* bytes, size_t len) {
    if (out != nullptr) {
      const size_t fit = total < room ? std::min(len, room - total) : 0;
      memcpy(out + total, bytes, fit);
    }
    total += len;
  };
  if (!bOk) {
    // No converter for this locale: every unit stands as the replacement.
    for (size_t i = 0; i < inLen; i += skip) emit(repl, replLen);
    return total;
  }
  char chunk[256];
  char* src = const_cast<char*>(in);
  size_t left = inLen;
  while (left > 0) {
    char* dst = chunk;
    size_t space = sizeof chunk;
    const size_t rc = iconv(cd, &src, &left, &dst, &space);
    const int err = errno;
    emit(chunk, sizeof chunk - space);
    if (rc == static_cast<size_t>(-1) && err != E2BIG) {
      const size_t step = std::min(skip, left);
      src += step;
      left -= step;
      emit(repl, replLen);
    }
  }
  char* dst = chunk;
  size_t space = sizeof chunk;
  iconv(cd, nullptr, nullptr, &dst, &space);
  emit(chunk, sizeof chunk - space);
  return total;
}

}  // namespace

int ThreadId() noexcept { return CurrentIds().nTid; }

int ProcessId() noexcept { return CurrentIds().nPid; }

LocalTime LocalTimeNow() noexcept {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  return LocalTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                   local.tm_min,         local.tm_sec,     static_cast<int>(now.tv_nsec / 1000000)};
}

bool ExecutablePath(char* path, size_t size) noexcept {
  if (size == 0) return false;
  ssize_t n = readlink("/proc/self/exe", path, size);
  // A result that fills the buffer may have been cut.
  const bool bOk = n > 0 && static_cast<size_t>(n) < size;
  path[bOk ? n : 0] = '\0';
  return bOk;
}

void MakeFolder(const char* path) noexcept {
  // mkdir refuses an existing name, link or not; the file mask can only take bits away.
  mkdir(path, kFolderMode);
}

long long FileSizeLimit() noexcept {
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > static_cast<rlim_t>(LLONG_MAX)) {
    return LLONG_MAX;
  }
  return static_cast<long long>(limit.rlim_cur);
}

CLogFolder::~CLogFolder() { Close(); }

void CLogFolder::Close() noexcept {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
  m_bOk = false;
}

bool CLogFolder::Open(const char* path) noexcept {
  m_pPath = path;
  // One lstat a line: the folder held open is used only while the path still names it, so a
  // folder moved, replaced or made a link between lines is never written into. The held
  // descriptor keeps its inode from being reused.
  // Asked once a line (it is a system call): a host may change its user after loading us.
  m_uid = geteuid();
  struct stat st;
  if (lstat(path, &st) != 0 || !IsOwnFolder(st, m_uid)) {
    Close();
    return false;
  }
  if (m_fd >= 0 && st.st_dev == m_llDevice && st.st_ino == m_llInode) return m_bOk = true;
  Close();
  // O_PATH: the folder is only a base for the calls below, no read permission needed.
  m_fd = open(path, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (m_fd < 0 || fstat(m_fd, &st) != 0 || !IsOwnFolder(st, m_uid)) {
    Close();
    return false;
  }
  m_llDevice = st.st_dev;
  m_llInode = st.st_ino;
  return m_bOk = true;
}

FileInfo CLogFolder::Stat(const char* name) const noexcept {
  struct stat st;
  if (!m_bOk || fstatat(m_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return FileInfo{FileKind::kMissing, 0};
  }
  if (!IsOwnFile(st, m_uid)) return FileInfo{FileKind::kOther, 0};
  return FileInfo{FileKind::kRegular, static_cast<long long>(st.st_size)};
}

bool CLogFolder::Append(const char* name, const char* data, size_t len, long long limit) noexcept {
  if (!m_bOk) return false;
  // O_NONBLOCK: a FIFO planted under the name must not hang the open; the type check refuses it.
  int fd = openat(m_fd, name,
                  O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                  kFileMode);
  if (fd < 0) return false;
  struct stat st;
  bool bOk = fstat(fd, &st) == 0 && IsOwnFile(st, m_uid);
  // A file left writable by others (an older version) is narrowed; only after the checks above,
  // so no other file's mode is ever changed.
  if (bOk && (st.st_mode & kWriteByOthers) != 0) {
    bOk = fchmod(fd, st.st_mode & 07777 & ~kWriteByOthers) == 0;
  }
  bOk = bOk && static_cast<unsigned long long>(limit) >= len &&
        st.st_size <= limit - static_cast<long long>(len);
  if (bOk) {
    CFileSizeSignalGuard guard(limit != LLONG_MAX);
    bOk = WriteRecord(fd, data, len);
  }
  close(fd);
  return bOk;
}

bool CLogFolder::Remove(const char* name) noexcept {
  return m_bOk && unlinkat(m_fd, name, 0) == 0;
}

bool CLogFolder::Rename(const char* from, const char* to) noexcept {
  return m_bOk && renameat(m_fd, from, m_fd, to) == 0;
}

int CompareNoCase(const char* left, const char* right) noexcept {
  return strcasecmp(left, right);
}

void ReadIniValue(const char* path, const char* section, const char* key, char* value,
                  size_t size) noexcept {
  CopyCut(value, size, "");
  std::unique_ptr<char[]> pText;
  size_t len = 0;
  if (!ReadSmallFile(path, &pText, &len)) return;
  IniText text{pText.get(), pText.get() + len};
  IniLookup lookup{section, key, value, size, false};
  ini_parse_stream(&ReadIniLine, &text, &OnIniValue, &lookup);
}

size_t ToWide(CodePage from, const char* text, wchar_t* wide, size_t room) noexcept {
  static const wchar_t kReplacement = 0xFFFD;
  CConverter& conv = t_toWide[PageIndex(from)];
  iconv_t cd = conv.Get("WCHAR_T", CharsetName(from));
  const size_t bytes =
      ConvertLossy(cd, conv.Ok(), text, strlen(text), 1,
                   reinterpret_cast<const char*>(&kReplacement), sizeof kReplacement,
                   reinterpret_cast<char*>(wide), room * sizeof(wchar_t));
  const size_t units = bytes / sizeof(wchar_t) + 1;
  if (wide == nullptr) return units;
  if (units > room) return 0;
  wide[units - 1] = L'\0';
  return units;
}

size_t FromWide(CodePage to, const wchar_t* wide, char* text, size_t room) noexcept {
  CConverter& conv = t_fromWide[PageIndex(to)];
  iconv_t cd = conv.Get(CharsetName(to), "WCHAR_T");
  const size_t bytes = ConvertLossy(cd, conv.Ok(), reinterpret_cast<const char*>(wide),
                                    wcslen(wide) * sizeof(wchar_t), sizeof(wchar_t), "?", 1, text,
                                    room) +
                       1;
  if (text == nullptr) return bytes;
  if (bytes > room) return 0;
  text[bytes - 1] = '\0';
  return bytes;
}

}  // namespace wemos
