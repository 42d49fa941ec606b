// Where wemhost's lines come from: a script file, a pipe, or a person at a terminal (with line
// editing and history). Every source stops waiting once the stop descriptor is readable.
#pragma once
#include <memory>
#include <string>

class CLineSource {
 public:
  virtual ~CLineSource() = default;
  // The next line without its line break; false at the end of the input or once stopped.
  virtual bool Next(std::string* line) = 0;
  // The number of the line Next gave last, from 1.
  long LineNumber() const { return m_lLine; }

 protected:
  long m_lLine = 0;
};

// The lines of the file at path; null with *error when it cannot be read.
std::unique_ptr<CLineSource> OpenScriptInput(const std::string& path, std::string* error);
// Standard input read as it comes, without editing.
std::unique_ptr<CLineSource> OpenPlainInput(int stopFd);
class CLineWriter;

// The terminal on standard input, edited with prompt, through the line editor. Lines that out
// prints while a person types are held and shown above the line being edited.
std::unique_ptr<CLineSource> OpenTerminalInput(int stopFd, const char* prompt, CLineWriter* out);
