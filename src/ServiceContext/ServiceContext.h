// The process-wide context: the current service instance, the credentials the challenge
// answer reads, and the constant tables of the digest and cipher primitives.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

class CWemService;

struct CipherTables {
  uint8_t md5Pad[64];          // 0x80 then 63 zero bytes (RFC 1321)
  int8_t base64Dec[256];       // RFC 4648 section 4 alphabet; -1 outside it
  uint32_t desSp[8][64];       // FIPS 46-3 S-box n through P, rotated left by one bit
};

class ServiceContext {
 public:
  // Created on first use, kept until the library is unloaded.
  static ServiceContext& Instance();

  const CipherTables& Tables() const { return m_Tables; }

  // Read on SIP stack threads while a host thread starts or stops the service.
  CWemService* Service() const { return m_pService.load(std::memory_order_acquire); }
  void SetService(CWemService* service) { m_pService.store(service, std::memory_order_release); }

  // The user's number and password as the current service holds them ("" without a source).
  // The service points these at its own fields; tests point them at their own strings.
  void SetCredentialSource(const std::string* ucNumber, const std::string* ucPassword);
  std::string UcNumber() const;
  std::string UcPassword() const;

 private:
  ServiceContext();

  CipherTables m_Tables;
  // Current instance, not owned: the entry points own the started one, tests their own. The
  // context stays trivially destructible for code that runs at unload.
  std::atomic<CWemService*> m_pService{nullptr};
  const std::string* m_pUcNumber = nullptr;    // not owned
  const std::string* m_pUcPassword = nullptr;  // not owned
};
