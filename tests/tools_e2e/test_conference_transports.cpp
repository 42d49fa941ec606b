// A whole conference between wemhost and confsim over TCP, over TLS and through a kamailio
// proxy: a 600-attendee invite and the server's attendee list, far past what one datagram should
// carry, and the 600 joins the server sends back. TLS certificates are made for the run; a CA or
// name that does not match is refused and the command ends with one transport error. A stranger
// holding hundreds of connections to both ends takes none of the slots the conference needs. A
// proxy over TLS carries the server's requests back on the host's own connection, and a proxy
// that closes that connection under a waiting command costs the command one more sending, not
// the conference.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/FindProgram.h"
#include "sip_tcp/TestCerts.h"
#include "tools/wemhost/HostLines.h"
#include "tools_e2e/ToolsFixture.h"

namespace tools_e2e {
namespace {

std::string InviteLine(int count) {
  std::string strLine = "invite 1";
  for (int i = 0; i < count; ++i) strLine += " " + std::to_string(2000000 + i) + ":1";
  return strLine;
}

// 127.0.0.1:port.
sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// A port free on 127.0.0.1 for both UDP and TCP (bound, read back, closed).
int FreeUdpAndTcpPort() {
  for (int nTry = 0; nTry < 50; ++nTry) {
    const int nUdp = socket(AF_INET, SOCK_DGRAM, 0);
    const int nTcp = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = Loopback(0);
    socklen_t nLen = sizeof(addr);
    int nPort = 0;
    if (bind(nUdp, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        getsockname(nUdp, reinterpret_cast<sockaddr*>(&addr), &nLen) == 0 &&
        bind(nTcp, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0)
      nPort = ntohs(addr.sin_port);
    close(nUdp);
    close(nTcp);
    if (nPort) return nPort;
  }
  return 0;
}

// Whether something has bound UDP port on 127.0.0.1 within timeoutMs: a proxy that prints its
// addresses before it binds them is ready only then.
bool WaitBound(int port, int timeoutMs) {
  for (int nWaited = 0; nWaited < timeoutMs; nWaited += 20) {
    const int nUdp = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in addr = Loopback(port);
    const bool bFree = bind(nUdp, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
    close(nUdp);
    if (!bFree) return true;
    usleep(20000);
  }
  return false;
}

// Whether something accepts TCP connections on port of 127.0.0.1 within timeoutMs.
bool WaitListening(int port, int timeoutMs) {
  for (int nWaited = 0; nWaited < timeoutMs; nWaited += 20) {
    const int nTcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in addr = Loopback(port);
    const bool bAccepted = connect(nTcp, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
    close(nTcp);
    if (bAccepted) return true;
    usleep(20000);
  }
  return false;
}

// kamailio on the configuration kept beside these tests, with the listeners and defines of args.
// kamailio stops its workers on SIGTERM; killed alone, its main process would leave them. So it
// gets SIGTERM however the test ends.
class CKamailio {
 public:
  CKamailio(const std::string& path, const std::vector<std::string>& args) : m_process(path, WithConfig(args), true) {}
  ~CKamailio() { Stop(); }
  bool Started() const { return m_process.Started(); }
  // Its exit status, or -1 when it does not end in time.
  int Stop() {
    m_process.Signal(SIGTERM);
    return m_process.WaitForExit(kWaitMs);
  }
  CToolProcess& Process() { return m_process; }

  // "NAME=\"text\"": a define whose value is a string in the configuration.
  static std::string Define(const std::string& name, const std::string& text) { return name + "=\"" + text + "\""; }

 private:
  static std::vector<std::string> WithConfig(const std::vector<std::string>& args) {
    std::vector<std::string> vecArgs{"-f", KAMAILIO_CFG, "-DD", "-E", "-Y", ::testing::TempDir()};
    vecArgs.insert(vecArgs.end(), args.begin(), args.end());
    return vecArgs;
  }

  CToolProcess m_process;
};

// Whether kamailio loads the configuration with TLS on: false without its TLS module.
bool KamailioHasTls(const std::string& path, const TestCerts& certs) {
  CToolProcess check(path, {"-c", "-f", KAMAILIO_CFG, "-A", CKamailio::Define("SERVER", "sip:127.0.0.1:1"), "-A",
                            CKamailio::Define("HOST", "sip:127.0.0.1:2"), "-A",
                            CKamailio::Define("TLS_CERT", certs.strServer), "-A",
                            CKamailio::Define("TLS_KEY", certs.strServerKey)},
                     true);
  return check.Started() && check.WaitForExit(kWaitMs) == 0;
}

// count TCP connections opened from fromIp to address (IP:PORT), left as they are: held open
// until the result is destroyed, whatever the other end makes of them.
struct HeldConnections {
  std::vector<int> vecFds;
  ~HeldConnections() {
    for (int nFd : vecFds) close(nFd);
  }
};
std::unique_ptr<HeldConnections> HoldConnections(const std::string& address, const char* fromIp, int count) {
  auto pHeld = std::make_unique<HeldConnections>();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(atoi(address.substr(address.rfind(':') + 1).c_str())));
  inet_pton(AF_INET, address.substr(0, address.rfind(':')).c_str(), &to.sin_addr);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, fromIp, &from.sin_addr);
  std::vector<pollfd> vecPending;
  for (int i = 0; i < count; ++i) {
    // Opened at once and then waited for together: past the backlog a SYN is retried later.
    const int nFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (nFd < 0) return nullptr;
    pHeld->vecFds.push_back(nFd);
    if (bind(nFd, reinterpret_cast<const sockaddr*>(&from), sizeof(from)) != 0) return nullptr;
    if (connect(nFd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0 && errno != EINPROGRESS) return nullptr;
    vecPending.push_back({nFd, POLLOUT, 0});
  }
  // Every one connected (and perhaps closed by the other end) before the conference starts.
  for (int nRound = 0; nRound < 300 && !vecPending.empty(); ++nRound) {
    if (poll(vecPending.data(), vecPending.size(), 100) < 0) return nullptr;
    vecPending.erase(std::remove_if(vecPending.begin(), vecPending.end(), [](const pollfd& fd) { return fd.revents != 0; }),
                     vecPending.end());
  }
  return vecPending.empty() ? std::move(pHeld) : nullptr;
}

// The first bytes address (IP:PORT) answers an OPTIONS sent on a TCP connection from fromIp; ""
// when it closed the connection without a word or said nothing within the wait.
std::string AnswerToOptionsFrom(const std::string& address, const char* fromIp) {
  const std::string strIp = address.substr(0, address.rfind(':'));
  const int nPort = atoi(address.substr(address.rfind(':') + 1).c_str());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(nPort));
  inet_pton(AF_INET, strIp.c_str(), &to.sin_addr);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, fromIp, &from.sin_addr);
  const int nFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (nFd < 0) return "";
  const timeval wait{kWaitMs / 1000, 0};
  setsockopt(nFd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  std::string strAnswer;
  sockaddr_in bound{};
  socklen_t nBound = sizeof(bound);
  if (bind(nFd, reinterpret_cast<const sockaddr*>(&from), sizeof(from)) == 0 &&
      connect(nFd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0 &&
      getsockname(nFd, reinterpret_cast<sockaddr*>(&bound), &nBound) == 0) {
    const std::string strFrom = std::string(fromIp) + ":" + std::to_string(ntohs(bound.sin_port));
    const std::string strOptions = "OPTIONS sip:" + address + " SIP/2.0\r\nVia: SIP/2.0/TCP " + strFrom +
                                   ";branch=z9hG4bK-allowed-1\r\nMax-Forwards: 70\r\nFrom: <sip:probe@" + strFrom +
                                   ">;tag=1\r\nTo: <sip:" + address + ">\r\nCall-ID: allowed-1@" + fromIp +
                                   "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    char buffer[64];
    const ssize_t nRead = send(nFd, strOptions.data(), strOptions.size(), MSG_NOSIGNAL) > 0
                              ? recv(nFd, buffer, sizeof(buffer), 0) : -1;
    if (nRead > 0) strAnswer.assign(buffer, static_cast<size_t>(nRead));
  }
  close(nFd);
  return strAnswer;
}

class ConferenceTransports : public CToolsTest {
 protected:
  // Makes the certificates, or skips the test without the openssl tool.
  void MakeCerts() {
    std::string strWhy;
    if (!MakeTestCerts(&m_certs, &strWhy)) GTEST_SKIP() << strWhy;
  }
  void TearDown() override {
    CToolsTest::TearDown();
    RemoveTestCerts(m_certs);
  }
  // confsim with TLS and extra args; its TLS address.
  std::string StartTlsServer(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> vecArgs{"--join-delay", "50", "--tls-cert", m_certs.strServer,
                                     "--tls-key", m_certs.strServerKey};
    vecArgs.insert(vecArgs.end(), extra.begin(), extra.end());
    StartServer(vecArgs);
    const std::string strLine = m_pServer ? m_pServer->Take("tls-listen ", kWaitMs) : "";
    EXPECT_FALSE(strLine.empty()) << Transcripts();
    return strLine.substr(strLine.find(' ') + 1);
  }
  void PlayConference(int count = 600) {
    CreateInMeeting();
    EXPECT_EQ("0", Call(InviteLine(count), kInvite));
    const std::string strInvited = Event(kNtfInvited);
    EXPECT_EQ("0", XPath(strInvited, "/wem/result"));
    EXPECT_EQ(std::to_string(count), XPath(strInvited, "count(/wem/attendee-list/attendee)"));
    // Each joins by a server request, on the connection the host opened.
    for (int i = 0; i < count && !HasFailure(); ++i) EXPECT_NE("", XPath(Event(kNtfJoined), "/wem/attendee/no"));
    EXPECT_EQ("0", Call("attendees 1", kQueryAttendees));
    const std::string strAttendees = Event(kNtfAttendees);
    EXPECT_EQ(std::to_string(count + 1), XPath(strAttendees, "count(/wem/attendee-list/attendee)"));
    EXPECT_EQ("0", Call("info 1", kQueryInfo));
    EXPECT_EQ("0", XPath(Event(kNtfInfo), "/wem/result"));
    EXPECT_EQ("0", Call("kick 1 2000007", kKick));
    EXPECT_EQ("0", XPath(Event(kNtfKicked), "/wem/result"));
    EXPECT_EQ("0", Call("terminate 1", kTerminate));
    EXPECT_EQ("0", XPath(Event(kNtfTerminated), "/wem/result"));
    EXPECT_TRUE(m_pHost->Untaken("error ").empty()) << Transcripts();
    EXPECT_EQ(0, StopAll());
  }

  // Finds kamailio (m_strKamailio), makes the certificates and tells whether kamailio has its TLS
  // module (m_bKamailioTls); skips the test without kamailio or openssl, or without the module
  // when needTls.
  void FindKamailio(bool needTls) {
    m_strKamailio = FindProgram("kamailio");
    if (m_strKamailio.empty()) GTEST_SKIP() << "kamailio is not installed";
    MakeCerts();
    if (IsSkipped()) return;
    m_bKamailioTls = KamailioHasTls(m_strKamailio, m_certs);
    if (needTls && !m_bKamailioTls) GTEST_SKIP() << "kamailio has no TLS module (kamailio-tls-modules)";
  }
  // kamailio between the host and confsim at server (IP:PORT, over TLS when tls), on a free port
  // over TCP (the server's requests over UDP) or TLS (with the test certificate), with extra
  // arguments; the host then logs in through it. Null, with a failure, when it does not start.
  std::unique_ptr<CKamailio> LogInThroughProxy(bool tls, const std::string& server,
                                               const std::vector<std::string>& extra = {}) {
    const int nPort = FreeUdpAndTcpPort();
    const std::string strProxy = "127.0.0.1:" + std::to_string(nPort);
    const std::string strTransport = tls ? ";transport=tls" : "";
    std::vector<std::string> vecArgs{"-A", CKamailio::Define("SERVER", "sip:" + server + strTransport),
                                     "-A", CKamailio::Define("HOST", "sip:" + m_strHost + strTransport)};
    if (tls)
      vecArgs.insert(vecArgs.end(), {"-l", "tls:" + strProxy, "-A", CKamailio::Define("TLS_CERT", m_certs.strServer),
                                     "-A", CKamailio::Define("TLS_KEY", m_certs.strServerKey)});
    else
      vecArgs.insert(vecArgs.end(), {"-l", "tcp:" + strProxy, "-l", "udp:" + strProxy});
    vecArgs.insert(vecArgs.end(), extra.begin(), extra.end());
    auto pProxy = std::make_unique<CKamailio>(m_strKamailio, vecArgs);
    if (nPort == 0 || !pProxy->Started() || !WaitListening(nPort, kWaitMs)) {
      ADD_FAILURE() << "kamailio did not start on " << strProxy << "\n" << pProxy->Process().Transcript();
      return nullptr;
    }
    const Account account;
    EXPECT_EQ("0", Call("host 0x60001 " + SettingsXml(account, strProxy + (tls ? ";transport=tls" : ";transport=tcp")),
                        kSettings));
    EXPECT_EQ("0", Call("login", kLogin));
    return pProxy;
  }

  TestCerts m_certs;
  std::string m_strKamailio;
  bool m_bKamailioTls = false;
};

TEST_F(ConferenceTransports, WholeConferenceOverTcp) {
  StartServer({"--join-delay", "50"});
  ASSERT_FALSE(HasFatalFailure());
  const Account account;
  StartHost({"--transport", "tcp"}, &account);
  ASSERT_FALSE(HasFatalFailure());
  PlayConference();
}

// Idle connections from another address (loopback takes any of 127/8) to both ends: they once
// took every slot, the host's own connection to its server too, and a host on UDP could not
// move its large invite to TCP.
TEST_F(ConferenceTransports, WholeConferenceWhileAStrangerHoldsConnectionsToBothEnds) {
  for (const bool bTcp : {true, false}) {
    SCOPED_TRACE(bTcp ? "host over TCP" : "host over UDP, its large invite over TCP");
    StartServer({"--join-delay", "20"});
    ASSERT_FALSE(HasFatalFailure());
    const std::unique_ptr<HeldConnections> pAtServer = HoldConnections(m_strServer, "127.0.0.2", 300);
    ASSERT_TRUE(pAtServer);
    const Account account;
    StartHost(bTcp ? std::vector<std::string>{"--transport", "tcp"} : std::vector<std::string>{}, &account);
    ASSERT_FALSE(HasFatalFailure());
    const std::unique_ptr<HeldConnections> pAtHost = HoldConnections(m_strHost, "127.0.0.2", 300);
    ASSERT_TRUE(pAtHost);
    PlayConference(300);
  }
}

// Besides the server, only the peers wemhost is told to allow may connect and be answered.
TEST_F(ConferenceTransports, HostAnswersAnAllowedPeerAndClosesOnAStranger) {
  StartHost({"--allow-peer", "127.0.0.3"});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(AnswerToOptionsFrom(m_strHost, "127.0.0.3").substr(0, 12), "SIP/2.0 200 ") << Transcripts();
  EXPECT_EQ(AnswerToOptionsFrom(m_strHost, "127.0.0.2"), "") << "a stranger";
}

TEST_F(ConferenceTransports, WholeConferenceOverTls) {
  MakeCerts();
  if (IsSkipped()) return;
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
  MakeCerts();
  if (IsSkipped()) return;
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

// The certificate recipe of README.md, read from between its markers and run as it stands, serves
// a TLS conference with the same file given to wemhost as its authority.
TEST_F(ConferenceTransports, ReadmeCertificateRecipeServesTls) {
  if (FindProgram("openssl").empty()) GTEST_SKIP() << "the openssl tool is not installed";
  std::ifstream readme(WEM_SOURCE_DIR "/README.md");
  const std::string strReadme((std::istreambuf_iterator<char>(readme)), std::istreambuf_iterator<char>());
  const size_t nMark = strReadme.find("<!-- tls-certificate -->\n```sh\n");
  const size_t nEnd = strReadme.find("```\n<!-- /tls-certificate -->", nMark);
  ASSERT_TRUE(nMark != std::string::npos && nEnd != std::string::npos) << "no marked recipe in README.md";
  const size_t nStart = strReadme.find('\n', strReadme.find("```sh", nMark)) + 1;
  const std::string strRecipe = strReadme.substr(nStart, nEnd - nStart);

  std::string strDir = ::testing::TempDir() + "readme-tls-XXXXXX";
  ASSERT_NE(mkdtemp(strDir.data()), nullptr);
  m_certs.strDir = strDir;  // removed with the test's other certificates
  std::ofstream(strDir + "/recipe.sh") << strRecipe;
  const std::string strRun = "cd '" + strDir + "' && sh -e recipe.sh > recipe.log 2>&1";
  ASSERT_EQ(std::system(strRun.c_str()), 0) << "the recipe failed:\n" << strRecipe;

  StartServer({"--tls-cert", strDir + "/cert.pem", "--tls-key", strDir + "/key.pem"});
  ASSERT_FALSE(HasFatalFailure());
  const std::string strLine = m_pServer->Take("tls-listen ", kWaitMs);
  ASSERT_FALSE(strLine.empty()) << Transcripts();
  const Account account;
  StartHost({"--tls-ca", strDir + "/cert.pem"}, &account, strLine.substr(strLine.find(' ') + 1) + ";transport=tls");
  ASSERT_FALSE(HasFatalFailure());
  CreateInMeeting();
  EXPECT_EQ("0", Call("terminate 1", kTerminate));
  EXPECT_EQ("0", XPath(Event(kNtfTerminated), "/wem/result"));
  EXPECT_TRUE(m_pHost->Untaken("error ").empty()) << Transcripts();
}

// Through a real proxy, plain and moving requests over 1,300 bytes to TCP (RFC 3261 18.1.1),
// with the configuration kept beside this test.
TEST_F(ConferenceTransports, WholeConferenceThroughKamailio) {
  const std::string strKamailio = FindProgram("kamailio");
  if (strKamailio.empty()) GTEST_SKIP() << "kamailio is not installed";
  for (bool bMoveLarge : {false, true}) {
    SCOPED_TRACE(bMoveLarge ? "udp_mtu=1300, udp_mtu_try_proto=TCP" : "plain");
    StartServer({"--join-delay", "50"});
    ASSERT_FALSE(HasFatalFailure());
    StartHost();
    ASSERT_FALSE(HasFatalFailure());
    const int nProxy = FreeUdpAndTcpPort();
    ASSERT_GT(nProxy, 0);
    const std::string strProxy = "127.0.0.1:" + std::to_string(nProxy);
    std::vector<std::string> vecArgs{"-l", "udp:" + strProxy, "-l", "tcp:" + strProxy,
                                     "-A", CKamailio::Define("SERVER", "sip:" + m_strServer),
                                     "-A", CKamailio::Define("HOST", "sip:" + m_strHost)};
    if (bMoveLarge) vecArgs.insert(vecArgs.end(), {"-A", "MOVE_LARGE_TO_TCP"});
    CKamailio proxy(strKamailio, vecArgs);
    ASSERT_TRUE(proxy.Started());
    ASSERT_TRUE(WaitBound(nProxy, kWaitMs)) << proxy.Process().Transcript();
    const Account account;
    EXPECT_EQ("0", Call("host 0x60001 " + SettingsXml(account, strProxy), kSettings));
    EXPECT_EQ("0", Call("login", kLogin));
    PlayConference();
    EXPECT_GE(proxy.Stop(), 0) << proxy.Process().Transcript();
    if (HasFailure()) ADD_FAILURE() << "kamailio:\n" << proxy.Process().Transcript();
  }
}

// Both hops over TLS: the host verifies the proxy, the proxy's connection carries the server's
// requests (the joins) back to the host, and confsim opens its own connection to the proxy for
// them, verifying it by --tls-ca. Without that authority confsim opens no TLS connection, so the
// chairman's join ends at confsim as a transport error and never reaches the host.
TEST_F(ConferenceTransports, WholeConferenceThroughATlsProxy) {
  FindKamailio(true);
  if (IsSkipped()) return;
  for (const bool bServerTrustsProxy : {true, false}) {
    SCOPED_TRACE(bServerTrustsProxy ? "confsim --tls-ca the proxy's CA" : "confsim without --tls-ca");
    const std::vector<std::string> vecTrust{"--tls-ca", m_certs.strCa};
    const std::string strServerTls = StartTlsServer(bServerTrustsProxy ? vecTrust : std::vector<std::string>{});
    ASSERT_FALSE(HasFatalFailure());
    StartHost({"--tls-ca", m_certs.strCa});
    ASSERT_FALSE(HasFatalFailure());
    const std::unique_ptr<CKamailio> pProxy = LogInThroughProxy(true, strServerTls);
    ASSERT_TRUE(pProxy);
    if (bServerTrustsProxy) {
      PlayConference(100);
    } else {
      EXPECT_EQ("0 <wem><id>1</id></wem>", Call("create chairman=800 subject=x size=4", kCreate));
      EXPECT_EQ("0", XPath(Event(kNtfCreated), "/wem/result"));
      EXPECT_NE("", ServerLine("transport-error 2030 "));
      EXPECT_TRUE(m_pHost->Untaken("event " + wemhost::FormatCode(kNtfJoined)).empty()) << Transcripts();
      StopAll();
    }
    EXPECT_GE(pProxy->Stop(), 0) << pProxy->Process().Transcript();
    if (HasFailure()) ADD_FAILURE() << "kamailio:\n" << pProxy->Process().Transcript();
  }
}

// kamailio closes the host's connection on the kick's arrival, before passing it on: the host
// sends the kick once more on a new connection, and the kick gets the server's answer. The
// closed connection once ended the whole conference with a transport error.
TEST_F(ConferenceTransports, ProxyDroppingTheHostsConnectionIsNotTheConferenceEnding) {
  FindKamailio(false);
  if (IsSkipped()) return;
  for (const bool bTls : {false, true}) {
    SCOPED_TRACE(bTls ? "over TLS" : "over TCP");
    if (bTls && !m_bKamailioTls) {
      std::printf("kamailio has no TLS module (kamailio-tls-modules): the TLS row is not run\n");
      continue;
    }
    const std::string strServer = bTls ? StartTlsServer({"--tls-ca", m_certs.strCa}) : "";
    if (!bTls) StartServer({"--join-delay", "50"});
    ASSERT_FALSE(HasFatalFailure());
    StartHost(bTls ? std::vector<std::string>{"--tls-ca", m_certs.strCa} : std::vector<std::string>{});
    ASSERT_FALSE(HasFatalFailure());
    const std::unique_ptr<CKamailio> pProxy =
        LogInThroughProxy(bTls, bTls ? strServer : m_strServer, {"-A", "DROP_HOST_AT_KICK"});
    ASSERT_TRUE(pProxy);
    CreateInMeeting();
    InviteAndJoin("2000007");

    EXPECT_EQ("0", Call("kick 1 2000007", kKick));
    EXPECT_EQ("0", XPath(Event(kNtfKicked), "/wem/result"));
    EXPECT_NE("", pProxy->Process().TakeContaining("closing the host's connection at its kick", kWaitMs))
        << "the proxy kept the connection: nothing was tested\n" << pProxy->Process().Transcript();
    EXPECT_NE("", ServerLine("recv 2007 "));
    EXPECT_TRUE(m_pServer->Untaken("recv 2007 ").empty()) << "the kick reached the server twice\n" << Transcripts();
    // The conference goes on: the next command is served, and only its terminate ends it.
    EXPECT_EQ("0", Call("terminate 1", kTerminate));
    EXPECT_EQ("0", XPath(Event(kNtfTerminated), "/wem/result"));
    EXPECT_TRUE(m_pHost->Untaken("event " + wemhost::FormatCode(kNtfEnded)).empty()) << Transcripts();
    EXPECT_TRUE(m_pHost->Untaken("error ").empty()) << Transcripts();
    EXPECT_EQ(0, StopAll());
    EXPECT_GE(pProxy->Stop(), 0) << pProxy->Process().Transcript();
    if (HasFailure()) ADD_FAILURE() << "kamailio:\n" << pProxy->Process().Transcript();
  }
}

}  // namespace
}  // namespace tools_e2e
