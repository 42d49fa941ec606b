// The service library as a host loads it: dlopen and its five entry points.
#pragma once
#include <memory>
#include <string>

class XmlCursor;

class CServiceLibrary {
 public:
  // Loads path and resolves every entry point; null with *error filled when either fails.
  static std::unique_ptr<CServiceLibrary> Open(const std::string& path, std::string* error);
  ~CServiceLibrary();
  CServiceLibrary(const CServiceLibrary&) = delete;
  CServiceLibrary& operator=(const CServiceLibrary&) = delete;

  int (*m_pInitialize)(void* startRecord) = nullptr;
  int (*m_pUninitialize)() = nullptr;
  int (*m_pInformation)(void* info) = nullptr;
  int (*m_pCmdCallBack)(int code, XmlCursor* pReq, XmlCursor* pReply) = nullptr;
  int (*m_pNtfCallBack)(int code, XmlCursor* pDoc, XmlCursor* pDoc2) = nullptr;

 private:
  CServiceLibrary() = default;
  void* m_pHandle = nullptr;
};

// The library built beside this program: its directory joined with the build's relative path.
std::string DefaultServicePath();

// Where the service keeps config.ini and log/, named to it through WEM_SERVICE_DIR_VARIABLE,
// which the library reads as it loads: dir when given (--state-dir), else what the environment
// already names, else, for a wemhost installed beside its library, the user's state folder
// ($XDG_STATE_HOME/wemservice, else ~/.local/state/wemservice), created. A wemhost in its build
// tree names none, and the service keeps its default: the executable's folder. Returns the folder
// now in force ("" for that default); false with *error when the state folder cannot be made.
bool ChooseServiceFolder(const std::string& dir, std::string* folder, std::string* error);
