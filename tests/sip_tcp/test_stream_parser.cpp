// The stream wires' parser thread: what goes in comes out in order, ends of connections included,
// whatever is left at a stop is dropped without a report, and its bound holds the wire back. The
// ledger it releases into, and the framing that feeds it.
#include <gtest/gtest.h>
#include <osip2/osip.h>
#include <poll.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/OsipAllocator.h"
#include "platform/SipLedger.h"
#include "platform/SipStreamParser.h"
#include "platform/SipWire.h"

namespace {

class RecordingSink : public ISipWireSink {
 public:
  void OnWireParsed(osip_event* evt, const char* data, size_t len, const SipFlow& from, const SipHeld& held) override {
    m_vecHeld.push_back(held);
    const std::string strConn = "@" + std::to_string(from.lConn);
    if (evt && evt->sip) {
      m_vecSeen.push_back(std::string(evt->sip->sip_method ? evt->sip->sip_method : "?") + " " + evt->sip->call_id->number +
                          strConn);
    } else {
      EXPECT_EQ('\0', data[len]) << "an unparsed text ends with its terminator";
      m_vecSeen.push_back("unparsed " + std::string(data, len) + strConn);
    }
    if (evt) osip_event_free(evt);
  }
  void OnWireUnreachable(const std::string&) override {}
  void OnWireLost(const SipFlow& flow, bool refused) override {
    m_vecSeen.push_back(std::string(refused ? "refused" : "lost") + " @" + std::to_string(flow.lConn));
  }
  bool MayConnect(const Peer&) override { return true; }
  const std::vector<std::string>& Seen() const { return m_vecSeen; }
  // What each message was charged for, as handed over.
  const std::vector<SipHeld>& Held() const { return m_vecHeld; }

 private:
  std::vector<std::string> m_vecSeen;
  std::vector<SipHeld> m_vecHeld;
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

// Checked before each message is framed: what this turn queued counts, not only what it handed,
// and each message counts what its parse will hold (an arena block of 16 KiB at least), not its
// text: 8 MiB of small messages parsed would hold some 60 times that.
TEST(StreamParser, FullOnceItsBoundIsQueuedAndFreeOnceDelivered) {
  RecordingSink sink;
  CSipStreamParser parser(&sink);
  size_t nCount = 0;
  while (!parser.Full()) {
    const std::string strMessage = Info(std::to_string(nCount++));
    parser.Message(strMessage.data(), strMessage.size(), Conn(1));
  }
  EXPECT_LE(nCount, (8u << 20) / (16u << 10)) << "bounded by what the parses hold";
  EXPECT_GT(nCount, (4u << 20) / (16u << 10)) << "full before its bound";
  parser.Hand();
  EXPECT_TRUE(parser.Full());
  DeliverUntil(&parser, sink, nCount);
  ASSERT_EQ(nCount, sink.Seen().size());
  EXPECT_EQ("INFO " + std::to_string(nCount - 1) + "@1", sink.Seen().back());
  EXPECT_FALSE(parser.Full());
}

// The parser adds what each parse took to the charge and hands the charge to the sink with the
// message: the message is still held there, until whoever frees it releases it.
TEST(StreamParser, LedgerChargesTheParseAndHandsTheChargeOverOrReleasesWhatItDrops) {
  RecordingSink sink;
  CSipLedger ledger(2);
  CSipStreamParser parser(&sink, &ledger);
  const int nSlot = ledger.Open();
  ASSERT_GE(nSlot, 0);
  const std::string strA = Info("a"), strB = Info("b");
  for (const std::string* pText : {&strA, &strB}) {
    ledger.Charge(nSlot, pText->size());
    parser.Message(pText->data(), pText->size(), Conn(1), SipHeld{nSlot, pText->size()});
  }
  EXPECT_EQ(strA.size() + strB.size(), ledger.Held(nSlot));
  parser.Hand();
  DeliverUntil(&parser, sink, 2);
  ASSERT_EQ(2u, sink.Held().size());
  size_t nHanded = 0;
  for (const SipHeld& held : sink.Held()) {
    EXPECT_EQ(nSlot, held.nSlot);
    nHanded += held.nBytes;
  }
  EXPECT_EQ(nHanded, ledger.Held(nSlot)) << "the charges handed over are what the ledger holds";
  EXPECT_EQ(nHanded, ledger.Total());
  // Sanitizer builds parse without arenas, and then only the text is known.
  if (COsipArena().Bytes() != 0) {
    EXPECT_GE(nHanded, strA.size() + strB.size() + 2 * (16u << 10)) << "the parsed forms were not charged";
  }
  for (const SipHeld& held : sink.Held()) ledger.Release(held.nSlot, held.nBytes);
  EXPECT_EQ(0u, ledger.Total());

  ledger.Charge(nSlot, strA.size());
  parser.Message(strA.data(), strA.size(), Conn(1), SipHeld{nSlot, strA.size()});
  parser.Hand();
  parser.Stop();   // dropped undelivered, parsed or not: released all the same
  EXPECT_EQ(0u, ledger.Total());
}

// A slot whose connection closed with messages still held is not handed to the next connection,
// whose share would start spent.
TEST(StreamParser, LedgerSlotIsNotHandedOutAgainUntilItsBytesAreReleased) {
  CSipLedger ledger(2);
  const int nFirst = ledger.Open();
  const int nSecond = ledger.Open();
  ASSERT_GE(nFirst, 0);
  ASSERT_GE(nSecond, 0);
  EXPECT_NE(nFirst, nSecond);
  EXPECT_EQ(-1, ledger.Open()) << "more slots than the ledger has";
  ledger.Charge(nFirst, 100);
  ledger.Close(nFirst);
  ledger.Close(nSecond);
  EXPECT_EQ(nSecond, ledger.Open()) << "the slot still holding bytes was handed out";
  EXPECT_EQ(-1, ledger.Open());
  ledger.Release(nFirst, 100);
  EXPECT_EQ(nFirst, ledger.Open());
  EXPECT_EQ(0u, ledger.Total());
}

// The cases a stream's first bytes and a folded header make (RFC 3261 7.3.1 allows folding any
// header; 7.1 and 25.1: a request opens with a method token, a response with "SIP/").
TEST(StreamParser, CutStreamFramesFoldedLengthsAndRefusesBytesThatOpenNoMessage) {
  const std::string strHead = "INFO sip:a@b SIP/2.0\r\nCall-ID: x\r\n";
  struct Case {
    const char* label;
    std::string strStream;
    SipStreamCut::Kind eKind;   // a Message is the whole stream less its leading breaks
  };
  const Case cases[] = {
      {"Content-Length folded onto the next line", strHead + "Content-Length:\r\n 5\r\n\r\nhello",
       SipStreamCut::Kind::Message},
      {"folded over two lines, tab", strHead + "Content-Length:\r\n\t\r\n 5 \r\n\r\nhello", SipStreamCut::Kind::Message},
      {"a folded line of another header", strHead + "Subject: a\r\n b\r\nl: 5\r\n\r\nhello",
       SipStreamCut::Kind::Message},
      {"a folded value that differs from the first", strHead + "l: 5\r\nContent-Length:\r\n 6\r\n\r\nhello",
       SipStreamCut::Kind::Bad},
      {"folded, not a number", strHead + "Content-Length:\r\n 5x\r\n\r\nhello", SipStreamCut::Kind::Bad},
      {"folded, the fold still to come", strHead + "Content-Length:\r\n", SipStreamCut::Kind::Need},
      {"a response", "SIP/2.0 200 OK\r\nl: 0\r\n\r\n", SipStreamCut::Kind::Message},
      {"an extension method", "X-FOO.bar! sip:a@b SIP/2.0\r\nl: 0\r\n\r\n", SipStreamCut::Kind::Message},
      {"keep-alives, then a method still arriving", "\r\n\r\nINF", SipStreamCut::Kind::Need},
      {"a TLS ClientHello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), SipStreamCut::Kind::Bad},
      {"one byte of a TLS record", "\x16", SipStreamCut::Kind::Bad},
      {"a NUL", std::string("\0", 1), SipStreamCut::Kind::Bad},
      {"a space first", " INFO sip:a@b SIP/2.0\r\n", SipStreamCut::Kind::Bad},
      {"a line break inside the method", "INFO\r\nl: 0\r\n\r\n", SipStreamCut::Kind::Bad},
      {"a slash in a method", "IN/FO sip:a@b SIP/2.0\r\n", SipStreamCut::Kind::Bad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const SipStreamCut cut = SipCutStream(c.strStream.data(), c.strStream.size(), 65535);
    EXPECT_EQ(static_cast<int>(c.eKind), static_cast<int>(cut.eKind));
    if (c.eKind == SipStreamCut::Kind::Message) {
      EXPECT_EQ(c.strStream.size() - cut.nSkip, cut.nLength);
    }
  }
}

}  // namespace
