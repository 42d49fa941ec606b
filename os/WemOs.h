// The operating-system calls of the service side: one POSIX and one Win32 source behind this face.
// Every function is noexcept and reports failure by its result only.
#pragma once
#include <cstddef>

namespace wemos {

// Separates a folder from the name inside it in the paths these functions take and give.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// Ids of the calling thread and of the process. Cheap after a thread's first call; a forked child
// reports its own ids.
int ThreadId() noexcept;
int ProcessId() noexcept;

struct LocalTime {
  int nYear;    // four digits
  int nMonth;   // 1 to 12
  int nDay;     // 1 to 31
  int nHour;
  int nMinute;
  int nSecond;
  int nMilli;   // 0 to 999
};
// The wall-clock time in the local time zone.
LocalTime LocalTimeNow() noexcept;

// The longest path the platform's file calls take, and the longest name of one folder entry,
// terminators included. Paths that do not fit are refused, never cut.
#ifdef _WIN32
inline constexpr size_t kMaxPath = 260;
#else
inline constexpr size_t kMaxPath = 4096;
#endif
inline constexpr size_t kMaxName = 256;

// The full path of the running executable (not of this library) into path with a terminator.
// False, with "", when it cannot be found or does not fit in size bytes.
bool ExecutablePath(char* path, size_t size) noexcept;

// Creates one folder level unless something of that name exists; the result is not reported.
// On POSIX the folder gets no group or other write permission, whatever the file mask.
void MakeFolder(const char* path) noexcept;

// The size no file of this process may pass (RLIMIT_FSIZE on POSIX); LLONG_MAX without a limit.
long long FileSizeLimit() noexcept;

enum class FileKind { kMissing, kRegular, kOther };
struct FileInfo {
  FileKind eKind;
  long long llSize;  // bytes of a regular file, else 0
};

// The log's folder; every name below is an entry of it. Opened without following a link, and on
// POSIX held open from line to line while its path still names it. On POSIX it is refused unless
// this process's user owns it and neither group nor other may write to it; on Windows unless it
// is a folder and no reparse point. A refused folder makes every call fail.
class CLogFolder {
 public:
  CLogFolder() noexcept = default;
  ~CLogFolder();
  CLogFolder(const CLogFolder&) = delete;
  CLogFolder& operator=(const CLogFolder&) = delete;

  // Checks the folder at path for one line's work, opening it again only when path no longer
  // names the folder held; closes the file a Stat left open. The path must stay alive until the
  // next Open. False, with every call failing, when the folder is refused.
  bool Open(const char* path) noexcept;
  bool Ok() const noexcept { return m_bOk; }
  // What stands under name, never following a link; kMissing when nothing does or the folder is
  // refused. Regular means a plain file with one link (on POSIX also owned by this process's
  // user): the only kind Append writes to. On POSIX a regular file is opened here, for appending
  // and never created, and kept for the Append of the same name; Open, Remove and Rename close it.
  FileInfo Stat(const char* name) noexcept;
  // Appends len bytes as one whole record, opening and closing the file around it. Writes only
  // into a regular file (see Stat); on POSIX it never follows a link, never blocks on a FIFO,
  // takes away group and other write permission first, and never raises SIGXFSZ. Refuses a
  // record that would take the file past limit bytes; a record the device takes only in part is
  // cut away again, so the file always ends at a whole record. On Windows the file is in text
  // mode, each line feed stored as carriage return and line feed. False when nothing was written.
  bool Append(const char* name, const char* data, size_t len, long long limit) noexcept;
  // Removes the name; a link is removed itself, its target stays. False on failure.
  bool Remove(const char* name) noexcept;
  // Renames from to to, replacing whatever name to held (a link at to is replaced, not followed).
  bool Rename(const char* from, const char* to) noexcept;

 private:
  void Close() noexcept;
#ifndef _WIN32
  void CloseFile() noexcept;
#endif

  const char* m_pPath = nullptr;
  int m_fd = -1;
  unsigned long long m_llDevice = 0;  // of the folder held open
  unsigned long long m_llInode = 0;
#ifndef _WIN32
  // The file Stat opened for the Append of the same name (-1: none), and what its fstat found.
  int m_fdFile = -1;
  char m_szFileName[kMaxName] = "";
  long long m_llFileSize = 0;
  unsigned int m_nFileMode = 0;
#endif
  unsigned int m_uid = 0;  // the user the checks compare with, asked when the folder opens (POSIX)
  bool m_bOk = false;
};

// Compares two texts ignoring the case of ASCII letters: <0, 0 or >0 as strcmp.
int CompareNoCase(const char* left, const char* right) noexcept;

// The value of key in section of the INI file at path into value, cut to size bytes with a
// terminator; "" when the file, the section or the key is missing. Section and key names match
// without regard to case; the first occurrence of a key counts. Only a regular file of at most
// kMaxIniSize bytes is read, and opening it never blocks. On POSIX a zero byte ends what counts
// of its line; the rest of that line is skipped.
inline constexpr long long kMaxIniSize = 1 << 20;
void ReadIniValue(const char* path, const char* section, const char* key, char* value,
                  size_t size) noexcept;

// The two code pages a text can be in: UTF-8, and the local (ANSI) code page of the process.
enum class CodePage { kUtf8, kAnsi };
// Converts text, up to its first zero byte, to wide characters with a terminator. With a null
// wide only counts; otherwise room must hold the counted units. Malformed input becomes U+FFFD.
// Returns the units, the terminator included; 0 on failure or when room is too small.
size_t ToWide(CodePage from, const char* text, wchar_t* wide, size_t room) noexcept;
// Converts wide, up to its terminator, to the code page with a terminating zero byte; characters
// the page lacks become its default character ("?"). Counting and room as ToWide; returns bytes.
size_t FromWide(CodePage to, const wchar_t* wide, char* text, size_t room) noexcept;

}  // namespace wemos
