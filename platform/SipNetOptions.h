// The socket stack's vocabulary: its transports, the sizes it keeps to, the options it starts
// with and the load it reports. A leaf: the stack's units and its users share it.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// The largest message the stack sends: the IPv4 UDP payload limit (65,535 less the IP and UDP
// headers). A request that renders longer is refused by SendRequest, as one that cannot be sent.
constexpr size_t kSipUdpMaxMessage = 65507;
// A request sent over UDP that renders longer goes over TCP to the same address (RFC 3261
// 18.1.1), and once over UDP after all when that connection is refused or reset.
constexpr size_t kSipUdpSwitchSize = 1300;

enum class SipProto { Udp, Tcp, Tls };

struct NetOptions {
  std::string strListenIp = "127.0.0.1";   // IPv4 or IPv6 literal to bind
  int nListenPort = 0;                      // 0 picks a free port (see NetTransport::Port)
  // T1 in milliseconds: the first retransmission after T1, Timer F and Timer J at 64*T1 (Timer J
  // over UDP only: over TCP and TLS a server transaction ends with its final answer).
  // Later retransmission intervals follow osip's compiled constants (each one below 500 ms grows
  // by 500 ms, then doubling up to 4 s), so a T1 under 500 ms shortens only the first interval.
  long lT1Ms = 500;
  // IPs besides those we have sent a request to that may send us requests (a server that sends
  // from another address); requests from any other IP are answered 403.
  std::vector<std::string> vecAllowedPeers;

  // The transport of a request whose Request-URI names none (no transport= parameter, sip:).
  SipProto eTransport = SipProto::Udp;
  bool bListenTcp = true;        // TCP on the UDP port, as RFC 3261 18.2.1 asks
  // Connection budgets, TCP and TLS each. A connection from an IP that may not send us requests
  // (see vecAllowedPeers) is closed at once, unless bServeAnyPeer; so is one beyond a cap.
  size_t nMaxInbound = 256;      // connections peers opened to us
  size_t nMaxPerAddress = 16;    // of those, from one IP address
  size_t nMaxOutbound = 64;      // connections we opened: never taken by inbound ones
  // Bytes a connection may hold unsent or unframed; at least one message of the largest size.
  // Output past it waits: our requests in order until the peer takes bytes (Timer F still
  // ends them), answers counted in the connection's share.
  size_t nMaxBuffer = 256 * 1024;
  // What a connection's received messages (text, parsed form, a fixed cost each) and its waiting
  // answers may hold in the stack before it is read no further; also what our requests may
  // wait for room on one peer's connection.
  size_t nConnShare = 4u << 20;
  long lFirstMessageMs = 5000;   // an inbound connection without a whole message by then is closed
  // An outbound connection not connected (TLS handshake included) by then fails as refused, so
  // a request moved from UDP for its size goes over UDP after all.
  long lConnectMs = 3000;
  long lIdleMs = 600000;         // closed this long after its last whole message, either way
  long lStallMs = 30000;         // closed when it takes no byte of ours this long: the only cut for not reading
  // A server serves connections from any address (requests are still screened as above).
  bool bServeAnyPeer = false;

  // TLS (1.2 or later). The peer's certificate is verified against strTlsCa and, when we connect,
  // against the Request-URI's host name; without strTlsCa no TLS connection is made.
  std::string strTlsCa;
  std::string strTlsCert;        // our certificate chain (PEM): needed to listen, optional to connect
  std::string strTlsKey;         // its private key (PEM)
  // Where every TLS session's secrets are appended in the NSS key log format, for a capture tool
  // to decrypt our own traffic; "" takes $SSLKEYLOGFILE, and neither writes nothing. Whoever
  // reads the file and a capture reads everything sent, passwords included.
  std::string strTlsKeyLog;
  // Told, on the stack thread, one line for each TLS connection whose handshake failed: the peer,
  // the name it had to prove, and which check failed (name, chain, validity, protocol version,
  // or the peer leaving). Empty: not told. Must not call back into the stack.
  std::function<void(const std::string&)> fnTlsFailure;
  int nTlsPort = -1;             // -1: no TLS listener; 0 picks a free port (see TlsPort)
  // Server requests over TLS are accepted only on connections whose peer we verified by name
  // when we connected to it, and once any request of ours has gone over TLS, requests over UDP
  // and TCP get 403 from every address. A server, whose clients connect to it over the
  // transport they choose, serves any TLS client and keeps taking UDP and TCP.
  bool bTlsServeAnyClient = false;
  // A received INFO that no sink has answered, or queued an answer for, by the time its event
  // returns gets the stack's own final answer: 400 for a missing or unreadable body, 481 for one
  // that reads. Off for a host that answers later from another thread, or a peer that means to
  // stay silent.
  bool bAnswerLeftRequests = true;
  // Bounds for received requests. While the server transactions hold nServerEntries, or
  // nServerBytes of requests, answers and keys, a new request on any transport is answered 503
  // with Retry-After by the stack; while nServerBacklog requests wait for delivery to the
  // sinks, so is a new one over UDP. Streams are held back instead: no stream connection is
  // read while received messages not yet delivered (UDP's too) hold nServerBytes.
  size_t nServerEntries = 131072;
  size_t nServerBytes = 96u << 20;
  // Room for a server's burst of one notification per attendee of a large conference, which a
  // proxy in between turns from 503 into 500.
  size_t nServerBacklog = 2048;
};

// What the stack holds for received requests, as of the end of its last turn.
struct NetServerLoad {
  size_t nEntries = 0;    // server transactions
  size_t nBytes = 0;      // what they count against nServerBytes
  size_t nReceived = 0;   // datagrams read off the UDP socket and parsed, not yet taken (live)
  size_t nBacklog = 0;    // requests waiting for delivery
  long lRefused = 0;      // requests answered 503 for the bounds, since the start
  long lTrims = 0;        // times freed memory was handed back to the system after a peak
};
