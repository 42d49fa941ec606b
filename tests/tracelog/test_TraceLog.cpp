// The trace log's lines: format, filters, texts and threads.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "TraceLogTestUtil.h"

using namespace tracelogtest;

namespace {

// Runs a CTraceLog on a temporary folder and judges it by its log file, read back with ReadLines
// and ParseLine. One fixture hands each test a new log and its file name; the other plants a full
// file, whose survival tells whether the size check ran. The level and thread tests build their
// own log, while the text tests call static helpers on a plain buffer. SetLocation comes before
// the Print that should carry it, and the thread tests read the file only after joining both
// threads.
class TraceLogLine : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test goes on with an empty
  // folder or an unexpected file name.
  void SetUp() override {
    ASSERT_FALSE(m_dir.Path().empty());
    m_pLog = MakeLog(m_dir.Path());
    m_strFile = m_pLog->LogFile();
    ASSERT_EQ(m_dir / "log/WemService.txt", m_strFile);
  }

  // The only line of the log file, parsed.
  LogLine OnlyLine() {
    std::vector<std::string> lines = ReadLines(m_strFile);
    LogLine line{};
    // EXPECT rather than ASSERT, because the ASSERT macros need a function that returns void.
    // After a failure the zeroed line goes back, so the caller still compares defined values.
    EXPECT_EQ(1u, lines.size());
    if (!lines.empty()) {
      EXPECT_TRUE(ParseLine(lines[0], &line)) << lines[0];
    }
    return line;
  }

  // Declared before the log and so destroyed after it: the folder outlives the object that writes
  // into it.
  TempDir m_dir;
  std::unique_ptr<CTraceLog> m_pLog;
  std::string m_strFile;
};

TEST_F(TraceLogLine, CarriesTimeLocationIdsAndMessage) {
  time_t before = time(nullptr);
  m_pLog->SetLocation("D:\\build\\src\\WemService\\Sample.cpp", 57);
  m_pLog->Print("Enter %s.", "CLocker::Lock");
  time_t after = time(nullptr);

  std::string text = ReadFile(m_strFile);
  // With position 0 rfind can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(0u, text.rfind("<!--[", 0)) << text;
  EXPECT_EQ("][INFO = Enter CLocker::Lock.]-->\n", text.substr(text.find("][INFO = "))) << text;
  LogLine line = OnlyLine();
  EXPECT_EQ("Sample.cpp", line.strFile);
  EXPECT_EQ(57, line.nLine);
  EXPECT_EQ(ThisThreadId(), line.nTid);
  EXPECT_EQ(ThisProcessId(), line.nPid);
  EXPECT_EQ("Enter CLocker::Lock.", line.strMessage);
  // Local time, whatever the machine's zone: the stamp must fall within the call.
  tm stamp{};
  // A tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
  stamp.tm_year = line.nYear - 1900;
  stamp.tm_mon = line.nMonth - 1;
  stamp.tm_mday = line.nDay;
  stamp.tm_hour = line.nHour;
  stamp.tm_min = line.nMinute;
  stamp.tm_sec = line.nSecond;
  // With -1 mktime works out by itself whether daylight saving applied; 0 would put a summer stamp
  // an hour off.
  stamp.tm_isdst = -1;
  time_t written = mktime(&stamp);
  // The second of slack on either side absorbs clocks that step to the next second at slightly
  // different moments.
  EXPECT_LE(before - 1, written);
  EXPECT_GE(after + 1, written);
  EXPECT_LE(line.nMilli, 999);
}

TEST_F(TraceLogLine, FormatsConversionsWithoutLengthLimit) {
  std::string longText(10000, 'x');
  m_pLog->Print("%d items, %s, 100%%", 3, "done");
  m_pLog->Print("%s", longText.c_str());
  std::vector<std::string> lines = ReadLines(m_strFile);
  ASSERT_EQ(2u, lines.size());
  LogLine line{};
  ASSERT_TRUE(ParseLine(lines[0], &line));
  EXPECT_EQ("3 items, done, 100%", line.strMessage);
  ASSERT_TRUE(ParseLine(lines[1], &line));
  EXPECT_EQ(longText, line.strMessage);
}

// A line is built in a fixed buffer and moves to the heap when it would not fit: every length
// across that edge (whatever the header's length) must come out whole, trailer included.
TEST_F(TraceLogLine, MessagesAcrossTheLineBufferEdgeComeOutWhole) {
  std::vector<std::string> messages;
  for (size_t len = 1700; len <= 2200; ++len) {
    // Each message ends in the last digit of its length, so the one of 1703 characters ends in
    // '3'. A lost last character, or a line swapped with its neighbour, shows in the comparison.
    messages.push_back(std::string(len - 1, 'm') + static_cast<char>('0' + len % 10));
    m_pLog->Print("%s", messages.back().c_str());
  }
  std::vector<std::string> lines = ReadLines(m_strFile);
  // Must be fatal: the loop below uses the index of a line to pick its message.
  ASSERT_EQ(messages.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    LogLine line{};
    ASSERT_TRUE(ParseLine(lines[i], &line)) << "length " << messages[i].size();
    ASSERT_EQ(messages[i], line.strMessage) << "length " << messages[i].size();
  }
}

TEST_F(TraceLogLine, MessageEndingWithLineFeedPutsTrailerOnNextLine) {
  m_pLog->Print("[Error] no conference.\nLeave CWemMgr::KickAttendee().\n");
  std::string text = ReadFile(m_strFile);
  std::string tail = "[INFO = [Error] no conference.\nLeave CWemMgr::KickAttendee().\n]-->\n";
  // The sizes are unsigned, so for a file shorter than the tail the subtraction below would wrap
  // round.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(tail, text.substr(text.size() - tail.size()));
}

TEST_F(TraceLogLine, PathsWithoutBackslashPrintWhole) {
  m_pLog->SetLocation("src/WemService/WemEntry.cpp", 12);
  m_pLog->Print("x");
  EXPECT_EQ("src/WemService/WemEntry.cpp", OnlyLine().strFile);
}

TEST_F(TraceLogLine, OverlongFileNameIsCutToKeepTheHeaderWhole) {
  // The name alone exceeds the header's room. It has to give way, while the line number behind it
  // and the message survive.
  m_pLog->SetLocation(std::string(400, 'f').c_str(), 123456);
  m_pLog->Print("tail");
  std::string line = ReadLines(m_strFile).at(0);
  LogLine parsed{};
  ASSERT_TRUE(ParseLine(line, &parsed)) << line;
  EXPECT_EQ(123456, parsed.nLine);
  EXPECT_EQ("tail", parsed.strMessage);
  // How much of the name is left depends on the other header fields, such as the digits of the
  // ids, so only its content is compared, not a fixed length.
  EXPECT_EQ(std::string(parsed.strFile.size(), 'f'), parsed.strFile);
  // Everything before the message fills the 255 characters of the header buffer.
  EXPECT_EQ(255u, line.find("INFO = ") + 7);
}

TEST_F(TraceLogLine, LocationOfAnotherLogObjectIsNotUsed) {
  TempDir other;
  auto pOther = MakeLog(other.Path());
  pOther->SetLocation("Other.cpp", 9);
  m_pLog->Print("x");
  LogLine line = OnlyLine();
  EXPECT_EQ("", line.strFile);
  EXPECT_EQ(0, line.nLine);
}

TEST_F(TraceLogLine, LocationRecordedWhileSwitchedOffIsNeverPrintedStale) {
  m_pLog->SetLocation("First.cpp", 1);
  m_pLog->SetSwitch(false);
  // Expected afterwards is the new number with an empty name: neither First.cpp, which belongs to
  // the earlier call, nor Second.cpp, which was passed while the log was off.
  m_pLog->SetLocation("Second.cpp", 2);
  m_pLog->SetSwitch(true);
  m_pLog->Print("x");
  LogLine line = OnlyLine();
  EXPECT_EQ("", line.strFile);
  EXPECT_EQ(2, line.nLine);
}

TEST_F(TraceLogLine, UnopenableFileDropsTheLineAndTheNextOneTriesAgain) {
  std::string folder = m_dir / "later";
  // The folder does not exist yet, and Print is expected not to create it.
  m_pLog->SetLogFileForTest(Join(folder, "WemService.txt").c_str());
  m_pLog->Print("lost");
  EXPECT_FALSE(fs::exists(folder));
  fs::create_directory(folder);
  m_pLog->Print("kept");
  // OnlyLine reads the file named by this member. Its count of one also shows that "lost" was not
  // held back and written later.
  m_strFile = Join(folder, "WemService.txt");
  EXPECT_EQ("kept", OnlyLine().strMessage);
}

// Nothing is kept open or remembered between lines: a kept descriptor would write on into the
// moved file, a kept offset would leave a hole after a truncation.
TEST_F(TraceLogLine, FileMovedTruncatedOrDeletedBetweenLinesIsFollowed) {
  const std::string moved = m_dir / "moved.txt";
  m_pLog->Print("L1");
  fs::rename(m_strFile, moved);
  m_pLog->Print("L2");
  EXPECT_EQ(1u, ReadLines(moved).size());
  EXPECT_EQ("L2", OnlyLine().strMessage);

  fs::resize_file(m_strFile, 0);
  m_pLog->Print("L3");
  EXPECT_EQ("L3", OnlyLine().strMessage);
  // Writing at an old offset past the new end would fill the gap with NUL bytes, which this looks
  // for.
  EXPECT_EQ(std::string::npos, ReadFile(m_strFile).find('\0'));

  fs::remove(m_strFile);
  m_pLog->Print("L4");
  EXPECT_EQ("L4", OnlyLine().strMessage);
}

TEST_F(TraceLogLine, ChildProcessReportsItsOwnIds) {
  m_pLog->Print("parent");  // fills the id cache that the child inherits
  int child = RunInChildProcess([this] { m_pLog->Print("child"); });
  ASSERT_GT(child, 0);
  std::vector<std::string> lines = ReadLines(m_strFile);
  ASSERT_EQ(2u, lines.size());
  LogLine line{};
  ASSERT_TRUE(ParseLine(lines[1], &line));
  EXPECT_EQ("child", line.strMessage);
  EXPECT_EQ(child, line.nPid);
  // On Linux the first thread of a process has the process id as its thread id, so both fields
  // must show the child's number.
  EXPECT_EQ(child, line.nTid);
}

// A full file that any size check would delete: whether it survives tells whether the check ran.
class TraceLogFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings are in place before MakeLog, but the old text can be planted only afterwards,
    // since the log supplies the file's name.
    WriteFile(m_dir / "config.ini", "[REGISTER]\nLogMaxSize=0\nAttachSizeAction=0\n");
    m_pLog = MakeLog(m_dir.Path());
    m_strFile = m_pLog->LogFile();
    WriteFile(m_strFile, "old\n");
  }
  TempDir m_dir;
  std::unique_ptr<CTraceLog> m_pLog;
  std::string m_strFile;
};

TEST_F(TraceLogFilter, SwitchOffTouchesNoFile) {
  m_pLog->SetSwitch(false);
  m_pLog->Print("dropped");
  EXPECT_EQ("old\n", ReadFile(m_strFile));
  fs::remove(m_strFile);
  m_pLog->Print("dropped");
  EXPECT_FALSE(fs::exists(m_strFile));

  m_pLog->SetSwitch(true);
  m_pLog->Print("written");
  // With the switch on again the size check runs too, so a single line is expected whatever the
  // file held.
  EXPECT_EQ(1u, ReadLines(m_strFile).size());
}

TEST_F(TraceLogFilter, OnlyMasksWithTheInformationBitWrite) {
  // The deciding bit has the value 2: mask 5 (4 + 1) lacks it, mask 6 (4 + 2) has it.
  const struct {
    int nMask;
    bool bWritten;
  } kCases[] = {{0, false}, {1, false}, {4, false}, {5, false},
                {2, true},  {3, true},  {6, true},  {7, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE("mask " + std::to_string(c.nMask));
    // A new log starts at level 7, from which SetLevel replaces the mask. On a reused one the
    // values would be ORed: 4 after 1 would give 5 and fail the check below.
    auto pLog = MakeLog(m_dir.Path());
    pLog->SetLevel(c.nMask);
    ASSERT_EQ(c.nMask, pLog->Level());
    WriteFile(m_strFile, "old\n");
    pLog->Print("line");
    std::string text = ReadFile(m_strFile);
    EXPECT_EQ(c.bWritten, text != "old\n") << text;
  }
}

TEST(TraceLogLevel, RuleReplacesFromOrWithSevenAndOrsOtherwise) {
  TempDir dir;
  auto pLog = MakeLog(dir.Path());
  ASSERT_EQ(7, pLog->Level());
  // All steps run on one object, each starting from the mask before it: 7 is replaced by 2, 2 | 4
  // gives 6, 7 replaces that, 1 replaces 7, and 1 | 2 gives 3.
  const struct {
    int nValue;
    int nMask;
  } kSteps[] = {{2, 2}, {4, 6}, {7, 7}, {1, 1}, {2, 3}, {7, 7}, {0, 0}, {2, 2}};
  for (const auto& step : kSteps) {
    int nBefore = pLog->Level();
    pLog->SetLevel(step.nValue);
    EXPECT_EQ(step.nMask, pLog->Level()) << "from " << nBefore << " value " << step.nValue;
  }
}

struct TextCase {
  const char* pIn;
  const char* pOut;
};

// Runs an in-place text operation over a table, naming the failing input.
template <size_t N>
void ExpectInPlace(void (*pTransform)(char*), const TextCase (&cases)[N]) {
  for (const TextCase& c : cases) {
    // The operation edits its argument and string literals must not be written to, so each input
    // is copied first.
    char text[CTraceLog::kTextSize];
    snprintf(text, sizeof text, "%s", c.pIn);
    pTransform(text);
    EXPECT_STREQ(c.pOut, text) << "input \"" << c.pIn << "\"";
  }
}

TEST(TraceLogText, TrimSpacesRemovesOnlySpaceCharacters) {
  const TextCase kCases[] = {
      {"", ""}, {"    ", ""}, {"  0  ", "0"}, {" a b ", "a b"}, {"\t1\t", "\t1\t"}, {"x", "x"},
  };
  ExpectInPlace(&CTraceLog::TrimSpaces, kCases);
  // A null pointer has to be accepted; coming back from the call is the whole check.
  CTraceLog::TrimSpaces(nullptr);
}

TEST(TraceLogText, ShortFileNameKeepsLastBackslashPiece) {
  // A trailing backslash does not give an empty name but the piece before it, and a forward slash
  // does not separate pieces.
  const TextCase kCases[] = {
      {"C:\\src\\WemService\\WemMgr.cpp", "WemMgr.cpp"},
      {"src\\WemService\\", "WemService"},
      {"a\\\\b", "b"},
      {"src/WemService/WemMgr.cpp", "src/WemService/WemMgr.cpp"},
      {"dir\\src/x.cpp", "src/x.cpp"},
      {"Sample", "Sample"},
      {"", ""},
  };
  ExpectInPlace(&CTraceLog::ShortFileName, kCases);
}

// Lines large enough to need several writes each, so an unlocked writer would interleave them.
TEST(TraceLogThreads, ConcurrentLinesStayWholeWithTheirOwnLocation) {
  TempDir dir;
  // The 400 lines hold 2.4 million characters and must all stay in one file for the counts below,
  // so the limit is set before the log is made.
  WriteFile(dir / "config.ini", "[REGISTER]\nLogMaxSize=64\n");
  auto pLog = MakeLog(dir.Path());
  constexpr int kLines = 200;
  const std::string kBodies[2] = {std::string(6000, 'a'), std::string(6000, 'b')};
  const char* const kFiles[2] = {"ThreadA.cpp", "ThreadB.cpp"};
  int tids[2] = {0, 0};
  std::atomic<int> ready{0};
  auto run = [&](int who) {
    tids[who] = ThisThreadId();
    ready.fetch_add(1);
    // Spins until both threads have arrived, so that their loops overlap instead of running one
    // after the other.
    while (ready.load() < 2) {
    }
    for (int i = 0; i < kLines; ++i) {
      pLog->SetLocation(kFiles[who], i);
      pLog->Print("%s", kBodies[who].c_str());
    }
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();

  std::vector<std::string> lines = ReadLines(pLog->LogFile());
  ASSERT_EQ(2u * kLines, lines.size());
  int counts[2] = {0, 0};
  for (const std::string& text : lines) {
    LogLine line{};
    ASSERT_TRUE(ParseLine(text, &line)) << text.substr(0, 300);
    // Whatever is not exactly the first body is taken for the second, and the next check then
    // fails on a mixture.
    int who = line.strMessage == kBodies[0] ? 0 : 1;
    ASSERT_EQ(kBodies[who], line.strMessage) << "mixed line: " << text.substr(0, 300);
    EXPECT_EQ(kFiles[who], line.strFile);
    EXPECT_EQ(tids[who], line.nTid);
    // The loop index was recorded as the line number, so each thread's lines must appear as 0, 1,
    // 2 and so on, with none missing, repeated or out of order.
    EXPECT_EQ(counts[who]++, line.nLine);
  }
}

// Forces the interleaving that a shared location slot gets wrong: A records, B records, A prints.
TEST(TraceLogThreads, LocationRecordedByAnotherThreadDoesNotLeakIn) {
  TempDir dir;
  auto pLog = MakeLog(dir.Path());
  std::mutex mutex;
  std::condition_variable cv;
  int stage = 0;
  auto waitFor = [&](int wanted) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate covers a notification sent before the wait began, and the time limit keeps a
    // broken sequence from hanging the test program.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return stage >= wanted; });
  };
  auto advance = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    ++stage;
    cv.notify_all();
  };
  // Stage 1 means A has recorded and stage 2 that B has too; only then does A print. B prints
  // nothing, hence the single line expected below.
  std::thread a([&] {
    pLog->SetLocation("ThreadA.cpp", 1);
    advance();
    waitFor(2);
    pLog->Print("from A");
  });
  std::thread b([&] {
    waitFor(1);
    pLog->SetLocation("ThreadB.cpp", 2);
    advance();
  });
  a.join();
  b.join();
  std::vector<std::string> lines = ReadLines(pLog->LogFile());
  ASSERT_EQ(1u, lines.size());
  LogLine line{};
  ASSERT_TRUE(ParseLine(lines[0], &line));
  EXPECT_EQ("ThreadA.cpp", line.strFile);
  EXPECT_EQ(1, line.nLine);
}

}  // namespace
