/*
 * Drives the two tools for the end-to-end tests: it starts them, writes command lines to their
 * inputs and picks the answers out of their outputs by prefix. The server starts first, because
 * its announced address goes into the settings document that the host receives before the login.
 * Commands to the host are answered by a "return" line and later by "event" lines, which Call and
 * Event take separately. Each helper consumes what it matches, so a test can check at its end that
 * nothing unexpected is left over.
 */
#include "tools_e2e/ToolsFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include <pugixml.hpp>

#include "tools/wemhost/HostLines.h"

namespace tools_e2e {

namespace {

// What follows "sip-listen " on the first line of a tool.
std::string ListenAddress(CToolProcess& process) {
  const std::string strLine = process.Take("sip-listen ", kWaitMs);
  return strLine.empty() ? "" : strLine.substr(std::string("sip-listen ").size());
}

}  // namespace

std::string SettingsXml(const Account& account, const std::string& server) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("system-settings");
  root.append_child("log-switch").append_child("wem").text() = "1";
  const std::pair<const char*, std::string> kElems[] = {
      {"user-uri", account.strUserUri},     {"password", account.strAccountPassword},
      {"inner-key", account.strInnerKey},   {"proxy-ip", server},
      {"access-number", "8800"},            {"uc-number", account.strNumber},
      {"uc-password", account.strPassword}};
  for (const auto& elem : kElems) root.append_child(elem.first).text() = elem.second.c_str();
  std::ostringstream text;
  doc.save(text, "", pugi::format_raw | pugi::format_no_declaration);
  return text.str();
}

std::string XPath(const std::string& xml, const char* path) {
  pugi::xml_document doc;
  if (!doc.load_string(xml.c_str())) return "";
  // The result is text even for numbers: count(//attendee) over two attendees gives "2". An empty
  // document from a failed Event gives "" too, so the caller's comparison fails as well.
  return pugi::xpath_query(path).evaluate_string(doc);
}

int ClosedUdpPort() {
  const int nSocket = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t nLen = sizeof addr;
  int nPort = 0;
  // The port in addr is still 0, which lets the system choose a free one; getsockname then reads
  // it back. The result stays 0 if either call fails.
  if (bind(nSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(nSocket, reinterpret_cast<sockaddr*>(&addr), &nLen) == 0)
    nPort = ntohs(addr.sin_port);
  close(nSocket);
  return nPort;
}

void CToolsTest::StartServer(const std::vector<std::string>& args) {
  std::vector<std::string> vecArgs{"--listen", m_strListen, "--user", std::string(kNumber) + ":" + kPassword};
  vecArgs.insert(vecArgs.end(), args.begin(), args.end());
  m_pServer = std::make_unique<CToolProcess>(CONFSIM_PATH, vecArgs);
  // A failed ASSERT leaves only this method, so callers have to look at HasFatalFailure before
  // they go on, as StartBoth does.
  ASSERT_TRUE(m_pServer->Started());
  m_strServer = ListenAddress(*m_pServer);
  ASSERT_FALSE(m_strServer.empty()) << "confsim did not bind\n" << m_pServer->Transcript();
}

void CToolsTest::StartHost(const std::vector<std::string>& args, const Account* account, const std::string& server) {
  std::vector<std::string> vecArgs{"--listen", m_strListen};
  vecArgs.insert(vecArgs.end(), args.begin(), args.end());
  m_pHost = std::make_unique<CToolProcess>(WEMHOST_PATH, vecArgs);
  ASSERT_TRUE(m_pHost->Started());
  m_strHost = ListenAddress(*m_pHost);
  ASSERT_FALSE(m_strHost.empty()) << "wemhost did not bind\n" << m_pHost->Transcript();
  // Take matches on the prefix alone, but the comparison covers the whole line, so another module
  // number fails here.
  ASSERT_EQ("module 18", m_pHost->Take("module ", kWaitMs)) << m_pHost->Transcript();
  if (!account) return;
  // The settings go before the login, and both must return 0. An explicit server lets a test point
  // the host elsewhere than at the running confsim.
  EXPECT_EQ("0", Call("host 0x60001 " + SettingsXml(*account, server.empty() ? m_strServer : server), kSettings));
  EXPECT_EQ("0", Call("login", kLogin));
}

void CToolsTest::StartBoth(const std::vector<std::string>& serverArgs, const std::vector<std::string>& hostArgs) {
  StartServer(serverArgs);
  if (HasFatalFailure()) return;
  const Account account;
  StartHost(hostArgs, &account);
}

int CToolsTest::StopAll() {
  // The host is ended while confsim still runs. A second call finds both pointers null and returns
  // -1, so TearDown may follow a test's own StopAll.
  const int nExit = m_pHost ? m_pHost->Finish(kWaitMs) : -1;
  m_pHost.reset();
  m_pServer.reset();
  return nExit;
}

std::string CToolsTest::Call(const std::string& line, int code) {
  // The trailing space makes the code match as a whole word, not as the start of a longer one. The
  // rest of the line is the result, such as "0" or "0 <wem>...".
  const std::string strPrefix = "return " + wemhost::FormatCode(code) + " ";
  if (!m_pHost || !m_pHost->Send(line)) {
    ADD_FAILURE() << "wemhost does not take input: " << line;
    return "";
  }
  const std::string strLine = m_pHost->Take(strPrefix, kWaitMs);
  if (strLine.empty()) {
    ADD_FAILURE() << "expected \"" << strPrefix << "...\" for: " << line << "\n" << Transcripts();
    return "";
  }
  return strLine.substr(strPrefix.size());
}

std::string CToolsTest::Event(int code, int timeoutMs) {
  const std::string strPrefix = "event " + wemhost::FormatCode(code);
  const std::string strLine = m_pHost ? m_pHost->Take(strPrefix, timeoutMs) : "";
  if (strLine.empty()) {
    ADD_FAILURE() << "expected \"" << strPrefix << " ...\" within " << timeoutMs << " ms\n" << Transcripts();
    return "";
  }
  // The prefix has no trailing space, so an event without a document still matches; the + 1 skips
  // the space before a document.
  return strLine.size() > strPrefix.size() ? strLine.substr(strPrefix.size() + 1) : "";
}

void CToolsTest::Control(const std::string& line) {
  ASSERT_TRUE(m_pServer && m_pServer->Send(line)) << "confsim does not take input: " << line;
  // confsim applies its control lines in order and acknowledges none: once it has listed its one
  // user, line is in effect, and a request sent now cannot overtake it.
  ASSERT_TRUE(m_pServer->Send("list-users"));
  // Takes the one "user" line that this call caused. If list-users printed two, the second would
  // satisfy the next Control before its own line was applied.
  ASSERT_FALSE(ServerLine("user ", kWaitMs).empty()) << "confsim did not take: " << line;
}

std::string CToolsTest::ServerLine(const std::string& prefix, int timeoutMs) {
  const std::string strLine = m_pServer ? m_pServer->Take(prefix, timeoutMs) : "";
  if (strLine.empty()) ADD_FAILURE() << "expected confsim line \"" << prefix << "...\"\n" << Transcripts();
  return strLine;
}

std::string CToolsTest::CreateInMeeting() {
  // Expects local id 1, so this has to be the first conference of the host process. The created
  // and joined events are consumed here, leaving later joins to the test's own invitations.
  EXPECT_EQ("0 <wem><id>1</id></wem>", Call("create subject=\"Weekly sync\" chairman=800 size=8", kCreate));
  EXPECT_EQ("0", XPath(Event(kNtfCreated), "/wem/result"));
  EXPECT_EQ(kNumber, XPath(Event(kNtfJoined), "/wem/attendee/no"));
  // "reply 2002 to 800 res 1 conf 1001": the server's id is the last word.
  const std::string strCreated = ServerLine("reply 2002 ");
  // The example line gives "1001". If no line came, rfind returns npos, the + 1 wraps to 0 and the
  // result is "".
  return strCreated.substr(strCreated.rfind(' ') + 1);
}

void CToolsTest::InviteAndJoin(const std::string& number) {
  EXPECT_EQ("0", Call("invite 1 " + number, kInvite));
  EXPECT_EQ("0", XPath(Event(kNtfInvited), "/wem/result"));
  EXPECT_EQ(number, XPath(Event(kNtfJoined), "/wem/attendee/no"));
}

std::string CToolsTest::Transcripts() {
  return "  wemhost:\n" + (m_pHost ? m_pHost->Transcript() : "") + "  confsim:\n" +
         (m_pServer ? m_pServer->Transcript() : "");
}

}  // namespace tools_e2e
