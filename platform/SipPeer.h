// A peer of the socket stack as the socket API holds it. A leaf, beside the stack's options.
#pragma once
#include <sys/socket.h>

struct Peer {
  sockaddr_storage addr{};
  socklen_t len = 0;
};
