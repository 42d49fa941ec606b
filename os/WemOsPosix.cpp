// The operating-system layer on POSIX (Linux): raw file calls, inih for INI files, UTF-8 as
// both code pages.
#include <fcntl.h>
#include <ini.h>
#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>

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

char* ReadIniLine(char* str, int num, void* stream) {
  FILE* pFile = static_cast<FILE*>(stream);
  if (!fgets(str, num, pFile)) return nullptr;
  size_t len = strlen(str);
  if (len > 0 && str[len - 1] != '\n') {
    // inih would parse the rest of an over-long line as a line of its own.
    int c;
    while ((c = fgetc(pFile)) != EOF && c != '\n') {
    }
  }
  // inih takes an indented line as the continuation of the previous value, not as a key.
  size_t indent = strspn(str, " \t");
  if (indent) memmove(str, str + indent, len - indent + 1);
  return str;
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

void ExecutablePath(char* path, size_t size) noexcept {
  if (size == 0) return;
  ssize_t n = readlink("/proc/self/exe", path, size - 1);
  path[n > 0 ? n : 0] = '\0';
}

void MakeFolder(const char* path) noexcept {
  // mkdir refuses an existing name, link or not; the file mask can only take bits away.
  mkdir(path, kFolderMode);
}

FileInfo StatFile(const char* path) noexcept {
  struct stat st;
  if (lstat(path, &st) != 0) return FileInfo{FileKind::kMissing, 0};
  if (!S_ISREG(st.st_mode)) return FileInfo{FileKind::kOther, 0};
  return FileInfo{FileKind::kRegular, static_cast<long long>(st.st_size)};
}

bool AppendToFile(const char* path, const char* data, size_t len) noexcept {
  // O_NONBLOCK: a FIFO planted under the name must not hang the open; the type check refuses it.
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                kFileMode);
  if (fd < 0) return false;
  struct stat st;
  bool bOk = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // A file left writable by others (an older version, or created by someone else) is narrowed.
  if (bOk && (st.st_mode & kWriteByOthers) != 0) fchmod(fd, st.st_mode & 07777 & ~kWriteByOthers);
  while (bOk && len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      bOk = false;
      break;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  close(fd);
  return bOk;
}

bool RemoveFile(const char* path) noexcept { return unlink(path) == 0; }

bool RenameReplacing(const char* from, const char* to) noexcept {
  return rename(from, to) == 0;
}

int CompareNoCase(const char* left, const char* right) noexcept {
  return strcasecmp(left, right);
}

void ReadIniValue(const char* path, const char* section, const char* key, char* value,
                  size_t size) noexcept {
  CopyCut(value, size, "");
  FILE* pFile = fopen(path, "re");
  if (!pFile) return;
  IniLookup lookup{section, key, value, size, false};
  ini_parse_stream(&ReadIniLine, pFile, &OnIniValue, &lookup);
  fclose(pFile);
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
