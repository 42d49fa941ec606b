#include "tools/wemhost/HostOutput.h"

#include <cstdio>

namespace {
// Machine lines start with a word; a person's lines never do, so readers can skip them.
const char kIndent[] = "  ";
}  // namespace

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
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}
