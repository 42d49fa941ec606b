// Finding an outside program whatever the caller's PATH: PATH first, then the sbin folders,
// and only executable files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/FindProgram.h"

namespace {

// The PATH Debian gives an ordinary user (/etc/profile, /etc/login.defs): no sbin folder.
constexpr const char* kDebianUserPath = "/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games";

// A scratch folder, removed with the test.
class FindProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string strTemplate = ::testing::TempDir() + "findprogram-XXXXXX";
    ASSERT_NE(mkdtemp(strTemplate.data()), nullptr);
    m_strRoot = strTemplate;
  }
  void TearDown() override { EXPECT_EQ(std::system(("rm -rf '" + m_strRoot + "'").c_str()), 0); }

  // dir/tool as a file of the mode, or as a folder for mode 0; nothing for -1.
  static void Put(const std::string& dir, int mode) {
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string strPath = dir + "/tool";
    if (mode < 0) return;
    if (mode == 0) {
      ASSERT_EQ(mkdir(strPath.c_str(), 0755), 0);
      return;
    }
    std::ofstream(strPath) << "#!/bin/sh\n";
    ASSERT_EQ(chmod(strPath.c_str(), static_cast<mode_t>(mode)), 0);
  }

  std::string m_strRoot;
};

TEST_F(FindProgramTest, PathFirstThenTheSbinFoldersOnlyExecutableFiles) {
  struct Case {
    const char* label;
    int onPath;  // the mode of bin/tool, 0 for a folder, -1 for none
    int inSbin;  // the same for sbin/tool
    const char* expected;  // "bin", "sbin" or ""
  };
  const Case kCases[] = {
      {"on PATH and in sbin: PATH wins", 0755, 0755, "bin"},
      {"only in sbin, as kamailio on Debian", -1, 0755, "sbin"},
      {"not executable on PATH: passed over", 0644, 0755, "sbin"},
      {"a folder by the name: passed over", 0, -1, ""},
      {"nowhere", -1, -1, ""},
  };
  int nRow = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    const std::string strCase = m_strRoot + "/" + std::to_string(++nRow);
    ASSERT_EQ(mkdir(strCase.c_str(), 0755), 0);
    Put(strCase + "/bin", c.onPath);
    Put(strCase + "/sbin", c.inSbin);
    const std::string strExpected = *c.expected ? strCase + "/" + c.expected + "/tool" : "";
    // The empty entries stand for the working folder, which holds no tool either way.
    EXPECT_EQ(FindProgramIn("tool", "::" + strCase + "/bin:", {strCase + "/sbin"}), strExpected);
  }
}

// As a user whose PATH is Debian's default: kamailio, in /usr/sbin, is found all the same.
TEST(FindProgram, FindsKamailioInUsrSbinWithAUsersPath) {
  if (access("/usr/sbin/kamailio", X_OK) != 0) GTEST_SKIP() << "kamailio is not installed in /usr/sbin";
  const char* pOld = std::getenv("PATH");
  const std::string strOld = pOld ? pOld : "";
  ASSERT_EQ(setenv("PATH", kDebianUserPath, 1), 0);
  const std::string strFound = FindProgram("kamailio");
  setenv("PATH", strOld.c_str(), 1);
  EXPECT_EQ(strFound, "/usr/sbin/kamailio");
}

}  // namespace
