// The log file against what a local neighbour can put under its names, and against a wide umask.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TraceLogTestUtil.h"

using namespace tracelogtest;

namespace {

constexpr char kVictimText[] = "root:x:0:0\n";

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
  return st.st_mode & 07777;
}

bool IsLink(const std::string& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

// A log whose folder holds whatever the test plants, and a file outside it that must stay intact.
class LogFileSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    g_nLogFileIndex = 0;
    m_strVictim = m_outside / "victim";
    WriteFile(m_strVictim, kVictimText);
  }
  void Configure(const std::string& settings) {
    WriteFile(m_dir / "config.ini", "[REGISTER]\n" + settings);
    m_pLog = MakeLog(m_dir.Path());
    m_strFolder = m_dir / "log";
    m_strFile = m_pLog->LogFile();
  }
  std::vector<std::string> Messages(const std::string& path) {
    std::vector<std::string> messages;
    for (const std::string& text : ReadLines(path)) {
      LogLine line{};
      messages.push_back(ParseLine(text, &line) ? line.strMessage : "unparsable: " + text);
    }
    return messages;
  }
  using Lines = std::vector<std::string>;

  TempDir m_dir;
  TempDir m_outside;
  std::string m_strVictim;
  std::unique_ptr<CTraceLog> m_pLog;
  std::string m_strFolder;
  std::string m_strFile;
};

TEST_F(LogFileSafety, LinkInPlaceOfTheLogFileIsNeverWrittenThrough) {
  // A link counts as a full file: the size action moves it aside (or deletes the link itself) and
  // the line starts a real file; an action that keeps the file drops the line instead.
  const struct {
    const char* label;
    const char* pSettings;
    bool bDangling;           // the link points at a name that does not exist yet
    const char* pLinkMovedTo; // where the link stands afterwards; null when it is gone
    bool bLogged;
  } kCases[] = {
      {"action 0 deletes the link", "AttachSizeAction=0\n", false, nullptr, true},
      {"action 1 moves the link aside", "AttachSizeAction=1\n", false, "", true},
      {"action 2 numbers the link", "AttachSizeAction=2\n", false, "1_WemService.txt", true},
      {"action 3 keeps the link, drops lines", "AttachSizeAction=3\n", false, "WemService.txt",
       false},
      {"dangling link, action 3", "AttachSizeAction=3\n", true, "WemService.txt", false},
      {"dangling link, action 2", "AttachSizeAction=2\n", true, "1_WemService.txt", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    Configure(c.pSettings);
    const std::string target = c.bDangling ? m_outside / "created" : m_strVictim;
    fs::create_symlink(target, m_strFile);
    m_pLog->Print("L1");
    m_pLog->Print("L2");

    EXPECT_EQ(kVictimText, ReadFile(m_strVictim));
    EXPECT_FALSE(fs::exists(m_outside / "created"));
    if (c.bLogged) {
      ASSERT_FALSE(IsLink(m_strFile));
      EXPECT_EQ((Lines{"L1", "L2"}), Messages(m_strFile));
    }
    std::vector<std::string> links;
    for (const std::string& name : ListFolder(m_strFolder)) {
      if (IsLink(m_strFolder + "/" + name)) links.push_back(name);
    }
    if (c.pLinkMovedTo == nullptr) {
      EXPECT_TRUE(links.empty());
    } else if (*c.pLinkMovedTo == '\0') {
      ASSERT_EQ(1u, links.size());
      EXPECT_TRUE(HasShape(links[0], "##########_WemService.txt")) << links[0];
    } else {
      EXPECT_EQ(Lines{c.pLinkMovedTo}, links);
    }
    fs::remove_all(m_strFolder);
    g_nLogFileIndex = 0;
  }
}

TEST_F(LogFileSafety, LinkInPlaceOfARotatedNameIsReplacedNotFollowed) {
  Configure("LogMaxSize=0\nAttachSizeAction=2\nSaveCount=2\n");
  fs::create_symlink(m_strVictim, m_strFolder + "/1_WemService.txt");
  fs::create_symlink(m_outside / "created", m_strFolder + "/2_WemService.txt");
  for (int i = 1; i <= 4; ++i) m_pLog->Print("L%d", i);

  EXPECT_EQ(kVictimText, ReadFile(m_strVictim));
  EXPECT_FALSE(fs::exists(m_outside / "created"));
  EXPECT_FALSE(IsLink(m_strFolder + "/1_WemService.txt"));
  EXPECT_FALSE(IsLink(m_strFolder + "/2_WemService.txt"));
  EXPECT_EQ(Lines{"L3"}, Messages(m_strFolder + "/1_WemService.txt"));
  EXPECT_EQ(Lines{"L2"}, Messages(m_strFolder + "/2_WemService.txt"));
  EXPECT_EQ(Lines{"L4"}, Messages(m_strFile));
}

TEST_F(LogFileSafety, FifoInPlaceOfTheLogFileNeitherBlocksNorReceivesLines) {
  Configure("AttachSizeAction=3\n");
  ASSERT_EQ(0, mkfifo(m_strFile.c_str(), 0600));
  // Without a reader a blocking open would hang the service here.
  m_pLog->Print("no reader");
  // With a reader the open succeeds; only the type check of the open file keeps the line out.
  int reader = open(m_strFile.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  m_pLog->Print("with reader");
  char buffer[64];
  EXPECT_GE(0, read(reader, buffer, sizeof buffer));
  close(reader);

  // The size action moves the FIFO aside, and logging goes on in a real file.
  Configure("AttachSizeAction=2\n");
  m_pLog->Print("after");
  EXPECT_EQ(Lines{"after"}, Messages(m_strFile));
  struct stat st {};
  ASSERT_EQ(0, lstat((m_strFolder + "/1_WemService.txt").c_str(), &st));
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Restores the process's file mask, which every test of this binary shares.
class CUmaskScope {
 public:
  explicit CUmaskScope(mode_t mask) : m_saved(umask(mask)) {}
  ~CUmaskScope() { umask(m_saved); }
  CUmaskScope(const CUmaskScope&) = delete;
  CUmaskScope& operator=(const CUmaskScope&) = delete;

 private:
  mode_t m_saved;
};

TEST_F(LogFileSafety, WideUmaskGivesNoGroupOrOtherWrite) {
  CUmaskScope mask(0);
  Configure("");
  m_pLog->Print("line");
  EXPECT_EQ(0750u, ModeOf(m_strFolder));
  EXPECT_EQ(0640u, ModeOf(m_strFile));

  // A file left writable by others is narrowed by the next line; its other bits stay.
  ASSERT_EQ(0, chmod(m_strFile.c_str(), 0666));
  m_pLog->Print("next");
  EXPECT_EQ(0644u, ModeOf(m_strFile));
  EXPECT_EQ((Lines{"line", "next"}), Messages(m_strFile));
}

}  // namespace
