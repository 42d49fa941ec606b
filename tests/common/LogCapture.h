// Points the trace log at a private file for one test and counts the messages written to it.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tracelog/TraceLog.h"

class CLogCapture {
 public:
  // In a folder of its own: the log refuses one that others may write to, such as /tmp.
  CLogCapture()
      : m_folder(std::filesystem::path(::testing::TempDir()) /
                 ("common_trace_" + std::to_string(getpid()))),
        m_strPath((m_folder / "WemService.txt").string()) {
    std::error_code error;
    std::filesystem::create_directories(m_folder, error);
    std::filesystem::permissions(m_folder, std::filesystem::perms::owner_all, error);
    std::remove(m_strPath.c_str());
    g_TraceLog.SetLogFileForTest(m_strPath.c_str());
    g_TraceLog.SetSwitch(true);
    g_TraceLog.SetLevel(7);
  }
  ~CLogCapture() {
    std::error_code error;
    std::filesystem::remove_all(m_folder, error);
  }
  CLogCapture(const CLogCapture&) = delete;
  CLogCapture& operator=(const CLogCapture&) = delete;

  void Clear() const { std::remove(m_strPath.c_str()); }

  // Read in text mode: the log stores its line feeds as the platform's line ends.
  std::string Text() const {
    std::ifstream file(m_strPath);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
  }

  // Whole log lines carrying exactly this message.
  int Count(const std::string& message) const { return Occurrences("[INFO = " + message + "]-->"); }
  // Log lines of any message.
  int Lines() const { return Occurrences("<!--["); }

 private:
  int Occurrences(const std::string& needle) const {
    const std::string text = Text();
    int n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
  }

  std::filesystem::path m_folder;
  std::string m_strPath;
};
