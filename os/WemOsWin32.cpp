// The operating-system layer on Windows: the Win32 calls the host platform documents, and the C
// run-time's low-level files, opened in text mode for the log.
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <climits>

#include "os/WemOs.h"

namespace wemos {

namespace {

// The Win32 calls count in DWORD or int.
DWORD ToDword(size_t size) { return static_cast<DWORD>(std::min<size_t>(size, MAXDWORD)); }
int ToInt(size_t size) { return static_cast<int>(std::min<size_t>(size, INT_MAX)); }

UINT CodePageId(CodePage page) { return page == CodePage::kUtf8 ? CP_UTF8 : CP_ACP; }

}  // namespace

// Both are reads of the thread's own block on Windows: nothing to cache, and no fork.
int ThreadId() noexcept { return static_cast<int>(GetCurrentThreadId()); }

int ProcessId() noexcept { return static_cast<int>(GetCurrentProcessId()); }

LocalTime LocalTimeNow() noexcept {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  return LocalTime{now.wYear, now.wMonth,  now.wDay,          now.wHour,
                   now.wMinute, now.wSecond, now.wMilliseconds};
}

void ExecutablePath(char* path, size_t size) noexcept {
  if (size == 0) return;
  DWORD n = GetModuleFileNameA(nullptr, path, ToDword(size));
  // A cut path may come without its terminator on older systems.
  path[std::min<size_t>(n, size - 1)] = '\0';
}

void MakeFolder(const char* path) noexcept {
  if (GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES) CreateDirectoryA(path, nullptr);
}

FileInfo StatFile(const char* path) noexcept {
  int fd = _open(path, _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) return FileInfo{FileKind::kMissing, 0};
  long long size = _lseeki64(fd, 0, SEEK_END);
  _close(fd);
  return FileInfo{FileKind::kRegular, size < 0 ? 0 : size};
}

bool AppendToFile(const char* path, const char* data, size_t len) noexcept {
  // Text mode: the run-time stores each line feed as carriage return and line feed.
  int fd = _open(path, _O_WRONLY | _O_APPEND | _O_CREAT | _O_TEXT | _O_NOINHERIT,
                 _S_IREAD | _S_IWRITE);
  if (fd < 0) return false;
  struct _stat64 st;
  bool bOk = _fstat64(fd, &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFREG;
  while (bOk && len > 0) {
    unsigned int chunk = static_cast<unsigned int>(std::min<size_t>(len, INT_MAX));
    int n = _write(fd, data, chunk);
    if (n <= 0) {
      bOk = false;
      break;
    }
    // In text mode the count may include the added carriage returns: never step past the chunk.
    size_t done = std::min<size_t>(static_cast<size_t>(n), chunk);
    data += done;
    len -= done;
  }
  _close(fd);
  return bOk;
}

bool RemoveFile(const char* path) noexcept { return DeleteFileA(path) != 0; }

bool RenameReplacing(const char* from, const char* to) noexcept {
  return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) != 0;
}

int CompareNoCase(const char* left, const char* right) noexcept { return _stricmp(left, right); }

void ReadIniValue(const char* path, const char* section, const char* key, char* value,
                  size_t size) noexcept {
  if (size == 0) return;
  value[0] = '\0';
  GetPrivateProfileStringA(section, key, "", value, ToDword(size), path);
}

size_t ToWide(CodePage from, const char* text, wchar_t* wide, size_t room) noexcept {
  int n = MultiByteToWideChar(CodePageId(from), 0, text, -1, wide, wide ? ToInt(room) : 0);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

size_t FromWide(CodePage to, const wchar_t* wide, char* text, size_t room) noexcept {
  int n = WideCharToMultiByte(CodePageId(to), 0, wide, -1, text, text ? ToInt(room) : 0, nullptr,
                              nullptr);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace wemos
