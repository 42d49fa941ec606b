// The operating-system layer on POSIX (Linux): raw file calls, inih for INI files, UTF-8 as
// both code pages.
#include <fcntl.h>
#include <ini.h>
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
#include <cstdint>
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
constexpr wchar_t kReplacement = 0xFFFD;
static_assert(sizeof(wchar_t) == 4, "wide characters hold a whole code point");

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

// Writing, appending, never following a link, never blocking on a FIFO or taking a terminal.
constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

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

// The wide form of well-formed UTF-8 at text, advancing it. An ill-formed sequence yields one
// U+FFFD for its longest valid start (at least one byte), as Unicode recommends for decoders.
wchar_t DecodeUtf8(const unsigned char** text) {
  const unsigned char* p = *text;
  const unsigned char lead = *p++;
  *text = p;
  if (lead < 0x80) return lead;
  int need = 0;
  unsigned char low = 0x80, high = 0xBF;   // the range of the second byte
  uint32_t code = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    code = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;    // no overlong forms
    if (lead == 0xED) high = 0x9F;   // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    code = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;   // nothing beyond U+10FFFF
  } else {
    return kReplacement;
  }
  for (int i = 0; i < need; ++i, low = 0x80, high = 0xBF) {
    if (*p < low || *p > high) return kReplacement;   // the zero terminator stops here too
    code = (code << 6) | (*p++ & 0x3F);
    *text = p;
  }
  return static_cast<wchar_t>(code);
}

// The UTF-8 form of one wide character into out (room for 4); 0 for what is no character.
size_t EncodeUtf8(wchar_t wide, char* out) {
  const uint32_t c = static_cast<uint32_t>(wide);
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return 0;
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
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
  // Asked every line, not once: a limit lowered later must still make the file full in time and
  // arm the signal guard, which is left out only while there is no limit.
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > static_cast<rlim_t>(LLONG_MAX)) {
    return LLONG_MAX;
  }
  return static_cast<long long>(limit.rlim_cur);
}

CLogFolder::~CLogFolder() { Close(); }

void CLogFolder::Close() noexcept {
  CloseFile();
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
  m_bOk = false;
}

void CLogFolder::CloseFile() noexcept {
  if (m_fdFile >= 0) close(m_fdFile);
  m_fdFile = -1;
}

bool CLogFolder::Open(const char* path) noexcept {
  m_pPath = path;
  // No file stays open from one line to the next, whatever the last line did.
  CloseFile();
  // The user is asked when the folder is (re)opened, not every line: a host that changes its
  // user later keeps the checks of the one that opened it, so only that user's own folder and
  // file are written, and the kernel still checks the new user's rights. A refused folder is
  // closed, so the next line asks again.
  if (m_fd < 0) m_uid = geteuid();
  // One lstat a line: the folder held open is used only while the path still names it, so a
  // folder moved, replaced or made a link between lines is never written into. The held
  // descriptor keeps its inode from being reused.
  struct stat st;
  if (lstat(path, &st) != 0 || !IsOwnFolder(st, m_uid)) {
    Close();
    return false;
  }
  if (m_fd >= 0 && st.st_dev == m_llDevice && st.st_ino == m_llInode) return m_bOk = true;
  Close();
  // O_PATH: the folder is only a base for the calls below, no read permission needed.
  m_fd = open(path, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat held;
  if (m_fd < 0 || fstat(m_fd, &held) != 0 || !IsOwnFolder(held, m_uid) ||
      held.st_dev != st.st_dev || held.st_ino != st.st_ino) {
    Close();
    return false;
  }
  m_llDevice = st.st_dev;
  m_llInode = st.st_ino;
  return m_bOk = true;
}

FileInfo CLogFolder::Stat(const char* name) noexcept {
  if (!m_bOk) return FileInfo{FileKind::kMissing, 0};
  CloseFile();
  // Opened as Append writes, but never created: O_NOFOLLOW refuses a link and O_NONBLOCK a FIFO
  // without a reader, and what does open is judged by its descriptor, so the file checked is the
  // file written and no look at the name comes first. As fast as trusting the folder's change
  // times to skip that look (1.29 against 1.30 of the raw floor, docs/architecture.md).
  const size_t len = strnlen(name, sizeof m_szFileName);
  if (len < sizeof m_szFileName) {
    const int fd = openat(m_fd, name, kAppendFlags);
    if (fd < 0 && errno == ENOENT) return FileInfo{FileKind::kMissing, 0};
    if (fd >= 0) {
      struct stat st;
      const bool bRead = fstat(fd, &st) == 0;
      if (bRead && IsOwnFile(st, m_uid)) {
        memcpy(m_szFileName, name, len + 1);
        m_fdFile = fd;
        m_llFileSize = static_cast<long long>(st.st_size);
        m_nFileMode = st.st_mode;
        return FileInfo{FileKind::kRegular, m_llFileSize};
      }
      close(fd);
      if (bRead) return FileInfo{FileKind::kOther, 0};
    }
  }
  // Not opened for another reason (a link, no write permission): the name tells what it is.
  struct stat st;
  if (fstatat(m_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return FileInfo{FileKind::kMissing, 0};
  if (!IsOwnFile(st, m_uid)) return FileInfo{FileKind::kOther, 0};
  return FileInfo{FileKind::kRegular, static_cast<long long>(st.st_size)};
}

bool CLogFolder::Append(const char* name, const char* data, size_t len, long long limit) noexcept {
  if (!m_bOk) return false;
  int fd = -1;
  long long llSize = 0;
  mode_t mode = 0;
  bool bOk = false;
  if (m_fdFile >= 0 && strcmp(name, m_szFileName) == 0) {
    // Opened and checked by this line's Stat.
    fd = m_fdFile;
    m_fdFile = -1;
    llSize = m_llFileSize;
    mode = m_nFileMode;
    bOk = true;
  } else {
    CloseFile();
    // O_NONBLOCK: a FIFO planted under the name must not hang the open; the type check refuses it.
    fd = openat(m_fd, name, kAppendFlags | O_CREAT, kFileMode);
    if (fd < 0) return false;
    struct stat st;
    bOk = fstat(fd, &st) == 0 && IsOwnFile(st, m_uid);
    if (bOk) {
      llSize = static_cast<long long>(st.st_size);
      mode = st.st_mode;
    }
  }
  // A file left writable by others (an older version) is narrowed; only after the checks above,
  // so no other file's mode is ever changed.
  if (bOk && (mode & kWriteByOthers) != 0) {
    bOk = fchmod(fd, mode & 07777 & ~kWriteByOthers) == 0;
  }
  bOk = bOk && static_cast<unsigned long long>(limit) >= len &&
        llSize <= limit - static_cast<long long>(len);
  if (bOk) {
    CFileSizeSignalGuard guard(limit != LLONG_MAX);
    bOk = WriteRecord(fd, data, len);
  }
  close(fd);
  return bOk;
}

bool CLogFolder::Remove(const char* name) noexcept {
  CloseFile();
  return m_bOk && unlinkat(m_fd, name, 0) == 0;
}

bool CLogFolder::Rename(const char* from, const char* to) noexcept {
  CloseFile();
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

// Both code pages are UTF-8 here: the host's documents are, and a locale's character set would
// make the result depend on whether the host called setlocale. No iconv, so no per-thread state
// that would keep the library mapped after dlclose.
size_t ToWide(CodePage, const char* text, wchar_t* wide, size_t room) noexcept {
  size_t units = 0;
  for (auto p = reinterpret_cast<const unsigned char*>(text); *p;) {
    const wchar_t c = DecodeUtf8(&p);
    if (wide != nullptr && units < room) wide[units] = c;
    ++units;
  }
  ++units;   // the terminator
  if (wide == nullptr) return units;
  if (units > room) return 0;
  wide[units - 1] = L'\0';
  return units;
}

size_t FromWide(CodePage, const wchar_t* wide, char* text, size_t room) noexcept {
  size_t bytes = 0;
  for (; *wide; ++wide) {
    char utf8[4];
    size_t len = EncodeUtf8(*wide, utf8);
    if (len == 0) {
      utf8[0] = '?';
      len = 1;
    }
    if (text != nullptr && bytes + len <= room) memcpy(text + bytes, utf8, len);
    bytes += len;
  }
  ++bytes;   // the terminator
  if (text == nullptr) return bytes;
  if (bytes > room) return 0;
  text[bytes - 1] = '\0';
  return bytes;
}

}  // namespace wemos
