// The service's trace log: one process-wide object, one appended line per statement.
#pragma once
#include <atomic>
#include <cstdarg>
#include <mutex>

#include "include/wemservice/WemService.h"

class CTraceLog {
 public:
  // Sizes of the fixed text fields (259 characters and a terminator); longer texts are cut.
  static constexpr int kTextSize = 260;
  // The environment variable through which a host names the folder of config.ini and log/.
  static constexpr const char* kFolderVariable = WEM_SERVICE_DIR_VARIABLE;

  // maxSizeMb in mebibytes (clamped to 2047); a null text leaves its field empty. The
  // configuration ("config.ini" beside the executable, or in the folder kFolderVariable names)
  // is read last.
  CTraceLog(const char* logFile, unsigned int maxSizeMb, int sizeAction, const char* configFile,
            const char* section, const char* switchKey) noexcept;
  CTraceLog(const CTraceLog&) = delete;
  CTraceLog& operator=(const CTraceLog&) = delete;

  // Records the calling source file and line for the next Print of this thread.
  void SetLocation(const char* srcFile, int line) noexcept;
  // Writes one information line; returns at once while switched off or level 2 is masked out.
  void Print(const char* format, ...) noexcept __attribute__((format(printf, 2, 3)));
  void SetSwitch(bool on) noexcept;
  // Mask 7 or value 7: the mask becomes value; otherwise value is or-ed in.
  void SetLevel(int value) noexcept;

  // Builds the paths from the executable's folder, creates the log folder and reads the five
  // settings.
  void LoadConfig() noexcept;
  // Merges each number of an "or"-joined list into the level mask.
  void ParseLevel(const char* text) noexcept;
  // Removes leading and trailing spaces (code 32 only) in place; null is ignored.
  static void TrimSpaces(char* text) noexcept;
  // Reduces a path to its last non-empty backslash-separated piece, in place; a text without
  // such a piece stays as it is.
  static void ShortFileName(char* text) noexcept;

  // Reading for tests and tools.
  const char* LogFile() const { return m_szLogFile; }
  bool Switch() const { return m_bSwitch.load(std::memory_order_relaxed); }
  // Whether Print would write a line now: the switch on and the information level (2) in the mask.
  bool Enabled() const noexcept { return Switch() && (Level() & 2) != 0; }
  int Level() const { return m_nLevel.load(std::memory_order_relaxed); }
  int MaxSize() const { return m_nMaxSize; }
  int SizeAction() const { return m_nSizeAction; }
  int SaveCount() const { return m_nSaveCount; }
  // Tests: point the log at another file / on a fresh object, redo the configuration step as if
  // the executable lived in exeFolder (the log file keeps its bare name).
  void SetLogFileForTest(const char* path) noexcept;
  void LoadConfigFromForTest(const char* exeFolder) noexcept;

 private:
  // LoadConfig for a folder given by name, with or without its trailing separator.
  void LoadConfigFrom(const char* folder) noexcept;
  // LoadConfig's work for the executable's folder (with its trailing separator) and the bare
  // name of the log file.
  void LoadConfigIn(const char* folder, const char* fileName) noexcept;
  // One whole line in one append; called by Print with the lock held.
  void WriteLine(const char* prefix, const char* format, va_list args) noexcept;
  // Deletes or rotates a full log file (or anything but a regular file under its name). Only
  // WriteLine calls it, so it always runs with the lock held.
  void CheckSize() noexcept;
  // Renames the log file by the size action; 0 and unknown actions leave it in place.
  void RotateFile() noexcept;

  char m_szLogFile[kTextSize];
  int m_nMaxSize;                // bytes; may be 0 or negative, then every existing file is full
  int m_nSizeAction;
  std::atomic<bool> m_bSwitch;   // read without the lock by Print
  std::atomic<int> m_nLevel;     // read without the lock by Print
  // The source location lives in a per-thread slot (TraceLog.cpp), not here: a shared slot lets
  // a line carry the file and line another thread recorded in between.
  char m_szConfigFile[kTextSize];
  char m_szSection[kTextSize];
  char m_szSwitchKey[kTextSize];
  int m_nSaveCount;
  std::mutex m_csLock;           // innermost lock: nothing else is taken while it is held
};

extern CTraceLog g_TraceLog;
// Number given to the last numbered rotated file; 0 at load.
extern int g_nLogFileIndex;

// One log statement: the location, then the printf-style message.
// The arguments are evaluated only when the line is written, so a masked body or other costly
// argument costs nothing while logging is off.
#define WEM_TRACE(...)                                 \
  do {                                                 \
    if (g_TraceLog.Enabled()) {                        \
      g_TraceLog.SetLocation(__FILE__, __LINE__);      \
      g_TraceLog.Print(__VA_ARGS__);                   \
    }                                                  \
  } while (0)
