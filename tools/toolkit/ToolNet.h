// What both tools build on the socket SIP stack: its options from their command line, and the
// body of a message as text.
#pragma once
#include <string>

#include "platform/NetTransport.h"
#include "platform/SipMessage.h"
#include "tools/toolkit/ToolKit.h"

namespace toolkit {

// The stack's options with args' listener, T1 and TLS files, and failed TLS handshakes told on
// stderr as "tool: TLS with ... failed: why"; the rest as NetOptions has them.
NetOptions ToolNetOptions(const NetArgs& args, const std::string& tool);

// The first body's bytes, "" when the message (which may be null) has none.
inline std::string SipBodyText(SipMessage* pMsg) {
  osip_body_t* pBody = nullptr;
  if (!pMsg || SipMsgGetBody(pMsg, 0, &pBody) != 0 || !pBody) return "";
  char* pText = nullptr;
  size_t nLen = 0;
  if (SipBodyToText(pBody, &pText, &nLen) != 0 || !pText) return "";
  std::string strBody(pText, nLen);
  SipFree(pText);
  return strBody;
}

}  // namespace toolkit
