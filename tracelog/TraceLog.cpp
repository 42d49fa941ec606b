#include "tracelog/TraceLog.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "os/WemOs.h"

CTraceLog g_TraceLog("WemService.txt", 2, 1, "config.ini", "REGISTER", "LogSwitch");
int g_nLogFileIndex = 0;

namespace {

constexpr int kLevelAll = 7;
constexpr long long kBytesPerMiB = 1LL << 20;
// Mebibyte counts whose byte count fits a signed 32-bit integer.
constexpr long long kMaxSizeMbHigh = 2047;
constexpr long long kMaxSizeMbLow = -2048;
constexpr int kHeaderSize = 256;
// Room for the paths built from the executable's folder; cut to kTextSize where they are kept.
constexpr size_t kPathSize = 4096;
// A line this long or shorter is built on the stack; longer messages take the heap.
constexpr size_t kStackLineSize = 2048;
constexpr char kTrailer[] = "]-->\n";
constexpr size_t kTrailerSize = sizeof kTrailer - 1;

// Per thread, so a line never carries the location another thread recorded in between.
// Trivially constructible: no TLS guard on the hot path.
struct Location {
  const CTraceLog* pOwner;
  int nLine;
  char szFile[CTraceLog::kTextSize];
};
thread_local Location t_location;

// Copies src into a buffer of size bytes, cutting what does not fit; null gives "".
void CopyCut(char* dst, size_t size, const char* src) {
  size_t len = src ? strnlen(src, size - 1) : 0;
  if (len) memcpy(dst, src, len);
  dst[len] = '\0';
}

// first followed by second in a buffer of size bytes, cut to fit; dst may not overlap second.
void JoinCut(char* dst, size_t size, const char* first, const char* second) {
  if (dst != first) CopyCut(dst, size, first);
  size_t len = strlen(dst);
  CopyCut(dst + len, size - len, second);
}

int MergeLevel(int mask, int value) {
  return (mask == kLevelAll || value == kLevelAll) ? value : (mask | value);
}

// Sign and decimal digits from the start, nothing skipped; no digits give 0. Saturates at the
// 32-bit range the way a 32-bit strtol does.
int ReadWholeNumber(const char* text) {
  bool bNegative = (*text == '-');
  if (*text == '-' || *text == '+') ++text;
  long long value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    if (value > static_cast<long long>(INT_MAX) + 1) break;
  }
  if (bNegative) value = -value;
  return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

int MegabytesToBytes(long long megabytes) {
  // Multiplied, not shifted: a shift of a negative count is undefined.
  return static_cast<int>(std::clamp(megabytes, kMaxSizeMbLow, kMaxSizeMbHigh) * kBytesPerMiB);
}

enum Setting { kSwitch, kPrintLevel, kMaxSize, kSizeAction, kSaveCount, kSettingCount };

// The header of a line into header (kHeaderSize bytes): everything before the message. The file
// name gives way when the header would not fit; the time, the ids and the prefix never do.
size_t FormatHeader(char* header, const char* file, int line, const char* prefix) {
  const wemos::LocalTime now = wemos::LocalTimeNow();
  char szTail[96];
  int nTail = snprintf(szTail, sizeof szTail, "(%d)][(%d/%d)][%s", line, wemos::ThreadId(),
                       wemos::ProcessId(), prefix);
  nTail = std::clamp(nTail, 0, static_cast<int>(sizeof szTail) - 1);
  int nHead = snprintf(header, 64, "%s[%d-%02d-%02d %02d:%02d:%02d:%03d][", "<!--", now.nYear,
                       now.nMonth, now.nDay, now.nHour, now.nMinute, now.nSecond, now.nMilli);
  nHead = std::clamp(nHead, 0, 63);
  const size_t nFixed = static_cast<size_t>(nHead) + static_cast<size_t>(nTail);
  const size_t nFile = std::min(strlen(file), kHeaderSize - 1 - nFixed);
  memcpy(header + nHead, file, nFile);
  memcpy(header + static_cast<size_t>(nHead) + nFile, szTail, static_cast<size_t>(nTail));
  return nFixed + nFile;
}

}  // namespace

CTraceLog::CTraceLog(const char* logFile, unsigned int maxSizeMb, int sizeAction,
                     const char* configFile, const char* section, const char* switchKey) noexcept
    : m_nMaxSize(MegabytesToBytes(maxSizeMb)),
      m_nSizeAction(sizeAction),
      m_bSwitch(true),
      m_nLevel(kLevelAll),
      m_nSaveCount(5) {
  CopyCut(m_szLogFile, sizeof m_szLogFile, logFile);
  CopyCut(m_szConfigFile, sizeof m_szConfigFile, configFile);
  CopyCut(m_szSection, sizeof m_szSection, section);
  CopyCut(m_szSwitchKey, sizeof m_szSwitchKey, switchKey);
  // An object built where an old one lived must not inherit that one's location.
  if (t_location.pOwner == this) t_location.pOwner = nullptr;
  LoadConfig();
}

void CTraceLog::SetLocation(const char* srcFile, int line) noexcept {
  t_location.pOwner = this;
  t_location.nLine = line;
  // A dropped statement skips the copy; if logging is switched on before its Print, that one
  // line goes without a file name rather than with a stale one.
  if (Enabled()) {
    CopyCut(t_location.szFile, sizeof t_location.szFile, srcFile);
  } else {
    t_location.szFile[0] = '\0';
  }
}

void CTraceLog::Print(const char* format, ...) noexcept {
  if (!Enabled()) return;
  va_list args;
  va_start(args, format);
  {
    std::lock_guard<std::mutex> lock(m_csLock);
    WriteLine("INFO = ", format, args);
  }
  va_end(args);
}

void CTraceLog::SetSwitch(bool on) noexcept {
  std::lock_guard<std::mutex> lock(m_csLock);
  m_bSwitch.store(on, std::memory_order_relaxed);
}

void CTraceLog::SetLevel(int value) noexcept {
  std::lock_guard<std::mutex> lock(m_csLock);
  m_nLevel.store(MergeLevel(m_nLevel.load(std::memory_order_relaxed), value),
                 std::memory_order_relaxed);
}

void CTraceLog::WriteLine(const char* prefix, const char* format, va_list args) noexcept {
  CheckSize();
  char szFile[kTextSize] = "";
  int nLine = 0;
  if (t_location.pOwner == this) {
    memcpy(szFile, t_location.szFile, sizeof szFile);
    nLine = t_location.nLine;
  }
  ShortFileName(szFile);
  if (!format) format = "";

  // The whole line goes out in one write: the file is complete after every line, and a line
  // costs one open, one write and one close.
  char szStack[kStackLineSize];
  static_assert(kStackLineSize > kHeaderSize + kTrailerSize, "the stack line holds any header");
  const size_t nHeader = FormatHeader(szStack, szFile, nLine, prefix);
  va_list copy;
  va_copy(copy, args);
  const int nFormatted = vsnprintf(szStack + nHeader, sizeof szStack - nHeader, format, copy);
  va_end(copy);
  // A format the C library refuses (an unconvertible wide text) leaves the message empty.
  const size_t nMessage = nFormatted > 0 ? static_cast<size_t>(nFormatted) : 0;
  const size_t nTotal = nHeader + nMessage + kTrailerSize;
  char* pLine = szStack;
  std::unique_ptr<char[]> pHeap;
  if (nTotal > sizeof szStack) {
    pHeap.reset(new (std::nothrow) char[nTotal + 1]);
    if (!pHeap) return;  // dropped, like a line whose file cannot be opened
    memcpy(pHeap.get(), szStack, nHeader);
    vsnprintf(pHeap.get() + nHeader, nMessage + 1, format, args);
    pLine = pHeap.get();
  }
  memcpy(pLine + nHeader + nMessage, kTrailer, kTrailerSize);
  wemos::AppendToFile(m_szLogFile, pLine, nTotal);
}

void CTraceLog::ShortFileName(char* text) noexcept {
  if (!text) return;
  size_t end = strlen(text);
  while (end > 0 && text[end - 1] == '\\') --end;
  if (end == 0) return;
  size_t begin = end;
  while (begin > 0 && text[begin - 1] != '\\') --begin;
  memmove(text, text + begin, end - begin);
  text[end - begin] = '\0';
}

void CTraceLog::LoadConfig() noexcept {
  // A host may name the folder of config.ini and log/ (an installed wemhost does); without it
  // the folder is the executable's.
  const char* pNamed = std::getenv(kFolderVariable);
  if (pNamed && *pNamed) {
    LoadConfigFrom(pNamed);
    return;
  }
  char szExe[kPathSize];
  wemos::ExecutablePath(szExe, sizeof szExe);
  char* pSeparator = strrchr(szExe, wemos::kPathSeparator);
  // A path without a separator gives an empty folder: the files are then relative names.
  if (pSeparator) {
    pSeparator[1] = '\0';
  } else {
    szExe[0] = '\0';
  }
  char szName[kTextSize];
  CopyCut(szName, sizeof szName, m_szLogFile);
  LoadConfigIn(szExe, szName);
}

void CTraceLog::LoadConfigFromForTest(const char* exeFolder) noexcept { LoadConfigFrom(exeFolder); }

void CTraceLog::LoadConfigFrom(const char* exeFolder) noexcept {
  char szFolder[kPathSize];
  size_t len = strnlen(exeFolder, sizeof szFolder - 2);
  memcpy(szFolder, exeFolder, len);
  if (len > 0 && szFolder[len - 1] != wemos::kPathSeparator) szFolder[len++] = wemos::kPathSeparator;
  szFolder[len] = '\0';
  const char* pSeparator = strrchr(m_szLogFile, wemos::kPathSeparator);
  char szName[kTextSize];
  CopyCut(szName, sizeof szName, pSeparator ? pSeparator + 1 : m_szLogFile);
  LoadConfigIn(szFolder, szName);
}

void CTraceLog::LoadConfigIn(const char* folder, const char* fileName) noexcept {
  char szConfig[kPathSize];
  JoinCut(szConfig, sizeof szConfig, folder, m_szConfigFile);
  char szLogDir[kPathSize];
  JoinCut(szLogDir, sizeof szLogDir, folder, "log");
  wemos::MakeFolder(szLogDir);
  const char szSeparator[] = {wemos::kPathSeparator, '\0'};
  char szLogFile[kPathSize];
  JoinCut(szLogFile, sizeof szLogFile, szLogDir, szSeparator);
  JoinCut(m_szLogFile, sizeof m_szLogFile, szLogFile, fileName);

  const char* pSection = m_szSection[0] ? m_szSection : "LOG";
  const char* pKeys[kSettingCount] = {};
  pKeys[kSwitch] = m_szSwitchKey[0] ? m_szSwitchKey : "LogSwitch";
  pKeys[kPrintLevel] = "LogPrintLevel";
  pKeys[kMaxSize] = "LogMaxSize";
  pKeys[kSizeAction] = "AttachSizeAction";
  pKeys[kSaveCount] = "SaveCount";
  char szValues[kSettingCount][kTextSize];
  for (int i = 0; i < kSettingCount; ++i) {
    wemos::ReadIniValue(szConfig, pSection, pKeys[i], szValues[i], sizeof szValues[i]);
    TrimSpaces(szValues[i]);
  }

  if (szValues[kSwitch][0]) {
    m_bSwitch.store(strcmp(szValues[kSwitch], "0") != 0, std::memory_order_relaxed);
  }
  if (szValues[kPrintLevel][0]) ParseLevel(szValues[kPrintLevel]);
  if (szValues[kMaxSize][0]) m_nMaxSize = MegabytesToBytes(ReadWholeNumber(szValues[kMaxSize]));
  if (szValues[kSizeAction][0]) m_nSizeAction = ReadWholeNumber(szValues[kSizeAction]);
  if (szValues[kSaveCount][0]) {
    int nSaveCount = ReadWholeNumber(szValues[kSaveCount]);
    if (nSaveCount > 0) m_nSaveCount = nSaveCount;
  }
}

void CTraceLog::TrimSpaces(char* text) noexcept {
  if (!text) return;
  size_t begin = strspn(text, " ");
  size_t end = strlen(text);
  while (end > begin && text[end - 1] == ' ') --end;
  memmove(text, text + begin, end - begin);
  text[end - begin] = '\0';
}

void CTraceLog::ParseLevel(const char* text) noexcept {
  char szRest[kTextSize];
  CopyCut(szRest, sizeof szRest, text);
  char* pRest = szRest;
  for (char* pOr = strstr(pRest, "or"); pOr; pOr = strstr(pRest, "or")) {
    *pOr = '\0';
    TrimSpaces(pRest);
    SetLevel(ReadWholeNumber(pRest));
    pRest = pOr + 2;
  }
  if (*pRest) {
    TrimSpaces(pRest);
    SetLevel(ReadWholeNumber(pRest));
  }
}

void CTraceLog::CheckSize() noexcept {
  const wemos::FileInfo info = wemos::StatFile(m_szLogFile);
  if (info.eKind == wemos::FileKind::kMissing) return;
  // A link or anything but a regular file under the log's name is never written to; counted as
  // full, the size action moves it aside and the line starts a fresh file.
  // Compared in 64 bits: a file past 2 GiB must count as full, not wrap to a small size.
  if (info.eKind == wemos::FileKind::kRegular && info.llSize < m_nMaxSize) return;
  if (m_nSizeAction == 0) {
    wemos::RemoveFile(m_szLogFile);
    return;
  }
  RotateFile();
}

void CTraceLog::RotateFile() noexcept {
  const char* pSeparator = strrchr(m_szLogFile, wemos::kPathSeparator);
  int nFolder = pSeparator ? static_cast<int>(pSeparator - m_szLogFile + 1) : 0;
  const char* pName = m_szLogFile + nFolder;
  char szNewPath[kTextSize + 32];
  if (m_nSizeAction == 1) {
    const wemos::LocalTime now = wemos::LocalTimeNow();
    snprintf(szNewPath, sizeof szNewPath, "%.*s%02d%02d%02d%02d%02d_%s", nFolder, m_szLogFile,
             now.nMonth, now.nDay, now.nHour, now.nMinute, now.nSecond, pName);
  } else if (m_nSizeAction == 2) {
    g_nLogFileIndex = (g_nLogFileIndex >= m_nSaveCount) ? 1 : g_nLogFileIndex + 1;
    snprintf(szNewPath, sizeof szNewPath, "%.*s%d_%s", nFolder, m_szLogFile, g_nLogFileIndex,
             pName);
  } else {
    // Any other action renames the file onto itself, which changes nothing.
    return;
  }
  wemos::RenameReplacing(m_szLogFile, szNewPath);
}

void CTraceLog::SetLogFileForTest(const char* path) noexcept {
  std::lock_guard<std::mutex> lock(m_csLock);
  CopyCut(m_szLogFile, sizeof m_szLogFile, path);
}
