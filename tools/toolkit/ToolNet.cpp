#include "tools/toolkit/ToolNet.h"

#include <unistd.h>

namespace toolkit {

NetOptions ToolNetOptions(const NetArgs& args, const std::string& tool) {
  NetOptions net;
  net.strListenIp = args.m_strListenIp;
  net.nListenPort = args.m_nListenPort;
  net.lT1Ms = args.m_lT1Ms;
  net.strTlsCa = args.m_strTlsCa;
  net.strTlsCert = args.m_strTlsCert;
  net.strTlsKey = args.m_strTlsKey;
  net.fnTlsFailure = [tool](const std::string& line) {
    // One write, so that the line never interleaves with the tool's own output on stderr.
    const std::string strLine = tool + ": " + line + "\n";
    if (write(STDERR_FILENO, strLine.data(), strLine.size()) < 0) {
      // Nowhere left to say it.
    }
  };
  return net;
}

}  // namespace toolkit
