// The account the host gives: settings (plain and encrypted accounts), logout and login.
#include <random>

#include "service_e2e/E2eFixture.h"

namespace e2e {
namespace {

constexpr const char* kSettingsTemplate =
    "<system-settings><user-uri>{uri}</user-uri><password>{pw}</password><inner-key>{key}</inner-key>"
    "<proxy-ip>10.1.2.3</proxy-ip><access-number>8800</access-number>"
    "<uc-number>6001</uc-number><uc-password>Uc-Pass-5e7a</uc-password></system-settings>";
constexpr const char* kInnerKey = "0123456789abcdefghijklmnopq";
constexpr const char* kUri21 = "abcdefghij01234567890";
constexpr const char* kListCmd = "<wem/>";
constexpr const char* kPlayCmd = "<wem><id>{id}</id><file-id>12</file-id></wem>";
constexpr const char* kBgOver = "<inf><cmd>2033</cmd><id>{conf}</id></inf>";

std::string Settings(const std::string& uri, const std::string& key, const std::string& password) {
  return Fill(kSettingsTemplate, {{"{uri}", uri}, {"{key}", key}, {"{pw}", password}});
}

class Account : public ServiceE2e {
 protected:
  // The From URI of the next request the service sends (a list query starts one).
  std::string FromOfNextRequest() {
    EXPECT_EQ(0, Command(kList, kListCmd));
    Info req = Server().Next();
    EXPECT_EQ("sip:8800@10.1.2.3", RequestUri(req.strText));
    const std::string from = SipHeader(req.strText, "From");
    return from.substr(0, from.find('>') + 1);
  }
};

TEST_F(Account, UserPartOfPlainAndEncryptedAccounts) {
  const struct {
    const char* label;
    const char* szUri;
    const char* szKey;
    const char* szAccount;    // encrypted into the password setting; null: szPassword as it stands
    const char* szPassword;
    int nResult;
    const char* szFrom;
  } kRows[] = {
      {"plain", "bob", "k", nullptr, "unused", 0, "<sip:bob@10.1.2.3>"},
      {"20 characters stay plain", "abcdefghij0123456789", "k", nullptr, "unused", 0,
       "<sip:abcdefghij0123456789@10.1.2.3>"},
      {"21 characters are encrypted", kUri21, kInnerKey, "carol;rest", nullptr, 0, "<sip:carol@10.1.2.3>"},
      {"comma ends the name", kUri21, kInnerKey, "erin,rest;more", nullptr, 0, "<sip:erin@10.1.2.3>"},
      // "sip:@10.1.2.3": the SIP library writes an empty user part as no user at all.
      {"comma first gives an empty user part", kUri21, kInnerKey, ",dave", nullptr, 0, "<sip:10.1.2.3>"},
      {"inner key shorter than 24", kUri21, "shortkey", "frank;1", nullptr, 0, "<sip:frank@10.1.2.3>"},
      {"no separator keeps the old URIs", kUri21, kInnerKey, "grace", nullptr, -1, "<sip:alice@10.1.2.3>"},
      {"password not Base64", kUri21, kInnerKey, nullptr, "!!not base64!!", -1, "<sip:alice@10.1.2.3>"},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.label);
    ASSERT_EQ(0, Publish(kSettings, kSettingsPlain));
    const std::string password =
        row.szAccount ? simcrypto::EncryptAccount(row.szKey, row.szUri, row.szAccount) : row.szPassword;
    EXPECT_EQ(row.nResult, Publish(kSettings, Settings(row.szUri, row.szKey, password)));
    EXPECT_EQ(row.szFrom, FromOfNextRequest());
  }
}

TEST_F(Account, IncompleteSettings) {
  // Without proxy-ip nothing changes, although the number comes later in the document.
  std::string doc = Fill(kSettingsTemplate, {{"{uri}", "bob"}, {"{key}", "k"}, {"{pw}", "x"},
                                             {"<proxy-ip>10.1.2.3</proxy-ip>", ""}, {"6001", "6002"}});
  EXPECT_EQ(-1, Publish(kSettings, doc));
  EXPECT_EQ("<sip:alice@10.1.2.3>", FromOfNextRequest());
  EXPECT_EQ("6001", Server().Seen().back().Get("/inf/uc"));

  // Without uc-password the number read before it is already taken.
  doc = Fill(kSettingsTemplate, {{"{uri}", "bob"}, {"{key}", "k"}, {"{pw}", "x"},
                                 {"<uc-password>Uc-Pass-5e7a</uc-password>", ""}, {"6001", "6002"}});
  EXPECT_EQ(-1, Publish(kSettings, doc));
  EXPECT_EQ("<sip:alice@10.1.2.3>", FromOfNextRequest());
  EXPECT_EQ("6002", Server().Seen().back().Get("/inf/uc"));
  Server().SetAccount("6002", kUcPassword);
  ASSERT_EQ(0, Command(kCreate, kCreateCmd));
  Server().Run(2001);   // the answer still uses the old password
}

// Settings that change while a command waits for its random string apply to its request.
TEST_F(Account, NewSettingsApplyToThePendingCommand) {
  ASSERT_EQ(0, Command(kCreate, kCreateCmd));
  Info rand = Server().Next();
  ASSERT_EQ(0, Publish(kSettings, Fill(kSettingsPlain, {{"6001", "6003"}, {"Uc-Pass-5e7a", "New-Pass-0b"},
                                                        {"alice", "zoe"}})));
  simcrypto::Challenge challenge = simcrypto::MakeChallenge("6003", "New-Pass-0b");
  Server().Answer(rand.lTransId, "<inf><cmd>1021</cmd><rdes>" + challenge.strRdes + "</rdes></inf>");
  Info req = Server().Next();
  EXPECT_EQ(2001, req.Cmd());
  EXPECT_EQ("6003", req.Get("/inf/uc"));
  EXPECT_TRUE(simcrypto::CheckPw("6003", "New-Pass-0b", challenge.strRdes, req.Get("/inf/pw")));
  EXPECT_NE(std::string::npos, SipHeader(req.strText, "From").find("<sip:zoe@10.1.2.3>"));
}

// The pending play hears once that the session ended; nothing after the logout reaches it.
TEST_F(Account, LogoutDropsConferencesAndSilencesEvents) {
  const long id = StartMeeting(4711);
  ASSERT_EQ(0, Command(kPlay, Fill(kPlayCmd, id)));
  Info rand = Server().Next();
  ASSERT_EQ(0, Publish(kLogout));
  const Note ended = OnlyNote();
  EXPECT_EQ(kNtfPlayed, ended.nCode);
  EXPECT_EQ("<wem><id>" + std::to_string(id) + "</id><result>-109</result></wem>", ended.strDoc);
  EXPECT_EQ(kErrConfNotExist, Command(kPlay, Fill(kPlayCmd, id)));
  Server().AnswerChallenge(rand);
  const long ntf = Server().Notify(Fill(kBgOver, id, 4711));
  EXPECT_TRUE(Server().AnswersTo(ntf).empty());
  EXPECT_EQ(0u, Server().Unread());
  EXPECT_TRUE(m_notes.All().empty());

  ASSERT_EQ(0, Publish(kLogin));
  EXPECT_TRUE(Server().AnswersTo(Server().Notify(Fill(kBgOver, id, 4711))).empty()) << "the conference is gone";
  EXPECT_EQ(id + 1, CreateConference(4711)) << "ids are never handed out twice";
}

TEST_F(Account, EventsWaitForTheLogin) {
  ASSERT_EQ(0, Publish(kLogout));
  ASSERT_EQ(0, Command(kCreate, kCreateCmd));
  Info create = Server().Next();
  ASSERT_EQ(0, Command(kList, kListCmd));
  Info list = Server().Next();
  Server().AnswerChallenge(create);
  Server().AnswerChallenge(list);
  EXPECT_EQ(0u, Server().Unread()) << "answers before the login are dropped";

  ASSERT_EQ(0, Publish(kLogin));
  Server().AnswerChallenge(create);
  Server().Command(2001);
  Server().AnswerChallenge(list);
  Server().Command(2041);
}

// The host's "log-switch/wem": only "0" switches the trace log off.
TEST_F(Account, LogSwitch) {
  std::mt19937 random(std::random_device{}());
  const struct {
    const char* szSwitch;
    bool bLogged;
  } kRows[] = {{"0", false}, {"false", true}, {"0", false}, {"", true}, {"00", true}};
  for (const auto& row : kRows) {
    SCOPED_TRACE(std::string("log-switch \"") + row.szSwitch + "\"");
    ASSERT_EQ(0, Publish(kSettings, Fill(kSettingsPlain, {{"<wem>1</wem>", std::string("<wem>") + row.szSwitch + "</wem>"}})));
    const auto since = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(2);
    const std::string marker = "marker-" + std::to_string(random());
    ASSERT_EQ(0, Command(kCreate, Fill(kCreateCmd, {{"Quarterly review", marker}})));
    Server().Run(2001);
    EXPECT_EQ(row.bLogged, ReadLogSince(since).find(marker) != std::string::npos);
  }
}

}  // namespace
}  // namespace e2e
