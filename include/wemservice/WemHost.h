// What a host provides to the service library, for a C++ host program.
//
// The service reaches its host only through these pieces, all in libHostPlatform:
// - the document type, XmlCursor (platform/XmlCursor.h): every command, reply and notification
//   document is one; the host builds them and keeps ownership;
// - the bus (platform/HostBus.h): the service subscribes XSCNtfCallBack to the account messages,
//   which the host sends with HostPublish, and raises its notifications with HostNotify, which
//   reach the host's HostAddListener listeners;
// - the SIP stack (platform/SipStack.h, platform/NetTransport.h): the host starts it with a
//   transport before XSCInitialize and stops it after XSCUninitialize;
// - the SIP message library (platform/SipMessage.h) and the utilities (platform/HostUtil.h).
//
// These are C++ interfaces: XmlCursor objects, std::string, std::function and std::shared_ptr
// cross between host, libHostPlatform and the service. Host and libraries must therefore be
// built with the same compiler and C++ run-time (here: g++ with libstdc++, C++17 or later).
// wemservice/WemService.h alone is plain C and has no such constraint.
#ifndef WEMSERVICE_WEMHOST_H
#define WEMSERVICE_WEMHOST_H

#ifndef __cplusplus
#error "wemservice/WemHost.h is C++; a C program can use wemservice/WemService.h only"
#endif

#include "wemservice/WemService.h"
#include "wemservice/platform/HostBus.h"
#include "wemservice/platform/HostUtil.h"
#include "wemservice/platform/SipMessage.h"
#include "wemservice/platform/SipStack.h"
#include "wemservice/platform/NetTransport.h"
#include "wemservice/platform/XmlCursor.h"

#endif  // WEMSERVICE_WEMHOST_H
