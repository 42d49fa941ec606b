// Where the SIP torture messages of RFC 4475 are: WEM_TORTURE_DIR when set (scripts/test
// --torture DIR sets it), else the shared fixtures beside the checkout.
#pragma once
#include <cstdlib>
#include <string>

inline std::string TortureDir() {
  const char* pDir = std::getenv("WEM_TORTURE_DIR");
  return pDir && *pDir ? pDir : WEM_SOURCE_DIR "/../shared/fixtures/rfc4475";
}
