// Conversions between UTF-8 and the ANSI code page, run under code page 1252 (the toolchain
// starts every test program under Wine with a locale that Wine maps to it).
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "include/ComponentCommon/commonFunc.h"
#include "platform/HostUtil.h"
#include "tests/windows/WinTestKit.h"

using wintest::Hex;

namespace {

class CodePage1252 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(1252u, GetACP()) << "start the test with a locale whose ANSI code page is 1252";
  }
};

TEST_F(CodePage1252, ServiceConversionsBothWays) {
  const struct {
    const char* label;
    std::string utf8;
    std::string ansi;
  } cases[] = {
      {"u with diaeresis", "\xC3\xBC", "\xFC"},
      {"text around it", "Gr\xC3\xBC\xC3\x9F" "e 1001", "Gr\xFC\xDF" "e 1001"},
      {"euro sign, where 1252 differs from Latin-1", "\xE2\x82\xAC", "\x80"},
      {"plain ASCII", "sip:1001@conf", "sip:1001@conf"},
  };
  for (const auto& c : cases) {
    std::string ansi = "previous";
    Utf8ToAcp(c.utf8, ansi);
    EXPECT_EQ(Hex(c.ansi), Hex(ansi)) << c.label;
    std::string utf8 = "previous";
    AcpToUtf8(c.ansi, utf8);
    EXPECT_EQ(Hex(c.utf8), Hex(utf8)) << c.label;
  }
}

TEST_F(CodePage1252, CharactersTheCodePageLacksBecomeItsDefaultCharacter) {
  const struct {
    const char* label;
    std::string utf8;
    std::string ansi;
  } cases[] = {
      {"CJK ideograph", "\xE6\x9D\xB1", "?"},
      {"Cyrillic among Latin", "a\xD0\x96" "b", "a?b"},
      {"Hiragana", "\xE3\x81\x82", "?"},
  };
  for (const auto& c : cases) {
    std::string ansi;
    Utf8ToAcp(c.utf8, ansi);
    EXPECT_EQ(Hex(c.ansi), Hex(ansi)) << c.label;
  }
  std::string kept = "kept";
  Utf8ToAcp("", kept);
  EXPECT_EQ("kept", kept);
}

// The host's conversion refuses what the service's own conversion replaces.
TEST_F(CodePage1252, HostConversionsRefuseWhatTheyCannotCarry) {
  auto convert = [](long (*fn)(const char*, char*, size_t*), const char* in, std::string* out) {
    size_t size = 0;
    if (fn(in, nullptr, &size) != 0) return -1L;
    std::vector<char> buffer(size + 1, 'X');
    if (fn(in, buffer.data(), &size) != 0) return -2L;
    out->assign(buffer.data(), size);
    return 0L;
  };
  std::string out;
  ASSERT_EQ(0, convert(Utf8ToLocal, "caf\xC3\xA9", &out));
  EXPECT_EQ(Hex("caf\xE9"), Hex(out));
  ASSERT_EQ(0, convert(LocalToUtf8, "caf\xE9", &out));
  EXPECT_EQ(Hex("caf\xC3\xA9"), Hex(out));

  const struct {
    const char* label;
    long (*fn)(const char*, char*, size_t*);
    const char* in;
  } refused[] = {
      {"character 1252 lacks", Utf8ToLocal, "\xE6\x9D\xB1"},
      {"invalid UTF-8", Utf8ToLocal, "a\xFF" "b"},
      {"truncated UTF-8", Utf8ToLocal, "a\xE6\x9D"},
  };
  for (const auto& c : refused) EXPECT_EQ(-1, convert(c.fn, c.in, &out)) << c.label;

  char small[4] = {'X', 'X', 'X', 'X'};
  size_t size = 3;  // "plain" needs 5
  EXPECT_EQ(-1, Utf8ToLocal("plain", small, &size));
  EXPECT_EQ('\0', small[0]);
  EXPECT_EQ(-1, Utf8ToLocal(nullptr, small, &size));
}

TEST(WinHostClock, CalendarFieldsAreLocalTime) {
  SYSTEMTIME before{};
  GetLocalTime(&before);
  HostDate date{};
  SecondsToDate(NowSeconds(), &date);
  SYSTEMTIME after{};
  GetLocalTime(&after);
  // Only a change of hour between the two reads could make them differ.
  if (before.wHour != after.wHour) GTEST_SKIP() << "the hour turned during the test";
  EXPECT_EQ(after.wYear, date.nYear);
  EXPECT_EQ(after.wMonth - 1, date.nMonth) << "months count from 0";
  EXPECT_EQ(after.wDay, date.nDay);
  EXPECT_EQ(after.wHour, date.nHour);
}

}  // namespace
