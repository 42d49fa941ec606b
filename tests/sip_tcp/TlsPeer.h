// A raw TLS end on OpenSSL for the TLS transport tests, blocking: a server that plays the
// conference server or a client that plays a stranger.
#pragma once
#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "tests/sip_tcp/StreamPeer.h"

class TlsPeer {
 public:
  ~TlsPeer();
  TlsPeer(const TlsPeer&) = delete;
  TlsPeer& operator=(const TlsPeer&) = delete;

  // The server side on conn with cert and key; with clientCa it demands a client certificate
  // from that CA. Null when the handshake fails.
  static std::unique_ptr<TlsPeer> Serve(std::unique_ptr<StreamConn> conn, const std::string& cert,
                                        const std::string& key, const std::string& clientCa = "");
  // A client to 127.0.0.1:port that verifies nothing; null when the handshake fails.
  static std::unique_ptr<TlsPeer> Dial(int port);

  bool Send(const std::string& text);
  // The next whole message, or "" when none comes in time or the session ends.
  std::string ReadMessage(int timeoutMs);
  int LocalPort() const;

 private:
  TlsPeer(SSL_CTX* ctx, SSL* ssl, int fd) : m_pCtx(ctx), m_pSsl(ssl), m_nFd(fd) {}

  SSL_CTX* m_pCtx;
  SSL* m_pSsl;
  int m_nFd;
  std::string m_strIn;
};
