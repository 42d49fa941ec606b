// Both tools as a person or a script drives them from a shell: options, exit statuses, where
// an error stands in a script, Ctrl-C, and friendly commands that need an account first.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/toolkit/ToolKit.h"
#include "tools_e2e/ToolsFixture.h"

namespace tools_e2e {
namespace {

using CliTest = CToolsTest;

// A script file in the temporary folder, removed with the object.
class CScriptFile {
 public:
  // The file is created first, to claim a unique name, and then filled through that name. The
  // descriptor from mkstemp is not needed for that and is closed at once, so it does not leak.
  explicit CScriptFile(const std::string& text) {
    // This has to be a writable array, not a pointer to a literal: mkstemp replaces the six X
    // characters in place, and the result is the path kept below.
    char szPath[] = "/tmp/wemhost-cli-XXXXXX";
    const int nFd = mkstemp(szPath);
    if (nFd >= 0) close(nFd);
    m_strPath = szPath;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file, so a tool started afterwards reads the whole script.
    std::ofstream(m_strPath) << text;
  }
  // The path stops existing here, so the object must outlive the tool's reading of it.
  ~CScriptFile() { std::remove(m_strPath.c_str()); }
  const std::string& Path() const { return m_strPath; }

 private:
  std::string m_strPath;
};

// Runs every row as a process of its own and checks its exit status, then the start of one printed
// line.
TEST_F(CliTest, OptionsOfBothToolsExitWithTheSharedStatuses) {
  struct Row {
    const char* pTool;
    std::vector<std::string> vecArgs;
    int nExit;
    const char* pLine;   // the start of a line the tool prints, "" for no check
  };
  // A name binds its first address that this machine can bind, in the resolver's order.
  std::string strWhy;
  const std::string strLocal = toolkit::FirstBindable(toolkit::ResolveAll("localhost", &strWhy));
  const std::string strLocalLine =
      "sip-listen " + (strLocal.find(':') != std::string::npos ? "[" + strLocal + "]" : strLocal) + ":";
  // Status 2 stands for a command line that is refused, such as an unknown option, a missing or
  // bad value, or a certificate without its key. Status 1 stands for well-formed options that
  // cannot be carried out, such as an unreadable file or an address this machine lacks.
  const Row kRows[] = {
      {WEMHOST_PATH, {"--version"}, 0, "wemhost 1."},
      {WEMHOST_PATH, {"--listen", "localhost:0"}, 0, strLocalLine.c_str()},
      {WEMHOST_PATH, {"--listen", "no-such-host.invalid:0"}, 2, "wemhost: bad value for --listen: cannot resolve"},
      {WEMHOST_PATH, {"--listen", "localhost:port"}, 2, "wemhost: bad value for --listen: bad port"},
      {WEMHOST_PATH, {"--ladder"}, 2, "wemhost: --ladder needs a value (see wemhost --help)"},
      {WEMHOST_PATH, {"--transport", "sctp"}, 2, "wemhost: bad value for --transport: sctp"},
      {WEMHOST_PATH, {"--allow-peer", "127.0.0.300"}, 2, "wemhost: bad value for --allow-peer: 127.0.0.300"},
      {WEMHOST_PATH, {"--listen", "127.0.0.1:0", "--tls-ca", "/nonexistent/ca.pem"}, 1, "wemhost: cannot read CA file"},
      {WEMHOST_PATH, {"--ladder", "/nonexistent/dir/ladder.html"}, 1, "wemhost: cannot write /nonexistent/"},
      {CONFSIM_PATH, {"--version"}, 0, "confsim 1."},
      {CONFSIM_PATH, {"--listen", "localhost:0"}, 0, strLocalLine.c_str()},
      {CONFSIM_PATH, {"--listen", "no-such-host.invalid:0"}, 2, "confsim: bad value for --listen: cannot resolve"},
      // The unknown flag is named, even as the last argument, with one line and a pointer.
      {CONFSIM_PATH, {"--listen", "127.0.0.1:0", "--verbose"}, 2, "confsim: unknown option --verbose (see confsim --help)"},
      {CONFSIM_PATH, {"stray"}, 2, "confsim: unexpected argument stray (see confsim --help)"},
      {CONFSIM_PATH, {"--t1"}, 2, "confsim: --t1 needs a value (see confsim --help)"},
      {CONFSIM_PATH, {"--t1", "0"}, 2, "confsim: bad value for --t1: 0 (see confsim --help)"},
      {CONFSIM_PATH, {"--listen", "203.0.113.1:0"}, 1, "confsim: "},
      {CONFSIM_PATH, {"--tls-cert", "server.pem"}, 2, "confsim: --tls-cert and --tls-key go together"},
      {CONFSIM_PATH, {"--listen", "127.0.0.1:0", "--tls-cert", "/nonexistent/s.pem", "--tls-key", "/nonexistent/s.key"}, 1,
       "confsim: cannot read certificate"},
      {CONFSIM_PATH, {"--listen", "127.0.0.1:0", "--tls-ca", "/nonexistent/ca.pem"}, 1, "confsim: cannot read CA file"},
      {CONFSIM_PATH, {"--tls-ca"}, 2, "confsim: --tls-ca needs a value (see confsim --help)"},
  };
  for (const Row& row : kRows) {
    CToolProcess process(row.pTool, row.vecArgs, true);
    EXPECT_EQ(row.nExit, process.Finish(kWaitMs)) << row.vecArgs[0] << "\n" << process.Transcript();
    if (*row.pLine) {
      EXPECT_FALSE(process.Take(row.pLine, 1000).empty()) << row.pLine << "\n" << process.Transcript();
    }
    if (row.nExit == 2) {
      EXPECT_TRUE(process.Untaken("usage:").empty()) << "one line, not the usage text";
    }
  }
}

TEST_F(CliTest, ScriptErrorsNameTheirFileAndLineAndFailTheRun) {
  const CScriptFile script("# a comment\nbogus\nhost 0x70001\n\nkick 1\nwait 0x120002 0.1\n");
  StartHost({"--script", script.Path()});
  EXPECT_EQ(1, m_pHost->Finish(kWaitMs));
  // The whole list is compared, so a third line starting with the script's path, or another order,
  // fails the test as well.
  EXPECT_EQ((std::vector<std::string>{script.Path() + ":2: error unknown command bogus",
                                      script.Path() + ":5: error usage: kick ID NUM"}),
            m_pHost->Untaken(script.Path() + ":"))
      << m_pHost->Transcript();
  EXPECT_FALSE(m_pHost->Take("return 0x70001 none", 0).empty()) << "the run went on after the error";
  EXPECT_FALSE(m_pHost->Take("timeout 0x120002", 0).empty()) << "a time-out line keeps its machine form";
}

// Commands from a pipe have no file or line to name, so the error starts with the word error
// itself. The valid command after it does not bring the status back to 0.
TEST_F(CliTest, PipedErrorsKeepTheirFormAndFailTheRun) {
  StartHost();
  ASSERT_TRUE(m_pHost->Send("bogus"));
  ASSERT_TRUE(m_pHost->Send("host 0x70001"));
  EXPECT_EQ(1, m_pHost->Finish(kWaitMs));
  EXPECT_FALSE(m_pHost->Take("error unknown command bogus", 0).empty()) << m_pHost->Transcript();
}

TEST_F(CliTest, CreateAndLoginNeedAnAccountFirst) {
  StartServer();
  StartHost();
  // Both commands are refused, yet the same process goes on to accept the account, the login and
  // the create below.
  for (const char* pLine : {"create chairman=800", "login"}) ASSERT_TRUE(m_pHost->Send(pLine));
  EXPECT_FALSE(m_pHost->Take("error an account is needed first", kWaitMs).empty()) << Transcripts();
  // The first refusal was consumed by the line above, so this one needs a second error line.
  EXPECT_FALSE(m_pHost->Take("error an account is needed first", kWaitMs).empty()) << "login too";
  ASSERT_TRUE(m_pHost->Send("account 800 secret " + m_strServer));
  EXPECT_EQ("0", Call("login", kLogin));
  ASSERT_TRUE(m_pHost->Send("create chairman=800"));
  EXPECT_EQ("0", XPath(Event(kNtfCreated), "/wem/result")) << Transcripts();
}

// A signal's status is 128 plus its number: 130 for SIGINT (2) and 143 for SIGTERM (15). The
// exception is confsim with --stay, where SIGTERM gives 0.
TEST_F(CliTest, CtrlCEndsEitherToolWith130) {
  StartServer();
  StartHost({}, nullptr);
  ASSERT_TRUE(m_pHost->Send("host 0x70001"));
  ASSERT_TRUE(m_pHost->Send("wait 0x120002 60"));
  // This answer shows that the host has worked through the line before the wait; the short sleep
  // then lets it enter the wait, which would otherwise last 60 s.
  ASSERT_FALSE(m_pHost->Take("return 0x70001", kWaitMs).empty());
  usleep(100 * 1000);   // inside the wait
  m_pHost->Signal(SIGINT);
  EXPECT_EQ(130, m_pHost->WaitForExit(kWaitMs)) << "a pending wait ends at once";
  EXPECT_TRUE(m_pHost->Untaken("timeout").empty()) << "an interrupt is not a time-out";

  CToolProcess terminated(WEMHOST_PATH, {"--listen", "127.0.0.1:0"});
  // The signal is held back until the tool has printed this line, so that it meets a running
  // program and not one still starting.
  ASSERT_FALSE(terminated.Take("module ", kWaitMs).empty());
  terminated.Signal(SIGTERM);
  EXPECT_EQ(143, terminated.WaitForExit(kWaitMs)) << "as a shell reports a program SIGTERM ended";

  m_pServer->Signal(SIGINT);
  EXPECT_EQ(130, m_pServer->WaitForExit(kWaitMs));
  CToolProcess stays(CONFSIM_PATH, {"--listen", "127.0.0.1:0", "--stay"});
  ASSERT_FALSE(stays.Take("sip-listen ", kWaitMs).empty());
  stays.Signal(SIGTERM);
  EXPECT_EQ(0, stays.WaitForExit(kWaitMs)) << "SIGTERM is how a server that stays is stopped";
}

// The folder of the service's config.ini and log/: --state-dir, else WEM_SERVICE_DIR, else (in
// the build tree) beside wemhost. A folder the service cannot use is said, not silently logless.
TEST_F(CliTest, StateDirOrTheVariableNamesTheServiceFolder) {
  char szOption[] = "/tmp/wemhost-state-XXXXXX";
  char szVariable[] = "/tmp/wemhost-state-XXXXXX";
  ASSERT_TRUE(mkdtemp(szOption) && mkdtemp(szVariable));
  const std::string strOption = szOption, strVariable = szVariable;
  // env(1) takes NAME=VALUE arguments ahead of the program, which sets the variable for that one
  // run only.
  const std::string strEnv = std::string("WEM_SERVICE_DIR=") + strVariable;
  const struct {
    const char* pLabel;
    std::vector<std::string> vecArgs;   // run through env(1)
    // The folder under which log/WemService.txt must exist once the run has ended.
    std::string strLogIn;
  } kRuns[] = {
      {"the option", {WEMHOST_PATH, "--listen", "127.0.0.1:0", "--state-dir", strOption}, strOption},
      {"the variable", {strEnv, WEMHOST_PATH, "--listen", "127.0.0.1:0"}, strVariable},
      {"the option over the variable", {strEnv, WEMHOST_PATH, "--listen", "127.0.0.1:0", "--state-dir", strOption + "/o"},
       strOption + "/o"},
  };
  // The third run gets a subfolder of its own: the first run already leaves a log in strOption,
  // which would satisfy the check whatever the third run did.
  mkdir((strOption + "/o").c_str(), 0700);
  for (const auto& run : kRuns) {
    CToolProcess host("/usr/bin/env", run.vecArgs, true);
    // No login follows, so nothing has to answer at this address for the account to be accepted.
    ASSERT_TRUE(host.Send("account 800 secret 127.0.0.1:9")) << run.pLabel;
    EXPECT_FALSE(host.Take("return 0x60001 0", kWaitMs).empty()) << run.pLabel << "\n" << host.Transcript();
    EXPECT_EQ(0, host.Finish(kWaitMs)) << run.pLabel << "\n" << host.Transcript();
    EXPECT_TRUE(std::ifstream(run.strLogIn + "/log/WemService.txt").good()) << run.pLabel;
  }
  // An unusable folder costs only the trace log: the tool says so and still ends with 0.
  CToolProcess nowhere(WEMHOST_PATH, {"--listen", "127.0.0.1:0", "--state-dir", "/nonexistent/state"}, true);
  EXPECT_FALSE(nowhere.Take("wemhost: /nonexistent/state is not writable: the service keeps no trace log", kWaitMs)
                   .empty())
      << nowhere.Transcript();
  EXPECT_EQ(0, nowhere.Finish(kWaitMs));
  std::filesystem::remove_all(strOption);
  std::filesystem::remove_all(strVariable);
}

}  // namespace
}  // namespace tools_e2e
