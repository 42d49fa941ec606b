// Our requests on their way out: the transport a Request-URI asks for (RFC 3263: transport=,
// sips:), the next hop, our Via and Contact for the transport chosen, the move of a long UDP
// request to TCP (RFC 3261 18.1.1), and whether a response's Via names us. The retries and the
// move back to UDP are the client transactions'.
#pragma once
#include <string>

#include <osipparser2/osip_message.h>

#include "platform/SipHostQueue.h"
#include "platform/SipNetOptions.h"
#include "platform/SipWire.h"

class CSipOutbound {
 public:
  explicit CSipOutbound(const NetOptions& options) : m_options(options) {}

  // Once bound: the UDP (and TCP) address and the TLS port (-1 without a listener).
  void Bind(const Peer& bound, int tlsPort);
  const std::string& Ip() const { return m_strIp; }
  int Port() const { return m_nPort; }
  int TlsPort() const { return m_nTlsPort; }

  // Any thread (a name lookup never stalls the stack): fills work's destination, branch and
  // texts for msg; false when it cannot be sent at all (no usable Request-URI destination,
  // missing header, longer than kSipUdpMaxMessage with our Via and Contact).
  bool Prepare(SipMessage* msg, SipHostWork* work) const;
  // RFC 3261 18.1.2: whether a response's top Via names our sent-by.
  bool IsOurVia(const osip_message_t* sip, const SipFlow& from) const;

 private:
  bool ResolveDestination(osip_message_t* sip, SipFlow* out) const;
  bool StampLocalAddress(osip_message_t* sip, const std::string& branch, SipProto proto, const Peer& dest) const;
  bool Render(SipMessage* msg, const std::string& branch, SipProto proto, const Peer& dest, std::string* text) const;

  const NetOptions& m_options;
  std::string m_strIp;
  int m_nPort = 0;
  int m_nTlsPort = -1;
  std::string m_strSentBy;   // ip:port as Via and Contact show it, unless bound to a wildcard
  bool m_bWildcard = false;  // bound to 0.0.0.0 or ::: Via and Contact name the route's address
};
