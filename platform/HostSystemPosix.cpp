// The host utilities' system calls on POSIX: the local calendar, and the character sets through
// iconv with the locale's code set as the local one.
#include "platform/HostSystem.h"

#include <iconv.h>
#include <langinfo.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "platform/HostUtil.h"

namespace {

class CIconv {
 public:
  CIconv(const char* to, const char* from) : m_cd(iconv_open(to, from)) {}
  ~CIconv() {
    if (IsOpen()) iconv_close(m_cd);
  }
  CIconv(const CIconv&) = delete;
  CIconv& operator=(const CIconv&) = delete;

  bool IsOpen() const { return m_cd != reinterpret_cast<iconv_t>(-1); }
  iconv_t Handle() const { return m_cd; }

 private:
  iconv_t m_cd;
};

// One iconv step (inbuf null: the closing shift sequence). A positive count means characters
// were replaced, which is as much a failure as an unconvertible one.
enum class Step { Done, Full, Failed };
Step Convert(iconv_t cd, char** inbuf, size_t* inleft, char** outbuf, size_t* outleft) {
  size_t n = iconv(cd, inbuf, inleft, outbuf, outleft);
  if (n == static_cast<size_t>(-1)) return errno == E2BIG ? Step::Full : Step::Failed;
  return n == 0 ? Step::Done : Step::Failed;
}

// Bytes the whole of in needs in the target, without terminator; -1 on invalid input.
long MeasureConverted(iconv_t cd, const char* in, size_t* size) {
  char* inbuf = const_cast<char*>(in);
  size_t inleft = std::strlen(in);
  char scratch[256];
  size_t total = 0;
  for (bool bFlushing = false;;) {
    char* outbuf = scratch;
    size_t outleft = sizeof(scratch);
    Step step = bFlushing ? Convert(cd, nullptr, nullptr, &outbuf, &outleft)
                          : Convert(cd, &inbuf, &inleft, &outbuf, &outleft);
    total += sizeof(scratch) - outleft;
    if (step == Step::Failed) return -1;
    if (step == Step::Done) {
      if (bFlushing) break;
      bFlushing = true;
    }
  }
  *size = total;
  return 0;
}

// Converts into out (*size + 1 bytes) and terminates; *size becomes the bytes written.
long ConvertInto(iconv_t cd, const char* in, char* out, size_t* size) {
  char* inbuf = const_cast<char*>(in);
  size_t inleft = std::strlen(in);
  char* outbuf = out;
  size_t outleft = *size;
  if (Convert(cd, &inbuf, &inleft, &outbuf, &outleft) != Step::Done ||
      Convert(cd, nullptr, nullptr, &outbuf, &outleft) != Step::Done) {
    out[0] = '\0';
    return -1;
  }
  *outbuf = '\0';
  *size = static_cast<size_t>(outbuf - out);
  return 0;
}

long ConvertText(const char* to, const char* from, const char* in, char* out, size_t* size) {
  if (in == nullptr || size == nullptr) return -1;
  CIconv conv(to, from);
  if (!conv.IsOpen()) return -1;
  return out == nullptr ? MeasureConverted(conv.Handle(), in, size)
                        : ConvertInto(conv.Handle(), in, out, size);
}

}  // namespace

bool LocalCalendar(time_t t, struct tm* fields) { return localtime_r(&t, fields) != nullptr; }

long Utf8ToLocal(const char* in, char* out, size_t* size) {
  return ConvertText(nl_langinfo(CODESET), "UTF-8", in, out, size);
}

long LocalToUtf8(const char* in, char* out, size_t* size) {
  return ConvertText("UTF-8", nl_langinfo(CODESET), in, out, size);
}

bool SystemRandomBytes(unsigned char* out, size_t len) {
  size_t nGot = 0;
  while (nGot < len) {
    const ssize_t nRead = getrandom(out + nGot, len - nGot, 0);
    if (nRead > 0) {
      nGot += static_cast<size_t>(nRead);
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}
