/*
 * Runs one end of a TLS session over an already connected TCP socket, as server or as client. Both
 * ways in take the descriptor from a StreamConn, wrap it with its OpenSSL objects in a peer and
 * return that peer only after a completed handshake. Messages are then framed as on plain TCP,
 * through WholeMessage and a buffer of decrypted bytes.
 */
#include "tests/sip_tcp/TlsPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// 2500 ms becomes 2 s and 500000 us. A value of 0 would switch the limits off, since the socket
// options read it as no timeout.
void SetTimeout(int fd, int timeoutMs) {
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

}  // namespace

TlsPeer::~TlsPeer() {
  SSL_free(m_pSsl);
  SSL_CTX_free(m_pCtx);
  // SSL_set_fd leaves the descriptor with the caller, so freeing the session does not close it.
  if (m_nFd >= 0) close(m_nFd);
}

std::unique_ptr<TlsPeer> TlsPeer::Serve(std::unique_ptr<StreamConn> conn, const std::string& cert,
                                        const std::string& key, const std::string& clientCa) {
  if (!conn) return nullptr;
  SSL_CTX* pCtx = SSL_CTX_new(TLS_server_method());
  SSL* pSsl = pCtx ? SSL_new(pCtx) : nullptr;
  // Only the descriptor moves over; bytes conn had already buffered would be lost to the
  // handshake.
  const int nFd = conn->Release();
  // The peer takes all three before any check, so each failure return below frees them.
  std::unique_ptr<TlsPeer> pPeer(new TlsPeer(pCtx, pSsl, nFd));
  if (!pSsl || SSL_use_certificate_chain_file(pSsl, cert.c_str()) != 1 ||
      SSL_use_PrivateKey_file(pSsl, key.c_str(), SSL_FILETYPE_PEM) != 1)
    return nullptr;
  if (!clientCa.empty()) {
    // Loading after SSL_new still works because the session looks up CAs in its context's store.
    SSL_CTX_load_verify_locations(pCtx, clientCa.c_str(), nullptr);
    SSL_set_verify(pSsl, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  SetTimeout(nFd, 2000);
  SSL_set_fd(pSsl, nFd);
  return SSL_accept(pSsl) == 1 ? std::move(pPeer) : nullptr;
}

std::unique_ptr<TlsPeer> TlsPeer::Dial(int port) {
  std::unique_ptr<StreamConn> pConn = StreamConn::Dial(port);
  if (!pConn) return nullptr;
  SSL_CTX* pCtx = SSL_CTX_new(TLS_client_method());
  SSL* pSsl = pCtx ? SSL_new(pCtx) : nullptr;
  const int nFd = pConn->Release();
  std::unique_ptr<TlsPeer> pPeer(new TlsPeer(pCtx, pSsl, nFd));
  if (!pSsl) return nullptr;
  SetTimeout(nFd, 2000);
  SSL_set_fd(pSsl, nFd);
  return SSL_connect(pSsl) == 1 ? std::move(pPeer) : nullptr;
}

bool TlsPeer::Send(const std::string& text) {
  return SSL_write(m_pSsl, text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
}

std::string TlsPeer::ReadMessage(int timeoutMs) {
  // The limit applies to each wait on the socket, not to the message as a whole.
  SetTimeout(m_nFd, timeoutMs);
  for (;;) {
    if (const size_t nLen = WholeMessage(m_strIn)) {
      std::string strMessage = m_strIn.substr(0, nLen);
      m_strIn.erase(0, nLen);
      return strMessage;
    }
    char szChunk[16384];
    const int nGot = SSL_read(m_pSsl, szChunk, sizeof(szChunk));
    if (nGot <= 0) return "";
    m_strIn.append(szChunk, static_cast<size_t>(nGot));
  }
}

int TlsPeer::LocalPort() const {
  sockaddr_in addr{};
  socklen_t nLen = sizeof(addr);
  getsockname(m_nFd, reinterpret_cast<sockaddr*>(&addr), &nLen);
  return ntohs(addr.sin_port);
}
