// The TLS transport against raw OpenSSL ends, with certificates made for the run: the server's
// certificate verified against the CA and the name we connected to, the optional client
// certificate, server requests accepted only on a connection whose peer proved that name, and
// connections to the TLS port screened and held to the first-message deadline.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/SipMessage.h"
#include "platform/TlsSession.h"
#include "tests/sip_tcp/StreamPeer.h"
#include "tests/sip_tcp/TestCerts.h"
#include "tests/sip_tcp/TlsPeer.h"
#include "tests/sip_udp/UdpTestKit.h"

namespace {

const char kBody[] = "<inf><cmd>2031</cmd><id>9</id></inf>";

// Returns what SipInfoSend gives, which the tests check to be above 0 and then use as the
// transaction id to wait on. The -100 for a message that could not be built fails that same check.
long SendInfoTo(const std::string& uri) {
  SipMessage* pMsg = nullptr;
  if (SipInfoBuild(&pMsg, uri.c_str(), "sip:8001@127.0.0.1") != 0) return -100;
  SipMsgSetContentType(pMsg, "text/xml");
  // The -1 leaves out the literal's terminating NUL, which would otherwise travel as a body byte.
  SipMsgSetBody(pMsg, kBody, sizeof(kBody) - 1);
  return SipInfoSend(pMsg);
}

std::string ServerInfoOverTls(int localPort, int stackPort, const std::string& branch) {
  return InfoText("127.0.0.1:" + std::to_string(localPort), "127.0.0.1:" + std::to_string(stackPort), "TLS", branch,
                  kBody);
}

class TlsStackTest : public UdpStackTest {
 protected:
  // A skip here keeps the test body from running, but TearDown still follows, so RemoveTestCerts
  // also gets m_certs after a failed MakeTestCerts.
  void SetUp() override {
    std::string strWhy;
    if (!MakeTestCerts(&m_certs, &strWhy)) GTEST_SKIP() << strWhy;
  }
  // The base teardown runs first, while the certificate files still exist.
  void TearDown() override {
    UdpStackTest::TearDown();
    RemoveTestCerts(m_certs);
  }

  // The stack reaches server over TLS: an INFO, answered 200 on the connection the stack opened,
  // served with the certificate for 127.0.0.1; that connection in *peer.
  void ReachOverTls(StreamListener& server, std::unique_ptr<TlsPeer>* peer) {
    const long lId = SendInfoTo(TlsUri(server));
    *peer = TlsPeer::Serve(server.Accept(2000), m_certs.strServer, m_certs.strServerKey);
    ASSERT_TRUE(*peer);
    ASSERT_TRUE((*peer)->Send(ResponseTo((*peer)->ReadMessage(2000), 200)));
    ASSERT_EQ(m_sink.WaitForTrans(lId, 1, 2000).size(), 1u);
  }
  static std::string TlsUri(const StreamListener& server) {
    return "sip:conf@127.0.0.1:" + std::to_string(server.Port()) + ";transport=tls";
  }

  // The TLS failure lines the stack reports, from whichever thread it reports them on.
  struct Reports {
    std::mutex cs;
    std::vector<std::string> lines;   // read once the stack has stopped
    void CaptureIn(NetOptions* options) {
      options->fnTlsFailure = [this](const std::string& line) {
        std::lock_guard<std::mutex> lock(cs);
        lines.push_back(line);
      };
    }
  };

  TestCerts m_certs;
};

TEST_F(TlsStackTest, ServerCertificateMustChainToTheCaAndNameTheServer) {
  struct Case {
    const char* label;
    std::string strUri;         // with PORT for the listener's port
    bool bElsewhereCert;        // the server shows the certificate for another name
    bool bOtherCa;              // the stack trusts a CA that signed nothing here
    bool bDemandClientCert;
    bool bStackHasCert;
    bool bCarried;
    const char* why;            // what the failure report says, after the peer and name
  };
  const Case cases[] = {
      {"IP name, transport=tls", "sip:conf@127.0.0.1:PORT;transport=tls", false, false, false, false, true, ""},
      {"DNS name, sips:", "sips:conf@localhost:PORT", false, false, false, false, true, ""},
      {"client certificate asked and shown", "sip:conf@127.0.0.1:PORT;transport=tls", false, false, true, true, true, ""},
      {"certificate of another CA", "sip:conf@127.0.0.1:PORT;transport=tls", false, true, false, false, false,
       "(127.0.0.1) failed: the certificate does not chain to the CA file"},
      {"certificate for another name", "sip:conf@127.0.0.1:PORT;transport=tls", true, false, false, false, false,
       "(127.0.0.1) failed: the certificate does not name the server"},
      {"client certificate asked, none", "sip:conf@127.0.0.1:PORT;transport=tls", false, false, true, false, false,
       "(127.0.0.1) failed: the peer asked for a client certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    NetOptions options;
    options.strTlsCa = c.bOtherCa ? m_certs.strOtherCa : m_certs.strCa;
    if (c.bStackHasCert) {
      options.strTlsCert = m_certs.strServer;
      options.strTlsKey = m_certs.strServerKey;
    }
    Reports reports;
    reports.CaptureIn(&options);
    const std::vector<std::string>& vecReports = reports.lines;
    std::shared_ptr<NetTransport> pStack = StartStack(options);
    ASSERT_TRUE(pStack);
    StreamListener server;
    std::string strUri = c.strUri;
    strUri.replace(strUri.find("PORT"), 4, std::to_string(server.Port()));
    const long lId = SendInfoTo(strUri);
    ASSERT_GT(lId, 0);
    std::unique_ptr<TlsPeer> pPeer =
        TlsPeer::Serve(server.Accept(2000), c.bElsewhereCert ? m_certs.strElsewhere : m_certs.strServer,
                       c.bElsewhereCert ? m_certs.strElsewhereKey : m_certs.strServerKey,
                       c.bDemandClientCert ? m_certs.strCa : "");
    if (c.bCarried) {
      ASSERT_TRUE(pPeer);
      const std::string strInfo = pPeer->ReadMessage(2000);
      EXPECT_EQ(HeaderOf(strInfo, "Via").compare(0, 11, "SIP/2.0/TLS"), 0) << strInfo;
      ASSERT_TRUE(pPeer->Send(ResponseTo(strInfo, 200)));
    }
    const std::vector<SeenEvent> vecSeen = m_sink.WaitForTrans(lId, 2, 500);
    ASSERT_EQ(vecSeen.size(), 1u);
    EXPECT_EQ(vecSeen[0].lType, c.bCarried ? SIP_EVENT_RESPONSE : SIP_EVENT_TRANSPORT_ERROR);
    SipStackStop();
    const std::string strPrefix = "TLS with 127.0.0.1:" + std::to_string(server.Port()) + " ";
    if (c.bCarried) {
      EXPECT_TRUE(vecReports.empty()) << vecReports[0];
    } else {
      ASSERT_EQ(vecReports.size(), 1u);
      EXPECT_EQ(vecReports[0].rfind(strPrefix + c.why, 0), 0u) << vecReports[0];
      // The same line rides on the transport error, for the service's log.
      EXPECT_EQ(vecSeen[0].strReason, "SIP;cause=503;text=\"" + vecReports[0] + "\"");
    }
    SipStackUnregisterSink(&m_sink);
  }
}

// An address proves nothing through a proxy: over TLS only the connection to the peer that
// proved the server's name may carry server requests.
// A server that takes the whole ClientHello and then closes, cleanly, has left mid-handshake:
// the report says so rather than that the handshake failed for no reason.
TEST_F(TlsStackTest, APeerThatLeavesMidHandshakeIsSaidToHaveLeft) {
  NetOptions options;
  options.strTlsCa = m_certs.strCa;
  Reports reports;
  reports.CaptureIn(&options);
  const std::vector<std::string>& vecReports = reports.lines;
  ASSERT_TRUE(StartStack(options));
  StreamListener server;
  const long lId = SendInfoTo(TlsUri(server));
  std::unique_ptr<StreamConn> pConn = server.Accept(2000);
  ASSERT_TRUE(pConn);
  const std::string strHeader = pConn->ReadBytes(5, 2000);   // a TLS record: type, version, length
  ASSERT_EQ(strHeader.size(), 5u);
  const size_t nLength = (static_cast<unsigned char>(strHeader[3]) << 8) | static_cast<unsigned char>(strHeader[4]);
  ASSERT_EQ(pConn->ReadBytes(nLength, 2000).size(), nLength);
  pConn.reset();   // nothing unread: a clean close, not a reset
  ASSERT_EQ(m_sink.WaitForTrans(lId, 1, 2000).size(), 1u);
  SipStackStop();
  ASSERT_EQ(vecReports.size(), 1u);
  EXPECT_NE(vecReports[0].find("failed: the peer closed the connection during the handshake"), std::string::npos)
      << vecReports[0];
}

TEST_F(TlsStackTest, ServerRequestsAreTakenOnlyFromTheVerifiedConnection) {
  NetOptions options;
  options.strTlsCa = m_certs.strCa;
  options.strTlsCert = m_certs.strServer;
  options.strTlsKey = m_certs.strServerKey;
  options.nTlsPort = 0;
  options.vecAllowedPeers = {"127.0.0.1"};
  m_sink.AnswerRequests(200);
  std::shared_ptr<NetTransport> pStack = StartStack(options);
  ASSERT_TRUE(pStack);
  ASSERT_GT(pStack->TlsPort(), 0);

  std::unique_ptr<TlsPeer> pStranger = TlsPeer::Dial(pStack->TlsPort());
  ASSERT_TRUE(pStranger);
  ASSERT_TRUE(pStranger->Send(ServerInfoOverTls(pStranger->LocalPort(), pStack->TlsPort(), "z9hG4bK-forged-01")));
  EXPECT_EQ(StatusOf(pStranger->ReadMessage(2000)), 403);
  EXPECT_TRUE(m_sink.EventsOfType(SIP_EVENT_REQUEST).empty());

  StreamListener server;
  std::unique_ptr<TlsPeer> pServer;
  ReachOverTls(server, &pServer);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(pServer->Send(ServerInfoOverTls(pServer->LocalPort(), server.Port(), "z9hG4bK-server-01")));
  EXPECT_EQ(StatusOf(pServer->ReadMessage(2000)), 200);
  EXPECT_EQ(m_sink.EventsOfType(SIP_EVENT_REQUEST).size(), 1u);
}

// Once the server is reached over TLS, a plain request from its address is forged or forwarded
// from anyone: only the connection whose peer proved the server's name carries its requests.
TEST_F(TlsStackTest, ServerReachedOverTlsIsHeardOnlyOnTheVerifiedConnection) {
  enum class Path { Udp, Tcp, TlsVerified, TlsStranger };
  struct Case {
    const char* label;
    bool bReachedOverTls;   // else the server was reached over UDP
    Path ePath;             // how the server request comes
    int nStatus;
  };
  const Case cases[] = {
      {"reached over TLS, request over UDP", true, Path::Udp, 403},
      {"reached over TLS, request over TCP", true, Path::Tcp, 403},
      {"reached over TLS, request on the verified connection", true, Path::TlsVerified, 200},
      {"reached over TLS, request on a stranger's TLS connection", true, Path::TlsStranger, 403},
      {"reached over UDP, request over UDP", false, Path::Udp, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    NetOptions options;
    options.strTlsCa = m_certs.strCa;
    options.strTlsCert = m_certs.strServer;
    options.strTlsKey = m_certs.strServerKey;
    options.nTlsPort = 0;
    options.vecAllowedPeers = {"127.0.0.1"};   // every address below is an allowed one
    m_sink.AnswerRequests(200);
    std::shared_ptr<NetTransport> pStack = StartStack(options);
    ASSERT_TRUE(pStack);
    const size_t nBefore = m_sink.EventsOfType(SIP_EVENT_REQUEST).size();
    RawPeer udp;
    StreamListener server;
    std::unique_ptr<TlsPeer> pServer;
    if (c.bReachedOverTls) {
      ReachOverTls(server, &pServer);
      ASSERT_FALSE(HasFatalFailure());
    } else {
      const long lId = SendInfoTo("sip:conf@127.0.0.1:" + std::to_string(udp.Port()));
      const std::string strInfo = udp.Receive(2000);
      ASSERT_TRUE(udp.SendTo("127.0.0.1", pStack->Port(), ResponseTo(strInfo, 200)));
      ASSERT_EQ(m_sink.WaitForTrans(lId, 1, 2000).size(), 1u);
    }
    const std::string strBranch = "z9hG4bK-path-" + std::to_string(&c - cases);
    std::string strAnswer;
    switch (c.ePath) {
      case Path::Udp:
        ASSERT_TRUE(udp.SendTo("127.0.0.1", pStack->Port(), InfoFrom(udp, "127.0.0.1", pStack->Port(), strBranch, kBody)));
        strAnswer = udp.Receive(2000);
        break;
      case Path::Tcp: {
        std::unique_ptr<StreamConn> pConn = StreamConn::Dial(pStack->Port());
        ASSERT_TRUE(pConn);
        ASSERT_TRUE(pConn->Send(InfoText("127.0.0.1:" + std::to_string(pConn->LocalPort()),
                                         "127.0.0.1:" + std::to_string(pStack->Port()), "TCP", strBranch, kBody)));
        strAnswer = pConn->ReadMessage(2000);
        break;
      }
      case Path::TlsVerified:
        ASSERT_TRUE(pServer->Send(ServerInfoOverTls(pServer->LocalPort(), server.Port(), strBranch)));
        strAnswer = pServer->ReadMessage(2000);
        break;
      case Path::TlsStranger: {
        std::unique_ptr<TlsPeer> pStranger = TlsPeer::Dial(pStack->TlsPort());
        ASSERT_TRUE(pStranger);
        ASSERT_TRUE(pStranger->Send(ServerInfoOverTls(pStranger->LocalPort(), pStack->TlsPort(), strBranch)));
        strAnswer = pStranger->ReadMessage(2000);
        break;
      }
    }
    EXPECT_EQ(StatusOf(strAnswer), c.nStatus) << strAnswer;
    EXPECT_EQ(m_sink.EventsOfType(SIP_EVENT_REQUEST).size(), nBefore + (c.nStatus == 200 ? 1 : 0));
    SipStackStop();
    SipStackUnregisterSink(&m_sink);
  }
}

// A connection that carried the server's answers and closes while a request waits is no answer:
// the request goes once more, as it was, on a new connection. One that never carried an answer
// may have failed the server's checks and is not tried again (above: one report, one error).
TEST_F(TlsStackTest, RequestOnAClosedConnectionGoesOnceMoreOnANewOne) {
  NetOptions options;
  options.strTlsCa = m_certs.strCa;
  std::shared_ptr<NetTransport> pStack = StartStack(options);
  ASSERT_TRUE(pStack);
  StreamListener server;
  std::unique_ptr<TlsPeer> pPeer;
  ReachOverTls(server, &pPeer);
  ASSERT_FALSE(HasFatalFailure());
  const long lId = SendInfoTo(TlsUri(server));
  ASSERT_GT(lId, 0);
  const std::string strFirst = pPeer->ReadMessage(2000);
  ASSERT_NE(strFirst, "");
  pPeer.reset();   // read, never answered
  pPeer = TlsPeer::Serve(server.Accept(2000), m_certs.strServer, m_certs.strServerKey);
  ASSERT_TRUE(pPeer) << "no second connection";
  const std::string strSecond = pPeer->ReadMessage(2000);
  EXPECT_EQ(strSecond, strFirst);
  ASSERT_TRUE(pPeer->Send(ResponseTo(strSecond, 200)));
  const std::vector<SeenEvent> vecSeen = m_sink.WaitForTrans(lId, 1, 2000);
  ASSERT_EQ(vecSeen.size(), 1u);
  EXPECT_EQ(vecSeen[0].lType, SIP_EVENT_RESPONSE);
  EXPECT_EQ(m_sink.WaitForTrans(lId, 2, 100).size(), 1u) << "more than one outcome";
}

// A host may keep SIGPIPE's default action: writing to a peer that has gone must fail the write,
// never kill the process. Run in a child, so that a signal shows as a failed test.
TEST_F(TlsStackTest, AWriteToAPeerThatHasGoneRaisesNoSignal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto writeUntilRefused = [this] {
    signal(SIGPIPE, SIG_DFL);
    NetOptions options;
    options.strTlsCa = m_certs.strCa;
    CTlsContext context;
    std::string strError;
    if (!context.Open(options, &strError)) std::exit(2);
    StreamListener server;
    std::unique_ptr<StreamConn> pConn = StreamConn::Dial(server.Port());
    if (!pConn) std::exit(3);
    const int nFd = pConn->Release();
    fcntl(nFd, F_SETFL, fcntl(nFd, F_GETFL) | O_NONBLOCK);
    std::unique_ptr<TlsPeer> pPeer;
    std::thread peer([&] { pPeer = TlsPeer::Serve(server.Accept(2000), m_certs.strServer, m_certs.strServerKey); });
    std::unique_ptr<CTlsSession> pSession = CTlsSession::Connect(context, nFd, "127.0.0.1");
    CTlsSession::Io io = pSession ? pSession->Handshake() : CTlsSession::Io::Failed;
    for (int nStep = 0; nStep < 200 && (io == CTlsSession::Io::WantRead || io == CTlsSession::Io::WantWrite); ++nStep) {
      pollfd fd{nFd, static_cast<short>(io == CTlsSession::Io::WantRead ? POLLIN : POLLOUT), 0};
      poll(&fd, 1, 50);
      io = pSession->Handshake();
    }
    peer.join();
    if (io != CTlsSession::Io::Done || !pPeer) std::exit(4);
    pPeer.reset();   // gone: its end answers our next bytes with a reset
    const std::string strChunk(16384, 'x');
    for (int nWrite = 0; nWrite < 400; ++nWrite) {
      size_t nSent = 0;
      io = pSession->Write(strChunk.data(), strChunk.size(), &nSent);
      if (io == CTlsSession::Io::Failed || io == CTlsSession::Io::Closed) std::exit(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::exit(5);   // the writes never failed
  };
  EXPECT_EXIT(writeUntilRefused(), ::testing::ExitedWithCode(0), "");
}

// The key log holds every session's secrets: written only when asked for, readable by the user alone.
TEST_F(TlsStackTest, SessionSecretsGoToTheKeyLogOnlyWhenOneIsNamed) {
  const char* pEnv = getenv("SSLKEYLOGFILE");
  const std::string strSavedEnv = pEnv ? pEnv : "";
  unsetenv("SSLKEYLOGFILE");
  struct Case {
    const char* label;
    bool bOption;   // named by the option, else by the environment
    bool bNamed;
  };
  const Case cases[] = {{"by the option", true, true}, {"by SSLKEYLOGFILE", false, true}, {"by neither", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string strLog = m_certs.strDir + "/keys-" + std::to_string(&c - cases) + ".log";
    NetOptions options;
    options.strTlsCa = m_certs.strCa;
    if (c.bNamed && c.bOption) options.strTlsKeyLog = strLog;
    if (c.bNamed && !c.bOption) setenv("SSLKEYLOGFILE", strLog.c_str(), 1);
    ASSERT_TRUE(StartStack(options));
    unsetenv("SSLKEYLOGFILE");
    StreamListener server;
    std::unique_ptr<TlsPeer> pPeer;
    ReachOverTls(server, &pPeer);
    ASSERT_FALSE(HasFatalFailure());
    SipStackStop();
    SipStackUnregisterSink(&m_sink);
    struct stat st{};
    if (!c.bNamed) {
      EXPECT_NE(stat(strLog.c_str(), &st), 0);
      continue;
    }
    ASSERT_EQ(stat(strLog.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream file(strLog);
    const std::string strText((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // TLS 1.3 names its traffic secrets; 1.2 would write CLIENT_RANDOM.
    EXPECT_TRUE(strText.find("CLIENT_TRAFFIC_SECRET_0 ") != std::string::npos ||
                strText.find("CLIENT_RANDOM ") != std::string::npos)
        << strText;
  }
  if (pEnv) setenv("SSLKEYLOGFILE", strSavedEnv.c_str(), 1);
}

// Handshakes beyond a turn's budget wait for later turns: every one of a crowd still completes.
TEST_F(TlsStackTest, HandshakesThatArriveTogetherAllComplete) {
  NetOptions options;
  options.strTlsCert = m_certs.strServer;
  options.strTlsKey = m_certs.strServerKey;
  options.nTlsPort = 0;
  options.bTlsServeAnyClient = true;
  options.vecAllowedPeers = {"127.0.0.1"};
  m_sink.AnswerRequests(200);
  std::shared_ptr<NetTransport> pStack = StartStack(options);
  ASSERT_TRUE(pStack);
  constexpr int kClients = 12;
  std::vector<int> vecStatus(kClients, 0);
  std::vector<std::thread> vecClients;
  for (int n = 0; n < kClients; ++n) {
    vecClients.emplace_back([&, n] {
      std::unique_ptr<TlsPeer> pClient = TlsPeer::Dial(pStack->TlsPort());
      if (!pClient) return;
      const std::string strBranch = "z9hG4bK-crowd-" + std::to_string(n);
      if (!pClient->Send(ServerInfoOverTls(pClient->LocalPort(), pStack->TlsPort(), strBranch))) return;
      vecStatus[n] = StatusOf(pClient->ReadMessage(5000));
    });
  }
  for (std::thread& client : vecClients) client.join();
  for (int n = 0; n < kClients; ++n) EXPECT_EQ(vecStatus[n], 200) << "client " << n;
}

// A TLS slot is held no longer by a handshake that stops than by silence on TCP: the handshake
// counts against the first-message deadline, and a stranger is closed before it starts one.
TEST_F(TlsStackTest, ConnectionThatDoesNotFinishItsHandshakeIsClosed) {
  struct Case {
    const char* label;
    const char* fromIp;
    std::string strSent;
    long lFirstMessageMs;   // one that cannot come within the wait when it must close at once
  };
  const Case cases[] = {
      {"five bytes of a ClientHello", "127.0.0.1", std::string("\x16\x03\x01\x00\xa5", 5), 300},
      {"a handshake never begun", "127.0.0.1", "", 300},
      {"a stranger's address", "127.0.0.2", "", 600000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    NetOptions options;
    options.strTlsCert = m_certs.strServer;
    options.strTlsKey = m_certs.strServerKey;
    options.nTlsPort = 0;
    options.vecAllowedPeers = {"127.0.0.1"};
    options.lFirstMessageMs = c.lFirstMessageMs;
    std::shared_ptr<NetTransport> pStack = StartStack(options);
    ASSERT_TRUE(pStack);
    std::unique_ptr<StreamConn> pConn = StreamConn::Dial(pStack->TlsPort(), c.fromIp);
    ASSERT_TRUE(pConn);
    if (!c.strSent.empty()) {
      ASSERT_TRUE(pConn->Send(c.strSent));
    }
    EXPECT_TRUE(pConn->WaitClosed(5000)) << "still open";
    for (int i = 0; i < 100 && pStack->Connections() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(pStack->Connections(), 0u);
    SipStackStop();
  }
}

// Calls NetTransport::Start directly, since what matters is its null result together with a
// filled-in error text.
TEST_F(TlsStackTest, StartRefusesTlsFilesItCannotUse) {
  struct Case {
    const char* label;
    std::string strCa, strCert, strKey;
    int nTlsPort;
  };
  // The first three rows ask for no listener (-1), so the files alone must cause the refusal. The
  // last has a usable CA and fails only because port 0 asks for a listener that has no certificate
  // to show.
  const Case cases[] = {
      {"CA file missing", m_certs.strDir + "/none.pem", "", "", -1},
      {"certificate without its key", "", m_certs.strServer, "", -1},
      {"key of another certificate", "", m_certs.strServer, m_certs.strElsewhereKey, -1},
      {"listener without a certificate", m_certs.strCa, "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    NetOptions options;
    options.strTlsCa = c.strCa;
    options.strTlsCert = c.strCert;
    options.strTlsKey = c.strKey;
    options.nTlsPort = c.nTlsPort;
    std::string strError;
    EXPECT_EQ(NetTransport::Start(options, &strError), nullptr);
    EXPECT_NE(strError, "");
  }
}

}  // namespace
