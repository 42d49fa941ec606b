/*
 * Plays the far end of a SIP connection over plain loopback sockets, so tests control the bytes
 * and the way a connection ends. A StreamConn comes from dialling or from a listener's Accept, and
 * owns its descriptor until it is reset, released or destroyed. Received bytes gather in its
 * buffer; WholeMessage, with the help of HeaderOf, finds where the first message ends, and the
 * rest waits for the next read. The reading calls fix one deadline at the start and give poll what
 * is left of it, so data arriving in small pieces does not prolong the wait.
 */
#include "tests/sip_tcp/StreamPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace {

using Clock = std::chrono::steady_clock;

// Stops at 0 because poll takes a negative timeout as no limit. With 0 it still reports data that
// has already arrived.
int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

sockaddr_in Loopback(int port, const char* ip = "127.0.0.1") {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &addr.sin_addr);
  return addr;
}

}  // namespace

// Example: in "X\r\nl: 5\r\n\r\nhello" the blank line is found at 7, so the total is 7 + 4 + 5 =
// 16. Without a length header atol reads "" as 0 and the message ends at the blank line.
size_t WholeMessage(const std::string& text) {
  const size_t nHead = text.find("\r\n\r\n");
  if (nHead == std::string::npos) return 0;
  std::string strLength = HeaderOf(text.substr(0, nHead + 2), "Content-Length");
  // "l" is SIP's compact form of Content-Length.
  if (strLength.empty()) strLength = HeaderOf(text.substr(0, nHead + 2), "l");
  const size_t nTotal = nHead + 4 + static_cast<size_t>(atol(strLength.c_str()));
  return text.size() >= nTotal ? nTotal : 0;
}

StreamConn::~StreamConn() {
  if (m_nFd >= 0) close(m_nFd);
}

std::unique_ptr<StreamConn> StreamConn::Dial(int port, const char* fromIp) {
  const int nFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (nFd < 0) return nullptr;
  // Wrapped before bind and connect, so the early return on failure closes the socket through the
  // destructor.
  auto pConn = std::make_unique<StreamConn>(nFd);
  const sockaddr_in from = Loopback(0, fromIp);
  const sockaddr_in to = Loopback(port);
  if (bind(nFd, reinterpret_cast<const sockaddr*>(&from), sizeof(from)) != 0 ||
      connect(nFd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0)
    return nullptr;
  return pConn;
}

bool StreamConn::Send(const std::string& text) {
  size_t nDone = 0;
  while (nDone < text.size()) {
    // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns writing to a closed
    // connection into an error return instead of a SIGPIPE that would end the test program.
    const ssize_t nSent = send(m_nFd, text.data() + nDone, text.size() - nDone, MSG_NOSIGNAL);
    if (nSent <= 0) return false;
    nDone += static_cast<size_t>(nSent);
  }
  return true;
}

std::string StreamConn::ReadMessage(int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Line breaks between messages are keep-alives (a pong to a ping we sent), not messages.
    m_strIn.erase(0, m_strIn.find_first_not_of("\r\n"));
    // The buffer is checked before waiting, because one recv may have brought several messages.
    if (const size_t nLen = WholeMessage(m_strIn)) {
      std::string strMessage = m_strIn.substr(0, nLen);
      m_strIn.erase(0, nLen);
      return strMessage;
    }
    pollfd fd{m_nFd, POLLIN, 0};
    // On a time-out a partial message stays in the buffer, and a later call goes on from there.
    if (poll(&fd, 1, MsLeft(deadline)) <= 0) return "";
    char szChunk[65536];
    const ssize_t nGot = recv(m_nFd, szChunk, sizeof(szChunk), 0);
    if (nGot <= 0) return "";
    m_strIn.append(szChunk, static_cast<size_t>(nGot));
  }
}

// Draws on the same buffer as ReadMessage, so bytes received beyond an earlier message come first
// and any surplus is kept.
std::string StreamConn::ReadBytes(size_t count, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (m_strIn.size() < count) {
    pollfd fd{m_nFd, POLLIN, 0};
    if (poll(&fd, 1, MsLeft(deadline)) <= 0) break;
    char szChunk[4096];
    const ssize_t nGot = recv(m_nFd, szChunk, sizeof(szChunk), 0);
    if (nGot <= 0) break;
    m_strIn.append(szChunk, static_cast<size_t>(nGot));
  }
  std::string strBytes = m_strIn.substr(0, count);
  m_strIn.erase(0, strBytes.size());
  return strBytes;
}

bool StreamConn::WaitClosed(int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    pollfd fd{m_nFd, POLLIN, 0};
    if (poll(&fd, 1, MsLeft(deadline)) <= 0) return false;
    char szChunk[65536];
    // 0 is an orderly end and a negative result an error such as a reset; both count as closed.
    if (recv(m_nFd, szChunk, sizeof(szChunk), 0) <= 0) return true;
  }
}

void StreamConn::Reset() {
  // Lingering switched on with a time of zero makes close drop unsent data and send a reset.
  const linger hard{1, 0};
  setsockopt(m_nFd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
  close(m_nFd);
  // Keeps the destructor from closing the number again, which the system may by then have given to
  // another socket.
  m_nFd = -1;
}

// The caller must close the descriptor from now on. Bytes already read into the buffer do not go
// with it.
int StreamConn::Release() {
  const int nFd = m_nFd;
  m_nFd = -1;
  return nFd;
}

int StreamConn::LocalPort() const {
  sockaddr_in addr{};
  socklen_t nLen = sizeof(addr);
  getsockname(m_nFd, reinterpret_cast<sockaddr*>(&addr), &nLen);
  return ntohs(addr.sin_port);
}

StreamListener::StreamListener(int port, int backlog, int recvBuffer) {
  m_nFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Before listen: accepted sockets take the window they advertise from it.
  if (m_nFd >= 0 && recvBuffer > 0) setsockopt(m_nFd, SOL_SOCKET, SO_RCVBUF, &recvBuffer, sizeof(recvBuffer));
  const sockaddr_in addr = Loopback(port);
  if (m_nFd < 0 || bind(m_nFd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 || listen(m_nFd, backlog) != 0) {
    if (m_nFd >= 0) close(m_nFd);
    // Marks the failure for Ok(); the port stays 0.
    m_nFd = -1;
    return;
  }
  sockaddr_in bound{};
  socklen_t nLen = sizeof(bound);
  // With port 0 the kernel picks the port at bind, so the real number has to be asked for.
  getsockname(m_nFd, reinterpret_cast<sockaddr*>(&bound), &nLen);
  m_nPort = ntohs(bound.sin_port);
}

StreamListener::~StreamListener() {
  if (m_nFd >= 0) close(m_nFd);
}

std::unique_ptr<StreamConn> StreamListener::Accept(int timeoutMs) {
  pollfd fd{m_nFd, POLLIN, 0};
  // The descriptor is tested first because poll ignores a negative one and would just sit out the
  // timeout.
  if (m_nFd < 0 || poll(&fd, 1, timeoutMs) <= 0) return nullptr;
  const int nFd = accept4(m_nFd, nullptr, nullptr, SOCK_CLOEXEC);
  return nFd < 0 ? nullptr : std::make_unique<StreamConn>(nFd);
}

UdpAndTcpPeer BindUdpAndTcp() {
  for (int nTry = 0; nTry < 100; ++nTry) {
    UdpAndTcpPeer peer;
    peer.pUdp = std::make_unique<RawPeer>();
    if (!peer.pUdp->Ok()) continue;
    peer.pTcp = std::make_unique<StreamListener>(peer.pUdp->Port());
    // If the TCP side fails, peer goes out of scope and frees its UDP port before the next try.
    if (peer.pTcp->Ok()) return peer;
  }
  return {};
}

std::string HeaderOf(const std::string& message, const std::string& name) {
  std::istringstream lines(message);
  std::string strLine;
  // getline cuts at the line feed, so the blank line after the head reads as "\r". Stopping there
  // keeps body text from being taken for a header.
  while (std::getline(lines, strLine) && strLine != "\r") {
    const size_t nColon = strLine.find(':');
    if (nColon == std::string::npos) continue;
    std::string strName = strLine.substr(0, nColon);
    while (!strName.empty() && strName.back() == ' ') strName.pop_back();
    if (strcasecmp(strName.c_str(), name.c_str()) != 0) continue;
    std::string strValue = strLine.substr(nColon + 1);
    while (!strValue.empty() && (strValue.front() == ' ')) strValue.erase(0, 1);
    while (!strValue.empty() && (strValue.back() == '\r' || strValue.back() == ' ')) strValue.pop_back();
    return strValue;
  }
  return "";
}

// The fixed tag gives every response to a request the same To. A header the request lacks is sent
// with an empty value.
std::string ResponseTo(const std::string& request, int status) {
  return "SIP/2.0 " + std::to_string(status) + " Answer\r\n"
         "Via: " + HeaderOf(request, "Via") + "\r\n"
         "From: " + HeaderOf(request, "From") + "\r\n"
         "To: " + HeaderOf(request, "To") + ";tag=peer1\r\n"
         "Call-ID: " + HeaderOf(request, "Call-ID") + "\r\n"
         "CSeq: " + HeaderOf(request, "CSeq") + "\r\n"
         "Content-Length: 0\r\n\r\n";
}
