// Contact passwords go out unescaped, so a "|" or "," inside one must not end its mask.

#include "service_conf/ConfFixture.h"
#include "src/WemService/WemCommon.h"

namespace {

TEST(MaskSecretsAudit, ContactPasswordHoldingBarOrCommaLeaksItsTail) {
  struct Row {
    const char* label;
    const char* szBody;
    const char* szMasked;
  } rows[] = {
      {"bar inside", "<inf><nums>801|1|x|tail,</nums></inf>", "<inf><nums>801|1|***,</nums></inf>"},
      {"comma inside", "<inf><nums>801|1|ab,tail,802|0|,</nums></inf>",
       "<inf><nums>801|1|***,***,802|0|,</nums></inf>"},
      {"both, then a plain entry", "<inf><nums>801|1|a|b,c,803|2|cpw,</nums></inf>",
       "<inf><nums>801|1|***,***,803|2|***,</nums></inf>"},
      // A number alone opens the list; it cannot be the rest of a password.
      {"first entry without bars", "<inf><nums>801,</nums></inf>", "<inf><nums>801,</nums></inf>"},
      {"not well-formed", "<nums>801|1|x|tail,9|9|ab,tail", "<nums>801|1|***,9|9|***,***"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(row.szMasked, MaskSecrets(row.szBody));
  }
}

// Masking rewrites the text in one pass; every secret of a text that does not parse, however
// many and wherever they stand, must still come out masked and the rest unchanged.
TEST(MaskSecretsAudit, EverySecretOfAnUnparsedTextIsMasked) {
  struct Row {
    const char* label;
    const char* szBody;
    const char* szMasked;
  } rows[] = {
      {"several pw", "<inf><pw>A1</pw><x/><pw >B2</pw><pw/><pwd>k</pwd>",
       "<inf><pw>***</pw><x/><pw >***</pw><pw/><pwd>k</pwd>"},
      {"several confpw", "<opt confpw=\"a\" x='1' confpw = 'b' confpw=\"\"/><",
       "<opt confpw=\"***\" x='1' confpw = '***' confpw=\"\"/><"},
      {"unterminated pw", "<inf><pw>A1</pw><pw>rest", "<inf><pw>***</pw><pw>***"},
      {"unterminated confpw", "<opt confpw=\"abc", "<opt confpw=\"***"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(row.szMasked, MaskSecrets(row.szBody));
  }
  std::string many = "<inf";
  for (int i = 0; i < 2000; ++i) many += "<pw>s" + std::to_string(i) + "</pw>";
  const std::string masked = MaskSecrets(many);
  EXPECT_EQ(std::string::npos, masked.find("<pw>s")) << masked.substr(0, 200);
}

// The host's own text with list separators: refused, and neither the wire nor the trace log
// (which would mask only up to the separator) ever sees its tail.
TEST_F(ConfTest, ContactPasswordHoldingBarOrCommaLeaksItsTail) {
  int result = 0;
  Create("<wem><chairman><no>801</no><right>1</right>"
         "<contact-password>c|chair-tail</contact-password></chairman></wem>",
         &result);
  EXPECT_EQ(E_WEM_ERR_NOT_INCLUDE_CHAIRMAN, result);
  const long id = StartMeeting();
  EXPECT_EQ(E_WEM_ERR_NOT_INCLUDE_ATTENDEE,
            Command(3, id,
                    "<attendee-list><attendee><no>102</no>"
                    "<contact-password>g,guest-tail</contact-password></attendee>"
                    "</attendee-list>"));

  const std::string log = m_log.Text();
  for (const char* tail : {"chair-tail", "guest-tail"}) {
    const size_t pos = log.find(tail);
    EXPECT_EQ(std::string::npos, pos) << tail << " in: " << log.substr(log.rfind('\n', pos) + 1, 200);
    for (const auto& sent : Sent()) EXPECT_EQ(std::string::npos, sent.strBody.find(tail));
  }
}

}  // namespace
