// Our requests waiting for room on a stream connection: they leave in the order they came, a
// new one never overtakes those waiting, the bound per peer holds, and what waited past its time
// or for a lost connection goes without being sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/SipSendQueue.h"
#include "platform/SipWire.h"
#include "platform/UdpAddress.h"

namespace {

SipFlow To(int port) {
  SipFlow flow;
  flow.eProto = SipProto::Tcp;
  EXPECT_TRUE(ParseIp("127.0.0.1", port, &flow.peer));
  return flow;
}

// A wire whose connections take a message while they have room; records what went where.
struct FakeWire {
  int nRoom = 0;   // messages the next sends may take, for every peer
  std::vector<std::string> vecSent;
  CSipSendQueue::Sender Sender() {
    return [this](const std::string& text, const SipFlow& to) {
      if (nRoom == 0) return kSipSendFull;
      --nRoom;
      vecSent.push_back(text + "@" + std::to_string(PortOf(to.peer)));
      return 0;
    };
  }
};

TEST(SipSendQueue, WaitingRequestsLeaveInOrderAndNoNewOneOvertakesThem) {
  FakeWire wire;
  CSipSendQueue queue(1000, 60000);
  EXPECT_EQ(0, queue.Send("a", To(5060), wire.Sender()));
  EXPECT_EQ(0, queue.Send("b", To(5060), wire.Sender()));
  EXPECT_FALSE(queue.Empty());
  wire.nRoom = 1;
  // Room for one: it must go to the oldest waiting, not to the newcomer.
  EXPECT_EQ(0, queue.Send("c", To(5060), wire.Sender()));
  EXPECT_TRUE(wire.vecSent.empty()) << "a new request overtook the waiting ones";
  queue.Retry(wire.Sender());
  EXPECT_EQ(std::vector<std::string>{"a@5060"}, wire.vecSent);
  wire.nRoom = 10;
  queue.Retry(wire.Sender());
  EXPECT_EQ((std::vector<std::string>{"a@5060", "b@5060", "c@5060"}), wire.vecSent);
  EXPECT_TRUE(queue.Empty());
  EXPECT_EQ(0u, queue.Bytes());
  // Nothing waits any more: a request goes at once.
  EXPECT_EQ(0, queue.Send("d", To(5060), wire.Sender()));
  EXPECT_EQ("d@5060", wire.vecSent.back());
}

TEST(SipSendQueue, BoundPerPeerAndWhatWaitedTooLongOrForALostConnectionGoes) {
  struct Case {
    const char* label;
    long lWaitMs;
    bool bDrop;          // the connection to 5060 is lost before room comes
    std::vector<std::string> vecSent;
  };
  const Case cases[] = {
      {"room comes in time", 60000, false, {"aaaa@5060", "bbbb@5060", "cccc@5061"}},
      {"waited past its time", 0, false, {}},
      {"the connection was lost", 60000, true, {"cccc@5061"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeWire wire;
    CSipSendQueue queue(8, c.lWaitMs);
    EXPECT_EQ(0, queue.Send("aaaa", To(5060), wire.Sender()));
    EXPECT_EQ(0, queue.Send("bbbb", To(5060), wire.Sender()));
    EXPECT_EQ(-1, queue.Send("x", To(5060), wire.Sender())) << "past the bound for one peer";
    EXPECT_EQ(0, queue.Send("cccc", To(5061), wire.Sender())) << "another peer has a bound of its own";
    EXPECT_EQ(12u, queue.Bytes());
    if (c.bDrop) queue.Drop(To(5060));
    wire.nRoom = 10;
    queue.Retry(wire.Sender());
    // Peers are served in no set order; within a peer the order is the first test's.
    std::sort(wire.vecSent.begin(), wire.vecSent.end());
    EXPECT_EQ(c.vecSent, wire.vecSent);
    EXPECT_TRUE(queue.Empty());
    EXPECT_EQ(0u, queue.Bytes());
  }
}

}  // namespace
