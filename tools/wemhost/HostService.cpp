#include "tools/wemhost/HostService.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#ifndef WEMHOST_SERVICE_RELPATH
#define WEMHOST_SERVICE_RELPATH "libWemService.so"
#endif

namespace {

template <typename Fn>
bool Resolve(void* pHandle, const char* name, Fn* out, std::string* error) {
  void* pSymbol = dlsym(pHandle, name);
  if (!pSymbol) {
    *error = std::string("entry point missing: ") + name;
    return false;
  }
  *out = reinterpret_cast<Fn>(pSymbol);
  return true;
}

}  // namespace

std::unique_ptr<CServiceLibrary> CServiceLibrary::Open(const std::string& path, std::string* error) {
  std::unique_ptr<CServiceLibrary> pLibrary(new CServiceLibrary());
  // The service sees the host stand-ins we already link; RTLD_LOCAL keeps its own symbols to it.
  pLibrary->m_pHandle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!pLibrary->m_pHandle) {
    const char* pReason = dlerror();
    *error = pReason ? pReason : "dlopen failed: " + path;
    return nullptr;
  }
  void* pHandle = pLibrary->m_pHandle;
  if (!Resolve(pHandle, "XSCInitialize", &pLibrary->m_pInitialize, error) ||
      !Resolve(pHandle, "XSCUninitialize", &pLibrary->m_pUninitialize, error) ||
      !Resolve(pHandle, "XSCInformation", &pLibrary->m_pInformation, error) ||
      !Resolve(pHandle, "XSCCmdCallBack", &pLibrary->m_pCmdCallBack, error) ||
      !Resolve(pHandle, "XSCNtfCallBack", &pLibrary->m_pNtfCallBack, error))
    return nullptr;
  return pLibrary;
}

CServiceLibrary::~CServiceLibrary() {
  if (m_pHandle) dlclose(m_pHandle);
}

std::string DefaultServicePath() {
  char szExe[4096];
  const ssize_t nLen = readlink("/proc/self/exe", szExe, sizeof szExe - 1);
  const std::string strExe(szExe, nLen > 0 ? static_cast<size_t>(nLen) : 0);
  const size_t nSlash = strExe.rfind('/');
  const std::string strDir = nSlash == std::string::npos ? "." : strExe.substr(0, nSlash);
  char szReal[PATH_MAX];
#ifdef WEMHOST_INSTALLED_SERVICE_RELPATH
  // Installed, the service sits in the library folder; the build tree's place is tried second,
  // so an installed wemhost never looks outside its own prefix.
  const std::string strInstalled = strDir + "/" + WEMHOST_INSTALLED_SERVICE_RELPATH;
  if (realpath(strInstalled.c_str(), szReal)) return szReal;
#endif
  const std::string strPath = strDir + "/" + WEMHOST_SERVICE_RELPATH;
  return realpath(strPath.c_str(), szReal) ? std::string(szReal) : strPath;
}
