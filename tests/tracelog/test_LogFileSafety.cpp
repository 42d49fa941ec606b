// The log file against what a local neighbour can put under its names, and against a wide umask.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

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
class LogFileSafety : public ConfiguredLogTest {
 protected:
  void SetUp() override {
    ConfiguredLogTest::SetUp();
    m_strVictim = m_outside / "victim";
    WriteFile(m_strVictim, kVictimText);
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

  TempDir m_outside;
  std::string m_strVictim;
};

TEST_F(LogFileSafety, LinkInPlaceOfTheLogFileIsNeverWrittenThrough) {
  // A link, symbolic or hard, counts as a full file: the size action moves it aside (or deletes
  // the name itself) and the line starts a real file; an action that keeps the file drops the
  // line instead. The file linked to keeps its bytes and its mode.
  const struct {
    const char* label;
    const char* pSettings;
    bool bHard;
    bool bDangling;           // the link points at a name that does not exist yet
    const char* pLinkMovedTo; // where the link stands afterwards; null when it is gone
    bool bLogged;
  } kCases[] = {
      {"action 0 deletes the link", "AttachSizeAction=0\n", false, false, nullptr, true},
      {"action 1 moves the link aside", "AttachSizeAction=1\n", false, false, "", true},
      {"action 2 numbers the link", "AttachSizeAction=2\n", false, false, "1_WemService.txt", true},
      {"action 3 keeps the link, drops lines", "AttachSizeAction=3\n", false, false,
       "WemService.txt", false},
      {"dangling link, action 3", "AttachSizeAction=3\n", false, true, "WemService.txt", false},
      {"dangling link, action 2", "AttachSizeAction=2\n", false, true, "1_WemService.txt", true},
      {"hard link, action 0", "AttachSizeAction=0\n", true, false, nullptr, true},
      {"hard link, action 2", "AttachSizeAction=2\n", true, false, "1_WemService.txt", true},
      {"hard link, action 3", "AttachSizeAction=3\n", true, false, "WemService.txt", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    Configure(c.pSettings);
    ASSERT_EQ(0, chmod(m_strVictim.c_str(), 0666));
    const std::string target = c.bDangling ? m_outside / "created" : m_strVictim;
    if (c.bHard) {
      fs::create_hard_link(target, m_strFile);
    } else {
      fs::create_symlink(target, m_strFile);
    }
    m_pLog->Print("L1");
    m_pLog->Print("L2");

    EXPECT_EQ(kVictimText, ReadFile(m_strVictim));
    EXPECT_EQ(0666u, ModeOf(m_strVictim));
    EXPECT_FALSE(fs::exists(m_outside / "created"));
    if (c.bLogged) {
      ASSERT_FALSE(IsLink(m_strFile));
      EXPECT_EQ((Lines{"L1", "L2"}), Messages(m_strFile));
    }
    std::vector<std::string> links;
    for (const std::string& name : ListFolder(m_strFolder)) {
      if (IsLink(m_strFolder + "/" + name) || fs::hard_link_count(m_strFolder + "/" + name) > 1) {
        links.push_back(name);
      }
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

TEST_F(LogFileSafety, LogFolderThatIsALinkIsNotFollowed) {
  // The folder linked to already holds a log file; neither it nor the folder may change.
  const std::string real = m_outside / "real";
  ASSERT_TRUE(fs::create_directory(real));
  ASSERT_EQ(0, chmod(real.c_str(), 0700));
  WriteFile(real + "/WemService.txt", kVictimText);
  fs::create_directory_symlink(real, m_dir / "log");
  for (const char* action : {"0", "1", "2", "3"}) {
    SCOPED_TRACE(action);
    Configure(std::string("LogMaxSize=0\nAttachSizeAction=") + action + "\n");
    m_pLog->Print("L1");
    m_pLog->Print("L2");
    EXPECT_EQ(Lines{"WemService.txt"}, ListFolder(real));
    EXPECT_EQ(kVictimText, ReadFile(real + "/WemService.txt"));
    EXPECT_TRUE(IsLink(m_dir / "log"));
  }
}

TEST_F(LogFileSafety, FolderSwappedBetweenLinesIsNotWrittenThrough) {
  // The folder held open from the first line must not outlive its name: a new folder under the
  // name gets the next line, a link under it none.
  Configure("");
  m_pLog->Print("L1");
  fs::rename(m_strFolder, m_dir / "first");
  ASSERT_TRUE(fs::create_directory(m_strFolder));
  ASSERT_EQ(0, chmod(m_strFolder.c_str(), 0750));
  m_pLog->Print("L2");

  const std::string real = m_outside / "real";
  ASSERT_TRUE(fs::create_directory(real));
  ASSERT_EQ(0, chmod(real.c_str(), 0700));
  fs::rename(m_strFolder, m_dir / "second");
  fs::create_directory_symlink(real, m_strFolder);
  m_pLog->Print("L3 through a link");

  EXPECT_EQ(Lines{"L1"}, Messages(m_dir / "first/WemService.txt"));
  EXPECT_EQ(Lines{"L2"}, Messages(m_dir / "second/WemService.txt"));
  EXPECT_TRUE(ListFolder(real).empty());
}

TEST_F(LogFileSafety, FolderThatOthersMayWriteToIsRefused) {
  const struct {
    mode_t mode;
    bool bLogged;
  } kCases[] = {
      {0750, true}, {0700, true}, {0755, true},
      {0770, false}, {0702, false}, {0777, false}, {01777, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.mode));
    Configure("");
    ASSERT_EQ(0, chmod(m_strFolder.c_str(), c.mode));
    m_pLog->Print("line");
    EXPECT_EQ(c.bLogged, fs::exists(m_strFile));
    if (c.bLogged) {
      EXPECT_EQ(Lines{"line"}, Messages(m_strFile));
    }
    fs::remove_all(m_strFolder);
  }
}

// Another user: nobody's id, given on purpose, since only root can give files away.
TEST_F(LogFileSafety, FolderOrFileOfAnotherUserIsNotTrusted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  constexpr uid_t kNobody = 65534;
  constexpr char kPlanted[] = "planted by another user\n";

  // Their folder: nothing is written, nothing there is moved or read back into our lines.
  Configure("LogMaxSize=0\nAttachSizeAction=2\n");
  WriteFile(m_strFile, kPlanted);
  ASSERT_EQ(0, chown(m_strFile.c_str(), kNobody, kNobody));
  ASSERT_EQ(0, chown(m_strFolder.c_str(), kNobody, kNobody));
  m_pLog->Print("L1");
  EXPECT_EQ(Lines{"WemService.txt"}, ListFolder(m_strFolder));
  EXPECT_EQ(kPlanted, ReadFile(m_strFile));
  fs::remove_all(m_strFolder);

  // Their file in our folder: moved aside untouched, our line starts a file of our own.
  Configure("AttachSizeAction=2\n");
  WriteFile(m_strFile, kPlanted);
  ASSERT_EQ(0, chown(m_strFile.c_str(), kNobody, kNobody));
  m_pLog->Print("L1");
  EXPECT_EQ(kPlanted, ReadFile(m_strFolder + "/1_WemService.txt"));
  EXPECT_EQ(Lines{"L1"}, Messages(m_strFile));
  struct stat st {};
  ASSERT_EQ(0, lstat(m_strFile.c_str(), &st));
  EXPECT_EQ(geteuid(), st.st_uid);
}

// config.ini that is not a small regular file is not read; a load that hangs or spins is
// stopped by the alarm and fails the case.
TEST_F(LogFileSafety, ConfigThatIsNoSmallRegularFileIsNotRead) {
  const std::string config = m_dir / "config.ini";
  const std::string off = "[REGISTER]\nLogSwitch=0\n";
  const struct {
    const char* pLabel;
    std::function<void()> plant;
    bool bRead;
  } kCases[] = {
      {"a FIFO without a writer", [&] { ASSERT_EQ(0, mkfifo(config.c_str(), 0600)); }, false},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", config); }, false},
      {"a folder", [&] { fs::create_directory(config); }, false},
      {"one byte over the bound",
       [&] { WriteFile(config, off + std::string(wemos::kMaxIniSize + 1 - off.size(), '#')); },
       false},
      {"exactly at the bound",
       [&] { WriteFile(config, off + std::string(wemos::kMaxIniSize - off.size(), '#')); }, true},
      {"a link to a small file", [&] {
         WriteFile(m_outside / "small.ini", off);
         fs::create_symlink(m_outside / "small.ini", config);
       }, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pLabel);
    fs::remove_all(config);
    c.plant();
    const bool bSwitchOff = c.bRead;
    const int child = RunInChildProcess([&] {
      alarm(10);
      auto pLog = MakeLog(m_dir.Path());
      if (pLog->Switch() == bSwitchOff) _exit(3);
    });
    EXPECT_NE(-1, child) << "the load hung, spun or read what it should not";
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
