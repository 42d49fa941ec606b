/*
 * Turns a script, a pipe or an edited terminal into lines behind one interface, with three
 * factories that hide the concrete classes. The pipe and terminal sources poll the stop descriptor
 * together with standard input and look at it first, so a stop ends a Next that is waiting. While
 * a terminal line is edited, the shared CLineWriter holds printed lines back, and the editor's
 * character reader puts them out between keystrokes and redraws the line. The line count grows
 * just when Next returns true.
 */
#include "tools/wemhost/HostInput.h"

#include <histedit.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cwchar>
#include <fstream>

#include "tools/wemhost/HostOutput.h"

namespace {

class CScriptInput : public CLineSource {
 public:
  explicit CScriptInput(const std::string& path) : m_file(path) {}
  bool IsOpen() const { return static_cast<bool>(m_file); }
  bool Next(std::string* line) override {
    if (!std::getline(m_file, *line)) return false;
    ++m_lLine;
    return true;
  }

 private:
  std::ifstream m_file;
};

// Waits until fd can be read; false once stopFd can (the stop wins over waiting input).
bool WaitReadable(int fd, int stopFd) {
  for (;;) {
    pollfd fds[2] = {{stopFd, POLLIN, 0}, {fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[0].revents) return false;
    // Any event bit counts here, not POLLIN alone: a pipe whose writer is gone may report just
    // POLLHUP, and the caller has to reach read() to learn that the input ended.
    if (fds[1].revents) return true;
  }
}

class CPlainInput : public CLineSource {
 public:
  explicit CPlainInput(int stopFd) : m_nStopFd(stopFd) {}
  bool Next(std::string* line) override {
    for (;;) {
      // Buffered text is used before any waiting, so one chunk can serve several calls. If a read
      // brings "a", a line break and "b", this call returns a and keeps b, which comes out as the
      // last line once read() reports the end.
      const size_t nEnd = m_strPending.find('\n');
      if (nEnd != std::string::npos) {
        *line = m_strPending.substr(0, nEnd);
        m_strPending.erase(0, nEnd + 1);
        ++m_lLine;
        return true;
      }
      // A stop leaves m_bEnded false, so an unfinished line stays in m_strPending and Next returns
      // false. Just the end of the input releases it as a line.
      if (m_bEnded || !WaitReadable(STDIN_FILENO, m_nStopFd)) break;
      char szChunk[4096];
      const ssize_t nRead = read(STDIN_FILENO, szChunk, sizeof szChunk);
      if (nRead < 0 && errno == EINTR) continue;
      // A read error other than EINTR is handled like the end, so the pending text still comes
      // out.
      if (nRead <= 0) m_bEnded = true;
      if (nRead > 0) m_strPending.append(szChunk, static_cast<size_t>(nRead));
    }
    // A last line without its line break still counts.
    if (!m_bEnded || m_strPending.empty()) return false;
    line->swap(m_strPending);
    m_strPending.clear();
    ++m_lLine;
    return true;
  }

 private:
  const int m_nStopFd;
  std::string m_strPending;
  bool m_bEnded = false;
};

class CTerminalInput : public CLineSource {
 public:
  CTerminalInput(int stopFd, const char* prompt, CLineWriter* out)
      : m_nStopFd(stopFd), m_strPrompt(prompt), m_pOut(out) {
    m_pHistory = history_init();
    HistEvent event;
    history(m_pHistory, &event, H_SETSIZE, 500);
    m_pEdit = el_init("wemhost", stdin, stdout, stderr);
    // The callbacks receive nothing but the EditLine, so the object must be stored as client data
    // before Prompt or ReadChar can run.
    el_set(m_pEdit, EL_CLIENTDATA, this);
    el_set(m_pEdit, EL_PROMPT, &CTerminalInput::Prompt);
    el_set(m_pEdit, EL_EDITOR, "emacs");
    el_set(m_pEdit, EL_HIST, history, m_pHistory);
    el_set(m_pEdit, EL_GETCFN, &CTerminalInput::ReadChar);
    el_source(m_pEdit, nullptr);   // the user's ~/.editrc, as every program on this editor reads it
  }
  ~CTerminalInput() override {
    // The editor was given the history to work with, so it is closed before the history goes.
    el_end(m_pEdit);
    history_end(m_pHistory);
  }
  CTerminalInput(const CTerminalInput&) = delete;
  CTerminalInput& operator=(const CTerminalInput&) = delete;

  bool Next(std::string* line) override {
    int nCount = 0;
    m_pOut->Hold(true);
    const char* pLine = el_gets(m_pEdit, &nCount);
    m_pOut->Hold(false);
    m_pOut->WriteHeld();   // what came between the last character read and the end of the edit
    if (!pLine || nCount <= 0) {
      // Ctrl-D leaves the cursor after the prompt; end the line so the shell's prompt starts clean.
      std::fputc('\n', stdout);
      return false;
    }
    *line = pLine;
    if (!line->empty() && line->back() == '\n') line->pop_back();
    // A line of blanks is returned and counted like another, but stays out of the history.
    if (line->find_first_not_of(" \t") != std::string::npos) {
      HistEvent event;
      history(m_pHistory, &event, H_ENTER, line->c_str());
    }
    ++m_lLine;
    return true;
  }

 private:
  static CTerminalInput* Self(EditLine* pEdit) {
    void* pData = nullptr;
    el_get(pEdit, EL_CLIENTDATA, &pData);
    return static_cast<CTerminalInput*>(pData);
  }
  static const char* Prompt(EditLine* pEdit) { return Self(pEdit)->m_strPrompt.c_str(); }

  // The editor's own reader blocks in read(); ours also returns when the stop descriptor
  // fires, so Ctrl-C ends the edit with the terminal restored. -1 ends el_gets, 0 is the end.
  static int ReadChar(EditLine* pEdit, wchar_t* out) {
    CTerminalInput* pSelf = Self(pEdit);
    for (;;) {
      pollfd fds[3] = {{pSelf->m_nStopFd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}, {pSelf->m_pOut->HeldFd(), POLLIN, 0}};
      if (poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (fds[0].revents) return -1;
      if (fds[2].revents) {
        pSelf->m_pOut->WriteHeld();
        // Draws the prompt and the text typed so far again, below the lines just written.
        el_set(pEdit, EL_REFRESH);
        continue;
      }
      if (!fds[1].revents) continue;
      char c = 0;
      const ssize_t nRead = read(STDIN_FILENO, &c, 1);
      if (nRead < 0 && errno == EINTR) continue;
      if (nRead <= 0) return nRead == 0 ? 0 : -1;
      // Bytes arrive one at a time and m_mbState carries the unfinished character between them.
      // For a two-byte UTF-8 character the first byte gives -2 and the loop reads on; the second
      // completes it and one wide character is returned.
      const size_t nDone = std::mbrtowc(out, &c, 1, &pSelf->m_mbState);
      if (nDone == static_cast<size_t>(-2)) continue;   // more bytes of one character to come
      if (nDone == static_cast<size_t>(-1)) {
        // After an invalid sequence the state is unusable, so it is reset, and the byte is passed
        // on as a character of the same value instead of ending the edit.
        pSelf->m_mbState = std::mbstate_t{};
        *out = static_cast<wchar_t>(static_cast<unsigned char>(c));
      }
      return 1;
    }
  }

  const int m_nStopFd;
  const std::string m_strPrompt;
  CLineWriter* const m_pOut;
  EditLine* m_pEdit = nullptr;
  History* m_pHistory = nullptr;
  std::mbstate_t m_mbState{};
};

}  // namespace

std::unique_ptr<CLineSource> OpenScriptInput(const std::string& path, std::string* error) {
  auto pInput = std::make_unique<CScriptInput>(path);
  if (!pInput->IsOpen()) {
    *error = "cannot read " + path;
    return nullptr;
  }
  return pInput;
}

std::unique_ptr<CLineSource> OpenPlainInput(int stopFd) { return std::make_unique<CPlainInput>(stopFd); }

std::unique_ptr<CLineSource> OpenTerminalInput(int stopFd, const char* prompt, CLineWriter* out) {
  return std::make_unique<CTerminalInput>(stopFd, prompt, out);
}
