// The account the service sends as: the two URIs its INFO requests carry and the user's number
// and password that answer each challenge. The settings fill it; the service owns it.
#pragma once
#include <string>

struct WemAccount {
  std::string m_strUserUri;     // "sip:USER@PROXY", the From of every request
  std::string m_strConfUri;     // "sip:ACCESS@PROXY", where every request goes
  std::string m_strUcNumber;
  std::string m_strUcPassword;  // a secret: never logged
};
