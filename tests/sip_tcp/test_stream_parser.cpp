// The stream wires' parser thread: what goes in comes out in order, ends of connections included,
// whatever is left at a stop is dropped without a report, and its bound holds the wire back.
#include <gtest/gtest.h>
#include <osip2/osip.h>
#include <poll.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/SipStreamParser.h"

namespace {

// Turns each report into one line of text in the order of arrival, such as "INFO a@1", "unparsed
// ...@2" or "lost @1", so a test can compare a whole sequence at once. The number after the @ is
// the connection.
class RecordingSink : public ISipWireSink {
 public:
  void OnWireParsed(osip_event* evt, const char* data, size_t len, const SipFlow& from) override {
    const std::string strConn = "@" + std::to_string(from.lConn);
    if (evt && evt->sip) {
      m_vecSeen.push_back(std::string(evt->sip->sip_method ? evt->sip->sip_method : "?") + " " + evt->sip->call_id->number +
                          strConn);
    } else {
      EXPECT_EQ('\0', data[len]) << "an unparsed text ends with its terminator";
      m_vecSeen.push_back("unparsed " + std::string(data, len) + strConn);
    }
    // The sink owns the event it is given. Freeing it also frees the message inside, so the method
    // and Call-ID are copied out above.
    if (evt) osip_event_free(evt);
  }
  void OnWireUnreachable(const std::string&) override {}
  void OnWireLost(const SipFlow& flow, bool refused) override {
    m_vecSeen.push_back(std::string(refused ? "refused" : "lost") + " @" + std::to_string(flow.lConn));
  }
  const std::vector<std::string>& Seen() const { return m_vecSeen; }

 private:
  std::vector<std::string> m_vecSeen;
};

// The Call-ID is what the sink records, so a different callId makes each message recognisable.
std::string Info(const std::string& callId) {
  return "INFO sip:9000@127.0.0.1 SIP/2.0\r\n"
         "Via: SIP/2.0/TCP 127.0.0.1:5070;branch=z9hG4bK" + callId + "\r\n"
         "From: <sip:800@127.0.0.1>;tag=1\r\nTo: <sip:9000@127.0.0.1>\r\nCall-ID: " + callId + "\r\n"
         "CSeq: 1 INFO\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

SipFlow Conn(long id) {
  SipFlow flow;
  flow.eProto = SipProto::Tcp;
  flow.lConn = id;
  return flow;
}

// Serves the parser as the wire does until the sink has seen want reports or a second passed.
void DeliverUntil(CSipStreamParser* parser, const RecordingSink& sink, size_t want) {
  // The deadline makes a missing report show up as a failed comparison in the test instead of a
  // hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (sink.Seen().size() < want && std::chrono::steady_clock::now() < deadline) {
    // The descriptor is asked for anew each turn. The short poll lets Deliver run regularly even
    // when nothing is signalled.
    pollfd fd{parser->ReadyFd(), POLLIN, 0};
    poll(&fd, 1, 50);
    parser->Deliver();
  }
}

// Two hands split the six entries into four and two. The order must hold across both batches and
// both connections, and the junk on connection 2 must not stop the messages that follow it there.
TEST(StreamParser, MessagesAndEndsArriveInTheOrderTheyWereQueued) {
  RecordingSink sink;
  CSipStreamParser parser(&sink);
  const std::string strA = Info("a"), strB = Info("b"), strC = Info("c"), strJunk = "NOT SIP AT ALL\r\n\r\n";
  parser.Message(strA.data(), strA.size(), Conn(1));
  parser.Message(strJunk.data(), strJunk.size(), Conn(2));
  parser.Message(strB.data(), strB.size(), Conn(2));
  parser.Lost(Conn(1), false);
  parser.Hand();
  parser.Message(strC.data(), strC.size(), Conn(2));
  parser.Lost(Conn(2), true);
  parser.Hand();
  DeliverUntil(&parser, sink, 6);
  const std::vector<std::string> expected = {"INFO a@1", "unparsed " + strJunk + "@2", "INFO b@2", "lost @1", "INFO c@2",
                                             "refused @2"};
  EXPECT_EQ(expected, sink.Seen());
}

TEST(StreamParser, StopDropsWhatWaitsAndALaterHandStartsAgain) {
  RecordingSink sink;
  CSipStreamParser parser(&sink);
  const std::string strA = Info("a"), strB = Info("b");
  parser.Message(strA.data(), strA.size(), Conn(1));
  parser.Hand();                                    // parsed or not, never delivered
  parser.Message(strB.data(), strB.size(), Conn(1));  // queued, not handed
  // At this point one message has been handed and one is only queued, so the stop has to drop both
  // kinds.
  parser.Stop();
  parser.Deliver();
  EXPECT_TRUE(sink.Seen().empty());
  EXPECT_EQ(-1, parser.ReadyFd());
  EXPECT_FALSE(parser.Full());

  // The same text now comes on connection 3, so a leftover from before the stop would show as b@1
  // and not pass for the new b@3.
  parser.Message(strB.data(), strB.size(), Conn(3));
  parser.Hand();
  DeliverUntil(&parser, sink, 1);
  EXPECT_EQ(std::vector<std::string>{"INFO b@3"}, sink.Seen());
}

TEST(StreamParser, FullWhileItsBoundIsHandedAndFreeOnceDelivered) {
  RecordingSink sink;
  CSipStreamParser parser(&sink);
  size_t nCount = 0;
  // Queues until the total passes 4 << 20, or 4194304 bytes, counting each message as its length
  // plus one. The ids run from 0, so the last one is nCount - 1.
  for (size_t nBytes = 0; nBytes <= (4u << 20); ++nCount) {
    const std::string strMessage = Info(std::to_string(nCount));
    parser.Message(strMessage.data(), strMessage.size(), Conn(1));
    nBytes += strMessage.size() + 1;
  }
  EXPECT_FALSE(parser.Full()) << "only what was handed counts";
  parser.Hand();
  EXPECT_TRUE(parser.Full());
  DeliverUntil(&parser, sink, nCount);
  // All of them must come out even though the bound was exceeded: being full is a signal to the
  // wire and drops nothing already queued.
  ASSERT_EQ(nCount, sink.Seen().size());
  EXPECT_EQ("INFO " + std::to_string(nCount - 1) + "@1", sink.Seen().back());
  EXPECT_FALSE(parser.Full());
}

}  // namespace
