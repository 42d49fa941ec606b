// The instance that lives from XSCInitialize to XSCUninitialize.
#pragma once
#include <string>

#include "include/wemservice/WemService.h"
#include "src/WemService/WemAccount.h"
#include "src/WemService/WemMgr.h"

// The account fields come first, so the manager is built after the record it is handed.
class CWemService : public WemAccount {
 public:
  // Zero-fills the record copy; the manager, built before, has registered as the stack's sink.
  CWemService();
  // Deletes the manager with every conference it holds.
  ~CWemService();
  CWemService(const CWemService&) = delete;
  CWemService& operator=(const CWemService&) = delete;

  unsigned char m_HostRecord[WEM_START_RECORD_SIZE];  // copy of the host's start-up record; nothing reads it
  CWemMgr m_WemMgr{*this};
};

// The current instance through ServiceContext, or null. For the entry points and tests only:
// the service's own objects are handed what they need.
CWemService* CurrentWemService();
// The manager of the current instance, or null when stopped. Likewise.
CWemMgr* CurrentWemMgr();
