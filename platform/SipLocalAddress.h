// What a stack bound to a wildcard address (0.0.0.0, ::) writes about itself: the address of the
// interface that reaches a given peer, since a wildcard in Via or Contact routes nowhere
// (RFC 3261 sections 18.1.1 and 8.1.1.8).
#pragma once
#include <string>

#include "platform/UdpAddress.h"

// Whether ip is the wildcard address of its family.
bool IsWildcardIp(const std::string& ip);
// The local address the system sends from toward peer (the port is not used); "" when no route
// leads there.
std::string LocalIpToward(const Peer& peer);
// peer at another port.
Peer WithPort(const Peer& peer, int port);
