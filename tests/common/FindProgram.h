// Where a test or a benchmark finds an outside program such as kamailio, sipsak or openssl:
// the caller's PATH first, then the sbin folders, where Debian installs daemons and which the
// PATH Debian gives its users lacks.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

// The folders searched after PATH.
inline const std::vector<std::string>& SystemSbinDirs() {
  static const std::vector<std::string> vecDirs{"/usr/local/sbin", "/usr/sbin", "/sbin"};
  return vecDirs;
}

// The first executable file called name in the ':'-separated folders of path, then in
// extraDirs; "" when there is none.
inline std::string FindProgramIn(const std::string& name, const std::string& path,
                                 const std::vector<std::string>& extraDirs) {
  std::vector<std::string> vecDirs;
  for (size_t nStart = 0; nStart <= path.size();) {
    size_t nEnd = path.find(':', nStart);
    if (nEnd == std::string::npos) nEnd = path.size();
    // An empty entry means the working folder to a shell; a test should not depend on that.
    if (nEnd > nStart) vecDirs.push_back(path.substr(nStart, nEnd - nStart));
    nStart = nEnd + 1;
  }
  vecDirs.insert(vecDirs.end(), extraDirs.begin(), extraDirs.end());
  for (const std::string& strDir : vecDirs) {
    const std::string strPath = strDir + "/" + name;
    struct stat st {};
    if (stat(strPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(strPath.c_str(), X_OK) == 0) return strPath;
  }
  return "";
}

// The program's full path from $PATH and SystemSbinDirs(); "" when it is not installed.
inline std::string FindProgram(const std::string& name) {
  const char* pPath = std::getenv("PATH");
  return FindProgramIn(name, pPath ? pPath : "", SystemSbinDirs());
}
