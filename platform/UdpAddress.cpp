#include "platform/UdpAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

std::string IpText(const Peer& peer) {
  char szIp[INET6_ADDRSTRLEN] = "";
  if (peer.addr.ss_family == AF_INET) {
    // By hand: glibc's inet_ntop formats IPv4 with sprintf, a cost every received message pays.
    const auto* pBytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in&>(peer.addr).sin_addr);
    char* pOut = szIp;
    for (int i = 0; i < 4; ++i) {
      const unsigned nByte = pBytes[i];
      if (nByte >= 100) *pOut++ = static_cast<char>('0' + nByte / 100);
      if (nByte >= 10) *pOut++ = static_cast<char>('0' + nByte / 10 % 10);
      *pOut++ = static_cast<char>('0' + nByte % 10);
      if (i < 3) *pOut++ = '.';
    }
    *pOut = '\0';
  } else if (peer.addr.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(peer.addr).sin6_addr, szIp, sizeof(szIp));
  return szIp;
}

int PortOf(const Peer& peer) {
  if (peer.addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(peer.addr).sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6&>(peer.addr).sin6_port);
}

bool SamePeer(const Peer& a, const Peer& b) {
  if (a.addr.ss_family != b.addr.ss_family) return false;
  if (a.addr.ss_family == AF_INET) {
    const auto& v4a = reinterpret_cast<const sockaddr_in&>(a.addr);
    const auto& v4b = reinterpret_cast<const sockaddr_in&>(b.addr);
    return v4a.sin_port == v4b.sin_port && v4a.sin_addr.s_addr == v4b.sin_addr.s_addr;
  }
  const auto& v6a = reinterpret_cast<const sockaddr_in6&>(a.addr);
  const auto& v6b = reinterpret_cast<const sockaddr_in6&>(b.addr);
  return v6a.sin6_port == v6b.sin6_port && memcmp(&v6a.sin6_addr, &v6b.sin6_addr, sizeof(v6a.sin6_addr)) == 0;
}

bool ParseIp(std::string text, int port, Peer* out) {
  text = SipUnbracketed(text);
  *out = Peer{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(out->addr);
  if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    out->len = sizeof(sockaddr_in);
    return true;
  }
  auto& v6 = reinterpret_cast<sockaddr_in6&>(out->addr);
  if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
    out->len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// Runs on the sender's thread, so that a name lookup never stalls the stack.
bool ResolveRequestUri(const osip_message_t* sip, int family, Peer* out) {
  const osip_uri_t* pUri = sip->req_uri;
  if (!pUri || !pUri->scheme || strcasecmp(pUri->scheme, "sip") != 0 || !pUri->host || !*pUri->host) return false;
  int nPort = 5060;
  if (pUri->port && *pUri->port) {
    char* pEnd = nullptr;
    const long lPort = strtol(pUri->port, &pEnd, 10);
    if (*pEnd || lPort < 1 || lPort > 65535) return false;
    nPort = static_cast<int>(lPort);
  }
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* pList = nullptr;
  if (getaddrinfo(pUri->host, std::to_string(nPort).c_str(), &hints, &pList) != 0 || !pList) return false;
  *out = Peer{};
  memcpy(&out->addr, pList->ai_addr, pList->ai_addrlen);
  out->len = pList->ai_addrlen;
  freeaddrinfo(pList);
  return true;
}
