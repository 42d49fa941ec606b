#include "bench/sip/SipLoadGen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kBranchMark[] = "branch=z9hG4bKlg";
constexpr int kNumberDigits = 12;
constexpr int kBatch = 64;
constexpr size_t kSlot = 2048;   // answers to our requests are a few hundred bytes

class CUdpLoadLink : public SipLoadLink {
 public:
  CUdpLoadLink(int socketFd, std::string sentBy, sockaddr_storage target, socklen_t targetLen)
      : m_nSocket(socketFd), m_strSentBy(std::move(sentBy)), m_target(target), m_nTargetLen(targetLen),
        m_buffer(kBatch * kSlot) {}
  ~CUdpLoadLink() override { close(m_nSocket); }

  const char* Transport() const override { return "UDP"; }
  std::string LocalSentBy() const override { return m_strSentBy; }
  bool Lossy() const override { return true; }

  bool Send(const std::vector<std::string>& messages, size_t count) override {
    mmsghdr headers[kBatch];
    iovec iov[kBatch];
    for (size_t nDone = 0; nDone < count;) {
      const size_t nChunk = std::min(count - nDone, static_cast<size_t>(kBatch));
      for (size_t i = 0; i < nChunk; ++i) {
        const std::string& text = messages[nDone + i];
        iov[i] = {const_cast<char*>(text.data()), text.size()};
        headers[i] = {};
        headers[i].msg_hdr.msg_name = &m_target;
        headers[i].msg_hdr.msg_namelen = m_nTargetLen;
        headers[i].msg_hdr.msg_iov = &iov[i];
        headers[i].msg_hdr.msg_iovlen = 1;
      }
      const int nSent = sendmmsg(m_nSocket, headers, static_cast<unsigned>(nChunk), 0);
      if (nSent < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ENOBUFS || errno == ECONNREFUSED) continue;
        return false;
      }
      nDone += static_cast<size_t>(nSent);
    }
    return true;
  }

  bool Receive(int timeoutMs, const std::function<void(const char*, size_t)>& onMessage) override {
    pollfd fd{m_nSocket, POLLIN, 0};
    const int nReady = poll(&fd, 1, timeoutMs);
    if (nReady < 0) return errno == EINTR;
    if (nReady == 0) return true;
    mmsghdr headers[kBatch];
    iovec iov[kBatch];
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {m_buffer.data() + i * kSlot, kSlot};
      headers[i] = {};
      headers[i].msg_hdr.msg_iov = &iov[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    const int nGot = recvmmsg(m_nSocket, headers, kBatch, MSG_DONTWAIT, nullptr);
    if (nGot < 0) return errno == EINTR || errno == EAGAIN || errno == ECONNREFUSED;
    for (int i = 0; i < nGot; ++i) onMessage(static_cast<const char*>(iov[i].iov_base), headers[i].msg_len);
    return true;
  }

 private:
  int m_nSocket;
  std::string m_strSentBy;
  sockaddr_storage m_target;
  socklen_t m_nTargetLen;
  std::vector<char> m_buffer;
};

// Request number n of a run, as text: every request has its own branch, Call-ID and From tag,
// so that every kind of server sees a new transaction (SIPp matches calls by Call-ID).
class CRequestWriter {
 public:
  CRequestWriter(const SipLoadOptions& options, const SipLoadLink& link) {
    const std::string strTarget = options.strTargetIp.find(':') == std::string::npos
                                      ? options.strTargetIp + ":" + std::to_string(options.nTargetPort)
                                      : "[" + options.strTargetIp + "]:" + std::to_string(options.nTargetPort);
    const std::string strSentBy = link.LocalSentBy();
    const std::string strNumber(kNumberDigits, '0');
    std::string strHead = options.strMethod + " sip:conf@" + strTarget + " SIP/2.0\r\n"
                          "Via: SIP/2.0/" + link.Transport() + " " + strSentBy + ";" + kBranchMark;
    m_vecSlots.push_back(strHead.size());
    strHead += strNumber + "\r\nFrom: <sip:server@" + strSentBy + ">;tag=lg";
    m_vecSlots.push_back(strHead.size());
    strHead += strNumber + "\r\nTo: <sip:conf@" + strTarget + ">\r\nCall-ID: lg";
    m_vecSlots.push_back(strHead.size());
    strHead += strNumber + "@" + strSentBy + "\r\nCSeq: 1 " + options.strMethod + "\r\nMax-Forwards: 70\r\nContent-Type: text/xml\r\n";
    for (const std::string& strBody : options.vecBodies)
      m_vecTexts.push_back(strHead + "Content-Length: " + std::to_string(strBody.size()) + "\r\n\r\n" + strBody);
    if (m_vecTexts.empty()) m_vecTexts.push_back(strHead + "Content-Length: 0\r\n\r\n");
  }

  void Write(uint64_t number, std::string* out) const {
    char szDigits[kNumberDigits + 1];
    snprintf(szDigits, sizeof(szDigits), "%0*llu", kNumberDigits, static_cast<unsigned long long>(number));
    out->assign(m_vecTexts[number % m_vecTexts.size()]);
    for (size_t nAt : m_vecSlots) out->replace(nAt, kNumberDigits, szDigits);
  }

 private:
  std::vector<std::string> m_vecTexts;   // one per body
  std::vector<size_t> m_vecSlots;        // where the number goes, the same in each
};

struct LinkTally {
  long lAnswered = 0;
  long lRefused = 0;
  long lBusy = 0;
  long lResent = 0;
  bool bComplete = false;
  std::string strError;
  Clock::time_point tLast{};
};

// One link's share: requests [first, first + count), at most window of them unanswered, or in
// an open loop at rate requests per second.
void DriveLink(const SipLoadOptions& options, SipLoadLink& link, uint64_t first, long count, int window,
               double rate, Clock::time_point deadline, LinkTally* tally) {
  const CRequestWriter writer(options, link);
  std::vector<uint8_t> vecDone(static_cast<size_t>(count), 0);
  std::vector<std::string> vecOut(static_cast<size_t>(std::max(window, 1)));
  long lNext = 0;      // next request not yet sent
  long lLowest = 0;    // every request below it is answered
  long lInFlight = 0;
  long lDone = 0;
  const auto start = Clock::now();
  auto lastProgress = start;
  auto onMessage = [&](const char* data, size_t len) {
    int nStatus = 0;
    uint64_t nNumber = 0;
    if (!SipLoadAnswerOf(data, len, &nStatus, &nNumber) || nStatus < 200 || nNumber < first) return;
    const uint64_t nIndex = nNumber - first;
    if (nIndex >= static_cast<uint64_t>(count) || vecDone[nIndex]) return;
    vecDone[nIndex] = 1;
    ++lDone;
    --lInFlight;
    if (nStatus == 200) {
      ++tally->lAnswered;
    } else {
      ++tally->lRefused;
      if (nStatus == 503 && SipLoadHasRetryAfter(data, len)) ++tally->lBusy;
    }
    tally->tLast = lastProgress = Clock::now();
  };
  const bool bOpenLoop = rate > 0;
  Clock::time_point tAllSent = Clock::time_point::max();
  while (lDone < count) {
    const auto now = Clock::now();
    long lAllowed = window - lInFlight;
    if (bOpenLoop) lAllowed = static_cast<long>(std::chrono::duration<double>(now - start).count() * rate) - lNext;
    size_t nOut = 0;
    while (lAllowed-- > 0 && lNext < count && nOut < vecOut.size()) {
      writer.Write(first + static_cast<uint64_t>(lNext++), &vecOut[nOut++]);
      ++lInFlight;
    }
    if (nOut > 0 && !link.Send(vecOut, nOut)) {
      tally->strError = "send failed";
      return;
    }
    if (bOpenLoop && lNext == count && tAllSent == Clock::time_point::max()) tAllSent = now;
    if (!link.Receive(bOpenLoop ? 1 : options.nStallMs / 4 + 1, onMessage)) {
      tally->strError = "receive failed";
      return;
    }
    if (bOpenLoop) {
      if (tAllSent != Clock::time_point::max() && now > tAllSent + std::chrono::milliseconds(options.nTailMs)) break;
      continue;
    }
    if (now > deadline) {
      tally->strError = "timed out with " + std::to_string(count - lDone) + " unanswered";
      return;
    }
    if (link.Lossy() && now - lastProgress > std::chrono::milliseconds(options.nStallMs)) {
      while (lLowest < lNext && vecDone[static_cast<size_t>(lLowest)]) ++lLowest;
      nOut = 0;
      for (long i = lLowest; i < lNext && nOut < vecOut.size(); ++i) {
        if (vecDone[static_cast<size_t>(i)]) continue;
        writer.Write(first + static_cast<uint64_t>(i), &vecOut[nOut++]);
      }
      tally->lResent += static_cast<long>(nOut);
      if (nOut > 0 && !link.Send(vecOut, nOut)) {
        tally->strError = "send failed";
        return;
      }
      lastProgress = now;
    }
  }
  tally->bComplete = true;
}

}  // namespace

std::unique_ptr<SipLoadLink> OpenUdpLoadLink(const std::string& ip, int port, std::string* error) {
  sockaddr_storage target{};
  socklen_t nTargetLen = 0;
  const bool bSix = ip.find(':') != std::string::npos;
  if (bSix) {
    auto* pSix = reinterpret_cast<sockaddr_in6*>(&target);
    pSix->sin6_family = AF_INET6;
    pSix->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, ip.c_str(), &pSix->sin6_addr) != 1) return *error = "bad address " + ip, nullptr;
    nTargetLen = sizeof(sockaddr_in6);
  } else {
    auto* pFour = reinterpret_cast<sockaddr_in*>(&target);
    pFour->sin_family = AF_INET;
    pFour->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, ip.c_str(), &pFour->sin_addr) != 1) return *error = "bad address " + ip, nullptr;
    nTargetLen = sizeof(sockaddr_in);
  }
  const int nSocket = socket(target.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (nSocket < 0) return *error = std::string("socket: ") + strerror(errno), nullptr;
  // Bound to the target's own address, so the server sees the peer it allows.
  sockaddr_storage local = target;
  if (bSix)
    reinterpret_cast<sockaddr_in6*>(&local)->sin6_port = 0;
  else
    reinterpret_cast<sockaddr_in*>(&local)->sin_port = 0;
  const int nBuffer = 4 << 20;
  setsockopt(nSocket, SOL_SOCKET, SO_RCVBUF, &nBuffer, sizeof(nBuffer));
  setsockopt(nSocket, SOL_SOCKET, SO_SNDBUF, &nBuffer, sizeof(nBuffer));
  socklen_t nLocalLen = nTargetLen;
  if (bind(nSocket, reinterpret_cast<sockaddr*>(&local), nTargetLen) != 0 ||
      getsockname(nSocket, reinterpret_cast<sockaddr*>(&local), &nLocalLen) != 0) {
    *error = std::string("bind: ") + strerror(errno);
    close(nSocket);
    return nullptr;
  }
  const int nLocalPort = ntohs(bSix ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  const std::string strSentBy = (bSix ? "[" + ip + "]" : ip) + ":" + std::to_string(nLocalPort);
  return std::make_unique<CUdpLoadLink>(nSocket, strSentBy, target, nTargetLen);
}

bool CSipStreamFramer::Feed(const char* data, size_t len, const std::function<void(const char*, size_t)>& onMessage) {
  m_strPending.append(data, len);
  size_t nAt = 0;
  for (;;) {
    while (nAt + 1 < m_strPending.size() && m_strPending.compare(nAt, 2, "\r\n") == 0) nAt += 2;
    const size_t nEnd = m_strPending.find("\r\n\r\n", nAt);
    if (nEnd == std::string::npos) {
      if (m_strPending.size() - nAt > kMaxHeaders) return false;
      break;
    }
    size_t nBody = 0;
    bool bFound = false;
    for (size_t nLine = m_strPending.find("\r\n", nAt); nLine < nEnd; nLine = m_strPending.find("\r\n", nLine + 2)) {
      const char* pLine = m_strPending.data() + nLine + 2;
      size_t nSkip = 0;
      if (strncasecmp(pLine, "Content-Length:", 15) == 0)
        nSkip = 15;
      else if (strncasecmp(pLine, "l:", 2) == 0)
        nSkip = 2;
      if (nSkip == 0) continue;
      char* pEnd = nullptr;
      const unsigned long long nValue = strtoull(pLine + nSkip, &pEnd, 10);
      if (pEnd == pLine + nSkip || nValue > (1u << 24)) return false;
      nBody = static_cast<size_t>(nValue);
      bFound = true;
    }
    if (!bFound) return false;   // a stream message must say where it ends
    const size_t nTotal = nEnd + 4 + nBody;
    if (nTotal > m_strPending.size()) break;
    onMessage(m_strPending.data() + nAt, nTotal - nAt);
    nAt = nTotal;
  }
  m_strPending.erase(0, nAt);
  return true;
}

bool SipLoadAnswerOf(const char* data, size_t len, int* status, uint64_t* number) {
  if (len < 12 || memcmp(data, "SIP/2.0 ", 8) != 0) return false;
  *status = (data[8] - '0') * 100 + (data[9] - '0') * 10 + (data[10] - '0');
  const char* pEnd = data + len;
  const char* pMark = static_cast<const char*>(memmem(data, len, kBranchMark, sizeof(kBranchMark) - 1));
  if (!pMark) return false;
  const char* pDigits = pMark + sizeof(kBranchMark) - 1;
  if (pEnd - pDigits < kNumberDigits) return false;
  uint64_t nValue = 0;
  for (int i = 0; i < kNumberDigits; ++i) {
    if (pDigits[i] < '0' || pDigits[i] > '9') return false;
    nValue = nValue * 10 + static_cast<uint64_t>(pDigits[i] - '0');
  }
  *number = nValue;
  return true;
}

bool SipLoadHasRetryAfter(const char* data, size_t len) {
  const char* pEnd = static_cast<const char*>(memmem(data, len, "\r\n\r\n", 4));
  const size_t nHead = pEnd ? static_cast<size_t>(pEnd - data) : len;
  for (const char* pLine = static_cast<const char*>(memmem(data, nHead, "\r\n", 2)); pLine;) {
    pLine += 2;
    const size_t nLeft = nHead - static_cast<size_t>(pLine - data);
    if (nLeft >= 12 && strncasecmp(pLine, "Retry-After:", 12) == 0) return true;
    pLine = static_cast<const char*>(memmem(pLine, nLeft, "\r\n", 2));
  }
  return false;
}

SipLoadResult RunSipLoad(const SipLoadOptions& options) {
  SipLoadResult result;
  const int nLinks = std::max(options.nLinks, 1);
  std::vector<std::unique_ptr<SipLoadLink>> vecLinks;
  for (int i = 0; i < nLinks; ++i) {
    std::string strError;
    auto pLink = options.openLink ? options.openLink(i, &strError)
                                  : OpenUdpLoadLink(options.strTargetIp, options.nTargetPort, &strError);
    if (!pLink) {
      result.strError = "link " + std::to_string(i) + ": " + strError;
      return result;
    }
    vecLinks.push_back(std::move(pLink));
  }
  std::vector<LinkTally> vecTally(static_cast<size_t>(nLinks));
  std::vector<std::thread> vecThreads;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::milliseconds(options.nTimeoutMs);
  long lFirst = 0;
  for (int i = 0; i < nLinks; ++i) {
    const long lCount = options.lRequests / nLinks + (i < options.lRequests % nLinks ? 1 : 0);
    const int nWindow = std::max(1, options.nWindow / nLinks);
    vecThreads.emplace_back(DriveLink, std::cref(options), std::ref(*vecLinks[static_cast<size_t>(i)]),
                            static_cast<uint64_t>(lFirst), lCount, nWindow, options.dRatePerSecond / nLinks, deadline,
                            &vecTally[static_cast<size_t>(i)]);
    lFirst += lCount;
  }
  for (std::thread& thread : vecThreads) thread.join();
  result.bComplete = true;
  Clock::time_point tLast = start;
  for (const LinkTally& tally : vecTally) {
    result.lAnswered += tally.lAnswered;
    result.lRefused += tally.lRefused;
    result.lBusy += tally.lBusy;
    result.lResent += tally.lResent;
    if (!tally.bComplete) {
      result.bComplete = false;
      if (result.strError.empty()) result.strError = tally.strError;
    }
    tLast = std::max(tLast, tally.tLast);
  }
  if (!result.bComplete || options.dRatePerSecond > 0) tLast = Clock::now();
  result.dSeconds = std::chrono::duration<double>(tLast - start).count();
  return result;
}
