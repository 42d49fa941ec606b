#include "tools/toolkit/ToolNet.h"

namespace toolkit {

NetOptions ToolNetOptions(const NetArgs& args) {
  NetOptions net;
  net.strListenIp = args.m_strListenIp;
  net.nListenPort = args.m_nListenPort;
  net.lT1Ms = args.m_lT1Ms;
  net.strTlsCa = args.m_strTlsCa;
  net.strTlsCert = args.m_strTlsCert;
  net.strTlsKey = args.m_strTlsKey;
  return net;
}

}  // namespace toolkit
