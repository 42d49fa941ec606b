#include "platform/TlsSession.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "platform/SipPeer.h"

namespace {

constexpr long kSessionCacheSize = 1024;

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

// A socket BIO that never raises SIGPIPE: OpenSSL's own writes with write(2), which kills a host
// that keeps SIGPIPE's default action when the peer has gone. Ours writes with MSG_NOSIGNAL, as
// the TCP path does, whatever the host's signal settings.
int QuietWrite(BIO* bio, const char* data, int len) {
  const int nFd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  const ssize_t nSent = send(nFd, data, static_cast<size_t>(len), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (nSent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(nSent);
}

int QuietRead(BIO* bio, char* data, int len) {
  const int nFd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  const ssize_t nGot = recv(nFd, data, static_cast<size_t>(len), MSG_DONTWAIT);
  if (nGot < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  // How the TLS engine tells a peer that left mid-record from one that sent nothing yet.
  if (nGot == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  return static_cast<int>(nGot);
}

int QuietPuts(BIO* bio, const char* text) { return QuietWrite(bio, text, static_cast<int>(strlen(text))); }

long QuietCtrl(BIO* bio, int cmd, long num, void* ptr) {
  switch (cmd) {
    case BIO_C_SET_FD:
      BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(*static_cast<int*>(ptr))));
      BIO_set_shutdown(bio, static_cast<int>(num));
      BIO_set_init(bio, 1);
      return 1;
    case BIO_C_GET_FD: {
      const int nFd = BIO_get_init(bio) ? static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))) : -1;
      if (ptr) *static_cast<int*>(ptr) = nFd;
      return nFd;
    }
    case BIO_CTRL_GET_CLOSE:
      return BIO_get_shutdown(bio);
    case BIO_CTRL_SET_CLOSE:
      BIO_set_shutdown(bio, static_cast<int>(num));
      return 1;
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
    default:
      return 0;   // no kernel TLS, no pending counts: what OpenSSL asks beyond this is optional
  }
}

// The connection owns the descriptor (the wire closes it): the BIO never closes it.
int QuietCreate(BIO* bio) {
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(-1)));
  return 1;
}

const BIO_METHOD* QuietSocketMethod() {
  static BIO_METHOD* const s_pMethod = [] {
    BIO_METHOD* pMethod = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "sip socket");
    if (!pMethod) return pMethod;
    BIO_meth_set_write(pMethod, QuietWrite);
    BIO_meth_set_read(pMethod, QuietRead);
    BIO_meth_set_puts(pMethod, QuietPuts);
    BIO_meth_set_ctrl(pMethod, QuietCtrl);
    BIO_meth_set_create(pMethod, QuietCreate);
    return pMethod;
  }();
  return s_pMethod;
}

// Puts ssl on fd through the quiet BIO; false when it cannot be made.
bool SetQuietFd(SSL* ssl, int fd) {
  const BIO_METHOD* pMethod = QuietSocketMethod();
  BIO* pBio = pMethod ? BIO_new(pMethod) : nullptr;
  if (!pBio) return false;
  BIO_set_fd(pBio, fd, BIO_NOCLOSE);
  SSL_set_bio(ssl, pBio, pBio);
  return true;
}

}  // namespace

CTlsContext::~CTlsContext() {
  SSL_CTX_free(m_pClient);
  SSL_CTX_free(m_pServer);
  if (m_nKeyLog >= 0) close(m_nKeyLog);
}

namespace {

// Index of the context's own record in OpenSSL's per-context data, for the key log callback.
int ContextIndex() {
  static const int s_nIndex = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return s_nIndex;
}

}  // namespace

std::string CTlsContext::ReportFailure(const std::string& peer, const std::string& name, const std::string& why) const {
  const std::string strLine = "TLS with " + peer + (name.empty() ? "" : " (" + name + ")") + " failed: " + why;
  if (m_fnFailure) m_fnFailure(strLine);
  return strLine;
}

bool CTlsContext::OpenKeyLog(const NetOptions& options, std::string* error) {
  std::string strPath = options.strTlsKeyLog;
  if (strPath.empty()) {
    const char* pEnv = getenv("SSLKEYLOGFILE");
    if (!pEnv || !*pEnv) return true;
    strPath = pEnv;
  }
  // Secrets: readable by the user alone, as a new file.
  m_nKeyLog = open(strPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (m_nKeyLog < 0) {
    *error = "cannot open TLS key log " + strPath + ": " + strerror(errno);
    return false;
  }
  return true;
}

void CTlsContext::LogKeys(const SSL* ssl, const char* line) {
  const auto* pContext = static_cast<const CTlsContext*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ContextIndex()));
  if (!pContext || pContext->m_nKeyLog < 0) return;
  // One write per line: with O_APPEND, lines of several contexts or processes never interleave.
  std::string strLine = line;
  strLine += '\n';
  if (write(pContext->m_nKeyLog, strLine.data(), strLine.size()) < 0) {
    // A full disk loses a line of a debugging aid, not the connection.
  }
}

bool CTlsContext::Open(const NetOptions& options, std::string* error) {
  const bool bCert = !options.strTlsCert.empty() || !options.strTlsKey.empty();
  if (bCert && (options.strTlsCert.empty() || options.strTlsKey.empty())) {
    *error = "a TLS certificate needs its key, and a key its certificate";
    return false;
  }
  m_fnFailure = options.fnTlsFailure;
  if (!OpenKeyLog(options, error)) return false;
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
    // OpenSSL keeps up to 20,480 TLS 1.2 sessions by default, some 2 kB each: a handshake flood
    // grew a server by 20 MB. A few clients resume; strangers need not be remembered.
    SSL_CTX_sess_set_cache_size(m_pServer, kSessionCacheSize);
  }
  if (m_nKeyLog >= 0) {
    for (SSL_CTX* pCtx : {m_pClient, m_pServer}) {
      if (!pCtx) continue;
      SSL_CTX_set_ex_data(pCtx, ContextIndex(), this);
      SSL_CTX_set_keylog_callback(pCtx, &CTlsContext::LogKeys);
    }
  }
  return true;
}

std::unique_ptr<CTlsSession> CTlsSession::Connect(const CTlsContext& context, int fd, const std::string& name) {
  if (!context.m_pClient || name.empty()) return nullptr;
  SSL* pSsl = SSL_new(context.m_pClient);
  if (!pSsl) return nullptr;
  std::unique_ptr<CTlsSession> pSession(new CTlsSession(pSsl, true));
  if (!SetQuietFd(pSsl, fd)) return nullptr;
  // The name is checked as a DNS name, or as an address when it is an IP literal.
  const std::string strHost = SipUnbracketed(name);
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
  if (!SetQuietFd(pSsl, fd)) return nullptr;
  SSL_set_accept_state(pSsl);
  return pSession;
}

CTlsSession::~CTlsSession() { SSL_free(m_pSsl); }

namespace {

// What a person needs to mend a failed handshake: the check that refused it.
std::string VerifyFailure(long verify) {
  switch (verify) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "the certificate does not name the server";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return "the certificate does not chain to the CA file";
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "the certificate has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "the certificate is not valid yet";
    default:
      return std::string("the certificate was refused: ") + X509_verify_cert_error_string(verify);
  }
}

// From OpenSSL's error queue, which the caller clears afterwards.
std::string HandshakeFailure(unsigned long error, bool closed) {
  if (error == 0) return closed ? "the peer closed the connection during the handshake" : "the handshake failed";
  switch (ERR_GET_REASON(error)) {
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
      return "no protocol version in common (TLS 1.2 or later is required)";
    case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
      return "the peer asked for a client certificate and none was sent, or sent none when asked";
    case SSL_R_UNEXPECTED_EOF_WHILE_READING:
      return "the peer closed the connection during the handshake";
    default: {
      char szText[256];
      ERR_error_string_n(error, szText, sizeof(szText));
      return std::string("the handshake failed: ") + szText;
    }
  }
}

}  // namespace

CTlsSession::Io CTlsSession::Result(int ret) {
  const unsigned long ulError = ERR_peek_last_error();
  switch (SSL_get_error(m_pSsl, ret)) {
    case SSL_ERROR_WANT_READ:
      return Io::WantRead;
    case SSL_ERROR_WANT_WRITE:
      return Io::WantWrite;
    case SSL_ERROR_ZERO_RETURN:
      if (m_strError.empty()) m_strError = HandshakeFailure(0, true);
      return Io::Closed;
    default: {
      const long lVerify = SSL_get_verify_result(m_pSsl);
      if (m_strError.empty()) m_strError = lVerify != X509_V_OK ? VerifyFailure(lVerify) : HandshakeFailure(ulError, false);
      ERR_clear_error();
      return Io::Failed;
    }
  }
}


CTlsSession::Io CTlsSession::Handshake() {
  const int nRet = SSL_do_handshake(m_pSsl);
  if (nRet == 1) {
    // SSL_VERIFY_PEER already refused a chain or name that does not verify; this is the record.
    m_bVerified = m_bClient && SSL_get_verify_result(m_pSsl) == X509_V_OK && SSL_get0_peer_certificate(m_pSsl);
    return Io::Done;
  }
  return Result(nRet);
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
