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

bool ExecutablePath(char* path, size_t size) noexcept {
  if (size == 0) return false;
  DWORD n = GetModuleFileNameA(nullptr, path, ToDword(size));
  // A result that fills the buffer was cut (and may lack its terminator on older systems).
  const bool bOk = n > 0 && n < ToDword(size);
  path[bOk ? n : 0] = '\0';
  return bOk;
}

void MakeFolder(const char* path) noexcept {
  if (GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES) CreateDirectoryA(path, nullptr);
}

long long FileSizeLimit() noexcept { return LLONG_MAX; }

namespace {

// The folder's path, a backslash and name; false when that does not fit.
bool EntryPath(const char* folder, const char* name, char* path) {
  const size_t nFolder = strlen(folder);
  const size_t nName = strlen(name);
  if (nFolder + 1 + nName >= kMaxPath) return false;
  memcpy(path, folder, nFolder);
  path[nFolder] = kPathSeparator;
  memcpy(path + nFolder + 1, name, nName + 1);
  return true;
}

// A plain file with one name: no folder, no reparse point (a link or junction), no hard link.
bool IsPlainFile(const BY_HANDLE_FILE_INFORMATION& info) {
  return (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
         info.nNumberOfLinks == 1;
}

}  // namespace

CLogFolder::~CLogFolder() = default;

void CLogFolder::Close() noexcept { m_bOk = false; }

bool CLogFolder::Open(const char* path) noexcept {
  m_pPath = path;
  // The attributes of the name itself: a link or junction shows as a reparse point.
  const DWORD attributes = GetFileAttributesA(path);
  m_bOk = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
          (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  return m_bOk;
}

FileInfo CLogFolder::Stat(const char* name) noexcept {
  char path[kMaxPath];
  if (!m_bOk || !EntryPath(m_pPath, name, path)) return FileInfo{FileKind::kMissing, 0};
  // No access asked: only the attributes, whatever sharing another program opened it with.
  HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return FileInfo{FileKind::kMissing, 0};
  BY_HANDLE_FILE_INFORMATION info{};
  const bool bRead = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  if (!bRead) return FileInfo{FileKind::kMissing, 0};
  if (!IsPlainFile(info)) return FileInfo{FileKind::kOther, 0};
  return FileInfo{FileKind::kRegular, static_cast<long long>(
                                          (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) |
                                          info.nFileSizeLow)};
}

bool CLogFolder::Append(const char* name, const char* data, size_t len, long long) noexcept {
  char path[kMaxPath];
  if (!m_bOk || !EntryPath(m_pPath, name, path)) return false;
  HANDLE h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info) || !IsPlainFile(info)) {
    CloseHandle(h);
    return false;
  }
  // Text mode: the run-time stores each line feed as carriage return and line feed, and appends.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_APPEND | _O_TEXT);
  if (fd < 0) {
    CloseHandle(h);
    return false;
  }
  const long long before = _lseeki64(fd, 0, SEEK_END);
  bool bOk = before >= 0;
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
  // A record the disk took only in part is cut away: the file ends at a whole record.
  if (!bOk && before >= 0) _chsize_s(fd, before);
  _close(fd);
  return bOk;
}

bool CLogFolder::Remove(const char* name) noexcept {
  char path[kMaxPath];
  return m_bOk && EntryPath(m_pPath, name, path) && DeleteFileA(path) != 0;
}

bool CLogFolder::Rename(const char* from, const char* to) noexcept {
  char fromPath[kMaxPath];
  char toPath[kMaxPath];
  return m_bOk && EntryPath(m_pPath, from, fromPath) && EntryPath(m_pPath, to, toPath) &&
         MoveFileExA(fromPath, toPath, MOVEFILE_REPLACE_EXISTING) != 0;
}

int CompareNoCase(const char* left, const char* right) noexcept { return _stricmp(left, right); }

void ReadIniValue(const char* path, const char* section, const char* key, char* value,
                  size_t size) noexcept {
  if (size == 0) return;
  value[0] = '\0';
  // Only a plain file of bounded size; the profile function would read anything it can open.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || data.nFileSizeHigh != 0 ||
      data.nFileSizeLow > static_cast<unsigned long long>(kMaxIniSize)) {
    return;
  }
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
