// The UDP wire closed and opened again, as the stack does when the TCP twin of a free UDP port
// is taken: its receiver and sender threads must serve the new socket.
#include <gtest/gtest.h>
#include <osip2/osip.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/SipUdpWire.h"
#include "tests/sip_udp/SippPeer.h"
#include "tests/sip_udp/UdpTestKit.h"

namespace {

class CountingSink : public ISipWireSink {
 public:
  void OnWireParsed(osip_event* evt, const char*, size_t, const SipFlow&, const SipHeld&) override {
    if (evt) osip_event_free(evt);
    ++m_nSeen;
  }
  void OnWireUnreachable(const std::string&) override {}
  void OnWireLost(const SipFlow&, bool) override {}
  bool MayConnect(const Peer&) override { return true; }
  size_t Seen() const { return m_nSeen; }

 private:
  size_t m_nSeen = 0;   // the stack thread's, here the test's
};

// Polls the wire as the stack thread does until the sink has seen want messages.
bool ServeUntil(CUdpWire* wire, CountingSink* sink, size_t want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::vector<pollfd> vecFds;
  while (sink->Seen() < want) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    vecFds.clear();
    wire->AddPollFds(&vecFds);
    poll(vecFds.data(), vecFds.size(), 50);
    wire->OnPoll(vecFds.data(), vecFds.size());
  }
  return true;
}

TEST(UdpWireReopen, ReadsAndSendsAfterCloseAndOpen) {
  CountingSink sink;
  CUdpWire wire(&sink);
  Peer local;
  ASSERT_TRUE(ParseIp("127.0.0.1", 0, &local));
  std::string strError;
  ASSERT_TRUE(wire.Open(local, "127.0.0.1", &strError)) << strError;
  wire.Close();
  ASSERT_TRUE(wire.Open(local, "127.0.0.1", &strError)) << strError;
  const int nPort = PortOf(wire.Bound());

  RawPeer peer;
  ASSERT_TRUE(peer.Ok());
  ASSERT_TRUE(peer.SendTo("127.0.0.1", nPort, InfoFrom(peer, "127.0.0.1", nPort, "z9hG4bK-reopen-1", "<x/>")));
  EXPECT_TRUE(ServeUntil(&wire, &sink, 1)) << "the receiver reads the new socket";

  SipFlow to;
  ASSERT_TRUE(ParseIp("127.0.0.1", peer.Port(), &to.peer));
  const std::string strAnswer = "SIP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n";
  wire.SendSoon(strAnswer.data(), strAnswer.size(), to);
  wire.Flush();
  EXPECT_EQ(peer.Receive(2000), strAnswer) << "the sender writes to the new socket";
  wire.Close();
}

}  // namespace
