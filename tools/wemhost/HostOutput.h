// wemhost's standard output: whole lines under one lock, flushed at once, so that event lines
// from the SIP stack's thread never cut into result lines.
#pragma once
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class CLineWriter {
 public:
  // readable: add a sentence for a person after the machine lines (indented, never a machine line).
  explicit CLineWriter(bool readable);
  ~CLineWriter();
  CLineWriter(const CLineWriter&) = delete;
  CLineWriter& operator=(const CLineWriter&) = delete;

  // A machine line, followed by its sentence when readable output is on and sentence is not "".
  void Line(const std::string& line, const std::string& sentence = "");
  // A sentence alone, when readable output is on.
  void Sentence(const std::string& sentence);
  // A line for a person, whatever the mode (help).
  void Text(const std::string& text);
  // A line for a person on standard error (progress), kept out of the machine lines.
  void Note(const std::string& text);
  bool Readable() const { return m_bReadable; }

  // While a line editor owns the terminal, lines are held rather than written into the line a
  // person is typing; HeldFd() is readable while any are held.
  void Hold(bool hold);
  int HeldFd() const { return m_nHeldPipe[0]; }
  // Writes the held lines now (from the editor's thread), for it to redraw its line after them.
  void WriteHeld();

 private:
  void Write(const std::string& text, FILE* stream = stdout);   // called with m_csLock held

  const bool m_bReadable;
  std::mutex m_csLock;
  bool m_bHold = false;                  // guarded by m_csLock
  std::vector<std::pair<FILE*, std::string>> m_vecHeld;   // stream and line, while held; guarded by m_csLock
  int m_nHeldPipe[2] = {-1, -1};         // a byte per held line
};
