# No OpenSSL is built for Windows: the oracles and the server simulator get the EVP calls they use
# from the system's CryptoAPI (tests/windows/oracle), under the target name they already link.
if(NOT TARGET WemEvpOracle)
  add_library(WemEvpOracle STATIC ${PROJECT_SOURCE_DIR}/tests/windows/oracle/EvpOnCryptoApi.cpp)
  target_include_directories(WemEvpOracle SYSTEM PUBLIC ${PROJECT_SOURCE_DIR}/tests/windows/oracle/include)
  target_link_libraries(WemEvpOracle PUBLIC advapi32 crypt32)
  wem_enable_warnings(WemEvpOracle)
  add_library(OpenSSL::Crypto ALIAS WemEvpOracle)
endif()
set(OPENSSL_FOUND TRUE)
set(OpenSSL_FOUND TRUE)
set(OpenSSL_Crypto_FOUND TRUE)
