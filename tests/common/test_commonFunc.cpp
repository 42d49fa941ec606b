// Text and number helpers: conversions, exit lines, allocation failures, Base64.
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "include/ComponentCommon/commonFunc.h"
#include "tools/simcrypto/SimCrypto.h"

namespace {

const char kExitLine[] = "Exit Function!";

// Fails the n-th non-throwing array allocation after arming; 0 fails none.
int g_nFailNothrowAt = 0;
int g_nNothrowCalls = 0;

void ArmAllocationFailure(int nth) {
  g_nFailNothrowAt = nth;
  g_nNothrowCalls = 0;
}

// Makes one character set the locale's for the life of a test.
class CLocaleScope {
 public:
  explicit CLocaleScope(const char* name) : m_strSaved(std::setlocale(LC_CTYPE, nullptr)) {
    m_bOk = std::setlocale(LC_CTYPE, name) != nullptr;
  }
  ~CLocaleScope() { std::setlocale(LC_CTYPE, m_strSaved.c_str()); }
  bool Ok() const { return m_bOk; }

 private:
  std::string m_strSaved;
  bool m_bOk = false;
};

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0xF];
    hex += ' ';
  }
  return hex;
}

}  // namespace

// Forwarding like the standard's own nothrow form, so delete[] still pairs with new[].
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (g_nFailNothrowAt != 0 && ++g_nNothrowCalls == g_nFailNothrowAt) return nullptr;
  try {
    return ::operator new[](size);
  } catch (...) {
    return nullptr;
  }
}

TEST(StrToLong, ConvertsLikeStrtolAndAlwaysWritesOneExitLine) {
  struct Case {
    const char* text;
    long expected;
  };
  const Case cases[] = {
      {"42", 42},       {"  \t\n17", 17}, {"-25", -25}, {"+8", 8},         {"120000abc", 120000},
      {"3|0", 3},       {"", 0},          {"abc", 0},   {"x12", 0},        {"0", 0},
      {"007", 7},       {"- 5", 0},       {"1e3", 1},   {"2147483647", 2147483647L},
      // Document numbers are 32-bit: out-of-range texts saturate instead of wrapping.
      {"2147483648", 2147483647L}, {"99999999999", 2147483647L}, {"-99999999999", -2147483648L},
  };
  CLogCapture log;
  for (const Case& c : cases) {
    log.Clear();
    EXPECT_EQ(c.expected, StrToLong(c.text)) << "text \"" << c.text << "\"";
    EXPECT_EQ(1, log.Count(kExitLine)) << "text \"" << c.text << "\"";
  }
}

TEST(CommonFunc, ExitLinesCarryTheModulePath) {
  CLogCapture log;
  StrToLong("1");
  EXPECT_NE(std::string::npos, log.Text().find("[include/ComponentCommon/commonFunc.cpp("))
      << log.Text();
}

TEST(CommonFunc, ExitLinesAtTheStatedExits) {
  struct Case {
    const char* label;
    std::function<void()> call;
    int lines;
  };
  std::string out;
  std::string text;
  unsigned char bytes[8] = {};
  char encoded[16] = {};
  const Case cases[] = {
      {"Utf8ToAcp empty", [&] { Utf8ToAcp("", out); }, 1},
      {"Utf8ToAcp converted", [&] { Utf8ToAcp("abc", out); }, 0},
      {"AcpToUtf8 empty", [&] { AcpToUtf8("", out); }, 1},
      {"AcpToUtf8 converted", [&] { AcpToUtf8("abc", out); }, 0},
      {"Utf8ToLocalText converted", [&] { Utf8ToLocalText("abc", out); }, 0},
      {"LocalToUtf8Text converted", [&] { LocalToUtf8Text("abc", out); }, 0},
      {"IntToText", [&] { IntToText(5); }, 1},
      {"NowSecondsText", [&] { NowSecondsText(out); }, 0},
      {"HasSipPrefix short", [&] { HasSipPrefix("sip"); }, 1},
      {"HasSipPrefix match", [&] { HasSipPrefix("sip:a"); }, 1},
      {"HasSipPrefix other", [&] { HasSipPrefix("tel:a"); }, 1},
      // Each HasSipPrefix test inside the loop writes its own line, the last failing one too.
      {"StripSipPrefix to empty", [&] { StripSipPrefix("sip:sip:", out); }, 4},
      {"StripSipPrefix kept", [&] { StripSipPrefix("sip:a", out); }, 3},
      {"ExtractAngleUri no <", [&] { text = "a@b"; ExtractAngleUri(text); }, 1},
      {"ExtractAngleUri no >", [&] { text = "<sip:a@b"; ExtractAngleUri(text); }, 1},
      {"ExtractAngleUri found", [&] { text = "<sip:a@b>"; ExtractAngleUri(text); }, 0},
      {"ExtractQuoted empty", [&] { ExtractQuoted("", out); }, 1},
      {"ExtractQuoted no quote", [&] { ExtractQuoted("abc", out); }, 1},
      {"ExtractQuoted one quote", [&] { ExtractQuoted("a\"bc", out); }, 1},
      {"ExtractQuoted found", [&] { ExtractQuoted("a\"b\"c", out); }, 0},
      {"Base64EncodeBuffer", [&] { Base64EncodeBuffer(bytes, 3, encoded); }, 1},
      {"Base64DecodeLenient", [&] { Base64DecodeLenient("Zm9v", bytes); }, 1},
  };
  CLogCapture log;
  for (const Case& c : cases) {
    log.Clear();
    c.call();
    EXPECT_EQ(c.lines, log.Count(kExitLine)) << c.label;
  }
}

using Conversion = void (*)(const std::string&, std::string&);

TEST(CodePage, EmptyInputLeavesOutputAsItWas) {
  const Conversion conversions[] = {Utf8ToAcp, AcpToUtf8};
  for (Conversion convert : conversions) {
    CLogCapture log;
    std::string out = "previous";
    convert("", out);
    EXPECT_EQ("previous", out);
    EXPECT_EQ(1, log.Count(kExitLine));
  }
}

// The local code page is UTF-8 whatever the C library's locale: a host that never calls
// setlocale gets its text back as it sent it.
TEST(CodePage, BothPagesAreUtf8WhicheverLocaleIsSet) {
  const std::string kMixed = "R\xC3\xA9union \xE5\x91\xA8\xE4\xBC\x9A \xF0\x9F\x98\x80";   // "Réunion 周会 😀"
  struct Case {
    const char* label;
    Conversion convert;
    std::string in;
    std::string expected;
  };
  const Case cases[] = {
      {"to local keeps every character", Utf8ToAcp, kMixed, kMixed},
      {"from local keeps every character", AcpToUtf8, kMixed, kMixed},
      {"ascii", Utf8ToAcp, "conf 1001|3", "conf 1001|3"},
      {"to local stops at an embedded zero", Utf8ToAcp, std::string("ab\0cd", 5), "ab"},
      {"from local stops at an embedded zero", AcpToUtf8, std::string("ab\0cd", 5), "ab"},
      {"a stray byte becomes U+FFFD", Utf8ToAcp, "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"a Latin-1 byte in local text becomes U+FFFD", AcpToUtf8, "a\xE9", "a\xEF\xBF\xBD"},
  };
  for (const char* pLocale : {"C", "C.UTF-8"}) {
    CLocaleScope locale(pLocale);
    ASSERT_TRUE(locale.Ok()) << pLocale;
    for (const Case& c : cases) {
      CLogCapture log;
      std::string out = "previous";
      c.convert(c.in, out);
      EXPECT_EQ(Hex(c.expected), Hex(out)) << c.label << " in locale " << pLocale;
      EXPECT_EQ(0, log.Count(kExitLine)) << c.label;
    }
  }
}

// Conversions on several threads at once, both ways: no state is shared between them.
TEST(CodePage, ThreadsConvertingBothWaysAtOnceGetTheirOwnResults) {
  constexpr int kRounds = 2000;
  int failures[4] = {0, 0, 0, 0};
  auto run = [&failures](int who) {
    const bool bToAcp = who % 2 == 0;
    const std::string in = bToAcp ? "Gr\xC3\xBC\xC3\x9F" "e" : "a\xE9" "b";
    const std::string expected = bToAcp ? "Gr\xC3\xBC\xC3\x9F" "e" : "a\xEF\xBF\xBD" "b";
    for (int i = 0; i < kRounds; ++i) {
      std::string out;
      (bToAcp ? Utf8ToAcp : AcpToUtf8)(in, out);
      if (out != expected) ++failures[who];
    }
  };
  std::vector<std::thread> threads;
  for (int who = 0; who < 4; ++who) threads.emplace_back(run, who);
  for (std::thread& thread : threads) thread.join();
  for (int who = 0; who < 4; ++who) EXPECT_EQ(0, failures[who]) << "thread " << who;
}

// Text that is not UTF-8 is kept, not refused: each ill-formed sequence stands as one U+FFFD
// for its longest valid start, and what follows it is read afresh.
TEST(Utf8ToAcp, IllFormedInputBecomesOneReplacementPerBrokenSequence) {
  const std::string R = "\xEF\xBF\xBD";
  const struct {
    const char* label;
    std::string in;
    std::string expected;
  } cases[] = {
      {"cut at the end", "a\xE6\x9D", "a" + R},
      {"cut before ascii", "\xE6\x9Dz", R + "z"},
      {"overlong slash", "\xC0\xAF", R + R},
      {"overlong three-byte form", "\xE0\x80\xAF", R + R + R},
      {"a surrogate", "\xED\xA0\x80z", R + R + R + "z"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"lone continuation bytes", "\x80\xBF", R + R},
      {"the last scalar value is kept", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    std::string out;
    Utf8ToAcp(c.in, out);
    EXPECT_EQ(Hex(c.expected), Hex(out)) << c.label;
  }
}

TEST(Utf8ToLocalText, HostFailureGivesEmptyTextWithoutALine) {
  CLocaleScope locale("C");
  ASSERT_TRUE(locale.Ok());
  CLogCapture log;
  std::string out = "previous";
  Utf8ToLocalText("caf\xC3\xA9", out);  // the ASCII locale has no e-acute: the host refuses
  EXPECT_EQ("", out);
  EXPECT_EQ(0, log.Count(kExitLine));

  Utf8ToLocalText("cafe", out);
  EXPECT_EQ("cafe", out);
  LocalToUtf8Text("cafe", out);
  EXPECT_EQ("cafe", out);
}

TEST(CommonFunc, AllocationFailureKeepsOutputAndWritesOneLine) {
  struct Case {
    const char* label;
    std::function<void(std::string&)> call;
    int failAt;
    const char* expected;
  };
  const Case cases[] = {
      {"Utf8ToAcp wide buffer", [](std::string& o) { Utf8ToAcp("abc", o); }, 1, "previous"},
      {"Utf8ToAcp text buffer", [](std::string& o) { Utf8ToAcp("abc", o); }, 2, "previous"},
      {"AcpToUtf8 wide buffer", [](std::string& o) { AcpToUtf8("abc", o); }, 1, "previous"},
      {"AcpToUtf8 text buffer", [](std::string& o) { AcpToUtf8("abc", o); }, 2, "previous"},
      {"Utf8ToLocalText buffer", [](std::string& o) { Utf8ToLocalText("abc", o); }, 1, ""},
      {"LocalToUtf8Text buffer", [](std::string& o) { LocalToUtf8Text("abc", o); }, 1, ""},
  };
  CLogCapture log;
  for (const Case& c : cases) {
    log.Clear();
    std::string out = "previous";
    ArmAllocationFailure(c.failAt);
    c.call(out);
    const int calls = g_nNothrowCalls;
    ArmAllocationFailure(0);
    EXPECT_EQ(c.failAt, calls) << c.label << ": work buffers must come from new (std::nothrow)[]";
    EXPECT_EQ(c.expected, out) << c.label;
    EXPECT_EQ(1, log.Count(kExitLine)) << c.label;
  }
}

TEST(IntToText, FormatsSignedDecimal) {
  EXPECT_EQ("0", IntToText(0));
  EXPECT_EQ("-180000900", IntToText(-180000900));
  EXPECT_EQ("2147483647", IntToText(2147483647L));
}

TEST(SipPrefix, HasAndStrip) {
  struct HasCase {
    const char* text;
    int expected;
  };
  const HasCase has[] = {{"sip:", 1}, {"sip:1001@conf", 1}, {"SIP:1001@conf", 0}, {"sip", 0},
                         {"", 0},     {"sips:a", 0},        {" sip:a", 0}};
  for (const HasCase& c : has) EXPECT_EQ(c.expected, HasSipPrefix(c.text)) << "\"" << c.text << "\"";

  struct StripCase {
    const char* in;
    int result;
    const char* out;
  };
  const StripCase strip[] = {{"sip:sip:", 0, ""},         {"sip:", 0, ""},
                             {"sip:sip:a@b", 1, "a@b"},   {"a@b", 1, "a@b"},
                             {"SIP:a@b", 1, "SIP:a@b"},   {"", 0, ""}};
  for (const StripCase& c : strip) {
    std::string out = "previous";
    EXPECT_EQ(c.result, StripSipPrefix(c.in, out)) << "\"" << c.in << "\"";
    EXPECT_EQ(c.out, out) << "\"" << c.in << "\"";
  }
}

TEST(ExtractAngleUri, CutsBetweenAngleAndParameterOrClose) {
  struct Case {
    const char* in;
    const char* expected;
  };
  const Case cases[] = {
      {"\"Bob\" <sip:bob@conf>", "sip:bob@conf"},
      {"<sip:bob@conf;transport=udp>;tag=1", "sip:bob@conf"},
      {"a;b <sip:bob@conf>", "sip:bob@conf"},  // a ";" before the "<" does not count
      {"<>", ""},
      {"sip:bob@conf", "sip:bob@conf"},
      {"<sip:bob@conf", "<sip:bob@conf"},
      {"> <sip:bob@conf", "> <sip:bob@conf"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string text = c.in;
    ExtractAngleUri(text);
    EXPECT_EQ(c.expected, text) << "\"" << c.in << "\"";
  }
}

TEST(ExtractQuoted, TakesFirstQuotedPart) {
  struct Case {
    const char* in;
    const char* expected;
  };
  const Case cases[] = {
      {"\"Bob\" <sip:bob@conf>", "Bob"}, {"399 h \"a\" \"b\"", "a"}, {"\"\"", ""},
      {"no quotes", ""},                 {"one \" quote", ""},       {"", ""},
  };
  for (const Case& c : cases) {
    std::string out = "previous";
    ExtractQuoted(c.in, out);
    EXPECT_EQ(c.expected, out) << "\"" << c.in << "\"";
  }
}

// RFC 4648, section 10: the test vectors.
TEST(Base64, Rfc4648Vectors) {
  struct Case {
    const char* plain;
    const char* encoded;
  };
  const Case cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const Case& c : cases) {
    const std::string plain = c.plain;
    std::vector<char> out(4 * ((plain.size() + 2) / 3) + 1, 'x');
    const size_t n = Base64EncodeBuffer(reinterpret_cast<const unsigned char*>(plain.data()),
                                        plain.size(), out.data());
    EXPECT_EQ(std::string(c.encoded), std::string(out.data())) << "\"" << c.plain << "\"";
    EXPECT_EQ(std::strlen(c.encoded), n) << "\"" << c.plain << "\"";

    std::vector<unsigned char> back(std::strlen(c.encoded) * 3 / 4 + 1);
    const size_t m = Base64DecodeLenient(c.encoded, back.data());
    EXPECT_EQ(plain, std::string(back.begin(), back.begin() + m)) << c.encoded;
  }
}

TEST(Base64, MatchesOpenSslForEveryTailLength) {
  for (size_t len = 0; len <= 64; ++len) {
    std::vector<unsigned char> plain(len);
    for (size_t i = 0; i < len; ++i) plain[i] = static_cast<unsigned char>(i * 37 + 11);
    // Exact-size buffers, so a write past the stated room shows under ASan.
    std::vector<char> ours(4 * ((len + 2) / 3) + 1);
    const size_t n = Base64EncodeBuffer(plain.data(), len, ours.data());
    const std::string oracle = simcrypto::Base64Encode(std::string(plain.begin(), plain.end()));
    ASSERT_EQ(oracle.size(), n) << "length " << len;
    EXPECT_EQ(oracle, std::string(ours.data())) << "length " << len;

    std::vector<unsigned char> back(n * 3 / 4);
    const size_t k = Base64DecodeLenient(ours.data(), back.data());
    ASSERT_EQ(len, k) << "length " << len;
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), back.begin())) << "length " << len;
  }
}

TEST(Base64, DecodeSkipsForeignCharactersAndStopsAtPadding) {
  struct Case {
    const char* label;
    const char* in;
    std::string expected;
  };
  const Case cases[] = {
      {"line breaks", "Zm9v\r\nYmFy", "foobar"},
      {"spaces and junk", " Zm9v*Ym Fy!", "foobar"},
      {"padding ends the text", "Zm8=Zm9v", "fo"},
      {"padding where a group starts", "Zm9v=YmFy", "foo"},
      {"single leftover character", "Zm9vY", "foo"},
      {"nothing decodable", "***", ""},
      {"all byte values of the alphabet", "+/+/", "\xFB\xFF\xBF"},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> out(std::strlen(c.in) * 3 / 4 + 1);
    const size_t n = Base64DecodeLenient(c.in, out.data());
    EXPECT_EQ(Hex(c.expected), Hex(std::string(out.begin(), out.begin() + n))) << c.label;
  }
}
