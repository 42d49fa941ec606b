// Temporary folders, file reading and the parsing of log lines for the trace log tests, on both
// platforms: the few calls that differ sit here, so the tests read the same everywhere.
#pragma once
#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <ini.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "os/WemOs.h"
#include "tracelog/TraceLog.h"

namespace tracelogtest {

namespace fs = std::filesystem;

#ifdef _WIN32
// Only the POSIX side reads config.ini with inih; its line limit means nothing here.
inline constexpr int kIniMaxLine = 0;

inline int ThisThreadId() { return static_cast<int>(GetCurrentThreadId()); }
inline int ThisProcessId() { return static_cast<int>(GetCurrentProcessId()); }

inline tm LocalTm(time_t seconds) {
  tm local{};
  localtime_s(&local, &seconds);
  return local;
}

// No fork on Windows: the cases that call this are left out there.
inline int RunInChildProcess(const std::function<void()>&) { return -1; }
#else
inline constexpr int kIniMaxLine = INI_MAX_LINE;

inline int ThisThreadId() { return static_cast<int>(gettid()); }
inline int ThisProcessId() { return static_cast<int>(getpid()); }

inline tm LocalTm(time_t seconds) {
  tm local{};
  localtime_r(&seconds, &local);
  return local;
}

// Runs body in a forked child and waits for it; the child's pid, or -1 when it could not run or
// did not exit cleanly.
inline int RunInChildProcess(const std::function<void()>& body) {
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  return static_cast<int>(child);
}
#endif

// A path written with '/' in the platform's own separators, as the trace log builds its paths.
inline std::string Native(std::string path) {
  std::replace(path.begin(), path.end(), '/', wemos::kPathSeparator);
  return path;
}

inline std::string Join(const std::string& folder, const std::string& name) {
  return Native(folder + "/" + name);
}

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::random_device random;
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    for (int attempt = 0; attempt < 100 && m_strPath.empty() && !ec; ++attempt) {
      const fs::path candidate = base / ("wemtrace-" + std::to_string(random()));
      if (fs::create_directory(candidate, ec)) m_strPath = candidate.string();
    }
  }
  ~TempDir() {
    std::error_code ec;
    if (!m_strPath.empty()) fs::remove_all(m_strPath, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return m_strPath; }
  // name may hold '/'; the result has the platform's separators.
  std::string operator/(const std::string& name) const { return Join(m_strPath, name); }

 private:
  std::string m_strPath;
};

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Read in text mode: the log stores each line feed as the platform's line end.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The file's lines without their line feeds.
inline std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Names of the files in a folder, sorted.
inline std::vector<std::string> ListFolder(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct LogLine {
  int nYear, nMonth, nDay, nHour, nMinute, nSecond, nMilli;
  std::string strFile;
  int nLine;
  int nTid, nPid;
  std::string strMessage;
};

// Whether text has the shape of pattern, where each '#' stands for one decimal digit.
inline bool HasShape(const std::string& text, const std::string& pattern) {
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool bDigit = text[i] >= '0' && text[i] <= '9';
    if (pattern[i] == '#' ? !bDigit : text[i] != pattern[i]) return false;
  }
  return true;
}

// Whether text is one or more decimal digits.
inline bool IsNumber(const std::string& text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits one line (without its line feed) into its pieces; false when it is not a log line.
// The header "<!--[YYYY-MM-DD HH:MM:SS:mmm][file(line)][(tid/pid)" is taken apart from both ends,
// so a file name holding brackets or parentheses splits as the writer joined it; the message is
// cut out by position.
inline bool ParseLine(const std::string& line, LogLine* pOut) {
  static const std::string kStamp = "<!--[####-##-## ##:##:##:###][";
  static const std::string kInfo = "][INFO = ";
  static const std::string kCloser = "]-->";
  size_t info = line.find(kInfo);
  if (info == std::string::npos || info < kStamp.size() ||
      line.size() < info + kInfo.size() + kCloser.size() ||
      line.compare(line.size() - kCloser.size(), kCloser.size(), kCloser) != 0 ||
      !HasShape(line.substr(0, kStamp.size()), kStamp)) {
    return false;
  }
  // "file(line)][(tid/pid)"
  const std::string rest = line.substr(kStamp.size(), info - kStamp.size());
  size_t ids = rest.rfind("][(");
  if (rest.empty() || rest.back() != ')' || ids == std::string::npos) return false;
  const std::string idText = rest.substr(ids + 3, rest.size() - 1 - (ids + 3));
  size_t slash = idText.find('/');
  if (slash == std::string::npos || !IsNumber(idText.substr(0, slash)) ||
      !IsNumber(idText.substr(slash + 1))) {
    return false;
  }
  const std::string location = rest.substr(0, ids);
  size_t open = location.rfind('(');
  if (location.empty() || location.back() != ')' || open == std::string::npos) return false;
  const std::string lineText = location.substr(open + 1, location.size() - 1 - (open + 1));
  if (!IsNumber(lineText[0] == '-' ? lineText.substr(1) : lineText)) return false;

  auto number = [&line](size_t pos, size_t len) { return std::stoi(line.substr(pos, len)); };
  pOut->nYear = number(5, 4);
  pOut->nMonth = number(10, 2);
  pOut->nDay = number(13, 2);
  pOut->nHour = number(16, 2);
  pOut->nMinute = number(19, 2);
  pOut->nSecond = number(22, 2);
  pOut->nMilli = number(25, 3);
  pOut->strFile = location.substr(0, open);
  pOut->nLine = std::stoi(lineText);
  pOut->nTid = std::stoi(idText.substr(0, slash));
  pOut->nPid = std::stoi(idText.substr(slash + 1));
  size_t begin = info + kInfo.size();
  pOut->strMessage = line.substr(begin, line.size() - kCloser.size() - begin);
  return true;
}

// A trace log built like the service's, with its configuration read from folder (no
// config.ini there gives the defaults) and its file in folder/log.
inline std::unique_ptr<CTraceLog> MakeLog(const std::string& folder,
                                          const char* section = "REGISTER",
                                          const char* switchKey = "LogSwitch") {
  auto pLog = std::make_unique<CTraceLog>("WemService.txt", 2, 1, "config.ini", section, switchKey);
  pLog->LoadConfigFromForTest(folder.c_str());
  return pLog;
}

// A log in its own folder with a configuration of the test's choosing.
class ConfiguredLogTest : public ::testing::Test {
 protected:
  void SetUp() override { g_nLogFileIndex = 0; }
  void Configure(const std::string& settings) {
    WriteFile(m_dir / "config.ini", "[REGISTER]\n" + settings);
    m_pLog = MakeLog(m_dir.Path());
    m_strFolder = m_dir / "log";
    m_strFile = m_pLog->LogFile();
  }

  TempDir m_dir;
  std::unique_ptr<CTraceLog> m_pLog;
  std::string m_strFolder;
  std::string m_strFile;
};

// Local time of a time stamp without a year, taken in the current year.
inline time_t LocalSeconds(int month, int day, int hour, int minute, int second) {
  tm local = LocalTm(time(nullptr));
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;
  return mktime(&local);
}

}  // namespace tracelogtest
