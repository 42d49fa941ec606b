// The load generator's reading of what servers send back: answers matched to its requests, and
// streams cut into messages, as the benchmarks rely on them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bench/sip/SipLoadGen.h"

namespace {

// The request number is the digits after the lg prefix in the branch, zero-padded to twelve and
// read as decimal: 000000000042 is 42.
const std::string kAnswer =
    "SIP/2.0 503 Service Unavailable\r\nVia: SIP/2.0/UDP 127.0.0.1:4000;branch=z9hG4bKlg000000000042;rport=4000\r\n"
    "Retry-After: 5\r\nContent-Length: 0\r\n\r\n";

TEST(SipLoadGenTest, AnswersAreMatchedToTheirRequestByBranch) {
  int nStatus = 0;
  uint64_t nNumber = 0;
  ASSERT_TRUE(SipLoadAnswerOf(kAnswer.data(), kAnswer.size(), &nStatus, &nNumber));
  EXPECT_EQ(nStatus, 503);
  EXPECT_EQ(nNumber, 42u);
  EXPECT_TRUE(SipLoadHasRetryAfter(kAnswer.data(), kAnswer.size()));
  // Retry-After stands after the blank line here, so a search running past the headers would
  // wrongly find it.
  const std::string strNoRetry = "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP h;branch=z9hG4bKlg000000000001\r\n\r\nRetry-After: 1";
  EXPECT_FALSE(SipLoadHasRetryAfter(strNoRetry.data(), strNoRetry.size())) << "a body is not a header";
  // Each text breaks one condition: a request instead of a response, a branch without the
  // generator's prefix, and a number with too few digits.
  for (const std::string& strOther : {std::string("INFO sip:a SIP/2.0\r\nVia: x;branch=z9hG4bKlg000000000001\r\n\r\n"),
                                      std::string("SIP/2.0 200 OK\r\nVia: x;branch=z9hG4bK-other\r\n\r\n"),
                                      std::string("SIP/2.0 200 OK\r\nVia: x;branch=z9hG4bKlg0000\r\n\r\n")}) {
    EXPECT_FALSE(SipLoadAnswerOf(strOther.data(), strOther.size(), &nStatus, &nNumber)) << strOther;
  }
}

TEST(SipLoadGenTest, StreamIsCutByContentLengthWhateverTheReads) {
  const std::string strFirst = "SIP/2.0 200 OK\r\nVia: a\r\nContent-Length: 5\r\n\r\nhello";
  const std::string strSecond = "SIP/2.0 200 OK\r\nl: 0\r\nVia: b\r\n\r\n";
  // The first message ends by its 5 body bytes, the second by the compact l header with 0. The
  // stray CRLFs must not show up in either message.
  const std::string strStream = "\r\n\r\n" + strFirst + "\r\n" + strSecond;   // keep-alives between
  // One byte at a time splits every CRLF; 7 cuts at arbitrary places, with 4 of the 88 bytes left
  // for the last read; the full size delivers both messages in one Feed.
  for (size_t nChunk : {size_t(1), size_t(7), strStream.size()}) {
    SCOPED_TRACE(nChunk);
    CSipStreamFramer framer;
    std::vector<std::string> vecGot;
    for (size_t nAt = 0; nAt < strStream.size(); nAt += nChunk)
      ASSERT_TRUE(framer.Feed(strStream.data() + nAt, std::min(nChunk, strStream.size() - nAt),
                              [&](const char* data, size_t len) { vecGot.emplace_back(data, len); }));
    EXPECT_EQ(vecGot, (std::vector<std::string>{strFirst, strSecond}));
  }
  // Without a numeric Content-Length the end of a message on a stream cannot be found, so Feed
  // must report failure rather than wait or guess.
  const char* const bad[] = {"SIP/2.0 200 OK\r\nVia: a\r\n\r\n", "SIP/2.0 200 OK\r\nContent-Length: x\r\n\r\n"};
  for (const char* pBad : bad) {
    CSipStreamFramer framer;
    EXPECT_FALSE(framer.Feed(pBad, strlen(pBad), [](const char*, size_t) {})) << pBad;
  }
}

}  // namespace
