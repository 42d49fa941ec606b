// The instance that lives from XSCInitialize to XSCUninitialize.
#pragma once
#include <string>

#include "include/wemservice/WemService.h"
#include "src/WemService/WemMgr.h"

class CWemService {
 public:
  CWemService();
  ~CWemService();
  CWemService(const CWemService&) = delete;
  CWemService& operator=(const CWemService&) = delete;

  unsigned char m_HostRecord[WEM_START_RECORD_SIZE];  // copy of the host's start-up record; nothing reads it
  CWemMgr m_WemMgr;
  std::string m_strUserUri;
  std::string m_strConfUri;
  std::string m_strUcNumber;
  std::string m_strUcPassword;
};

// The current instance through ServiceContext, or null.
CWemService* CurrentWemService();
