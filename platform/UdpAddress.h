// Addresses of the UDP stack: peers as the socket API holds them, read from text, printed,
// compared and resolved from a request's Request-URI.
#pragma once
#include <string>

#include <osipparser2/osip_message.h>

#include "platform/SipPeer.h"

std::string IpText(const Peer& peer);
int PortOf(const Peer& peer);
// Same family, address and port.
bool SamePeer(const Peer& a, const Peer& b);
// A numeric IPv4 or IPv6 literal (brackets allowed) with a port; false for anything else.
bool ParseIp(std::string text, int port, Peer* out);
// The next hop of a request: its Request-URI's host and port (5060 when absent), resolved for
// the socket's family; false for a Request-URI that is not sip:, a bad port or an unknown host.
bool ResolveRequestUri(const osip_message_t* sip, int family, Peer* out);
