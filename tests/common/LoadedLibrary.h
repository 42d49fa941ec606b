// A shared library loaded as the host loads the service (dlopen, or LoadLibrary on Windows), its
// symbols, its unloading, and the folder of the running program.
#pragma once
#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include <string>

namespace loaded {

// The library at path, kept for the process's life; null with *error set when it cannot load.
inline void* Open(const char* path, std::string* error) {
#ifdef _WIN32
  void* pHandle = reinterpret_cast<void*>(LoadLibraryA(path));
  if (!pHandle) *error = "LoadLibrary failed, error " + std::to_string(GetLastError());
#else
  void* pHandle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!pHandle) *error = std::string("dlopen: ") + dlerror();
#endif
  return pHandle;
}

// The exported symbol name, or null when the library does not export it.
inline void* Symbol(void* handle, const char* name) {
#ifdef _WIN32
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
#else
  return dlsym(handle, name);
#endif
}

// Unloads a library that Open loaded with nothing else holding it; false on failure.
inline bool Close(void* handle) {
#ifdef _WIN32
  return FreeLibrary(static_cast<HMODULE>(handle)) != 0;
#else
  return dlclose(handle) == 0;
#endif
}

// Whether the library at path is still mapped into the process; never loads it.
inline bool IsMapped(const char* path) {
#ifdef _WIN32
  return GetModuleHandleA(path) != nullptr;
#else
  void* pHandle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (pHandle) dlclose(pHandle);
  return pHandle != nullptr;
#endif
}

// The running program's folder with its trailing separator; "" when it cannot be found.
inline std::string ExecutableFolder() {
  char szExe[4096];
#ifdef _WIN32
  DWORD n = GetModuleFileNameA(nullptr, szExe, sizeof szExe);
  const char kSeparator = '\\';
#else
  ssize_t n = readlink("/proc/self/exe", szExe, sizeof szExe - 1);
  const char kSeparator = '/';
#endif
  std::string exe(szExe, n > 0 && static_cast<size_t>(n) < sizeof szExe ? static_cast<size_t>(n) : 0);
  return exe.substr(0, exe.rfind(kSeparator) + 1);
}

}  // namespace loaded
