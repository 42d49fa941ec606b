// Peer addresses printed as the stack writes them into Vias and compares them with allowed peers.
#include <gtest/gtest.h>

#include "platform/UdpAddress.h"

namespace {

TEST(UdpAddressTest, IpTextPrintsWhatParseIpRead) {
  const char* const cases[] = {"0.0.0.0", "127.0.0.1", "10.0.90.9", "100.20.3.199", "255.255.255.255", "::1",
                               "fe80::1:2"};
  for (const char* pText : cases) {
    Peer peer;
    ASSERT_TRUE(ParseIp(pText, 5060, &peer)) << pText;
    EXPECT_EQ(IpText(peer), pText);
    EXPECT_EQ(PortOf(peer), 5060) << pText;
  }
}

}  // namespace
