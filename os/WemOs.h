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

// The full path of the running executable (not of this library) into path, cut to size bytes
// with a terminator; "" when it cannot be found.
void ExecutablePath(char* path, size_t size) noexcept;

// Creates one folder level unless something of that name exists; the result is not reported.
// On POSIX the folder gets no group or other write permission, whatever the file mask.
void MakeFolder(const char* path) noexcept;

// What stands at a path, never following a final link (on Windows: whether it opens for reading,
// and its size by seeking to the end).
enum class FileKind { kMissing, kRegular, kOther };
struct FileInfo {
  FileKind eKind;
  long long llSize;  // bytes of a regular file, else 0
};
FileInfo StatFile(const char* path) noexcept;

// Appends len bytes with one write, opening and closing the file around it. Writes nothing into
// anything but a regular file. On POSIX it never follows a link, never blocks on a FIFO, and
// leaves the file without group or other write permission; on Windows the file is in text mode,
// each line feed stored as carriage return and line feed. False when nothing or only part was
// written.
bool AppendToFile(const char* path, const char* data, size_t len) noexcept;

// Removes the name; a link is removed itself, its target stays. False on failure.
bool RemoveFile(const char* path) noexcept;
// Renames from to to, replacing whatever name to held (a link at to is replaced, not followed).
bool RenameReplacing(const char* from, const char* to) noexcept;

// Compares two texts ignoring the case of ASCII letters: <0, 0 or >0 as strcmp.
int CompareNoCase(const char* left, const char* right) noexcept;

// The value of key in section of the INI file at path into value, cut to size bytes with a
// terminator; "" when the file, the section or the key is missing. Section and key names match
// without regard to case; the first occurrence of a key counts.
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
