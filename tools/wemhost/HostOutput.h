// wemhost's standard output: whole lines under one lock, flushed at once, so that event lines
// from the SIP stack's thread never cut into result lines.
#pragma once
#include <cstdio>
#include <mutex>
#include <string>

class CLineWriter {
 public:
  // readable: add a sentence for a person after the machine lines (indented, never a machine line).
  explicit CLineWriter(bool readable) : m_bReadable(readable) {}

  // A machine line, followed by its sentence when readable output is on and sentence is not "".
  void Line(const std::string& line, const std::string& sentence = "");
  // A sentence alone, when readable output is on.
  void Sentence(const std::string& sentence);
  // A line for a person, whatever the mode (help).
  void Text(const std::string& text);
  // A line for a person on standard error (progress), kept out of the machine lines.
  void Note(const std::string& text);
  bool Readable() const { return m_bReadable; }

 private:
  void Write(const std::string& text, FILE* stream = stdout);   // called with m_csLock held

  const bool m_bReadable;
  std::mutex m_csLock;
};
