// The host utilities' system calls on Windows: the local calendar, and the character sets through
// UTF-16 with the ANSI code page (CP_ACP) as the local one.
#include "platform/HostSystem.h"

#include <windows.h>
#include <bcrypt.h>

#include <memory>
#include <new>

#include "platform/HostUtil.h"

namespace {

// Converts in (up to its zero byte) from one code page to the other through UTF-16, refusing
// malformed input and characters the target lacks, as the iconv side does. Contract of
// Utf8ToLocal: without out only measures.
long ConvertText(UINT to, UINT from, const char* in, char* out, size_t* size) {
  if (in == nullptr || size == nullptr) return -1;
  if (to == CP_ACP) to = GetACP();  // an ANSI page of UTF-8 takes UTF-8's flags
  const int nWide = MultiByteToWideChar(from, MB_ERR_INVALID_CHARS, in, -1, nullptr, 0);
  if (nWide <= 0) return -1;
  std::unique_ptr<wchar_t[]> pWide(new (std::nothrow) wchar_t[static_cast<size_t>(nWide)]);
  if (!pWide || MultiByteToWideChar(from, MB_ERR_INVALID_CHARS, in, -1, pWide.get(), nWide) != nWide)
    return -1;
  // Only a conversion to a code page other than UTF-8 may ask whether the default was used.
  const DWORD flags = to == CP_UTF8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
  BOOL bDefaultUsed = FALSE;
  BOOL* pDefaultUsed = to == CP_UTF8 ? nullptr : &bDefaultUsed;
  const int nNeeded = WideCharToMultiByte(to, flags, pWide.get(), -1, nullptr, 0, nullptr, pDefaultUsed);
  if (nNeeded <= 0 || bDefaultUsed) return -1;
  const size_t needed = static_cast<size_t>(nNeeded) - 1;  // without the terminator
  if (out == nullptr) {
    *size = needed;
    return 0;
  }
  if (*size < needed) {
    out[0] = '\0';
    return -1;
  }
  WideCharToMultiByte(to, flags, pWide.get(), -1, out, nNeeded, nullptr, pDefaultUsed);
  out[needed] = '\0';
  *size = needed;
  return 0;
}

}  // namespace

bool LocalCalendar(time_t t, struct tm* fields) { return localtime_s(fields, &t) == 0; }

long Utf8ToLocal(const char* in, char* out, size_t* size) {
  return ConvertText(CP_ACP, CP_UTF8, in, out, size);
}

long LocalToUtf8(const char* in, char* out, size_t* size) {
  return ConvertText(CP_UTF8, CP_ACP, in, out, size);
}

bool SystemRandomBytes(unsigned char* out, size_t len) {
  while (len > 0) {
    const ULONG nChunk = len > 0x10000000 ? 0x10000000UL : static_cast<ULONG>(len);
    if (BCryptGenRandom(nullptr, out, nChunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) return false;
    out += nChunk;
    len -= nChunk;
  }
  return true;
}
