// The service instance: the account record and the manager it is handed.
#include "src/WemService/WemServiceInstance.h"

#include <cstring>

#include "src/ServiceContext/ServiceContext.h"

// The manager is built first (it registers itself as sink), the record zero-filled last.
CWemService::CWemService() { std::memset(m_HostRecord, 0, sizeof(m_HostRecord)); }

CWemService::~CWemService() = default;

CWemService* CurrentWemService() { return ServiceContext::Instance().Service(); }

CWemMgr* CurrentWemMgr() {
  CWemService* pService = CurrentWemService();
  return pService != nullptr ? &pService->m_WemMgr : nullptr;
}
