// The stream transports of the socket stack: TCP connections, made on demand and reused, one per
// peer, framed by Content-Length; with a TLS context the same connections carry TLS. The stack
// thread reads and frames; a parser thread parses (see SipStreamParser).
#pragma once
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/SipLedger.h"
#include "platform/SipStreamParser.h"
#include "platform/SipWire.h"

class CTlsContext;
class CTlsSession;

// Every budget of a stream wire's connections. NetOptions documents each under the same name
// and holds the defaults; the front fills every field from it.
struct StreamLimits {
  size_t nMaxInbound{};     // connections peers opened to us
  size_t nMaxPerAddress{};  // of those, from one IP address
  size_t nMaxOutbound{};    // connections we opened, never taken by inbound ones
  size_t nMaxBuffer{};      // per connection, each way (answers beyond it count in the share)
  size_t nConnShare{};      // a connection's received messages held in the stack
  size_t nServerBytes{};    // all received messages held: past it no connection is read
  size_t nMaxMessage{};
  long lFirstMessageMs{};   // inbound: accept to the first whole message
  long lConnectMs{};        // outbound: connect (and handshake) or fail as refused
  long lIdleMs{};           // since the last whole message either way
  long lStallMs{};          // output waiting without a byte taken
};

class CStreamWire : public CSipWire {
 public:
  // tls: null for TCP; otherwise the connections speak TLS with it. ledger: where each
  // connection's received messages are charged. Both outlive the wire.
  CStreamWire(ISipWireSink* sink, SipProto proto, const StreamLimits& limits, CTlsContext* tls, CSipLedger* ledger);
  ~CStreamWire() override;
  CStreamWire(const CStreamWire&) = delete;
  CStreamWire& operator=(const CStreamWire&) = delete;

  // Listens on local; false with *error filled (errno in *sysError) on failure.
  bool Listen(const Peer& local, std::string* error, int* sysError);
  // The listening address, with the port chosen when 0 was asked for.
  const Peer& Bound() const { return m_bound; }
  // Closes every connection, without reporting, and the listener.
  void Close();
  // Open connections; any thread.
  size_t Connections() const { return m_nConnections.load(); }

  SipProto Proto() const override { return m_eProto; }
  void AddPollFds(std::vector<pollfd>* fds) override;
  void OnPoll(const pollfd* fds, size_t count) override;
  int Send(const char* data, size_t len, const SipFlow& to) override;
  void SendSoon(const char* data, size_t len, const SipFlow& to) override;
  void Flush() override;
  void Tick(Clock::time_point now) override;
  Clock::time_point NextDue() const override;

 private:
  struct Conn;

  void Accept();
  // Whether a connection from peer may be kept: the sink allows it and it fits the budgets.
  bool Admit(const Peer& peer) const;
  // A new outgoing connection to flow's peer; null when it cannot be had (caps, no socket).
  Conn* Connect(const SipFlow& to);
  // Reports flow's connection as refused at the end of the turn, as if it had been.
  void Refuse(const SipFlow& to);
  Conn* Add(int fd, const Peer& peer, bool outbound);
  void Serve(Conn* conn, short revents);
  void FinishConnect(Conn* conn);
  void Handshake(Conn* conn);
  // Takes conn's handshake a step now, or in a later turn once this turn's budget is spent.
  void StepHandshake(Conn* conn);
  void StepWaitingHandshakes();
  void ReportTlsFailure(Conn* conn);
  void ReadInto(Conn* conn);
  // Cuts the whole messages off conn's input and queues them for the parser, while the parser
  // has room; the rest waits in the input for FrameWaiting.
  void Frame(Conn* conn);
  void FrameWaiting();
  // The connection to, or a new one; null when none can be had (reported refused then), and
  // *result set to what Send returns.
  Conn* ConnFor(const SipFlow& to, int* result);
  // Appends a message to conn's output, to go at Flush; a message counts as traffic for the idle close.
  void Queue(Conn* conn, const char* data, size_t len);
  // Appends bytes to conn's output and lists conn to be flushed.
  void Append(Conn* conn, const char* data, size_t len);
  // Charges conn's output past the buffer cap to its share (or releases what is no longer past).
  void ChargeOutput(Conn* conn);
  void Flush(Conn* conn);
  // Drops the sent front of conn's output once it is the larger part: a peer that never lets
  // the output drain must not keep everything ever sent to it.
  static void Compact(Conn* conn);
  // Answers a keep-alive ping (RFC 5626 4.4.1) with a line break.
  void Pong(Conn* conn);
  // Whether conn may be read now: its own and the stack's share of held messages leave room.
  bool Readable(const Conn& conn) const;
  // When conn's next deadline falls (connect, first message, idle, stall).
  Clock::time_point DueOf(const Conn& conn) const;
  // Marks conn to be closed and reported at the end of the turn (never inside Send's caller).
  void Fail(Conn* conn, bool refused);
  void Reap();
  void Drop(Conn* conn);
  SipFlow FlowOf(const Conn& conn) const;

  const SipProto m_eProto;
  const StreamLimits m_limits;
  CTlsContext* const m_pTls;
  CSipLedger* const m_pLedger;
  ISipWireSink* const m_pSink;
  int m_nListen = -1;
  Peer m_bound;
  long m_lNextId = 1;
  std::unordered_map<long, std::unique_ptr<Conn>> m_mapConns;   // id -> connection, owned
  std::unordered_map<std::string, long> m_mapByPeer;           // peer address -> id
  std::unordered_map<std::string, size_t> m_mapInboundByIp;    // peer IP -> inbound connections
  size_t m_nInbound = 0;
  size_t m_nOutbound = 0;
  bool m_bPolledListen = false;     // AddPollFds listed the listener first
  bool m_bPolledParser = false;     // and then the parser's descriptor
  std::vector<long> m_vecPolled;    // the connections AddPollFds listed, in its order
  std::vector<long> m_vecFailed;    // to close and report
  std::vector<SipFlow> m_vecRefused;   // connections that could not be had, to report
  std::vector<long> m_vecQueued;    // with bytes Send queued this turn
  std::vector<long> m_vecFrameWaits;   // with whole messages left unframed while the parser was full
  std::deque<long> m_queHandshakes; // inbound connections whose handshake step waits for a turn
  Clock::time_point m_tHandshakesUntil;   // this turn's handshake budget
  CSipStreamParser m_parser;        // what connections bring in reaches the sink through it
  std::atomic<size_t> m_nConnections{0};
};
