// The host header on its own, with the warnings a host may build with.
#include <wemservice/WemHost.h>

int UseHostPieces();
int UseHostPieces() {
  XmlCursor doc("<wem/>");
  return XSCCmdCallBack(WEM_MSG_QUERY_CONF_LIST, &doc, nullptr) + static_cast<int>(SipStackNextTransId());
}
