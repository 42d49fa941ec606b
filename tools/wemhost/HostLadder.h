// A run drawn as a ladder diagram: a column per party (host, service, server), an arrow per
// message in time order, written as one self-contained HTML page while the run goes. Memory stays
// bounded: an arrow is written when it is drawn, keeping at most kBodyCap bytes of its body.
#pragma once
#include <chrono>
#include <cstddef>
#include <fstream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

enum class ELane { Host = 0, Service = 1, Server = 2 };

class CLadder {
 public:
  // What one arrow keeps of its masked body; the page says so, and where a body was cut.
  static constexpr size_t kBodyCap = 4096;

  // Writes the page's head to out at once; out must outlive the ladder.
  explicit CLadder(std::ostream& out);
  // The page in the file at path (replacing it); null with *error when it cannot be written.
  static std::unique_ptr<CLadder> Open(const std::string& path, std::string* error);
  // Ends the page if Finish did not.
  ~CLadder();
  CLadder(const CLadder&) = delete;
  CLadder& operator=(const CLadder&) = delete;

  // One message from one party to another; body is shown on a click, its secrets masked.
  // Safe from any thread; the arrows keep the order of the calls.
  void Arrow(ELane from, ELane to, const std::string& label, const std::string& body);
  // Writes the page's end; false with *error when the page could not be written whole.
  bool Finish(std::string* error);

 private:
  void WriteTail();

  const std::chrono::steady_clock::time_point m_tStart;
  std::unique_ptr<std::ofstream> m_pFile;   // owned when opened by path
  std::ostream& m_out;
  std::mutex m_csLock;                      // guards the stream, the count and the flag
  size_t m_nArrows = 0;
  bool m_bFinished = false;
};

// body with every secret masked: the texts of pw, password, uc-password, contact-password and
// inner-key, confpw attributes, and the contact passwords in a nums list. A body that is not
// XML is not shown at all, since its secrets could not be found.
std::string MaskLadderBody(const std::string& body);
// The same masking with the document kept on one line, for a copy of a typed command.
std::string MaskXmlLine(const std::string& body);
