// confsim's server state in-process, on a clock the test moves: an ended conference is answered
// for a while and then forgotten, so that a long run does not keep every conference it had.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "confsim/SimTestBody.h"
#include "tools/confsim/SimServer.h"
#include "tools/simcrypto/SimCrypto.h"

namespace {

using std::chrono::seconds;

const char* const kNumber = "800";
const char* const kPassword = "secret";

class CNoOutbox : public CSimOutbox {
 public:
  void SendInfo(const SimClient&, const std::string&, const std::string&) override {}
};

SimOptions Options() {
  SimOptions options;
  options.m_mapUser[kNumber] = kPassword;
  options.m_lJoinDelayMs = 3600 * 1000;   // no join during a test: nothing but the clock moves
  return options;
}

class SimServerClock : public ::testing::Test {
 protected:
  SimServerClock() : m_server(Options(), &m_outbox, &m_scheduler, [this] { return m_tNow; }) {}
  ~SimServerClock() override { m_scheduler.Stop(); }

  // The answer body to an authenticated command: cmd, then the elements in rest.
  std::string Ask(long cmd, const std::string& rest) {
    const SimClient client{"sip:800@127.0.0.1:5062", "sip:conference@127.0.0.1"};
    const std::string strRdes =
        Elem(m_server.OnRequest("<inf><cmd>1023</cmd><uc>800</uc></inf>", client, "test").m_strBody, "rdes");
    const std::string strRandom = simcrypto::DecryptWithPairKey(kNumber, kPassword, strRdes);
    const std::string strBody = "<inf><cmd>" + std::to_string(cmd) + "</cmd><uc>800</uc><pw>" +
                                simcrypto::ExpectedPw(kNumber, kPassword, strRandom) + "</pw><rdes>" + strRdes +
                                "</rdes>" + rest + "</inf>";
    return m_server.OnRequest(strBody, client, "test").m_strBody;
  }
  long Create() {
    return std::stol("0" + Elem(Ask(2001, "<nums>800|1|,</nums><opt sbj=\"s\" sz=\"8\"/>"), "id"));
  }
  // "state N" while the server knows the conference, "res R" once it answers it as unknown.
  std::string Details(long id) {
    const std::string strAnswer = Ask(2043, "<id>" + std::to_string(id) + "</id>");
    const std::string strState = Elem(strAnswer, "conf-state");
    return strState.empty() ? "res " + Elem(strAnswer, "res") : "state " + strState;
  }

  std::chrono::steady_clock::time_point m_tNow = std::chrono::steady_clock::now();
  CNoOutbox m_outbox;
  CSimScheduler m_scheduler;
  CSimServer m_server;
};

TEST_F(SimServerClock, AnEndedConferenceIsAnsweredForAWhileThenForgotten) {
  const struct {
    const char* pHow;
    bool bByControlLine;
  } kEnds[] = {{"terminated by its owner", false}, {"ended by the server", true}};
  for (const auto& end : kEnds) {
    SCOPED_TRACE(end.pHow);
    const long lLive = Create();
    const long lEnded = Create();
    ASSERT_GT(lEnded, lLive);
    if (end.bByControlLine) {
      ASSERT_EQ("", m_server.End(lEnded));
    } else {
      ASSERT_EQ("0", Elem(Ask(2009, "<id>" + std::to_string(lEnded) + "</id>"), "res"));
    }
    m_tNow += CSimServer::kForgetEndedAfter - seconds(1);
    EXPECT_EQ("state 3", Details(lEnded)) << "forgotten too soon";
    m_tNow += seconds(1);
    EXPECT_EQ("res -2", Details(lEnded));
    EXPECT_EQ("state 1", Details(lLive)) << "a live conference is never forgotten, however old";
    EXPECT_GT(Create(), lEnded) << "a forgotten conference's id is not given again";
  }
}

}  // namespace
