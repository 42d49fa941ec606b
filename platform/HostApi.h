// Export marker of the host stand-in library (libHostPlatform.so, HostPlatform.dll).
#pragma once
#ifdef _WIN32
#ifdef HostPlatform_EXPORTS
#define HOST_API __declspec(dllexport)
#else
#define HOST_API __declspec(dllimport)
#endif
#else
#define HOST_API __attribute__((visibility("default")))
#endif
