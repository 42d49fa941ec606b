// The host's SIP stack service: sinks, events, and the seam behind which a transport works.
#pragma once
#include <memory>
#include <string>

#include "platform/HostApi.h"
#include "platform/SipMessage.h"

enum : long {
  SIP_EVENT_RESPONSE = 18,         // a response to an INFO request we sent
  SIP_EVENT_REQUEST = 50,          // an INFO request from the peer (status 0)
  SIP_EVENT_TIMEOUT = 66,          // our request timed out (status 408, no body)
  SIP_EVENT_TRANSPORT_ERROR = 78,  // our request failed at the transport (status 503, no body)
};

struct SipEvent {
  long lEventType;
  SipMessage* pMessage;   // never null; valid for the duration of the sink call
  long lTransId;
};

// A receiver of stack events. Not deleted through this interface.
class HOST_API SipStackSink {
 public:
  virtual long OnSipStackEvent(SipEvent* pSipEvent) = 0;
  virtual std::string GetServiceName() = 0;

 protected:
  ~SipStackSink() = default;
};

// 0 on success; a sink registered twice is held once.
HOST_API long SipStackRegisterSink(SipStackSink* sink);
// Nonzero when the sink was removed, 0 when it was not registered. When it returns, no event is
// being or will be delivered to the sink, unless it is called from inside that sink.
HOST_API long SipStackUnregisterSink(SipStackSink* sink);
// Whether this thread is inside a delivery to sink (directly or further down its call chain).
HOST_API bool SipStackInSink(const SipStackSink* sink);

// The part that moves messages: in memory for tests, UDP for real use.
class HOST_API SipTransport {
 public:
  virtual ~SipTransport();
  // Takes msg whatever the result; the transaction id (> 0) or a negative value.
  virtual long SendRequest(SipMessage* msg) = 0;
  // Builds a response to the received request of transId; 0 on success.
  virtual long BuildResponse(SipMessage** out, int status, long transId) = 0;
  // Takes rsp whatever the result; 0 on success.
  virtual long SendResponse(long transId, SipMessage* rsp) = 0;
  // Stops delivering events and joins the transport's threads; called once by SipStackStop.
  virtual void Shutdown() {}
};

// Installs the transport the stack uses from now on (replacing and shutting down any earlier one).
HOST_API void SipStackStart(std::shared_ptr<SipTransport> transport);
// Shuts the transport down; afterwards sends fail and no event is delivered.
HOST_API void SipStackStop();
// The transport in use, or null.
HOST_API std::shared_ptr<SipTransport> SipStackTransport();
// Transports call this to hand an event to every registered sink. No stack lock is held while
// a sink runs, so a sink may send, and host threads may send meanwhile.
HOST_API void SipStackDeliver(SipEvent* event);
// The next transaction id (1, 2, 3, ...), shared by every transport and by sent and received
// transactions, so a received request never shares an id with a pending request.
HOST_API long SipStackNextTransId();
