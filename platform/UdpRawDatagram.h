// Reading a datagram that osip could not parse: its raw header fields, so that a bad request can
// still be refused with 400 and an ICMP error's quoted datagram still names its transaction.
#pragma once
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "platform/SipServerRules.h"

// The header fields read line by line up to the first empty line (folded lines joined).
struct RawHeaders {
  std::string strStartLine;
  std::vector<std::pair<std::string, std::string>> vecFields;  // lower-case name, value

  // The value of the first field called name or its compact form; "" when absent.
  std::string First(const char* name, const char* compact) const;
};

RawHeaders ScanHeaders(const char* data, size_t len);
// The branch parameter of a Via value; "" when it has none.
std::string BranchOf(const std::string& via);
// A 400 for a request osip could not parse, from its raw fields, as from sourceIp:*port: its top
// Via stamped and its To tag derived under key as for any stateless answer; *port becomes the
// port the answer goes to. "" when it cannot be answered (a response, an ACK, or From, To,
// Call-ID, CSeq or Via missing).
std::string RawBadRequest(const char* data, size_t len, const std::string& sourceIp, int* port, const SipTagKey& key);
