// A run drawn as a ladder diagram: a column per party (host, service, server), an arrow per
// message in time order, written as one self-contained HTML page.
#pragma once
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

enum class ELane { Host = 0, Service = 1, Server = 2 };

class CLadder {
 public:
  CLadder();
  // One message from one party to another; body is shown on a click, its secrets masked.
  // Safe from any thread; the arrows keep the order of the calls.
  void Arrow(ELane from, ELane to, const std::string& label, const std::string& body);
  // Writes the page to path; false with *error when the file cannot be written.
  bool Write(const std::string& path, std::string* error) const;
  // The page as text.
  std::string Html() const;

 private:
  struct Entry {
    ELane eFrom;
    ELane eTo;
    double dSeconds;      // since the ladder began
    std::string strClock; // wall clock HH:MM:SS.mmm
    std::string strLabel;
    std::string strBody;  // masked already
  };
  const std::chrono::steady_clock::time_point m_tStart;
  mutable std::mutex m_csLock;
  std::vector<Entry> m_vecEntries;   // in arrival order; guarded by m_csLock
};

// body with every secret masked: the texts of pw, password, uc-password, contact-password and
// inner-key, confpw attributes, and the contact passwords in a nums list. A body that is not
// XML is not shown at all, since its secrets could not be found.
std::string MaskLadderBody(const std::string& body);
// The same masking with the document kept on one line, for a copy of a typed command.
std::string MaskXmlLine(const std::string& body);
