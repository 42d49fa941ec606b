#include "tools/wemhost/HostOutput.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace {
// Machine lines start with a word; a person's lines never do, so readers can skip them.
const char kIndent[] = "  ";
}  // namespace

CLineWriter::CLineWriter(bool readable) : m_bReadable(readable) {
  if (pipe2(m_nHeldPipe, O_CLOEXEC | O_NONBLOCK) != 0) m_nHeldPipe[0] = m_nHeldPipe[1] = -1;
}

CLineWriter::~CLineWriter() {
  for (int fd : m_nHeldPipe)
    if (fd >= 0) close(fd);
}

void CLineWriter::Hold(bool hold) {
  std::lock_guard<std::mutex> lock(m_csLock);
  m_bHold = hold && m_nHeldPipe[0] >= 0;
}

void CLineWriter::WriteHeld() {
  std::lock_guard<std::mutex> lock(m_csLock);
  char szDrain[256];
  while (read(m_nHeldPipe[0], szDrain, sizeof szDrain) > 0) {
  }
  if (m_vecHeld.empty()) return;
  // Back to the start of the prompt's line and clear it; the editor draws it again below.
  std::fputs("\r\033[K", stdout);
  std::fflush(stdout);
  for (const auto& held : m_vecHeld) {
    std::fwrite(held.second.data(), 1, held.second.size(), held.first);
    std::fputc('\n', held.first);
    std::fflush(held.first);
  }
  m_vecHeld.clear();
}

void CLineWriter::Line(const std::string& line, const std::string& sentence) {
  std::lock_guard<std::mutex> lock(m_csLock);
  Write(line);
  if (m_bReadable && !sentence.empty()) Write(kIndent + sentence);
}

void CLineWriter::Sentence(const std::string& sentence) {
  if (!m_bReadable || sentence.empty()) return;
  std::lock_guard<std::mutex> lock(m_csLock);
  Write(kIndent + sentence);
}

void CLineWriter::Text(const std::string& text) {
  std::lock_guard<std::mutex> lock(m_csLock);
  Write(kIndent + text);
}

void CLineWriter::Note(const std::string& text) {
  std::lock_guard<std::mutex> lock(m_csLock);
  Write(kIndent + text, stderr);
}

void CLineWriter::Write(const std::string& text, FILE* stream) {
  if (m_bHold) {
    m_vecHeld.emplace_back(stream, text);
    const char c = 'l';
    if (write(m_nHeldPipe[1], &c, 1) < 0) {
      // The pipe is full of wake-ups already: the editor will come for the lines anyway.
    }
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}
