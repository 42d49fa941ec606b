// What every transport of the socket stack shares: where a message came from or goes (a flow),
// the seam a transport hands whole messages through, and the face the stack drives it by.
#pragma once
#include <poll.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/UdpAddress.h"

struct osip_event;

enum class SipProto { Udp };

// Hands over what was queued, keeping both vectors' capacity: grown afresh every turn, they would
// ask malloc for blocks large enough to make glibc consolidate its free lists.
template <typename T>
std::vector<T>& SipTakeBatch(std::vector<T>& queue, std::vector<T>& scratch) {
  scratch.clear();
  scratch.swap(queue);
  return scratch;
}

// The transport's name as a Via shows it.
const char* SipProtoName(SipProto proto);

// A message's way in or out: the transport and the peer's address.
struct SipFlow {
  SipProto eProto = SipProto::Udp;
  Peer peer;
};

// The stack, as a transport reports to it (stack thread).
class ISipWireSink {
 public:
  // One whole message as the transport framed it; data[len] is '\0'.
  virtual void OnWireMessage(const char* data, size_t len, const SipFlow& from) = 0;
  // The same, parsed by the transport already: evt is taken; null when the message did not
  // parse, and then data and len are its text.
  virtual void OnWireParsed(osip_event* evt, const char* data, size_t len, const SipFlow& from) = 0;
  // A message we sent could not be delivered; branch is its top Via's, "" when unknown.
  virtual void OnWireUnreachable(const std::string& branch) = 0;

 protected:
  ~ISipWireSink() = default;
};

// One transport's sockets, driven by the stack thread's poll loop.
class CSipWire {
 public:
  virtual ~CSipWire() = default;
  virtual SipProto Proto() const = 0;
  // Appends the descriptors to watch this turn.
  virtual void AddPollFds(std::vector<pollfd>* fds) = 0;
  // Serves the descriptors it appended (fds[0..count)), reporting to its sink.
  virtual void OnPoll(const pollfd* fds, size_t count) = 0;
  // Sends one whole message to flow; 0, or -1 when it cannot be sent.
  virtual int Send(const char* data, size_t len, const SipFlow& to) = 0;
  // Whether the last OnPoll may have left input waiting (it reads a bounded batch).
  virtual bool MoreWaiting() const { return false; }
  // Sends a message whose failure nobody waits for (answers): at once, or with others at Flush.
  virtual void SendSoon(const char* data, size_t len, const SipFlow& to) { Send(data, len, to); }
  virtual void Flush() {}
  // Hands p to free(p), on whatever thread the transport finds idle; at once by default.
  virtual void FreeLater(void (*release)(void*), void* p) { release(p); }
};
