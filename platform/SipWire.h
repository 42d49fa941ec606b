// What every transport of the socket stack shares: where a message came from or goes (a flow),
// how a stream is cut into messages, the seam a transport hands whole messages through, and the
// face the stack drives it by.
#pragma once
#include <poll.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/SipLedger.h"
#include "platform/SipNetOptions.h"
#include "platform/UdpAddress.h"

struct osip_event;

// Hands over what was queued, keeping both vectors' capacity: grown afresh every turn, they would
// ask malloc for blocks large enough to make glibc consolidate its free lists.
template <typename T>
std::vector<T>& SipTakeBatch(std::vector<T>& queue, std::vector<T>& scratch) {
  scratch.clear();
  scratch.swap(queue);
  return scratch;
}

// The transport's name as a Via shows it ("UDP", "TCP", "TLS").
const char* SipProtoName(SipProto proto);
// Its name as a transport= parameter shows it ("udp", "tcp", "tls").
const char* SipProtoParam(SipProto proto);

// A message's way in or out.
struct SipFlow {
  SipProto eProto = SipProto::Udp;
  Peer peer;                 // the other end's address
  long lConn = 0;            // streams: the connection a message came on, 0 for "any to peer"
  bool bVerified = false;    // TLS: the connection's peer proved the name we connected to
  std::string strName;       // TLS, outgoing: the host name the peer's certificate must carry
  std::string strWhy;        // a lost connection: why it failed, for a person; "" when it just ended
};

// Where the next message of a stream ends.
struct SipStreamCut {
  enum class Kind { Need, Message, Bad } eKind = Kind::Need;
  size_t nSkip = 0;     // keep-alive line breaks ahead of the message
  size_t nLength = 0;   // the message, headers and body (Message only)
};

// Reads the front of a stream buffer: a whole message framed by its Content-Length (which may
// be folded over lines), more bytes needed, or a stream that cannot be framed (bytes that open
// no start line, no or a bad Content-Length, or a message longer than maxMessage), which ends
// the connection.
SipStreamCut SipCutStream(const char* data, size_t len, size_t maxMessage);

// Parses one received message in an osip arena of its own, so that its records are freed
// together on whatever thread the stack frees them; null when it is no SIP message. *parsedBytes,
// when given, gets what the parse took (see COsipArena::Bytes), 0 when it did not parse.
osip_event* SipWireParse(const char* data, size_t len, size_t* parsedBytes = nullptr);

// Send's result when a stream connection's output has no room for the message: nothing was
// queued and the connection lives on; the sender keeps the message until the peer takes bytes.
constexpr int kSipSendFull = 1;

// The stack, as a transport reports to it (stack thread).
class ISipWireSink {
 public:
  // One whole message, parsed by the transport: evt is taken; null when the message did not
  // parse, and then data and len are its text (data[len] is '\0'). held is what the message is
  // charged for in the wire's ledger (nothing over UDP): the sink takes it over, and releases it
  // once the message's last copy is freed.
  virtual void OnWireParsed(osip_event* evt, const char* data, size_t len, const SipFlow& from, const SipHeld& held) = 0;
  // A message we sent could not be delivered; branch is its top Via's, "" when unknown.
  virtual void OnWireUnreachable(const std::string& branch) = 0;
  // A stream connection ended; refused when it was refused or reset before the peer sent
  // anything. Never called from inside Send.
  virtual void OnWireLost(const SipFlow& flow, bool refused) = 0;
  // Whether a connection from this address may be kept; false closes it before a byte is read.
  virtual bool MayConnect(const Peer& from) = 0;

 protected:
  ~ISipWireSink() = default;
};

// One transport's sockets, driven by the stack thread's poll loop.
class CSipWire {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~CSipWire() = default;
  virtual SipProto Proto() const = 0;
  // Appends the descriptors to watch this turn.
  virtual void AddPollFds(std::vector<pollfd>* fds) = 0;
  // Serves the descriptors it appended (fds[0..count)), reporting to its sink.
  virtual void OnPoll(const pollfd* fds, size_t count) = 0;
  // Sends one whole message to flow; 0 when it went or is queued, kSipSendFull when a stream
  // connection has no room for it now, -1 when it cannot be sent.
  virtual int Send(const char* data, size_t len, const SipFlow& to) = 0;
  // Timed work (idle connections, losses to report) due at now.
  virtual void Tick(Clock::time_point) {}
  // When Tick has work next, or Clock::time_point::max().
  virtual Clock::time_point NextDue() const { return Clock::time_point::max(); }
  // Whether the last OnPoll may have left input waiting (it reads a bounded batch).
  virtual bool MoreWaiting() const { return false; }
  // Sends a message whose failure nobody waits for (answers): at once, or with others at Flush;
  // a stream connection without room holds it until the peer takes bytes.
  virtual void SendSoon(const char* data, size_t len, const SipFlow& to) { Send(data, len, to); }
  // Writes what Send and SendSoon queued since the last Flush, so that the messages of one turn
  // leave together; the stack calls it before it reads again and at the end of each turn.
  virtual void Flush() {}
  // Any thread: messages read and parsed off the stack thread that it has not taken yet.
  virtual size_t Waiting() const { return 0; }
};
