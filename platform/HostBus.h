// The host's notification bus: the service subscribes callbacks and raises notifications.
#pragma once
#include <functional>
#include <string>

#include "platform/HostApi.h"

class XmlCursor;

// Same form as XSCNtfCallBack.
typedef int (*HostCallback)(int code, XmlCursor* doc, XmlCursor* doc2);

// Subscribes cb to code; subscribing the same pair twice holds it once. 0 on success.
HOST_API long HostSubscribe(int code, HostCallback cb);
// Removes the pair; 0 when it was subscribed, -1 otherwise. When it returns, cb is not running for
// that pair on another thread and will not be called for it again; called from inside cb, it does
// not wait for itself.
HOST_API long HostUnsubscribe(int code, HostCallback cb);
// Raises a notification to the host's listeners; doc is read during the call (may be null).
HOST_API long HostNotify(int code, XmlCursor* doc, int reserved);

// ---- The host's side ----
// Publishes a message to the subscribers of code, in subscription order. Returns the last
// subscriber's result (0 without one); *delivered (if given) tells whether anybody was subscribed.
HOST_API int HostPublish(int code, XmlCursor* doc, XmlCursor* doc2, bool* delivered = nullptr);
// A listener sees every notification the service raises: its code and the document's DocText.
using HostListener = std::function<void(int code, const std::string& docText)>;
// Adds a listener and returns its id (> 0).
HOST_API int HostAddListener(HostListener listener);
// Removes a listener; when it returns, the listener is not running on another thread.
HOST_API void HostRemoveListener(int id);
// Drops every subscription and listener (tests).
HOST_API void HostBusReset();
