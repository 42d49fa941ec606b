// Every notification the host bus raises while a recorder listens, for the service fixtures.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "platform/HostBus.h"

struct Note {
  int nCode;
  std::string strDoc;
};

class CNoteRecorder {
 public:
  CNoteRecorder() = default;
  ~CNoteRecorder() { Stop(); }
  CNoteRecorder(const CNoteRecorder&) = delete;
  CNoteRecorder& operator=(const CNoteRecorder&) = delete;

  // Starts recording, from an empty record.
  void Listen() {
    Clear();
    m_nListener = HostAddListener([this](int code, const std::string& text) {
      std::lock_guard<std::mutex> lock(m_csNotes);
      m_vecNotes.push_back({code, text});
    });
  }
  // Stops recording; nothing when not listening.
  void Stop() {
    if (m_nListener != 0) HostRemoveListener(m_nListener);
    m_nListener = 0;
  }
  std::vector<Note> Notes() {
    std::lock_guard<std::mutex> lock(m_csNotes);
    return m_vecNotes;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_csNotes);
    m_vecNotes.clear();
  }

 private:
  int m_nListener = 0;
  std::mutex m_csNotes;
  std::vector<Note> m_vecNotes;  // guarded by m_csNotes
};
