// Folders and files for the Windows tests, through the Win32 calls and backslash paths a Windows
// host uses.
#pragma once
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace wintest {

// A fresh folder under the user's temporary folder, removed with its files (one level deep,
// as the trace log makes it).
class CTempFolder {
 public:
  CTempFolder() {
    char szTemp[MAX_PATH];
    GetTempPathA(sizeof szTemp, szTemp);
    static int s_nSerial = 0;
    m_strPath = std::string(szTemp) + "wemwin" + std::to_string(GetCurrentProcessId()) + "_" +
                std::to_string(++s_nSerial);
    CreateDirectoryA(m_strPath.c_str(), nullptr);
  }
  ~CTempFolder() { RemoveTree(m_strPath); }
  CTempFolder(const CTempFolder&) = delete;
  CTempFolder& operator=(const CTempFolder&) = delete;

  const std::string& Path() const { return m_strPath; }
  std::string operator/(const std::string& name) const { return m_strPath + "\\" + name; }

 private:
  static void RemoveTree(const std::string& folder) {
    WIN32_FIND_DATAA found;
    HANDLE hFind = FindFirstFileA((folder + "\\*").c_str(), &found);
    if (hFind != INVALID_HANDLE_VALUE) {
      do {
        const std::string name = found.cFileName;
        if (name == "." || name == "..") continue;
        const std::string path = folder + "\\" + name;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          RemoveTree(path);
        } else {
          DeleteFileA(path.c_str());
        }
      } while (FindNextFileA(hFind, &found));
      FindClose(hFind);
    }
    RemoveDirectoryA(folder.c_str());
  }

  std::string m_strPath;
};

// The file's bytes exactly as stored: no line-end translation.
inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline bool Exists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Names of the files in a folder, sorted.
inline std::vector<std::string> ListFiles(const std::string& folder) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA found;
  HANDLE hFind = FindFirstFileA((folder + "\\*").c_str(), &found);
  if (hFind == INVALID_HANDLE_VALUE) return names;
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(found.cFileName);
  } while (FindNextFileA(hFind, &found));
  FindClose(hFind);
  std::sort(names.begin(), names.end());
  return names;
}

// The folder of the running program, with its trailing backslash.
inline std::string ExecutableFolder() {
  char szExe[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, szExe, sizeof szExe);
  std::string exe(szExe, n < sizeof szExe ? n : 0);
  return exe.substr(0, exe.rfind('\\') + 1);
}

// Bytes as hex pairs, so a failed comparison shows what was stored.
inline std::string Hex(const std::string& bytes) {
  std::string text;
  char two[4];
  for (unsigned char c : bytes) {
    std::snprintf(two, sizeof two, "%02X ", c);
    text += two;
  }
  return text;
}

}  // namespace wintest
