// Raw TCP ends for the stream transport tests: a listener that plays a server or proxy, and a
// connection that reads SIP messages framed by their Content-Length, written apart from the stack's.
#pragma once
#include <memory>
#include <string>

#include "tests/sip_udp/UdpTestKit.h"

// One connected socket.
class StreamConn {
 public:
  explicit StreamConn(int fd) : m_nFd(fd) {}
  ~StreamConn();
  StreamConn(const StreamConn&) = delete;
  StreamConn& operator=(const StreamConn&) = delete;

  // Connects to 127.0.0.1:port (bound to fromIp first); null when it cannot.
  static std::unique_ptr<StreamConn> Dial(int port, const char* fromIp = "127.0.0.1");
  bool Send(const std::string& text);
  // The next whole message, or "" when none arrives in time or the stream ends.
  std::string ReadMessage(int timeoutMs);
  // The next count bytes as they come, line breaks included; fewer when time runs out first.
  std::string ReadBytes(size_t count, int timeoutMs);
  // Whether the other end closed (or reset) the connection within timeoutMs; bytes read are dropped.
  bool WaitClosed(int timeoutMs);
  // Closes with a reset instead of an orderly end.
  void Reset();
  int LocalPort() const;
  // Hands the socket over (to a TLS session); the object is empty afterwards.
  int Release();

 private:
  int m_nFd;
  std::string m_strIn;
};

// A TCP listener on 127.0.0.1 (port 0: a free one). recvBuffer, when not 0, is the receive
// buffer its connections start with: a small one keeps the kernel from absorbing what a test
// means to hold back.
class StreamListener {
 public:
  explicit StreamListener(int port = 0, int backlog = 16, int recvBuffer = 0);
  ~StreamListener();
  StreamListener(const StreamListener&) = delete;
  StreamListener& operator=(const StreamListener&) = delete;

  bool Ok() const { return m_nFd >= 0; }
  int Port() const { return m_nPort; }
  // The next connection, or null when none comes in time.
  std::unique_ptr<StreamConn> Accept(int timeoutMs);

 private:
  int m_nFd = -1;
  int m_nPort = 0;
};

// A UDP peer and a TCP listener on one port, as a server that takes both. Ports are drawn until
// one is free for both: another program may hold the TCP twin of a free UDP port. Both null when
// none was found.
struct UdpAndTcpPeer {
  std::unique_ptr<RawPeer> pUdp;
  std::unique_ptr<StreamListener> pTcp;
};
UdpAndTcpPeer BindUdpAndTcp();

// The length of the first whole message of text (framed by Content-Length), 0 while incomplete.
size_t WholeMessage(const std::string& text);
// The value of header name (case-insensitive, whole name) in a message's head; "" when absent.
std::string HeaderOf(const std::string& message, const std::string& name);
// A response to request with status, echoing its Via, From, To (tagged), Call-ID and CSeq.
std::string ResponseTo(const std::string& request, int status);
