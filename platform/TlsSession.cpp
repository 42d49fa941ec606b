#include "platform/TlsSession.h"

#include <algorithm>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace {

std::string LastError(const std::string& what) {
  const unsigned long ulError = ERR_get_error();
  ERR_clear_error();
  if (ulError == 0) return what;
  char szText[256];
  ERR_error_string_n(ulError, szText, sizeof(szText));
  return what + ": " + szText;
}

SSL_CTX* NewContext(const SSL_METHOD* method) {
  SSL_CTX* pCtx = SSL_CTX_new(method);
  if (!pCtx) return nullptr;
  SSL_CTX_set_min_proto_version(pCtx, TLS1_2_VERSION);
  // Partial writes: the connection keeps what the socket did not take and offers it again.
  SSL_CTX_set_mode(pCtx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return pCtx;
}

bool UseCertificate(SSL_CTX* ctx, const NetOptions& options, std::string* error) {
  if (SSL_CTX_use_certificate_chain_file(ctx, options.strTlsCert.c_str()) != 1) {
    *error = LastError("cannot read certificate " + options.strTlsCert);
    return false;
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, options.strTlsKey.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    *error = LastError("cannot use key " + options.strTlsKey);
    return false;
  }
  return true;
}

}  // namespace

CTlsContext::~CTlsContext() {
  SSL_CTX_free(m_pClient);
  SSL_CTX_free(m_pServer);
}

bool CTlsContext::Open(const NetOptions& options, std::string* error) {
  const bool bCert = !options.strTlsCert.empty() || !options.strTlsKey.empty();
  if (bCert && (options.strTlsCert.empty() || options.strTlsKey.empty())) {
    *error = "a TLS certificate needs its key, and a key its certificate";
    return false;
  }
  if (!options.strTlsCa.empty()) {
    m_pClient = NewContext(TLS_client_method());
    if (!m_pClient) {
      *error = LastError("TLS");
      return false;
    }
    if (SSL_CTX_load_verify_locations(m_pClient, options.strTlsCa.c_str(), nullptr) != 1) {
      *error = LastError("cannot read CA file " + options.strTlsCa);
      return false;
    }
    SSL_CTX_set_verify(m_pClient, SSL_VERIFY_PEER, nullptr);
    // Mutual TLS: our certificate, for a server that asks for one.
    if (bCert && !UseCertificate(m_pClient, options, error)) return false;
  }
  if (bCert) {
    m_pServer = NewContext(TLS_server_method());
    if (!m_pServer) {
      *error = LastError("TLS");
      return false;
    }
    if (!UseCertificate(m_pServer, options, error)) return false;
  }
  return true;
}

std::unique_ptr<CTlsSession> CTlsSession::Connect(const CTlsContext& context, int fd, const std::string& name) {
  if (!context.m_pClient || name.empty()) return nullptr;
  SSL* pSsl = SSL_new(context.m_pClient);
  if (!pSsl) return nullptr;
  std::unique_ptr<CTlsSession> pSession(new CTlsSession(pSsl, true));
  if (SSL_set_fd(pSsl, fd) != 1) return nullptr;
  // The name is checked as a DNS name, or as an address when it is an IP literal.
  std::string strHost = name;
  if (strHost.size() > 2 && strHost.front() == '[' && strHost.back() == ']') strHost = strHost.substr(1, strHost.size() - 2);
  X509_VERIFY_PARAM* pParam = SSL_get0_param(pSsl);
  X509_VERIFY_PARAM_set_hostflags(pParam, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_ip_asc(pParam, strHost.c_str()) != 1) {
    if (X509_VERIFY_PARAM_set1_host(pParam, strHost.c_str(), 0) != 1) return nullptr;
    SSL_set_tlsext_host_name(pSsl, strHost.c_str());
  }
  SSL_set_connect_state(pSsl);
  return pSession;
}

std::unique_ptr<CTlsSession> CTlsSession::Accept(const CTlsContext& context, int fd) {
  if (!context.m_pServer) return nullptr;
  SSL* pSsl = SSL_new(context.m_pServer);
  if (!pSsl) return nullptr;
  std::unique_ptr<CTlsSession> pSession(new CTlsSession(pSsl, false));
  if (SSL_set_fd(pSsl, fd) != 1) return nullptr;
  SSL_set_accept_state(pSsl);
  return pSession;
}

CTlsSession::~CTlsSession() { SSL_free(m_pSsl); }

CTlsSession::Io CTlsSession::Result(int ret) {
  switch (SSL_get_error(m_pSsl, ret)) {
    case SSL_ERROR_WANT_READ:
      return Io::WantRead;
    case SSL_ERROR_WANT_WRITE:
      return Io::WantWrite;
    case SSL_ERROR_ZERO_RETURN:
      return Io::Closed;
    default:
      ERR_clear_error();
      return Io::Failed;
  }
}

CTlsSession::Io CTlsSession::Handshake() {
  const int nRet = SSL_do_handshake(m_pSsl);
  if (nRet == 1) {
    // SSL_VERIFY_PEER already refused a chain or name that does not verify; this is the record.
    m_bVerified = m_bClient && SSL_get_verify_result(m_pSsl) == X509_V_OK && SSL_get0_peer_certificate(m_pSsl);
    return Io::Done;
  }
  const Io io = Result(nRet);
  if (io == Io::Failed || io == Io::Closed) {
    const long lVerify = SSL_get_verify_result(m_pSsl);
    m_strError = lVerify != X509_V_OK ? X509_verify_cert_error_string(lVerify) : "handshake failed";
  }
  return io;
}

CTlsSession::Io CTlsSession::Read(char* data, size_t len, size_t* count) {
  const int nRet = SSL_read(m_pSsl, data, static_cast<int>(len));
  if (nRet > 0) {
    *count = static_cast<size_t>(nRet);
    return Io::Done;
  }
  return Result(nRet);
}

CTlsSession::Io CTlsSession::Write(const char* data, size_t len, size_t* count) {
  const int nRet = SSL_write(m_pSsl, data, static_cast<int>(std::min<size_t>(len, 1 << 20)));
  if (nRet > 0) {
    *count = static_cast<size_t>(nRet);
    return Io::Done;
  }
  return Result(nRet);
}
