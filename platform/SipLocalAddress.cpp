/*
 * Tells wildcard addresses apart, finds the local address the system would use toward a peer, and
 * puts a Peer on another port. LocalIpToward builds its connect target with WithPort; nothing is
 * kept between calls.
 */
#include "platform/SipLocalAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

bool IsWildcardIp(const std::string& ip) {
  Peer peer;
  // Text that does not parse as an address counts as no wildcard.
  if (!ParseIp(ip, 0, &peer)) return false;
  if (peer.addr.ss_family == AF_INET)
    return reinterpret_cast<const sockaddr_in&>(peer.addr).sin_addr.s_addr == htonl(INADDR_ANY);
  return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(peer.addr).sin6_addr);
}

std::string LocalIpToward(const Peer& peer) {
  // A connected datagram socket sends nothing; connecting only asks the routing table.
  const int nSocket = socket(peer.addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (nSocket < 0) return "";
  // Port 0 is replaced by 5060 for the connect, while 5070 stays 5070; peer itself is left alone.
  Peer target = WithPort(peer, PortOf(peer) == 0 ? 5060 : PortOf(peer));
  Peer local;
  local.len = sizeof(local.addr);
  const bool bOk = connect(nSocket, reinterpret_cast<const sockaddr*>(&target.addr), target.len) == 0 &&
                   getsockname(nSocket, reinterpret_cast<sockaddr*>(&local.addr), &local.len) == 0;
  close(nSocket);
  return bOk ? IpText(local) : "";
}

Peer WithPort(const Peer& peer, int port) {
  Peer result = peer;
  const auto nPort = htons(static_cast<uint16_t>(port));
  if (result.addr.ss_family == AF_INET)
    reinterpret_cast<sockaddr_in&>(result.addr).sin_port = nPort;
  else if (result.addr.ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6&>(result.addr).sin6_port = nPort;
  // A Peer of any other family comes back unchanged.
  return result;
}
