// The real SIP transport: a socket stack on one thread of its own, carrying RFC 3261 non-INVITE
// client and server transactions over UDP, TCP and TLS.
#pragma once
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/HostApi.h"
#include "platform/SipNetOptions.h"
#include "platform/SipStack.h"

class HOST_API NetTransport : public SipTransport {
 public:
  // Binds the socket and starts the stack thread; null with *error filled on failure.
  static std::shared_ptr<NetTransport> Start(const NetOptions& options, std::string* error);
  ~NetTransport() override;
  NetTransport(const NetTransport&) = delete;
  NetTransport& operator=(const NetTransport&) = delete;

  // Any thread: queues the request and returns its transaction id, or -1 when it cannot be sent
  // at all (no usable Request-URI destination, missing header, longer than kSipUdpMaxMessage
  // with our Via and Contact, stopped).
  long SendRequest(SipMessage* msg) override;
  // Any thread: a response to the received request transId (with our To tag); -1 when unknown.
  long BuildResponse(SipMessage** out, int status, long transId) override;
  // Any thread: queues the response (sent at once from inside a sink); -1 when transId names no
  // live received request.
  long SendResponse(long transId, SipMessage* rsp) override;
  // Ends every transaction without further events and joins the stack thread.
  void Shutdown() override;

  // The bound address, with the port chosen when 0 was asked for.
  const std::string& ListenIp() const;
  int Port() const;
  // The TLS listener's port; -1 without one.
  int TlsPort() const;
  // Open TCP and TLS connections, for tests.
  size_t Connections() const;
  // Datagrams dropped because they did not parse (or could not be answered).
  long DroppedDatagrams() const;
  NetServerLoad ServerLoad() const;

 private:
  struct Impl;
  explicit NetTransport(std::shared_ptr<Impl> impl);

  std::shared_ptr<Impl> m_pImpl;  // shared with the stack thread, which may outlive a detach
  std::mutex m_csThread;          // serialises joins of m_thread
  std::thread m_thread;
};
