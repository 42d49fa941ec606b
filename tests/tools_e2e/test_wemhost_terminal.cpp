// wemhost at a terminal: a pseudo-terminal plays the person's, so the line editor, history,
// the start-up hint, wait progress, Ctrl-C and Ctrl-D are seen as a person sees them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools_e2e/ToolProcess.h"

extern char** environ;

namespace {

constexpr int kWaitMs = 5000;

class CTerminalRun {
 public:
  explicit CTerminalRun(const std::vector<std::string>& args) {
    m_nMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_nMaster < 0 || grantpt(m_nMaster) != 0 || unlockpt(m_nMaster) != 0) return;
    const std::string strSlave = ptsname(m_nMaster);
    std::vector<std::string> vecArgs{WEMHOST_PATH};
    vecArgs.insert(vecArgs.end(), args.begin(), args.end());
    std::vector<char*> vecArgv;
    for (std::string& arg : vecArgs) vecArgv.push_back(&arg[0]);
    vecArgv.push_back(nullptr);
    std::vector<std::string> vecEnv{"TERM=xterm", "HOME=/nonexistent"};   // no ~/.editrc of the tester
    for (char** p = environ; *p; ++p)
      if (std::string(*p).compare(0, 5, "TERM=") != 0 && std::string(*p).compare(0, 5, "HOME=") != 0)
        vecEnv.push_back(*p);
    std::vector<char*> vecEnvp;
    for (std::string& entry : vecEnv) vecEnvp.push_back(&entry[0]);
    vecEnvp.push_back(nullptr);
    // A session of its own, whose first terminal opened becomes its controlling one.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, strSlave.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDERR_FILENO);
    if (posix_spawn(&m_nPid, WEMHOST_PATH, &actions, &attr, vecArgv.data(), vecEnvp.data()) != 0) m_nPid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  ~CTerminalRun() {
    if (m_nPid > 0 && Exit(100) < 0) {
      kill(m_nPid, SIGKILL);
      waitpid(m_nPid, nullptr, 0);
    }
    if (m_nMaster >= 0) close(m_nMaster);
  }
  CTerminalRun(const CTerminalRun&) = delete;
  CTerminalRun& operator=(const CTerminalRun&) = delete;

  bool Started() const { return m_nPid > 0; }
  // Ctrl-D at an empty prompt. The editor prints its prompt before it switches the terminal to
  // its own mode, and a Ctrl-D that meets the plain mode is no character at all; so give it
  // the moment it takes.
  void EndOfInput() {
    usleep(200 * 1000);
    Type("\x04");
  }
  void Type(const std::string& keys) {
    if (write(m_nMaster, keys.data(), keys.size()) < 0) ADD_FAILURE() << "cannot type";
  }
  // Reads the screen until it holds text after what earlier waits consumed; false on time-out.
  bool WaitFor(const std::string& text, int timeoutMs = kWaitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const size_t nFound = m_strScreen.find(text, m_nSeen);
      if (nFound != std::string::npos) {
        m_nSeen = nFound + text.size();
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{m_nMaster, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char szChunk[4096];
      const ssize_t nRead = read(m_nMaster, szChunk, sizeof szChunk);
      if (nRead <= 0) return false;   // the program ended and closed the terminal
      m_strScreen.append(szChunk, static_cast<size_t>(nRead));
    }
  }
  // The exit status, 128 + the signal, or -1 when still running after timeoutMs.
  int Exit(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int nStatus = 0;
    while (waitpid(m_nPid, &nStatus, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      WaitFor("\x01never", 20);   // drain the terminal so that the program never blocks on it
    }
    m_nPid = -1;
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus);
  }
  const std::string& Screen() const { return m_strScreen; }

 private:
  pid_t m_nPid = -1;
  int m_nMaster = -1;
  std::string m_strScreen;   // everything the program wrote
  size_t m_nSeen = 0;
};

const std::vector<std::string> kArgs{"--listen", "127.0.0.1:0"};

TEST(Terminal, PromptHintEditingAndHistoryThenCtrlDEndsCleanly) {
  CTerminalRun run(kArgs);
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(run.WaitFor("type help for the commands")) << run.Screen();
  ASSERT_TRUE(run.WaitFor("wemhost> ")) << run.Screen();
  // "elp", Ctrl-A to the start of the line, "h": only an editor makes that "help" (a plain
  // terminal would also take backspaces, so they prove nothing).
  run.Type("elp\x01h\r");
  ASSERT_TRUE(run.WaitFor("say TEXT")) << run.Screen();
  ASSERT_TRUE(run.WaitFor("wemhost> ")) << run.Screen();
  // Up-arrow brings the last line back.
  run.Type("\x1b[A\r");
  ASSERT_TRUE(run.WaitFor("say TEXT")) << "history\n" << run.Screen();
  ASSERT_TRUE(run.WaitFor("wemhost> ")) << run.Screen();
  // A typo keeps the session going.
  run.Type("bogus\r");
  ASSERT_TRUE(run.WaitFor("error unknown command bogus")) << run.Screen();
  ASSERT_TRUE(run.WaitFor("wemhost> ")) << run.Screen();
  run.EndOfInput();
  EXPECT_EQ(0, run.Exit(kWaitMs)) << "Ctrl-D at the prompt; an error line earlier is no failure here\n"
                                  << run.Screen();
}

TEST(Terminal, LongWaitShowsProgressAndCtrlCEndsWith130) {
  CTerminalRun run(kArgs);
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(run.WaitFor("wemhost> ")) << run.Screen();
  run.Type("wait 0x120002 30\r");
  ASSERT_TRUE(run.WaitFor("waiting for 0x120002 (created): 3 s, no request waits for an answer", 6000))
      << run.Screen();
  run.Type("\x03");
  EXPECT_EQ(130, run.Exit(kWaitMs)) << run.Screen();
}

TEST(Terminal, CtrlCAtThePromptEndsWith130) {
  CTerminalRun run(kArgs);
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(run.WaitFor("wemhost> ")) << run.Screen();
  run.Type("half a li");
  ASSERT_TRUE(run.WaitFor("half a li")) << run.Screen();
  run.Type("\x03");
  EXPECT_EQ(130, run.Exit(kWaitMs)) << run.Screen();
}

// A notification that comes while a person types goes above the line, and the half-typed
// line is drawn again and still works.
TEST(Terminal, NotificationsDoNotCutIntoTheLineBeingTyped) {
  CToolProcess server(CONFSIM_PATH, {"--listen", "127.0.0.1:0", "--user", "800:secret", "--join-delay", "1500"});
  const std::string strListen = server.Take("sip-listen ", kWaitMs);
  ASSERT_FALSE(strListen.empty());
  CTerminalRun run(kArgs);
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(run.WaitFor("wemhost> ")) << run.Screen();
  run.Type("account 800 secret " + strListen.substr(std::string("sip-listen ").size()) + "\rlogin\rcreate chairman=800\r");
  ASSERT_TRUE(run.WaitFor("event 0x120002")) << run.Screen();
  // The server's id, for confsim's control lines.
  ASSERT_TRUE(run.WaitFor("conference 1 created (the server's conference 1001)")) << run.Screen();
  ASSERT_TRUE(run.WaitFor("wemhost> ")) << run.Screen();
  run.Type("inf");
  ASSERT_TRUE(run.WaitFor("\r\x1b[Kevent 0x12000F", 4000)) << "the join, on a cleared line\n" << run.Screen();
  ASSERT_TRUE(run.WaitFor("wemhost> inf")) << "the typed part drawn again\n" << run.Screen();
  run.Type("o 1\r");
  ASSERT_TRUE(run.WaitFor("return 0x120018 0")) << run.Screen();
  ASSERT_TRUE(run.WaitFor("conference 1: ")) << run.Screen();
  ASSERT_TRUE(run.WaitFor("wemhost> ")) << run.Screen();
  run.EndOfInput();
  EXPECT_EQ(0, run.Exit(kWaitMs)) << run.Screen();
}

// At the prompt, with no wait typed, a request the server leaves unanswered still says how
// long it has waited and when the stack gives up on it.
TEST(Terminal, UnansweredRequestReportsItselfAtThePrompt) {
  CToolProcess server(CONFSIM_PATH, {"--listen", "127.0.0.1:0", "--user", "800:secret"});
  const std::string strListen = server.Take("sip-listen ", kWaitMs);
  ASSERT_FALSE(strListen.empty());
  ASSERT_TRUE(server.Send("silent 1023"));
  ASSERT_FALSE(server.Take("armed silent 1023", kWaitMs).empty()) << server.Transcript();
  CTerminalRun run(kArgs);
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(run.WaitFor("wemhost> ")) << run.Screen();
  run.Type("account 800 secret " + strListen.substr(std::string("sip-listen ").size()) + "\rlogin\rcreate chairman=800\r");
  ASSERT_TRUE(run.WaitFor("return 0x120001 0")) << run.Screen();
  ASSERT_TRUE(run.WaitFor("cmd 1023 waits for an answer: ", 8000)) << run.Screen();
  ASSERT_TRUE(run.WaitFor(" s, the stack gives up in ")) << run.Screen();
  ASSERT_TRUE(run.WaitFor(" s (Timer F)")) << run.Screen();
  run.Type("\x03");
  EXPECT_EQ(130, run.Exit(kWaitMs)) << run.Screen();
}

}  // namespace
