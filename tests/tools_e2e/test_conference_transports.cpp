// A whole conference between wemhost and confsim over TCP and over TLS: a 600-attendee invite
// and the server's attendee list, far past what one datagram should carry, and the 600 joins the
// server sends on the host's own connection. TLS certificates are made for the run; a CA or name that does
// not match is refused and the command ends with one transport error.
#include <gtest/gtest.h>

#include <string>

#include "sip_tcp/TestCerts.h"
#include "tools_e2e/ToolsFixture.h"

namespace tools_e2e {
namespace {

std::string InviteLine(int count) {
  std::string strLine = "invite 1";
  for (int i = 0; i < count; ++i) strLine += " " + std::to_string(2000000 + i) + ":1";
  return strLine;
}

class ConferenceTransports : public CToolsTest {
 protected:
  void SetUp() override {
    std::string strWhy;
    if (!MakeTestCerts(&m_certs, &strWhy)) GTEST_SKIP() << strWhy;
  }
  void TearDown() override {
    CToolsTest::TearDown();
    RemoveTestCerts(m_certs);
  }
  // confsim with TLS; its TLS address.
  std::string StartTlsServer() {
    StartServer({"--join-delay", "50", "--tls-cert", m_certs.strServer, "--tls-key", m_certs.strServerKey});
    const std::string strLine = m_pServer ? m_pServer->Take("tls-listen ", kWaitMs) : "";
    EXPECT_FALSE(strLine.empty()) << Transcripts();
    return strLine.substr(strLine.find(' ') + 1);
  }
  void PlayConference() {
    CreateInMeeting();
    EXPECT_EQ("0", Call(InviteLine(600), kInvite));
    const std::string strInvited = Event(kNtfInvited);
    EXPECT_EQ("0", XPath(strInvited, "/wem/result"));
    EXPECT_EQ("600", XPath(strInvited, "count(/wem/attendee-list/attendee)"));
    // Each joins by a server request, on the connection the host opened.
    for (int i = 0; i < 600 && !HasFailure(); ++i) EXPECT_NE("", XPath(Event(kNtfJoined), "/wem/attendee/no"));
    EXPECT_EQ("0", Call("attendees 1", kQueryAttendees));
    const std::string strAttendees = Event(kNtfAttendees);
    EXPECT_EQ("601", XPath(strAttendees, "count(/wem/attendee-list/attendee)"));
    EXPECT_EQ("0", Call("kick 1 2000007", kKick));
    EXPECT_EQ("0", XPath(Event(kNtfKicked), "/wem/result"));
    EXPECT_EQ("0", Call("terminate 1", kTerminate));
    EXPECT_EQ("0", XPath(Event(kNtfTerminated), "/wem/result"));
    EXPECT_TRUE(m_pHost->Untaken("error ").empty()) << Transcripts();
    EXPECT_EQ(0, StopAll());
  }

  TestCerts m_certs;
};

TEST_F(ConferenceTransports, WholeConferenceOverTcp) {
  StartServer({"--join-delay", "50"});
  ASSERT_FALSE(HasFatalFailure());
  const Account account;
  StartHost({"--transport", "tcp"}, &account);
  ASSERT_FALSE(HasFatalFailure());
  PlayConference();
}

TEST_F(ConferenceTransports, WholeConferenceOverTls) {
  const std::string strTls = StartTlsServer();
  ASSERT_FALSE(HasFatalFailure());
  const Account account;
  // The server's address names the transport; its certificate names 127.0.0.1.
  StartHost({"--tls-ca", m_certs.strCa}, &account, strTls + ";transport=tls");
  ASSERT_FALSE(HasFatalFailure());
  PlayConference();
}

TEST_F(ConferenceTransports, TlsServerThatDoesNotVerifyEndsTheCommandOnce) {
  struct Case {
    const char* label;
    bool bOtherCa;
    bool bElsewhere;
  };
  const Case cases[] = {
      {"certificate of another CA", true, false},
      {"certificate for another name", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    StartServer({"--tls-cert", c.bElsewhere ? m_certs.strElsewhere : m_certs.strServer, "--tls-key",
                 c.bElsewhere ? m_certs.strElsewhereKey : m_certs.strServerKey});
    ASSERT_FALSE(HasFatalFailure());
    const std::string strLine = m_pServer->Take("tls-listen ", kWaitMs);
    ASSERT_FALSE(strLine.empty());
    const Account account;
    StartHost({"--tls-ca", c.bOtherCa ? m_certs.strOtherCa : m_certs.strCa, "--transport", "tls"}, &account,
              strLine.substr(strLine.find(' ') + 1));
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ("0 <wem><id>1</id></wem>", Call("create chairman=800 subject=x size=4", kCreate));
    // A transport error ends the conference it concerned.
    const std::string strEnded = Event(kNtfEnded);
    EXPECT_EQ("-106", XPath(strEnded, "/wem/result")) << strEnded;
    EXPECT_TRUE(m_pHost->Untaken("event ").empty()) << "more than one outcome\n" << Transcripts();
    EXPECT_TRUE(m_pServer->Untaken("recv ").empty()) << "the server heard it\n" << Transcripts();
    StopAll();
  }
}

}  // namespace
}  // namespace tools_e2e
