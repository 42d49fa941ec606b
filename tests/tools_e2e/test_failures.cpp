// What goes wrong between wemhost and the server, seen from the host: refused credentials, a
// silent server, a server that is down, error statuses, encrypted accounts, and garbage.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "tools/simcrypto/SimCrypto.h"
#include "tools/wemhost/HostLines.h"
#include "tools_e2e/ToolsFixture.h"

namespace tools_e2e {
namespace {

using Failures = CToolsTest;

// Each failure of a create ends the conference and reaches the host as one notification.
TEST_F(Failures, CreateThatFailsIsReportedWithItsResult) {
  struct Row {
    const char* label;
    const char* pNumber;
    const char* pPassword;
    std::vector<std::string> vecHostArgs;
    const char* pArm;        // confsim control line, "" for none
    bool bServerDown;        // settings point at a port nobody listens on
    int nCode;
    const char* pResult;
    int nWaitMs;
  };
  const Row kRows[] = {
      {"unknown user", "999", kPassword, {}, "", false, kNtfCreated, "-100", kWaitMs},
      {"wrong password", kNumber, "not-the-secret", {}, "", false, kNtfCreated, "-101", kWaitMs},
      {"error status", kNumber, kPassword, {}, "status 2001 486", false, kNtfCreated, "-104", kWaitMs},
      {"error status of the challenge", kNumber, kPassword, {}, "status 1023 503", false, kNtfCreated, "-104", kWaitMs},
      // T1 50 ms: Timer F fires after 3.2 s.
      {"server silent", kNumber, kPassword, {"--t1", "50"}, "silent 2001", false, kNtfCreated, "-105", 10000},
      {"server down", kNumber, kPassword, {}, "", true, kNtfEnded, "-106", kWaitMs},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.label);
    StartServer();
    Account account;
    account.strNumber = row.pNumber;
    account.strPassword = row.pPassword;
    const std::string strServer = row.bServerDown ? "127.0.0.1:" + std::to_string(ClosedUdpPort()) : m_strServer;
    StartHost(row.vecHostArgs, &account, strServer);
    if (*row.pArm) Control(row.pArm);
    EXPECT_EQ("0 <wem><id>1</id></wem>", Call("create chairman=800", kCreate));
    const std::string strDoc = Event(row.nCode, row.nWaitMs);
    EXPECT_EQ(row.pResult, XPath(strDoc, "/wem/result")) << strDoc;
    EXPECT_EQ("1", XPath(strDoc, "/wem/id")) << strDoc;
    if (row.bServerDown) {
      EXPECT_EQ(6u, XPath(strDoc, "/wem/end-time").size()) << "hhmmss: " << strDoc;
    }
    EXPECT_EQ(std::to_string(kErrConfNotExist), Call("info 1", kQueryInfo)) << "the conference has ended";
    EXPECT_TRUE(m_pHost->Untaken("event ").empty()) << "one notification only\n" << Transcripts();
    EXPECT_EQ(0, StopAll());
  }
}

// A failed kick names the attendee and leaves it in the meeting, so the kick can be repeated.
TEST_F(Failures, ErrorStatusOnKickKeepsTheAttendee) {
  StartBoth({"--join-delay", "50"});
  ASSERT_FALSE(HasFatalFailure());
  CreateInMeeting();
  InviteAndJoin("802");
  Control("status 2007 403");
  EXPECT_EQ("0", Call("kick 1 802", kKick));
  const std::string strFailed = Event(kNtfKicked);
  EXPECT_EQ("-104", XPath(strFailed, "/wem/result")) << strFailed;
  EXPECT_EQ("802", XPath(strFailed, "/wem/attendee/no")) << strFailed;
  EXPECT_EQ("0", Call("kick 1 802", kKick));
  EXPECT_EQ("0", XPath(Event(kNtfKicked), "/wem/result"));
}

// An account of more than 20 characters is the encrypted one: its "password" setting carries the
// real user part, encrypted here on the server's side of the crypto.
TEST_F(Failures, EncryptedAccountInTheSettings) {
  struct Row {
    const char* pAccount;   // what the encrypted setting holds
    const char* pReturn;    // of the settings message
  };
  const Row kRows[] = {
      {"alice;Alice Liddell", "0"},
      {"alice,office", "0"},
      {"alice", "-1"},   // no separator after the user part
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.pAccount);
    StartServer({"--join-delay", "50"});
    StartHost();
    Account account;
    account.strUserUri = "account-0123456789abcdef";
    account.strInnerKey = "inner-key-0123456789abcdefXYZ";
    account.strAccountPassword =
        simcrypto::EncryptAccount(account.strInnerKey.substr(0, 24), account.strUserUri, row.pAccount);
    EXPECT_EQ(row.pReturn, Call("host 0x60001 " + SettingsXml(account, m_strServer), kSettings));
    EXPECT_EQ("0", Call("login", kLogin));
    if (std::string(row.pReturn) == "0") CreateInMeeting();
    EXPECT_EQ(0, StopAll());
  }
}

// Garbage on wemhost's SIP port, straight or from the server, changes nothing.
TEST_F(Failures, ServerGarbageLeavesTheHostWorking) {
  StartBoth({"--join-delay", "50"});
  ASSERT_FALSE(HasFatalFailure());
  const std::string strConf = CreateInMeeting();
  const int nHostPort = std::stoi(m_strHost.substr(m_strHost.rfind(':') + 1));

  std::mt19937 random(20240105);
  std::string strNoise(1400, '\0');
  for (char& c : strNoise) c = static_cast<char>(random());
  const std::string strBody = "<inf><cmd>2031</cmd><id>" + strConf + "</id><res>0<attendee";
  const std::string strInfo =
      "INFO sip:800@" + m_strHost + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bK-garbage-1\r\n"
      "From: <sip:8800@127.0.0.1>;tag=g1\r\nTo: <sip:800@127.0.0.1>\r\nCall-ID: garbage-1@127.0.0.1\r\n"
      "CSeq: 1 INFO\r\nMax-Forwards: 70\r\nContent-Type: text/xml\r\nContent-Length: " +
      std::to_string(strBody.size()) + "\r\n\r\n" + strBody;
  const std::string kDatagrams[] = {
      std::string(),
      strNoise,
      "INFO sip:800@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP",
      "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP " + m_strHost + ";branch=z9hG4bK-none\r\nCSeq: 9 INFO\r\n\r\n",
      strInfo,
      std::string(60000, 'A'),
  };
  const int nSocket = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(nSocket, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(nHostPort));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (const std::string& datagram : kDatagrams)
    sendto(nSocket, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  close(nSocket);

  // Well-formed INFO requests of the server whose bodies make no sense.
  for (const std::string& body : {std::string("not xml at all"), std::string("<inf><cmd>9999</cmd></inf>"),
                                  "<inf><cmd>2034</cmd><id>" + strConf + "</id></inf>",
                                  "<inf><cmd>2031</cmd><id>" + strConf + "</id><res>0</res></inf>"})
    Control("send " + strConf + " " + body);

  EXPECT_EQ("0", Call("info 1", kQueryInfo));
  EXPECT_EQ("0", XPath(Event(kNtfInfo), "/wem/result"));
  InviteAndJoin("802");
  EXPECT_TRUE(m_pHost->Untaken("event ").empty()) << "garbage raised notifications\n" << Transcripts();
  EXPECT_EQ(0, StopAll()) << "wemhost survived to a clean exit";
}

}  // namespace
}  // namespace tools_e2e
