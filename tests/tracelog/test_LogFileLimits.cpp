// The log at the limits of the file system: the process's file-size limit and a device that
// runs full. Each case runs in a child process, so a signal or a mount stays there.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "TraceLogTestUtil.h"

using namespace tracelogtest;

namespace {

// What this program's write() does to the log's writes while armed: the device takes only
// llRoom more bytes, or another process appends strInterloper just before the log's write.
struct WriteSeam {
  bool bArmed = false;
  long long llRoom = -1;  // < 0: no limit
  std::string strInterloper;
};
WriteSeam g_seam;

using WriteFn = ssize_t (*)(int, const void*, size_t);

WriteFn RealWrite() {
  static const WriteFn s_real = reinterpret_cast<WriteFn>(dlsym(RTLD_NEXT, "write"));
  if (s_real == nullptr) std::abort();
  return s_real;
}

}  // namespace

// The trace log's writes land here first; everything else passes straight through.
extern "C" ssize_t write(int fd, const void* buf, size_t len) {
  if (!g_seam.bArmed) return RealWrite()(fd, buf, len);
  if (!g_seam.strInterloper.empty()) {
    const std::string text = std::move(g_seam.strInterloper);
    g_seam.strInterloper.clear();
    if (RealWrite()(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      std::abort();
    }
  }
  if (g_seam.llRoom < 0) return RealWrite()(fd, buf, len);
  if (g_seam.llRoom == 0) {
    errno = ENOSPC;
    return -1;
  }
  const size_t part = std::min<size_t>(len, static_cast<size_t>(g_seam.llRoom));
  const ssize_t n = RealWrite()(fd, buf, part);
  if (n > 0) g_seam.llRoom -= n;
  return n;
}

namespace {

constexpr long long kSizeLimit = 4096;

// Whether the file is nothing but whole log lines; the messages into pMessages.
::testing::AssertionResult WholeLines(const std::string& path,
                                      std::vector<std::string>* pMessages = nullptr) {
  const std::string text = ReadFile(path);
  if (!text.empty() && text.back() != '\n') {
    return ::testing::AssertionFailure() << path << " ends inside a record: ..."
                                         << text.substr(text.size() - std::min<size_t>(40, text.size()));
  }
  for (const std::string& line : ReadLines(path)) {
    LogLine parsed{};
    if (!ParseLine(line, &parsed)) return ::testing::AssertionFailure() << "torn line: " << line;
    if (pMessages) pMessages->push_back(parsed.strMessage);
  }
  return ::testing::AssertionSuccess();
}

// Lowers the file-size limit of the calling (child) process; the hard limit stays.
void LimitFileSize(long long bytes) {
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(bytes);
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(5);
}

using LogFileLimits = ConfiguredLogTest;

TEST_F(LogFileLimits, FileIsFullAtTheFileSizeLimitAndNoSignalIsRaised) {
  // The configured 2 MiB is far above the process's 4 KiB limit: the smaller one decides.
  const struct {
    const char* pAction;
    std::vector<std::string> names;
  } kCases[] = {
      {"0", {"WemService.txt"}},
      {"2", {"1_WemService.txt", "2_WemService.txt", "3_WemService.txt", "WemService.txt"}},
      {"3", {"WemService.txt"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string("action ") + c.pAction);
    Configure(std::string("LogMaxSize=2\nAttachSizeAction=") + c.pAction + "\nSaveCount=3\n");
    const int child = RunInChildProcess([&] {
      LimitFileSize(kSizeLimit);
      for (int i = 1; i <= 200; ++i) m_pLog->Print("line %d of a log limited by the process", i);
    });
    ASSERT_NE(-1, child) << "the child died, SIGXFSZ most likely";
    EXPECT_EQ(c.names, ListFolder(m_strFolder));
    for (const std::string& name : ListFolder(m_strFolder)) {
      const std::string path = m_strFolder + "/" + name;
      EXPECT_GE(kSizeLimit, static_cast<long long>(fs::file_size(path))) << name;
      // A rotating action keeps the newest line; action 3 fills its file once and then drops.
      std::vector<std::string> messages;
      EXPECT_TRUE(WholeLines(path, &messages));
      if (name == "WemService.txt" && std::string(c.pAction) != "3") {
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ("line 200 of a log limited by the process", messages.back());
      }
    }
    fs::remove_all(m_strFolder);
    g_nLogFileIndex = 0;
  }
}

TEST_F(LogFileLimits, LimitLoweredAfterLinesWereWrittenStillCounts) {
  // The limit is asked every line: one lowered after the log was writing must still make the
  // file full and must not end the process with SIGXFSZ.
  Configure("LogMaxSize=2\nAttachSizeAction=2\nSaveCount=3\n");
  const int child = RunInChildProcess([&] {
    m_pLog->Print("before the limit");
    LimitFileSize(kSizeLimit);
    for (int i = 1; i <= 100; ++i) m_pLog->Print("line %d under the lowered limit", i);
  });
  ASSERT_NE(-1, child) << "the child died, SIGXFSZ most likely";
  std::vector<std::string> messages;
  EXPECT_TRUE(WholeLines(m_strFile, &messages));
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ("line 100 under the lowered limit", messages.back());
  EXPECT_LT(1u, ListFolder(m_strFolder).size()) << "the file never counted as full";
  for (const std::string& name : ListFolder(m_strFolder)) {
    EXPECT_GE(kSizeLimit, static_cast<long long>(fs::file_size(m_strFolder + "/" + name))) << name;
  }
}

TEST_F(LogFileLimits, RecordRacedPastTheLimitIsCutAwayWithoutASignal) {
  // Another process appends between the log's checks and its write (the seam plays it), so the
  // write itself meets the limit: part of the record, or none of it, would go out with SIGXFSZ.
  const std::string before(3900, '#');
  const struct {
    const char* pLabel;
    size_t nInterloper;  // bytes, its line feed included
  } kCases[] = {
      {"the record crosses the limit", 150},
      {"the file already stands at the limit", kSizeLimit - 3901},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pLabel);
    Configure("AttachSizeAction=3\n");
    const std::string interloper(c.nInterloper - 1, '+');
    WriteFile(m_strFile, before + "\n");
    const int child = RunInChildProcess([&] {
      LimitFileSize(kSizeLimit);
      g_seam.strInterloper = interloper + "\n";
      g_seam.bArmed = true;
      m_pLog->Print("a record that no longer fits");
      g_seam = WriteSeam{};
    });
    ASSERT_NE(-1, child) << "the child died, SIGXFSZ most likely";
    EXPECT_EQ(before + "\n" + interloper + "\n", ReadFile(m_strFile));
  }
}

TEST_F(LogFileLimits, RecordTheDeviceTakesOnlyInPartIsCutAway) {
  Configure("AttachSizeAction=3\n");
  m_pLog->Print("before the device ran full");
  const std::string kept = ReadFile(m_strFile);
  g_seam.bArmed = true;
  for (long long room : {50LL, 1LL, 0LL}) {
    SCOPED_TRACE(room);
    g_seam.llRoom = room;
    m_pLog->Print("does not fit");
    EXPECT_EQ(kept, ReadFile(m_strFile));
  }
  g_seam.llRoom = -1;
  m_pLog->Print("room again");
  g_seam = WriteSeam{};
  std::vector<std::string> messages;
  EXPECT_TRUE(WholeLines(m_strFile, &messages));
  EXPECT_EQ((std::vector<std::string>{"before the device ran full", "room again"}), messages);
}

TEST_F(LogFileLimits, FullTmpfsLeavesOnlyWholeRecords) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs in a mount namespace of its own";
  // The child mounts 64 KiB over the executable's folder, in a namespace of its own, so the
  // mount goes with it; what the log wrote is copied out for the checks here.
  const std::string mounted = m_dir / "small";
  const std::string copy = m_dir / "copy.txt";
  ASSERT_TRUE(fs::create_directory(mounted));
  constexpr int kNoMount = 77;
  const pid_t child = fork();
  ASSERT_LE(0, child);
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=64k") != 0) {
      _exit(kNoMount);
    }
    WriteFile(mounted + "/config.ini", "[REGISTER]\nLogMaxSize=2\nAttachSizeAction=3\n");
    auto pLog = MakeLog(mounted);
    for (int i = 1; i <= 1000; ++i) {
      pLog->Print("line %d, written until the small file system has no room for another", i);
    }
    WriteFile(copy, ReadFile(pLog->LogFile()));
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status)) << "the child died";
  if (WEXITSTATUS(status) == kNoMount) {
    GTEST_SKIP() << "cannot mount a tmpfs in a new mount namespace here";
  }
  ASSERT_EQ(0, WEXITSTATUS(status));
  std::vector<std::string> messages;
  EXPECT_TRUE(WholeLines(copy, &messages));
  ASSERT_FALSE(messages.empty());
  EXPECT_GT(1000u, messages.size()) << "the file system never ran full";
  EXPECT_GT(64u * 1024, fs::file_size(copy));
}

}  // namespace
