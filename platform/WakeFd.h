// A descriptor one thread makes readable to wake another's poll: an eventfd, closed with its owner.
#pragma once
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

class CWakeFd {
 public:
  CWakeFd() = default;
  ~CWakeFd() { Close(); }
  CWakeFd(const CWakeFd&) = delete;
  CWakeFd& operator=(const CWakeFd&) = delete;

  // Opens the descriptor (closing one open before); false, with errno set, when there is none.
  bool Open() {
    Close();
    m_nFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return m_nFd >= 0;
  }
  // Closes it; Signal and Drain do nothing until the next Open.
  void Close() {
    if (m_nFd >= 0) close(m_nFd);
    m_nFd = -1;
  }
  // The descriptor to poll for POLLIN; -1 while closed.
  int Fd() const { return m_nFd; }
  // Makes the descriptor readable; any thread.
  void Signal() const {
    const uint64_t nOne = 1;
    if (m_nFd >= 0 && write(m_nFd, &nOne, sizeof(nOne)) < 0) {
      // The counter is saturated: the descriptor is readable already.
    }
  }
  // Makes it unreadable until the next Signal; nothing when no Signal was pending.
  void Drain() const {
    uint64_t nCount = 0;
    if (m_nFd >= 0 && read(m_nFd, &nCount, sizeof(nCount)) < 0) {
      // Nothing was signalled.
    }
  }

 private:
  int m_nFd = -1;
};
