// TLS for the stream transport, on OpenSSL: 1.2 or later, the peer's certificate verified
// against a CA file and, where we connect, against the host name we connected to.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "platform/SipNetOptions.h"

struct ssl_ctx_st;
struct ssl_st;

class CTlsContext {
 public:
  CTlsContext() = default;
  ~CTlsContext();
  CTlsContext(const CTlsContext&) = delete;
  CTlsContext& operator=(const CTlsContext&) = delete;

  // Reads the CA file, certificate and key that options name, and opens the key log it names;
  // false with *error filled when one of them cannot be used. Nothing named is no error: then
  // there is nothing to connect or listen with.
  bool Open(const NetOptions& options, std::string* error);
  // Whether we can verify a server (a CA file was read).
  bool CanConnect() const { return m_pClient != nullptr; }
  // Whether we can serve (a certificate and key were read).
  bool CanListen() const { return m_pServer != nullptr; }
  // Tells the options' fnTlsFailure, if any, that the handshake with peer failed for why; returns
  // the line it told.
  std::string ReportFailure(const std::string& peer, const std::string& name, const std::string& why) const;

 private:
  friend class CTlsSession;
  bool OpenKeyLog(const NetOptions& options, std::string* error);
  static void LogKeys(const ssl_st* ssl, const char* line);

  ssl_ctx_st* m_pClient = nullptr;   // owned
  ssl_ctx_st* m_pServer = nullptr;   // owned
  int m_nKeyLog = -1;                // the key log, appended; -1 when off
  std::function<void(const std::string&)> m_fnFailure;
};

// One connection's TLS session over a connected, non-blocking socket.
class CTlsSession {
 public:
  enum class Io { Done, WantRead, WantWrite, Closed, Failed };

  // The client side, verifying that the peer's certificate names name; null when it cannot start.
  static std::unique_ptr<CTlsSession> Connect(const CTlsContext& context, int fd, const std::string& name);
  // The server side; null when it cannot start.
  static std::unique_ptr<CTlsSession> Accept(const CTlsContext& context, int fd);
  ~CTlsSession();
  CTlsSession(const CTlsSession&) = delete;
  CTlsSession& operator=(const CTlsSession&) = delete;

  // Takes the handshake a step further: Done once it is complete and the peer verified.
  Io Handshake();
  // Reads into data up to len bytes; the count in *count on Done.
  Io Read(char* data, size_t len, size_t* count);
  // Writes up to len bytes of data; the count taken in *count on Done.
  Io Write(const char* data, size_t len, size_t* count);
  // Whether the peer proved the name we connected to (client side, after the handshake).
  bool Verified() const { return m_bVerified; }
  // Which check failed the session (in the handshake, or in a TLS 1.3 peer's alert that follows
  // it), in words for a person; "" while nothing failed.
  const std::string& Error() const { return m_strError; }

 private:
  explicit CTlsSession(ssl_st* ssl, bool client) : m_pSsl(ssl), m_bClient(client) {}
  Io Result(int ret);

  ssl_st* m_pSsl;   // owned
  bool m_bClient;
  bool m_bVerified = false;
  std::string m_strError;
};
