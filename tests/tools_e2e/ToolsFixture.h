// wemhost and confsim as separate processes on loopback, driven through their line protocols.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/WireNames.h"
#include "tools_e2e/ToolProcess.h"

namespace tools_e2e {

constexpr int kWaitMs = 5000;

// ---- host codes and results, from the protocol's names rather than from the service ----
using wire::kCreate, wire::kInvite, wire::kKick, wire::kModifyRight, wire::kPlay, wire::kStop,
    wire::kTerminate, wire::kList, wire::kQueryInfo, wire::kQueryAttendees;
using wire::kSettings, wire::kLogin;
using wire::kNtfCreated, wire::kNtfInvited, wire::kNtfKicked, wire::kNtfRight, wire::kNtfPlayed,
    wire::kNtfStopped, wire::kNtfBgFailed, wire::kNtfBgOver, wire::kNtfJoined,
    wire::kNtfCondition4, wire::kNtfCondition3, wire::kNtfLeft, wire::kNtfEnded,
    wire::kNtfTerminated, wire::kNtfList, wire::kNtfInfo, wire::kNtfAttendees;
using wire::kErrConfNotExist, wire::kErrAttendeeNotExist;

// ---- the account confsim knows ----
constexpr const char* kNumber = "800";
constexpr const char* kPassword = "secret";

// What a settings document holds; the defaults make a plain account of kNumber.
struct Account {
  std::string strNumber = kNumber;
  std::string strPassword = kPassword;
  std::string strUserUri = "alice";
  std::string strAccountPassword = "-";
  std::string strInnerKey = "0123456789abcdefghijklmnopq";
};

// The system-settings document for account on the conference server at server (IP:PORT).
std::string SettingsXml(const Account& account, const std::string& server);
// The string value of an XPath expression over xml ("/wem/result", "count(//attendee)"); "" when
// the node is absent or xml does not parse.
std::string XPath(const std::string& xml, const char* path);
// A UDP port on 127.0.0.1 that nobody listens on (bound, read back, closed).
int ClosedUdpPort();

class CToolsTest : public ::testing::Test {
 protected:
  void TearDown() override { StopAll(); }

  // Starts confsim on m_strListen with extra args; its address is m_strServer.
  void StartServer(const std::vector<std::string>& args = {});
  // Starts wemhost on m_strListen with extra args; its address is m_strHost. With account, also
  // sends the settings for server (m_strServer when "") and the login.
  void StartHost(const std::vector<std::string>& args = {}, const Account* account = nullptr,
                 const std::string& server = "");
  // Both, with the default account.
  void StartBoth(const std::vector<std::string>& serverArgs = {}, const std::vector<std::string>& hostArgs = {});
  // Ends both processes: wemhost's exit status, or -1 when it was not running or hung.
  int StopAll();

  // Sends a line to wemhost and takes its "return CODE" line: what follows the code.
  std::string Call(const std::string& line, int code);
  // Takes the next "event CODE" line of wemhost: its document.
  std::string Event(int code, int timeoutMs = kWaitMs);
  // Sends a control line to confsim.
  void Control(const std::string& line);
  // Takes the next confsim line starting with prefix.
  std::string ServerLine(const std::string& prefix, int timeoutMs = kWaitMs);
  // Creates a conference with chairman kNumber and waits for the chairman's join: its server id.
  std::string CreateInMeeting();
  // Invites number to conference 1 and waits for the invitation's result and the join.
  void InviteAndJoin(const std::string& number);
  // Both transcripts, for failure messages.
  std::string Transcripts();

  std::unique_ptr<CToolProcess> m_pServer;
  std::unique_ptr<CToolProcess> m_pHost;
  std::string m_strListen = "127.0.0.1:0";   // what both tools are told to bind
  std::string m_strServer;   // IP:PORT of confsim
  std::string m_strHost;     // IP:PORT of wemhost
};

}  // namespace tools_e2e
