// The trace log's configuration file, its folder and the rotation of full files.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "TraceLogTestUtil.h"
#include "tests/common/LoadedLibrary.h"

using namespace tracelogtest;

namespace {

// Sizes are configured in MiB but MaxSize() reports bytes as an int. The largest whole count that
// fits is 2047 * kMiB = 2146435072, because 2048 * kMiB would be 2^31, one past INT_MAX.
constexpr int kMiB = 1 << 20;

TEST(LogConfig, LibraryLogLivesInLogFolderBesideTheExecutable) {
  // The folder comes with its trailing separator, since the names below are appended to it
  // directly. An empty folder would turn them into paths relative to the working directory, so the
  // test stops there.
  const std::string folder = loaded::ExecutableFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(Native(folder + "log/WemService.txt"), std::string(g_TraceLog.LogFile()));
  EXPECT_TRUE(fs::is_directory(folder + "log"));
}

// Sets an environment variable for one scope; "" removes it.
class CEnvScope {
 public:
  CEnvScope(const char* name, const std::string& value) : m_pName(name) { Set(value); }
  // Leaving the scope removes the variable and does not bring back a value it had before, so
  // scopes for the same name must not be nested.
  ~CEnvScope() { Set(""); }
  // A copy's destructor would remove the variable while the first object is still in scope.
  CEnvScope(const CEnvScope&) = delete;
  CEnvScope& operator=(const CEnvScope&) = delete;

 private:
  void Set(const std::string& value) {
#ifdef _WIN32
    // _putenv_s removes the variable when the value is empty. On POSIX, setenv would leave it
    // defined but empty, hence the separate unsetenv branch.
    _putenv_s(m_pName, value.c_str());
#else
    if (value.empty()) unsetenv(m_pName);
    else setenv(m_pName, value.c_str(), 1);
#endif
  }
  // Only the pointer is kept, so the name must outlive the scope object; the destructor uses it
  // again.
  const char* m_pName;
};

// A host names the folder of config.ini and log/ in the environment before it loads the
// library; an empty name leaves the executable's folder.
TEST(LogConfig, AHostNamesTheFolderThroughTheEnvironment) {
  TempDir dir;
  WriteFile(dir / "config.ini", "[REGISTER]\nLogSwitch=0\n");
  // The folder is named once without and once with a trailing separator, and both must give the
  // same path with a single separator before log.
  for (const std::string& named : {dir.Path(), Native(dir.Path() + "/")}) {
    // The variable is set before the log is built, because no LoadConfigFromForTest call hands
    // this log a folder. Declared first, it is also destroyed last, so it stays set for the log's
    // whole life.
    CEnvScope env(CTraceLog::kFolderVariable, named);
    CTraceLog log("WemService.txt", 2, 1, "config.ini", "REGISTER", "LogSwitch");
    EXPECT_EQ(dir / "log/WemService.txt", std::string(log.LogFile())) << named;
    EXPECT_TRUE(fs::is_directory(dir / "log")) << named;
    EXPECT_FALSE(log.Switch()) << "the named folder's config.ini is read: " << named;
  }
  CEnvScope unset(CTraceLog::kFolderVariable, "");
  CTraceLog log("WemService.txt", 2, 1, "config.ini", "REGISTER", "LogSwitch");
  EXPECT_EQ(Native(loaded::ExecutableFolder() + "log/WemService.txt"), std::string(log.LogFile()));
}

TEST(LogConfig, WithoutConfigFileDefaultsHoldAndFolderIsCreated) {
  TempDir dir;
  auto pLog = MakeLog(dir.Path());
  EXPECT_TRUE(fs::is_directory(dir / "log"));
  EXPECT_EQ(dir / "log/WemService.txt", std::string(pLog->LogFile()));
  EXPECT_TRUE(pLog->Switch());
  EXPECT_EQ(7, pLog->Level());
  // The 2 MiB and the size action 1 are the arguments MakeLog passes to the constructor. The
  // switch, the level 7 and the save count 5 are not passed by MakeLog, so they are the log's own
  // defaults.
  EXPECT_EQ(2 * kMiB, pLog->MaxSize());
  EXPECT_EQ(1, pLog->SizeAction());
  EXPECT_EQ(5, pLog->SaveCount());
}

TEST(LogConfig, FolderThatCannotBeMadeLeavesTheLogSilent) {
  // A regular file where the folder would be stops even root, unlike permission bits; each size
  // action, with every file full, must find nothing to rotate, delete or create.
  for (const char* action : {"0", "1", "2", "3"}) {
    SCOPED_TRACE(action);
    TempDir dir;
    WriteFile(dir / "config.ini",
              std::string("[REGISTER]\nLogMaxSize=0\nAttachSizeAction=") + action + "\n");
    WriteFile(dir / "log", "not a folder");
    auto pLog = MakeLog(dir.Path());
    // The log still counts as enabled, so the lines printed below are not held back by its
    // settings and really run into the missing folder.
    EXPECT_TRUE(pLog->Enabled());
    for (int i = 0; i < 3; ++i) pLog->Print("line %d", i);
    // The exact list also proves that no numbered or time-stamped file was left beside the blocked
    // folder.
    EXPECT_EQ((std::vector<std::string>{"config.ini", "log"}), ListFolder(dir.Path()));
    EXPECT_TRUE(fs::is_regular_file(dir / "log"));
    EXPECT_EQ("not a folder", ReadFile(dir / "log"));
  }
}

TEST(LogConfig, ConstructorClampsSizeAndToleratesNullTexts) {
  // 2047 MiB is the last size taken as given. 2048 and UINT_MAX are both held to 2047 MiB instead
  // of overflowing the int.
  const struct {
    unsigned int nMb;
    int nBytes;
  } kSizes[] = {{0, 0}, {2, 2 * kMiB}, {2047, 2047 * kMiB}, {2048, 2047 * kMiB},
                {UINT_MAX, 2047 * kMiB}};
  for (const auto& c : kSizes) {
    CTraceLog log("WemService.txt", c.nMb, 1, "config.ini", "REGISTER", "LogSwitch");
    EXPECT_EQ(c.nBytes, log.MaxSize()) << c.nMb << " MiB";
  }
  CTraceLog empty(nullptr, 2, 0, nullptr, nullptr, nullptr);
  EXPECT_TRUE(empty.Switch());
  EXPECT_EQ(0, empty.SizeAction());
  // With a null file name nothing follows the folder, so the path ends in the separator.
  EXPECT_EQ(wemos::kPathSeparator, std::string(empty.LogFile()).back());
}

TEST(LogConfig, OverlongTextsAreCut) {
  std::string name(400, 'n');
  CTraceLog log(name.c_str(), 2, 1, name.c_str(), name.c_str(), name.c_str());
  // One character of the field is kept for the terminating null, so the longest path has kTextSize
  // - 1 characters.
  EXPECT_EQ(CTraceLog::kTextSize - 1u, strlen(log.LogFile()));

  // A folder whose log path ends 7 characters past the field.
  TempDir dir;
  // Taken off the usable kTextSize - 1 are the temporary folder, one separator, the 5 characters
  // of "/log/" and 7 more. That leaves 7 places for the 14 characters of WemService.txt: "WemServ"
  // stays and "ice.txt" is cut.
  size_t nameLength = CTraceLog::kTextSize - 1 - dir.Path().size() - 1 - 5 - 7;
  std::string deep = dir / std::string(nameLength, 'd');
  ASSERT_TRUE(fs::create_directory(deep));
  auto pLog = MakeLog(deep);
  EXPECT_EQ(Join(deep, "log/WemService.txt").substr(0, CTraceLog::kTextSize - 1),
            std::string(pLog->LogFile()));
}

// One configuration and all five settings expected from it, so a row that changes one setting also
// checks that the other four keep their defaults. nMaxSize is in bytes, although LogMaxSize in the
// file is in MiB.
struct SettingsCase {
  const char* label;
  std::string strIni;  // under [REGISTER] unless it opens a section itself
  bool bSwitch;
  int nLevel;
  int nMaxSize;
  int nSizeAction;
  int nSaveCount;
};

// Defaults, for the rows to change one setting each.
constexpr bool kOn = true;
// The level is a set of bits: 1 + 2 + 4 = 7 switches on all three.
constexpr int kAll = 7;
constexpr int kTwoMiB = 2 * kMiB;

// Each case's file in a folder of its own, read by a fresh log.
void ExpectSettings(const std::vector<SettingsCase>& cases) {
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    // Text that opens its own section is written as it stands, so the "[OTHER]" row has no
    // REGISTER section at all.
    WriteFile(dir / "config.ini", c.strIni[0] == '[' ? c.strIni : "[REGISTER]\n" + c.strIni + "\n");
    auto pLog = MakeLog(dir.Path());
    EXPECT_EQ(c.bSwitch, pLog->Switch());
    EXPECT_EQ(c.nLevel, pLog->Level());
    EXPECT_EQ(c.nMaxSize, pLog->MaxSize());
    EXPECT_EQ(c.nSizeAction, pLog->SizeAction());
    EXPECT_EQ(c.nSaveCount, pLog->SaveCount());
  }
}

// The switch goes off only for a value that is exactly 0 once the spaces around it are gone; "00",
// "false" and "off" leave it on. Levels joined by a lower-case "or" are combined as bits: "1or2"
// gives 1 | 2 = 3 and "2 or 4" gives 6. "2OR4" gives just its leading 2, and "1or2or4or1" gives 1,
// not 7.
TEST(LogConfig, SettingsAreReadFromTheRegisterSection) {
  // Numbers are read up to the first character that does not fit: "2.5" gives 2, "4x" gives 4 and
  // "abc" gives 0. A blank size keeps the constructor's. Negative sizes are kept down to -2048
  // MiB, which is exactly INT_MIN, and anything lower is held there. A save count of zero or less,
  // or one that is no number, falls back to 5, while a size action of -1 is kept as it is.
  ExpectSettings({
      {"switch 0", "LogSwitch=0", false, kAll, kTwoMiB, 1, 5},
      {"switch 00", "LogSwitch=00", kOn, kAll, kTwoMiB, 1, 5},
      {"switch false", "LogSwitch=false", kOn, kAll, kTwoMiB, 1, 5},
      {"switch off", "LogSwitch=off", kOn, kAll, kTwoMiB, 1, 5},
      {"switch 0 in spaces", "LogSwitch =   0   ", false, kAll, kTwoMiB, 1, 5},
      {"switch blank", "LogSwitch=    ", kOn, kAll, kTwoMiB, 1, 5},
      {"names without case", "[register]\nlogswitch=0\nlogmaxsize=3", false, kAll, 3 * kMiB, 1, 5},
      {"other section", "[OTHER]\nLogSwitch=0\nSaveCount=2", kOn, kAll, kTwoMiB, 1, 5},
      {"first occurrence", "LogSwitch=1\nLogSwitch=0", kOn, kAll, kTwoMiB, 1, 5},
      {"indented key", "LogMaxSize=4\n   LogSwitch=0", false, kAll, 4 * kMiB, 1, 5},
      {"overlong value is cut", "LogSwitch=0" + std::string(400, ' ') + "1", false, kAll, kTwoMiB,
       1, 5},

      {"level 2", "LogPrintLevel=2", kOn, 2, kTwoMiB, 1, 5},
      {"level 1or2", "LogPrintLevel=1or2", kOn, 3, kTwoMiB, 1, 5},
      {"level 2 or 4", "LogPrintLevel=2 or 4", kOn, 6, kTwoMiB, 1, 5},
      {"level 1or4", "LogPrintLevel=1or4", kOn, 5, kTwoMiB, 1, 5},
      {"level 7", "LogPrintLevel=7", kOn, 7, kTwoMiB, 1, 5},
      {"level 1or2or4", "LogPrintLevel=1or2or4", kOn, 7, kTwoMiB, 1, 5},
      {"level 1or2or4or1", "LogPrintLevel=1or2or4or1", kOn, 1, kTwoMiB, 1, 5},
      {"level 0", "LogPrintLevel=0", kOn, 0, kTwoMiB, 1, 5},
      {"level or2", "LogPrintLevel=or2", kOn, 2, kTwoMiB, 1, 5},
      {"level 2OR4", "LogPrintLevel=2OR4", kOn, 2, kTwoMiB, 1, 5},
      {"level 1or", "LogPrintLevel=1or", kOn, 1, kTwoMiB, 1, 5},

      {"size 0", "LogMaxSize=0", kOn, kAll, 0, 1, 5},
      {"size -1", "LogMaxSize=-1", kOn, kAll, -kMiB, 1, 5},
      {"size abc", "LogMaxSize=abc", kOn, kAll, 0, 1, 5},
      {"size 2.5", "LogMaxSize=2.5", kOn, kAll, kTwoMiB, 1, 5},
      {"size +3", "LogMaxSize=+3", kOn, kAll, 3 * kMiB, 1, 5},
      {"size 4x", "LogMaxSize=4x", kOn, kAll, 4 * kMiB, 1, 5},
      {"size 2047", "LogMaxSize=2047", kOn, kAll, 2047 * kMiB, 1, 5},
      {"size 2048", "LogMaxSize=2048", kOn, kAll, 2047 * kMiB, 1, 5},
      {"size huge", "LogMaxSize=99999999999999999999", kOn, kAll, 2047 * kMiB, 1, 5},
      {"size -2048", "LogMaxSize=-2048", kOn, kAll, INT_MIN, 1, 5},
      {"size -2049", "LogMaxSize=-2049", kOn, kAll, INT_MIN, 1, 5},
      {"size hugely negative", "LogMaxSize=-99999999999999999999", kOn, kAll, INT_MIN, 1, 5},
      {"size blank", "LogMaxSize=  ", kOn, kAll, kTwoMiB, 1, 5},

      {"action 0", "AttachSizeAction=0", kOn, kAll, kTwoMiB, 0, 5},
      {"action 2", "AttachSizeAction=2", kOn, kAll, kTwoMiB, 2, 5},
      {"action 3", "AttachSizeAction=3", kOn, kAll, kTwoMiB, 3, 5},
      {"action abc", "AttachSizeAction=abc", kOn, kAll, kTwoMiB, 0, 5},
      {"action -1", "AttachSizeAction=-1", kOn, kAll, kTwoMiB, -1, 5},

      {"save 3", "SaveCount=3", kOn, kAll, kTwoMiB, 1, 3},
      {"save 0", "SaveCount=0", kOn, kAll, kTwoMiB, 1, 5},
      {"save -1", "SaveCount=-1", kOn, kAll, kTwoMiB, 1, 5},
      {"save abc", "SaveCount=abc", kOn, kAll, kTwoMiB, 1, 5},

      {"all five", "LogSwitch=1\nLogPrintLevel=2\nLogMaxSize=8\nAttachSizeAction=2\nSaveCount=9",
       kOn, 2, 8 * kMiB, 2, 9},
  });
}

// inih reads a line in pieces of its buffer: the piece past it is a line of its own.
TEST(LogConfig, TailOfAnOverlongLineIsReadAsALine) {
  // The tail starts exactly where the parser's line buffer ends.
  const std::string tail = "Note=" + std::string(kIniMaxLine - 6, 'x') + "LogSwitch=0";
  ExpectSettings({{"tail of overlong line", tail, kOn, kAll, kTwoMiB, 1, 5}});
}

TEST(LogConfig, SectionAndSwitchKeyComeFromTheConstructor) {
  TempDir dir;
  // MINE holds two keys with opposite values, so the last two checks differ by the key name alone;
  // a log that ignored the key it was given would fail one of them.
  WriteFile(dir / "config.ini", "[LOG]\nLogSwitch=0\n[MINE]\nTrace=0\nLogSwitch=1\n");
  EXPECT_FALSE(MakeLog(dir.Path(), "", "")->Switch());
  EXPECT_FALSE(MakeLog(dir.Path(), "MINE", "Trace")->Switch());
  EXPECT_TRUE(MakeLog(dir.Path(), "MINE", "LogSwitch")->Switch());
}

// A log in its own folder with a configuration of the test's choosing.
class LogRotation : public ::testing::Test {
 protected:
  // The index is a global that outlives each log, so without the reset numbered files would carry
  // on from where an earlier test stopped.
  void SetUp() override { g_nLogFileIndex = 0; }

  void Configure(const std::string& settings) {
    // The file must be written before MakeLog, which reads it at once. MakeLog also creates the
    // log folder again, so a test may remove that folder and call Configure for its next case.
    WriteFile(m_dir / "config.ini", "[REGISTER]\n" + settings);
    m_pLog = MakeLog(m_dir.Path());
    m_strFolder = m_dir / "log";
  }
  void PrintLines(int first, int last) {
    for (int i = first; i <= last; ++i) m_pLog->Print("L%d", i);
  }
  // The messages of the lines of one file in the log folder.
  std::vector<std::string> Messages(const std::string& name) {
    std::vector<std::string> messages;
    for (const std::string& text : ReadLines(Join(m_strFolder, name))) {
      LogLine line{};
      // A line that does not parse is returned with its text, so the failed comparison shows what
      // was in the file.
      messages.push_back(ParseLine(text, &line) ? line.strMessage : "unparsable: " + text);
    }
    return messages;
  }
  using Names = std::vector<std::string>;
  using Lines = std::vector<std::string>;

  // Declared before the log, so it is destroyed after it and the folder is removed only once the
  // log is gone.
  TempDir m_dir;
  std::unique_ptr<CTraceLog> m_pLog;
  std::string m_strFolder;
};

TEST_F(LogRotation, DeleteKeepsOnlyTheLatestLineWhenTheLimitIsZeroOrLess) {
  for (const char* size : {"0", "-1", "abc"}) {
    SCOPED_TRACE(size);
    // With a limit of zero or less any existing file counts as full: L2 deletes the file holding
    // L1, and L3 deletes the one holding L2. "abc" is read as 0.
    Configure(std::string("LogMaxSize=") + size + "\nAttachSizeAction=0\n");
    PrintLines(1, 3);
    EXPECT_EQ(Names{"WemService.txt"}, ListFolder(m_strFolder));
    EXPECT_EQ(Lines{"L3"}, Messages("WemService.txt"));
    fs::remove_all(m_strFolder);
  }
}

TEST_F(LogRotation, NumberedFilesTakeTheirTurnUpToTheSaveCount) {
  Configure("LogMaxSize=0\nAttachSizeAction=2\nSaveCount=3\n");
  // Each line after the first moves the current file away: L2 moves L1 to 1_, L3 moves L2 to 2_,
  // L4 moves L3 to 3_. At the save count of 3 the numbers start over, so L5 moves L4 to 1_ in
  // place of L1.
  PrintLines(1, 5);
  EXPECT_EQ((Names{"1_WemService.txt", "2_WemService.txt", "3_WemService.txt", "WemService.txt"}),
            ListFolder(m_strFolder));
  EXPECT_EQ(Lines{"L4"}, Messages("1_WemService.txt"));
  EXPECT_EQ(Lines{"L2"}, Messages("2_WemService.txt"));
  EXPECT_EQ(Lines{"L3"}, Messages("3_WemService.txt"));
  EXPECT_EQ(Lines{"L5"}, Messages("WemService.txt"));
  // The index holds the number used last, here the 1_ that was taken for the second time.
  EXPECT_EQ(1, g_nLogFileIndex);
}

TEST_F(LogRotation, TimeStampedFilesAreNamedByTheLocalTimeOfTheRotation) {
  Configure("LogMaxSize=0\nAttachSizeAction=1\n");
  time_t before = time(nullptr);
  PrintLines(1, 3);
  time_t after = time(nullptr);
  EXPECT_EQ(Lines{"L3"}, Messages("WemService.txt"));
  bool bSawL2 = false;
  for (const std::string& name : ListFolder(m_strFolder)) {
    if (name == "WemService.txt") continue;
    // The ten digits are month, day, hour, minute and second, two each. There is no year, so
    // LocalSeconds fills in the current one.
    ASSERT_TRUE(HasShape(name, "##########_WemService.txt")) << name;
    auto number = [&name](size_t pos) { return std::stoi(name.substr(pos, 2)); };
    time_t stamp = LocalSeconds(number(0), number(2), number(4), number(6), number(8));
    // The log reads the clock itself, so a second is allowed on either side.
    EXPECT_LE(before - 1, stamp) << name;
    EXPECT_GE(after + 1, stamp) << name;
    // Rotations within one second share a name: each file holds the last line moved there.
    Lines messages = Messages(name);
    ASSERT_EQ(1u, messages.size()) << name;
    // L1 may be replaced by L2 when both moves fall in the same second, but L2 is moved last and
    // must always be found.
    bSawL2 |= messages[0] == "L2";
  }
  EXPECT_TRUE(bSawL2);
}

TEST_F(LogRotation, OtherActionsLeaveTheFileGrowing) {
  // The zero limit makes the file full from the first line on, so three lines in one file show
  // that action 3 neither moves nor deletes it.
  Configure("LogMaxSize=0\nAttachSizeAction=3\n");
  PrintLines(1, 3);
  EXPECT_EQ(Names{"WemService.txt"}, ListFolder(m_strFolder));
  EXPECT_EQ((Lines{"L1", "L2", "L3"}), Messages("WemService.txt"));
}

TEST_F(LogRotation, FileAtTheLimitIsFullAndOneByteLessIsNot) {
  const struct {
    size_t nSize;
    bool bRotated;
  } kCases[] = {{kMiB - 1u, false}, {kMiB, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.nSize);
    Configure("LogMaxSize=1\nAttachSizeAction=2\n");
    // The z characters and the line feed make exactly nSize bytes in a single line. Configure has
    // to come first, as it creates the folder.
    WriteFile(Join(m_strFolder, "WemService.txt"), std::string(c.nSize - 1, 'z') + "\n");
    m_pLog->Print("next");
    EXPECT_EQ(c.bRotated, fs::exists(Join(m_strFolder, "1_WemService.txt")));
    // After a rotation the file holds only "next"; otherwise "next" follows the z line, even
    // though that takes the file past the limit.
    size_t expected = c.bRotated ? 1 : 2;
    EXPECT_EQ(expected, ReadLines(Join(m_strFolder, "WemService.txt")).size());
    fs::remove_all(m_strFolder);
    // SetUp runs once per test and not once per case, so the loop resets the index itself to have
    // each case start at 1_.
    g_nLogFileIndex = 0;
  }
}

TEST_F(LogRotation, FilePastTwoGibibytesIsFull) {
  // 99999 is held to 2047 MiB, so the limit is 2146435072 bytes and the file of 3221225472 bytes
  // below is past it. That size does not fit a 32-bit int and would turn negative there, making
  // the file look almost empty.
  Configure("LogMaxSize=99999\nAttachSizeAction=0\n");
  std::string file = Join(m_strFolder, "WemService.txt");
  // resize_file needs a file that exists.
  WriteFile(file, "");
  fs::resize_file(file, 3ull << 30);  // sparse: no disk space needed
  m_pLog->Print("fresh");
  // Stops the test before Messages would read 3 GiB into memory if the old file were still there.
  ASSERT_GT(1000u, fs::file_size(file));
  EXPECT_EQ(Lines{"fresh"}, Messages("WemService.txt"));
}

}  // namespace
