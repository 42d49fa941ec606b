// The generator's stream links (TCP, TLS) and the loopback TCP helpers the server benchmarks
// share; apart from SipLoadGen.cpp so that the generator itself needs no OpenSSL.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bench/sip/SipLoadGen.h"

namespace {

std::string LocalSentByOf(int fd) {
  sockaddr_in addr{};
  socklen_t nLen = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &nLen);
  char szIp[INET_ADDRSTRLEN] = "127.0.0.1";
  inet_ntop(AF_INET, &addr.sin_addr, szIp, sizeof(szIp));
  return std::string(szIp) + ":" + std::to_string(ntohs(addr.sin_port));
}

// TCP, or TLS when ssl is given.
class CStreamLoadLink : public SipLoadLink {
 public:
  CStreamLoadLink(int fd, SSL* ssl) : m_nFd(fd), m_pSsl(ssl), m_strSentBy(LocalSentByOf(fd)) {}
  ~CStreamLoadLink() override {
    SSL_free(m_pSsl);
    close(m_nFd);
  }
  const char* Transport() const override { return m_pSsl ? "TLS" : "TCP"; }
  std::string LocalSentBy() const override { return m_strSentBy; }
  bool Lossy() const override { return false; }

  bool Send(const std::vector<std::string>& messages, size_t count) override {
    std::string strBatch;
    for (size_t i = 0; i < count; ++i) strBatch += messages[i];
    for (size_t nDone = 0; nDone < strBatch.size();) {
      if (!m_pSsl) {
        const ssize_t nSent = send(m_nFd, strBatch.data() + nDone, strBatch.size() - nDone, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (nSent > 0) {
          nDone += static_cast<size_t>(nSent);
          continue;
        }
        if (nSent < 0 && errno == EINTR) continue;
        if (nSent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitToSend()) continue;
        return false;
      }
      const int nSent = SSL_write(m_pSsl, strBatch.data() + nDone, static_cast<int>(strBatch.size() - nDone));
      if (nSent > 0) {
        nDone += static_cast<size_t>(nSent);
        continue;
      }
      if (!TlsWants(nSent) || !WaitToSend()) return false;
    }
    return true;
  }

  bool Receive(int timeoutMs, const std::function<void(const char*, size_t)>& onMessage) override {
    if (!m_strEarly.empty()) {
      std::string strEarly;
      strEarly.swap(m_strEarly);
      return m_framer.Feed(strEarly.data(), strEarly.size(), onMessage);
    }
    if (!m_pSsl || SSL_pending(m_pSsl) == 0) {
      pollfd fd{m_nFd, POLLIN, 0};
      const int nReady = poll(&fd, 1, timeoutMs);
      if (nReady <= 0) return nReady == 0 || errno == EINTR;
    }
    char szChunk[65536];
    const int nGot = m_pSsl ? SSL_read(m_pSsl, szChunk, sizeof(szChunk))
                            : static_cast<int>(recv(m_nFd, szChunk, sizeof(szChunk), 0));
    // Readable for records that carry no data (a TLS 1.3 server's session tickets) is no input.
    if (nGot <= 0) return m_pSsl && TlsWants(nGot);
    return m_framer.Feed(szChunk, static_cast<size_t>(nGot), onMessage);
  }

 private:
  // A server that holds us back waits for us to read its answers, as any peer must: a writer
  // that reads nothing while its send blocks is one the server cuts at its stall bound.
  bool WaitToSend() {
    pollfd fd{m_nFd, POLLOUT | POLLIN, 0};
    if (poll(&fd, 1, -1) < 0) return errno == EINTR;
    if (!(fd.revents & POLLIN)) return true;
    char szChunk[65536];
    if (m_pSsl) {
      const int nGot = SSL_read(m_pSsl, szChunk, sizeof(szChunk));
      if (nGot > 0) m_strEarly.append(szChunk, static_cast<size_t>(nGot));
      return nGot > 0 || TlsWants(nGot);
    }
    const ssize_t nGot = recv(m_nFd, szChunk, sizeof(szChunk), MSG_DONTWAIT);
    if (nGot == 0) return false;
    if (nGot > 0) m_strEarly.append(szChunk, static_cast<size_t>(nGot));
    return true;
  }
  // Whether a TLS read or write that returned result only waits for the socket (it is
  // non-blocking once connected).
  bool TlsWants(int result) const {
    const int nError = SSL_get_error(m_pSsl, result);
    return nError == SSL_ERROR_WANT_READ || nError == SSL_ERROR_WANT_WRITE;
  }

  int m_nFd;
  SSL* m_pSsl;
  std::string m_strSentBy;
  CSipStreamFramer m_framer;
  std::string m_strEarly;   // read while a send waited, for the next Receive
};

}  // namespace

SSL_CTX* StreamLinkTlsContext() {
  static SSL_CTX* s_pCtx = [] {
    SSL_CTX* pCtx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(pCtx, TLS1_2_VERSION);
    return pCtx;
  }();
  return s_pCtx;
}


int ConnectLoopbackTcp(int port, std::string* error, const std::string& fromIp) {
  const int nFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  const bool bFrom = !fromIp.empty();
  if (bFrom && inet_pton(AF_INET, fromIp.c_str(), &from.sin_addr) != 1) {
    *error = "bad source address " + fromIp;
    if (nFd >= 0) close(nFd);
    return -1;
  }
  if (nFd < 0 || (bFrom && bind(nFd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) ||
      connect(nFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    *error = std::string("connect: ") + strerror(errno);
    if (nFd >= 0) close(nFd);
    return -1;
  }
  const int nOn = 1;
  setsockopt(nFd, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof(nOn));
  return nFd;
}

int FreeLoopbackTcpPort() {
  const int nFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t nLen = sizeof(addr);
  bind(nFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  getsockname(nFd, reinterpret_cast<sockaddr*>(&addr), &nLen);
  close(nFd);
  return ntohs(addr.sin_port);
}

bool WaitTcpListening(int port, int timeoutMs) {
  for (int nWaited = 0; nWaited < timeoutMs; nWaited += 10) {
    std::string strError;
    const int nFd = ConnectLoopbackTcp(port, &strError);
    if (nFd >= 0) {
      close(nFd);
      return true;
    }
    usleep(10000);
  }
  return false;
}

std::unique_ptr<SipLoadLink> OpenStreamLoadLink(int port, bool tls, std::string* error, const std::string& fromIp) {
  const int nFd = ConnectLoopbackTcp(port, error, fromIp);
  if (nFd < 0) return nullptr;
  SSL* pSsl = nullptr;
  if (tls) {
    pSsl = SSL_new(StreamLinkTlsContext());
    SSL_set_fd(pSsl, nFd);
    if (SSL_connect(pSsl) != 1) {
      *error = "TLS handshake failed";
      SSL_free(pSsl);
      close(nFd);
      return nullptr;
    }
    // A blocking read would wait past a poll that saw only records without data.
    fcntl(nFd, F_SETFL, fcntl(nFd, F_GETFL) | O_NONBLOCK);
  }
  return std::make_unique<CStreamLoadLink>(nFd, pSsl);
}

