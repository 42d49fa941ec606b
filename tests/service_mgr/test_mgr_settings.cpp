// System settings (plain and encrypted accounts, the log switch) and the login state.
#include "MgrFixture.h"
#include "src/WemService/WemConference.h"
#include "tools/simcrypto/SimCrypto.h"

namespace {

using SettingsTest = ServiceTest;

// A complete settings document with one element replaced or left out.
std::string SettingsDoc(const std::string& skip, const std::string& userUri = "bob",
                        const std::string& password = "pw", const std::string& innerKey = "k") {
  // The elements are written in this order. An empty skip matches no name and gives the complete
  // document.
  const std::pair<std::string, std::string> items[] = {
      {"user-uri", userUri},         {"password", password},   {"inner-key", innerKey},
      {"proxy-ip", "10.0.0.9"},      {"access-number", "9000"}, {"uc-number", "902"},
      {"uc-password", "newsecret"},
  };
  std::string doc = "<system-settings>";
  for (const auto& item : items) {
    if (item.first != skip) doc += "<" + item.first + ">" + item.second + "</" + item.first + ">";
  }
  return doc + "</system-settings>";
}

TEST_F(SettingsTest, CompleteDocumentReplacesUrisAndCredentials) {
  m_log.Clear();
  ASSERT_EQ(0, Settings(SettingsDoc("")));
  EXPECT_EQ("sip:bob@10.0.0.9", Service().m_strUserUri);
  EXPECT_EQ("sip:9000@10.0.0.9", Service().m_strConfUri);
  EXPECT_EQ("902", Service().m_strUcNumber);
  EXPECT_EQ("newsecret", Service().m_strUcPassword);
  EXPECT_EQ(1, m_log.Count("Leave CWemMgr::SystemSetting()."));
  // The password is stored but must not appear anywhere in the log.
  EXPECT_EQ(std::string::npos, m_log.Text().find("newsecret"));
}

TEST_F(SettingsTest, MissingElementStopsAtItKeepingWhatWasStored) {
  // The account number is stored as soon as it is read. With only "uc-password" missing it is
  // therefore already 902 while the password is still the old one; every other gap stops earlier
  // and leaves 801.
  struct Row {
    const char* szMissing;
    const char* szUcNumber;  // what m_strUcNumber holds afterwards
  } rows[] = {
      {"user-uri", "801"},      {"password", "801"},  {"inner-key", "801"},
      {"proxy-ip", "801"},      {"access-number", "801"},
      {"uc-number", "801"},     {"uc-password", "902"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.szMissing);
    // Puts the old values back, so a row does not depend on what the one before it stored.
    ASSERT_EQ(0, Settings(kPlainSettings));
    m_log.Clear();
    EXPECT_EQ(-1, Settings(SettingsDoc(row.szMissing)));
    EXPECT_EQ(1, m_log.Count(std::string("[Error] node \"") + row.szMissing +
                             "\" not found.\nLeave CWemMgr::SystemSetting()."))
        << m_log.Text();
    EXPECT_EQ(row.szUcNumber, Service().m_strUcNumber);
    EXPECT_EQ("secret", Service().m_strUcPassword);
    // Both addresses stay old even in the last row, where the number has changed: they are set
    // only after the credentials have been read.
    EXPECT_EQ("sip:alice@127.0.0.1", Service().m_strUserUri);
    EXPECT_EQ("sip:8000@127.0.0.1", Service().m_strConfUri);
  }
}

TEST_F(SettingsTest, OnlyTheExactTextZeroSwitchesTheLogOff) {
  // Any text but "0" turns the log on, even an empty one or "00", while a missing element leaves
  // it as it was. Where a change is expected, bBefore is the opposite of bAfter so that it can be
  // seen.
  struct Row {
    const char* szSwitch;  // null: no log-switch element
    bool bBefore;
    bool bAfter;
  } rows[] = {
      {"0", true, false}, {"false", false, true}, {"", false, true},
      {"00", false, true}, {nullptr, false, false}, {nullptr, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.szSwitch ? row.szSwitch : "(missing)");
    g_TraceLog.SetSwitch(row.bBefore);
    std::string doc = SettingsDoc("");
    if (row.szSwitch != nullptr) {
      // The first '>' closes the root's start tag, so the switch becomes the first child of the
      // root.
      doc.insert(doc.find('>') + 1, std::string("<log-switch><wem>") + row.szSwitch + "</wem></log-switch>");
    }
    EXPECT_EQ(0, Settings(doc));
    EXPECT_EQ(row.bAfter, g_TraceLog.Switch());
  }
  // The log object is global, so it is switched on again for the checks and tests that follow.
  g_TraceLog.SetSwitch(true);

  // A failing document keeps the switch it set.
  EXPECT_EQ(-1, Settings("<system-settings><log-switch><wem>0</wem></log-switch></system-settings>"));
  EXPECT_FALSE(g_TraceLog.Switch());
  // Restored once more, because the failed document above did switch the log off.
  g_TraceLog.SetSwitch(true);
}

// Long user-uri texts are a key half; the account comes out of the "password" setting.
TEST_F(SettingsTest, EncryptedAccountGivesTheUserPartBeforeTheFirstDelimiter) {
  const std::string userUri20 = "abcdefghij0123456789";
  // The length decides: up to 20 characters the text is the user part itself, and at 21 the
  // account is decrypted from the password setting.
  const std::string userUri21 = userUri20 + "X";
  const std::string innerKey = "0123456789abcdefghijklmnOVERLONG";  // only 24 characters count
  struct Row {
    const char* label;
    std::string strUserUri;
    std::string strInnerKey;
    std::string strPlain;       // encrypted into the password setting; empty: plain password "pw"
    // The part of the inner key that counts. The long key has 32 characters and is cut to its
    // first 24; "short" is used as it is.
    std::string strKeyForOracle;
    // Whichever of comma and semicolon comes first ends the name, so "dave,e;f" gives dave. A
    // leading comma gives an empty user part, which is accepted.
    const char* szUserUri;
  } rows[] = {
      {"20 characters are the user part", userUri20, innerKey, "", "", "sip:abcdefghij0123456789@10.0.0.9"},
      {"name then semicolon", userUri21, innerKey, "carol;x;y", innerKey.substr(0, 24), "sip:carol@10.0.0.9"},
      {"comma before semicolon", userUri21, innerKey, "dave,e;f", innerKey.substr(0, 24), "sip:dave@10.0.0.9"},
      {"leading comma", userUri21, innerKey, ",rest", innerKey.substr(0, 24), "sip:@10.0.0.9"},
      {"short inner key", userUri21, "short", "erin;1", "short", "sip:erin@10.0.0.9"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::string password = "pw";
    // An empty strPlain keeps the plain password, for the row whose user-uri is short enough to
    // need no decryption.
    if (!row.strPlain.empty())
      password = simcrypto::EncryptWithPairKey(row.strKeyForOracle, row.strUserUri, row.strPlain, "IVIVIVIV");
    // The inner key goes in uncut, while the encryption above used the cut one. The row passes
    // only if the service does the same cut.
    EXPECT_EQ(0, Settings(SettingsDoc("", row.strUserUri, password, row.strInnerKey)));
    EXPECT_EQ(row.szUserUri, Service().m_strUserUri);
    EXPECT_EQ("sip:9000@10.0.0.9", Service().m_strConfUri);
  }
}

TEST_F(SettingsTest, EncryptedAccountWithoutDelimiterFailsSilently) {
  // These are 21 characters, just enough to take the encrypted path.
  const std::string userUri = "abcdefghij0123456789X";
  std::string password = simcrypto::EncryptWithPairKey("k", userUri, "nodelimiter", "IVIVIVIV");
  m_log.Clear();
  EXPECT_EQ(-1, Settings(SettingsDoc("", userUri, password, "k")));
  EXPECT_EQ("sip:alice@127.0.0.1", Service().m_strUserUri);
  EXPECT_EQ("sip:8000@127.0.0.1", Service().m_strConfUri);
  // A missing element writes an error with the Leave line, but this failure does not, so the
  // return value is what reveals it.
  EXPECT_EQ(0, m_log.Count("Leave CWemMgr::SystemSetting()."));
  EXPECT_EQ("902", Service().m_strUcNumber) << "credentials were stored as they were read";
}

// Every command pending at the logout, the list query's too, gets its failure once; events
// wait for the next login.
TEST_F(SettingsTest, LogoutDropsConferencesAndGatesEventsUntilLogin) {
  // Two kinds of command are left pending: the list query, which belongs to the manager, and a
  // details query, which belongs to a conference.
  ASSERT_EQ(0, XSCCmdCallBack(WemNotifyCode(22), nullptr, nullptr));
  const long queryTrans = LastTrans();
  long confId = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(Mgr().m_csLock);
    CWemConference* pConf = Mgr().CreateWem();
    // The id is copied now because the logout deletes the conference, and the expected
    // notification still needs it.
    confId = pConf->m_lId;
    ASSERT_EQ(0, pConf->PreQueryConfInfo());
  }
  const long infoTrans = LastTrans();
  // Drops earlier notes, so the two counted below come from the logout.
  ClearNotes();
  ASSERT_EQ(0, XSCNtfCallBack(WEM_MSG_LOGOUT, nullptr, nullptr));
  EXPECT_EQ(E_STATUS_LOGOUT, Mgr().m_lGuiStatus);
  EXPECT_TRUE(Mgr().Wems().empty());
  EXPECT_TRUE(Mgr().Trans().empty());
  EXPECT_TRUE(Mgr().ListQueries().empty());
  const std::vector<Note> notes = Notes();
  ASSERT_EQ(2u, notes.size());
  // The conference's failure comes first, then the list query's. Each code is one above its
  // command: 24 is answered by 25 and 22 by 23.
  EXPECT_EQ(WemNotifyCode(25), notes[0].nCode);
  EXPECT_EQ("<wem><id>" + std::to_string(confId) + "</id><result>-109</result></wem>", notes[0].strDoc);
  EXPECT_EQ(WemNotifyCode(23), notes[1].nCode);
  EXPECT_EQ("<wem><result>-109</result></wem>", notes[1].strDoc);
  // The command gets the result of a failed lookup: the conference with id 1 went with the logout.
  EXPECT_EQ(E_WEM_ERR_CONF_NOT_EXIST, Command(20, "<wem><id>1</id></wem>"));

  // Answers while logged out are dropped...
  m_log.Clear();
  Answer(queryTrans, 200, "<inf><cmd>1021</cmd><rdes>x</rdes></inf>");
  EXPECT_EQ(1, m_log.Count("GuiStatus is not E_STATUS_LOGIN_SUCCESS.\nLeave CWemMgr::OnSipStackEvent()."));
  // Both messages are the random-string requests sent before the logout; the dropped answer
  // released nothing.
  EXPECT_EQ(2u, Sent().size());

  // ...and after the next login nothing of the old session answers them.
  ASSERT_EQ(0, XSCNtfCallBack(WEM_MSG_LOGIN_SUCCESS, nullptr, nullptr));
  EXPECT_EQ(E_STATUS_LOGIN_SUCCESS, Mgr().m_lGuiStatus);
  // These answers now pass the gate, but the logout emptied the registries, so neither finds an
  // owner. The unchanged counts show that no request and no second failure follows.
  Answer(infoTrans, 200, "<inf><cmd>1021</cmd><rdes>x</rdes></inf>");
  Answer(queryTrans, 200, "<inf><cmd>1021</cmd><rdes>x</rdes></inf>");
  EXPECT_EQ(2u, Sent().size());
  EXPECT_EQ(2u, Notes().size());
}

}  // namespace
