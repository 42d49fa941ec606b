#include "tools/wemhost/HostService.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "include/wemservice/WemService.h"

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

namespace {

std::string ExecutableFolder() {
  char szExe[4096];
  const ssize_t nLen = readlink("/proc/self/exe", szExe, sizeof szExe - 1);
  const std::string strExe(szExe, nLen > 0 ? static_cast<size_t>(nLen) : 0);
  const size_t nSlash = strExe.rfind('/');
  return nSlash == std::string::npos ? "." : strExe.substr(0, nSlash);
}

// The service as an installed wemhost finds it, "" where there is none.
std::string InstalledServicePath() {
#ifdef WEMHOST_INSTALLED_SERVICE_RELPATH
  char szReal[PATH_MAX];
  const std::string strInstalled = ExecutableFolder() + "/" + WEMHOST_INSTALLED_SERVICE_RELPATH;
  if (realpath(strInstalled.c_str(), szReal)) return szReal;
#endif
  return "";
}

// mkdir -p, each new level private to the user.
bool MakeFolders(const std::string& path) {
  for (size_t nSlash = path.find('/', 1);; nSlash = path.find('/', nSlash + 1)) {
    const std::string strLevel = path.substr(0, nSlash);
    if (mkdir(strLevel.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (nSlash == std::string::npos) break;
  }
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string DefaultServicePath() {
  // Installed, the service sits in the library folder; the build tree's place is tried second,
  // so an installed wemhost never looks outside its own prefix.
  const std::string strInstalled = InstalledServicePath();
  if (!strInstalled.empty()) return strInstalled;
  char szReal[PATH_MAX];
  const std::string strPath = ExecutableFolder() + "/" + WEMHOST_SERVICE_RELPATH;
  return realpath(strPath.c_str(), szReal) ? std::string(szReal) : strPath;
}

bool ChooseServiceFolder(const std::string& dir, std::string* folder, std::string* error) {
  std::string strDir = dir;
  if (strDir.empty()) {
    const char* pNamed = getenv(WEM_SERVICE_DIR_VARIABLE);
    if (pNamed && *pNamed) {
      *folder = pNamed;
      return true;
    }
    // Installed in a system folder such as /usr/bin, the executable's folder is nobody's to write.
    if (InstalledServicePath().empty()) {
      folder->clear();
      return true;
    }
    const char* pState = getenv("XDG_STATE_HOME");
    const char* pHome = getenv("HOME");
    if (pState && *pState == '/') {
      strDir = std::string(pState) + "/wemservice";
    } else if (pHome && *pHome == '/') {
      strDir = std::string(pHome) + "/.local/state/wemservice";
    } else {
      *error = "no state folder: neither XDG_STATE_HOME nor HOME is set (see --state-dir)";
      return false;
    }
    if (!MakeFolders(strDir)) {
      *error = "cannot make the state folder " + strDir + ": " + strerror(errno);
      return false;
    }
  }
  setenv(WEM_SERVICE_DIR_VARIABLE, strDir.c_str(), 1);
  *folder = strDir;
  return true;
}
