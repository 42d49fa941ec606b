// A peer of the socket stack as the socket API holds it. A leaf, beside the stack's options.
#pragma once
#include <sys/socket.h>

#include <string>

struct Peer {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// An IPv6 address as URIs and Vias write it, "[::1]", without its brackets; anything else as it is.
inline std::string SipUnbracketed(const std::string& host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}
