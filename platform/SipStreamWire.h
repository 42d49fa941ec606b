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

#include "platform/SipStreamParser.h"
#include "platform/SipWire.h"

class CTlsContext;
class CTlsSession;

struct StreamLimits {
  size_t nMaxConnections = 256;
  size_t nMaxBuffer = 256 * 1024;   // per connection, each way
  size_t nMaxMessage = 65535;
  long lIdleMs = 600000;
};

class CStreamWire : public CSipWire {
 public:
  // tls: null for TCP; otherwise the connections speak TLS with it (it outlives the wire).
  CStreamWire(ISipWireSink* sink, SipProto proto, const StreamLimits& limits, CTlsContext* tls);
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
  void Flush() override;
  void Tick(Clock::time_point now) override;
  Clock::time_point NextDue() const override;

 private:
  struct Conn;

  void Accept();
  Conn* Connect(const SipFlow& to);
  Conn* Add(int fd, const Peer& peer, bool outbound);
  void Serve(Conn* conn, short revents);
  void FinishConnect(Conn* conn);
  void Handshake(Conn* conn);
  // Takes conn's handshake a step now, or in a later turn once this turn's budget is spent.
  void StepHandshake(Conn* conn);
  void StepWaitingHandshakes();
  void ReportTlsFailure(const Conn* conn) const;
  void ReadInto(Conn* conn);
  // Cuts the whole messages off conn's input and queues them for the parser.
  void Frame(Conn* conn);
  void Flush(Conn* conn);
  // Marks conn to be closed and reported at the end of the turn (never inside Send's caller).
  void Fail(Conn* conn, bool refused);
  void Reap();
  void Drop(Conn* conn);
  SipFlow FlowOf(const Conn& conn) const;

  const SipProto m_eProto;
  const StreamLimits m_limits;
  CTlsContext* const m_pTls;
  int m_nListen = -1;
  Peer m_bound;
  long m_lNextId = 1;
  std::unordered_map<long, std::unique_ptr<Conn>> m_mapConns;   // id -> connection, owned
  std::unordered_map<std::string, long> m_mapByPeer;           // peer address -> id
  bool m_bPolledListen = false;     // AddPollFds listed the listener first
  bool m_bPolledParser = false;     // and then the parser's descriptor
  std::vector<long> m_vecPolled;    // the connections AddPollFds listed, in its order
  std::vector<long> m_vecFailed;    // to close and report
  std::vector<long> m_vecQueued;    // with bytes Send queued this turn
  std::deque<long> m_queHandshakes; // inbound connections whose handshake step waits for a turn
  Clock::time_point m_tHandshakesUntil;   // this turn's handshake budget
  CSipStreamParser m_parser;        // what connections bring in reaches the sink through it
  std::atomic<size_t> m_nConnections{0};
};
