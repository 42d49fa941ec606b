// A SIP load generator for the server-side benchmarks: INFO requests, each with its own branch and
// Call-ID, over one or more links at once, a window of requests in flight on each, counting the 200s.
// It runs one thread per link, so that it is not what limits a server on one thread. Links are
// datagram (UDP, with retransmission of what stalls) or streams (TCP, TLS) that hand over whole
// messages through CSipStreamFramer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// One connection or socket to the server under load, used by one generator thread only.
class SipLoadLink {
 public:
  virtual ~SipLoadLink() = default;
  // "UDP", "TCP" or "TLS", as the Via shows it.
  virtual const char* Transport() const = 0;
  // host:port of our end, for the Via and From.
  virtual std::string LocalSentBy() const = 0;
  // Whether a message sent can be lost (then what goes unanswered is sent again).
  virtual bool Lossy() const = 0;
  // Sends the messages in order; false on an error that ends the run.
  virtual bool Send(const std::vector<std::string>& messages, size_t count) = 0;
  // Waits up to timeoutMs for input and hands each whole message received to onMessage;
  // false on an error that ends the run (a closed stream included).
  virtual bool Receive(int timeoutMs, const std::function<void(const char*, size_t)>& onMessage) = 0;
};

// A UDP socket on the loopback's family of ip, sending to ip:port; null with *error on failure.
std::unique_ptr<SipLoadLink> OpenUdpLoadLink(const std::string& ip, int port, std::string* error);
// A TCP connection to 127.0.0.1:port, with TLS over it when tls (verifying nothing: the servers
// under load are ours or throw-away), from the loopback address fromIp when given; null with
// *error on failure.
std::unique_ptr<SipLoadLink> OpenStreamLoadLink(int port, bool tls, std::string* error, const std::string& fromIp = "");
// The TLS client context of those links (TLS 1.2 or later, verifying nothing), for other clients.
struct ssl_ctx_st* StreamLinkTlsContext();

// A connected TCP socket to 127.0.0.1:port without Nagle's delay, from fromIp when given (any
// 127.0.0.0/8 address is ours on Linux); -1 with *error on failure.
int ConnectLoopbackTcp(int port, std::string* error, const std::string& fromIp = "");
// A TCP port of 127.0.0.1 that was free a moment ago.
int FreeLoopbackTcpPort();
// Whether something accepts on TCP port of 127.0.0.1 within timeoutMs.
bool WaitTcpListening(int port, int timeoutMs);

// Cuts a byte stream into SIP messages by their Content-Length (RFC 3261 18.3); keep-alive CRLFs
// between messages are skipped.
class CSipStreamFramer {
 public:
  // Appends data; each message completed by it goes to onMessage. False when the stream cannot be
  // framed (headers past kMaxHeaders without an end, or a bad Content-Length).
  bool Feed(const char* data, size_t len, const std::function<void(const char*, size_t)>& onMessage);
  static constexpr size_t kMaxHeaders = 65536;

 private:
  std::string m_strPending;
};

struct SipLoadOptions {
  std::string strTargetIp = "127.0.0.1";
  int nTargetPort = 0;
  int nLinks = 2;                 // links (and threads) in parallel
  int nWindow = 500;              // requests in flight, over all links
  long lRequests = 100000;        // requests in all, each answered once to count
  int nStallMs = 200;             // on a lossy link, unanswered requests are sent again after this
  int nTimeoutMs = 60000;         // the whole run
  // Request n carries body n % size; one body when empty.
  std::vector<std::string> vecBodies{"<inf><cmd>2030</cmd><id>42</id></inf>"};
  std::string strMethod = "INFO";
  // Above 0: an open loop instead of a window, as a flood comes. Requests go out at this rate
  // (over all links) and are never sent again; answers count until nTailMs after the last send.
  double dRatePerSecond = 0;
  int nTailMs = 2000;
  // Opens link i; the UDP link when unset.
  std::function<std::unique_ptr<SipLoadLink>(int i, std::string* error)> openLink;
};

struct SipLoadResult {
  long lAnswered = 0;        // requests whose first answer was a 200
  long lRefused = 0;         // requests whose first answer had another final status
  long lBusy = 0;            // of those, 503s with a Retry-After
  long lResent = 0;          // requests sent again after a stall
  double dSeconds = 0;       // from the first send to the last answer
  bool bComplete = false;    // every request answered within the time-out (open loop: all sent)
  std::string strError;      // why not, when not
  double Rate() const { return dSeconds > 0 ? static_cast<double>(lAnswered + lRefused) / dSeconds : 0; }
};

SipLoadResult RunSipLoad(const SipLoadOptions& options);

// Parses what the generator needs of an answer: its status and the request number in the branch
// of its top Via; false when it is not an answer to one of our requests.
bool SipLoadAnswerOf(const char* data, size_t len, int* status, uint64_t* number);
// Whether the answer carries a Retry-After header.
bool SipLoadHasRetryAfter(const char* data, size_t len);
