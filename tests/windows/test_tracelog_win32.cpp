// The trace log on Windows: line ends, rotation over an existing file, config.ini through the
// profile function, the log folder beside the executable, and backslash source paths.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

#include "tests/windows/WinTestKit.h"
#include "tracelog/TraceLog.h"

using wintest::CTempFolder;

namespace {

// A log built like the service's, reading its configuration from folder.
std::unique_ptr<CTraceLog> MakeLog(const std::string& folder) {
  auto pLog = std::make_unique<CTraceLog>("WemService.txt", 2, 1, "config.ini", "REGISTER", "LogSwitch");
  pLog->LoadConfigFromForTest(folder.c_str());
  return pLog;
}

void Print(CTraceLog& log, const char* file, int line, const char* message) {
  log.SetLocation(file, line);
  log.Print("%s", message);
}

TEST(WinTraceLog, EveryLineFeedIsStoredAsCarriageReturnLineFeed) {
  CTempFolder dir;
  auto pLog = MakeLog(dir.Path());
  Print(*pLog, "WinTraceLog.cpp", 7, "first\nsecond");
  Print(*pLog, "WinTraceLog.cpp", 8, "third\n");
  const std::string bytes = wintest::ReadBytes(pLog->LogFile());

  EXPECT_NE(std::string::npos, bytes.find("[INFO = first\r\nsecond]-->\r\n")) << wintest::Hex(bytes);
  EXPECT_NE(std::string::npos, bytes.find("[INFO = third\r\n]-->\r\n")) << wintest::Hex(bytes);
  for (size_t pos = bytes.find('\n'); pos != std::string::npos; pos = bytes.find('\n', pos + 1)) {
    ASSERT_GT(pos, 0u);
    EXPECT_EQ('\r', bytes[pos - 1]) << "bare line feed at byte " << pos;
  }
  EXPECT_EQ(std::string::npos, bytes.find("\r\r")) << "a line end was translated twice";
}

TEST(WinTraceLog, LineCarriesTheWin32IdsAndTheLocalTime) {
  CTempFolder dir;
  auto pLog = MakeLog(dir.Path());
  SYSTEMTIME before{};
  GetLocalTime(&before);
  Print(*pLog, "C:\\src\\Sample.cpp", 57, "Enter CLocker::Lock.");
  SYSTEMTIME after{};
  GetLocalTime(&after);
  const std::string bytes = wintest::ReadBytes(pLog->LogFile());

  const std::regex line(
      "<!--\\[(\\d{4})-(\\d{2})-(\\d{2}) \\d{2}:\\d{2}:\\d{2}:\\d{3}\\]\\[Sample\\.cpp\\(57\\)\\]"
      "\\[\\((\\d+)/(\\d+)\\)\\]\\[INFO = Enter CLocker::Lock\\.\\]-->\r\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(bytes, m, line)) << bytes;
  EXPECT_EQ(std::to_string(GetCurrentThreadId()), m[4].str());
  EXPECT_EQ(std::to_string(GetCurrentProcessId()), m[5].str());
  if (before.wDay != after.wDay) GTEST_SKIP() << "the date turned during the test";
  EXPECT_EQ(before.wYear, std::stoi(m[1].str()));
  EXPECT_EQ(before.wMonth, std::stoi(m[2].str()));
  EXPECT_EQ(before.wDay, std::stoi(m[3].str()));
}

TEST(WinTraceLog, NumberedRotationReplacesTheFileOfThatNumber) {
  CTempFolder dir;
  wintest::WriteBytes(dir / "config.ini",
                      "[REGISTER]\r\nLogMaxSize=0\r\nAttachSizeAction=2\r\nSaveCount=1\r\n");
  CreateDirectoryA((dir / "log").c_str(), nullptr);
  const std::string rotated = dir / "log\\1_WemService.txt";
  wintest::WriteBytes(rotated, "stale rotated file\r\n");
  auto pLog = MakeLog(dir.Path());
  ASSERT_EQ(2, pLog->SizeAction());
  ASSERT_EQ(1, pLog->SaveCount());

  // With no limit every line finds the file full and moves it onto number 1, whatever is there.
  const char* lines[] = {"line one", "line two", "line three"};
  for (const char* line : lines) Print(*pLog, "Rotation.cpp", 1, line);

  const std::string old = wintest::ReadBytes(rotated);
  EXPECT_EQ(std::string::npos, old.find("stale")) << old;
  EXPECT_EQ(std::string::npos, old.find("line one")) << old;
  EXPECT_NE(std::string::npos, old.find("line two")) << old;
  const std::string current = wintest::ReadBytes(pLog->LogFile());
  EXPECT_NE(std::string::npos, current.find("line three")) << current;
  EXPECT_EQ(std::string::npos, current.find("line two")) << current;
}

// The size is the file's bytes on disk, carriage returns included, measured before every line.
TEST(WinTraceLog, FullFileIsDeletedMovedOrKeptAtTheLimit) {
  constexpr size_t kLimit = 1 << 20;
  const struct {
    const char* label;
    int nAction;
    size_t nOldSize;
    bool bOldStays;     // the old bytes are still in WemService.txt
    bool bStampedCopy;  // a MMDDhhmmss_WemService.txt holds them
  } cases[] = {
      {"one byte under the limit is not full", 1, kLimit - 1, true, false},
      {"at the limit, action 0 deletes it", 0, kLimit, false, false},
      {"at the limit, action 1 moves it to a time-stamped name", 1, kLimit, false, true},
      {"at the limit, action 3 leaves it growing", 3, kLimit, true, false},
  };
  for (const auto& c : cases) {
    CTempFolder dir;
    wintest::WriteBytes(dir / "config.ini", "[REGISTER]\r\nLogMaxSize=1\r\nAttachSizeAction=" +
                                                std::to_string(c.nAction) + "\r\n");
    auto pLog = MakeLog(dir.Path());
    wintest::WriteBytes(pLog->LogFile(), std::string(c.nOldSize, 'z'));
    Print(*pLog, "Size.cpp", 1, "the new line");

    const std::string current = wintest::ReadBytes(pLog->LogFile());
    EXPECT_NE(std::string::npos, current.find("the new line")) << c.label;
    EXPECT_EQ(c.bOldStays, current.size() > c.nOldSize) << c.label;
    const std::vector<std::string> files = wintest::ListFiles(dir / "log");
    ASSERT_EQ(c.bStampedCopy ? 2u : 1u, files.size()) << c.label;
    if (c.bStampedCopy) {
      const std::string& stamped = files[0];
      EXPECT_TRUE(std::regex_match(stamped, std::regex("\\d{10}_WemService\\.txt"))) << stamped;
      EXPECT_EQ(c.nOldSize, wintest::ReadBytes(dir / ("log\\" + stamped)).size()) << c.label;
    }
  }
}

TEST(WinTraceLog, ConfigIsReadThroughTheProfileFunction) {
  struct Case {
    const char* label;
    const char* ini;
    bool bSwitch;
    int nLevel;
    int nMaxSize;
    int nSizeAction;
    int nSaveCount;
  };
  const int kMiB = 1 << 20;
  const Case cases[] = {
      {"no config.ini: defaults", nullptr, true, 7, 2 * kMiB, 1, 5},
      {"spaces around keys and values, section and keys in other case",
       "[register]\r\n  logswitch   =   0  \r\n LOGPRINTLEVEL = 2 or 4 \r\nLogMaxSize = 3 \r\n",
       false, 6, 3 * kMiB, 1, 5},
      {"values that are not numbers read as their leading digits or 0",
       "[REGISTER]\r\nLogMaxSize=abc\r\nAttachSizeAction=2x\r\nSaveCount=many\r\nLogPrintLevel=x\r\n",
       true, 0, 0, 2, 5},
      {"a number with a fraction keeps its whole part; a negative save count is ignored",
       "[REGISTER]\r\nLogMaxSize=2.5\r\nSaveCount=-1\r\nAttachSizeAction=-3\r\n", true, 7, 2 * kMiB,
       -3, 5},
      {"the profile function drops the quotes around a value",
       "[REGISTER]\r\nLogSwitch=\"0\"\r\nLogPrintLevel='1or2'\r\n", false, 3, 2 * kMiB, 1, 5},
      {"another section is not read; the first of two keys counts",
       "[LOG]\r\nLogSwitch=0\r\n[REGISTER]\r\nSaveCount=3\r\nSaveCount=9\r\n", true, 7, 2 * kMiB, 1,
       3},
      {"empty values keep the defaults", "[REGISTER]\r\nLogSwitch=\r\nLogMaxSize=   \r\n", true, 7,
       2 * kMiB, 1, 5},
  };
  for (const Case& c : cases) {
    CTempFolder dir;
    if (c.ini) wintest::WriteBytes(dir / "config.ini", c.ini);
    auto pLog = MakeLog(dir.Path());
    EXPECT_EQ(c.bSwitch, pLog->Switch()) << c.label;
    EXPECT_EQ(c.nLevel, pLog->Level()) << c.label;
    EXPECT_EQ(c.nMaxSize, pLog->MaxSize()) << c.label;
    EXPECT_EQ(c.nSizeAction, pLog->SizeAction()) << c.label;
    EXPECT_EQ(c.nSaveCount, pLog->SaveCount()) << c.label;
  }
}

// A switch key of two words, as a host may name it, is found with its inner space intact.
TEST(WinTraceLog, SwitchKeyWithASpaceInsideIsFound) {
  const struct {
    const char* ini;
    bool bSwitch;
  } cases[] = {
      {"[REGISTER]\r\n  Log Switch  =  0 \r\n", false},
      {"[REGISTER]\r\nLogSwitch=0\r\n", true},
      {"[REGISTER]\r\nLog  Switch=0\r\n", true},
  };
  for (const auto& c : cases) {
    CTempFolder dir;
    wintest::WriteBytes(dir / "config.ini", c.ini);
    CTraceLog log("WemService.txt", 2, 1, "config.ini", "REGISTER", "Log Switch");
    log.LoadConfigFromForTest(dir.Path().c_str());
    EXPECT_EQ(c.bSwitch, log.Switch()) << c.ini;
  }
}

TEST(WinTraceLog, LogFolderStandsBesideTheExecutable) {
  const std::string folder = wintest::ExecutableFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder + "log\\WemService.txt", std::string(g_TraceLog.LogFile()));
  EXPECT_TRUE(GetFileAttributesA((folder + "log").c_str()) & FILE_ATTRIBUTE_DIRECTORY);

  // The folder is everything up to the last backslash; the log's own name follows one more.
  CTempFolder dir;
  auto pLog = MakeLog(dir.Path() + "\\");
  EXPECT_EQ(dir / "log\\WemService.txt", std::string(pLog->LogFile()));
  EXPECT_TRUE(wintest::Exists(dir / "log"));
}

TEST(WinTraceLog, SourceNamesAreCutAtBackslashes) {
  const struct {
    const char* file;
    const char* shown;
  } cases[] = {
      {"C:\\build\\src\\WemService\\WemMgr.cpp", "[WemMgr.cpp(57)]"},
      {"src\\WemService\\", "[WemService(57)]"},
      {"src/WemService\\tracelog/TraceLog.cpp", "[tracelog/TraceLog.cpp(57)]"},
      {"WemEntry.cpp", "[WemEntry.cpp(57)]"},
  };
  for (const auto& c : cases) {
    CTempFolder dir;
    auto pLog = MakeLog(dir.Path());
    Print(*pLog, c.file, 57, "Enter CLocker::Lock.");
    const std::string bytes = wintest::ReadBytes(pLog->LogFile());
    EXPECT_NE(std::string::npos, bytes.find(std::string("]") + c.shown + "[(")) << c.file << ": " << bytes;
  }
}

}  // namespace

// What the Win32 side checks before it writes: the file under the log's name has one name only.
// A hard link is moved aside by the size action, never written to.
TEST(WinTraceLog, HardLinkUnderTheLogsNameIsMovedAsideNotWritten) {
  CTempFolder dir;
  CTempFolder outside;
  const std::string victim = outside / "victim.txt";
  wintest::WriteBytes(victim, "keep me\r\n");
  wintest::WriteBytes(dir / "config.ini", "[REGISTER]\r\nAttachSizeAction=2\r\n");
  auto pLog = MakeLog(dir.Path());
  ASSERT_TRUE(CreateHardLinkA(pLog->LogFile(), victim.c_str(), nullptr));
  Print(*pLog, "Link.cpp", 1, "the new line");

  EXPECT_EQ("keep me\r\n", wintest::ReadBytes(victim));
  EXPECT_EQ("keep me\r\n", wintest::ReadBytes(dir / "log\\1_WemService.txt"));
  const std::string current = wintest::ReadBytes(pLog->LogFile());
  EXPECT_NE(std::string::npos, current.find("the new line")) << current;
  EXPECT_EQ(std::string::npos, current.find("keep me")) << current;
}

TEST(WinTraceLog, ConfigOverTheSizeBoundIsNotRead) {
  const std::string off = "[REGISTER]\r\nLogSwitch=0\r\n";
  for (long long size : {wemos::kMaxIniSize, wemos::kMaxIniSize + 1}) {
    CTempFolder dir;
    wintest::WriteBytes(dir / "config.ini", off + std::string(size - off.size(), ';'));
    EXPECT_EQ(size > wemos::kMaxIniSize, MakeLog(dir.Path())->Switch()) << size;
  }
}
