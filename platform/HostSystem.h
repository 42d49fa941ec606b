// What the host utilities need from the operating system, one source per system
// (HostSystemPosix.cpp, HostSystemWin32.cpp); Utf8ToLocal and LocalToUtf8 live there too.
#pragma once
#include <cstddef>
#include <ctime>

// Local calendar fields of t into *fields; false when the system cannot give them.
bool LocalCalendar(time_t t, struct tm* fields);
// Fills out with len bytes of the system's cryptographic generator; false when it cannot.
bool SystemRandomBytes(unsigned char* out, size_t len);
