// A listener's HOST:PORT: which address a name binds, whichever order the resolver gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/toolkit/ToolKit.h"

namespace {

struct Case {
  const char* pName;
  std::vector<std::string> vecResolved;   // what the stand-in resolver answers, in order
  const char* pIp;                        // the address chosen, "" for a refusal
  const char* pError;                     // the start of the refusal
};

TEST(ListenAddress, ANameBindsItsFirstAddressThatThisMachineCanBind) {
  const bool bV6 = !toolkit::FirstBindable({"::1"}).empty();
  // Documentation space, never an address of a machine the tests run on.
  const Case kCases[] = {
      {"v6 first, as Debian's hosts file", {"::1", "127.0.0.1"}, bV6 ? "::1" : "127.0.0.1", ""},
      {"v4 first", {"127.0.0.1", "::1"}, "127.0.0.1", ""},
      {"a foreign address first", {"203.0.113.1", "127.0.0.1"}, "127.0.0.1", ""},
      {"none of ours", {"203.0.113.1", "2001:db8::1"}, "", "no address of box can be bound here"},
      {"nothing resolved", {}, "", "stand-in: no such name"},
  };
  for (const Case& c : kCases) {
    int nCalls = 0;
    const toolkit::Resolver resolve = [&](const std::string& host, std::string* error) {
      ++nCalls;
      EXPECT_EQ("box", host) << c.pName;
      if (c.vecResolved.empty()) *error = "stand-in: no such name";
      return c.vecResolved;
    };
    std::string strIp, strError;
    int nPort = -1;
    const bool bOk = toolkit::ParseHostPort("box:5070", &strIp, &nPort, &strError, resolve);
    EXPECT_EQ(1, nCalls) << c.pName;
    EXPECT_EQ(*c.pIp != 0, bOk) << c.pName << ": " << strError;
    if (bOk) {
      EXPECT_EQ(c.pIp, strIp) << c.pName;
      EXPECT_EQ(5070, nPort) << c.pName;
    } else {
      EXPECT_EQ(0u, strError.find(c.pError)) << c.pName << ": " << strError;
    }
  }
}

// An address is bound as given, even one this machine lacks: the tool's start reports it.
TEST(ListenAddress, AnAddressIsNeverResolvedNorProbed) {
  const toolkit::Resolver resolve = [](const std::string& host, std::string*) {
    ADD_FAILURE() << "resolved " << host;
    return std::vector<std::string>{};
  };
  const struct {
    const char* pText;
    const char* pIp;
  } kCases[] = {{"203.0.113.1:0", "203.0.113.1"}, {"[::1]:5060", "::1"}, {"[2001:db8::1]:1", "2001:db8::1"}};
  for (const auto& c : kCases) {
    std::string strIp, strError;
    int nPort = -1;
    EXPECT_TRUE(toolkit::ParseHostPort(c.pText, &strIp, &nPort, &strError, resolve)) << c.pText << ": " << strError;
    EXPECT_EQ(c.pIp, strIp) << c.pText;
  }
}

}  // namespace
