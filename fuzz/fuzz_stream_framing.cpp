// A TCP byte stream cut into SIP messages by their Content-Length: the first input byte picks the
// size of the pieces the stream arrives in, the rest is the stream. Cutting it as it arrives
// must give the same messages, and end the same way, as cutting it whole; every message cut
// fits the limit, opens with a method token or "SIP/" before its first space, and is a head, an
// empty line and exactly its body.
#include <strings.h>

#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "platform/SipWire.h"

namespace {

constexpr size_t kMaxMessage = 2048;   // small, so that inputs reach the limit

// Written apart from the framing's own test: RFC 3261 25.1's token characters, or "SIP/" (any
// case) before the version.
bool OpensMessage(const std::string& message) {
  static constexpr char kToken[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-.!%*_+`'~";
  const size_t nSpace = message.find(' ');
  if (nSpace == 0 || nSpace == std::string::npos) return false;
  const std::string strWord = message.substr(0, nSpace);
  const size_t nFrom = strWord.size() >= 4 && strncasecmp(strWord.c_str(), "SIP/", 4) == 0 ? 4 : 0;
  return strWord.find_first_not_of(kToken, nFrom) == std::string::npos;
}

struct Outcome {
  std::vector<std::string> vecMessages;
  bool bBad = false;
};

// Cuts what buffer holds, as a connection does after each read; false once the stream is bad.
bool CutAll(std::string* buffer, Outcome* out) {
  size_t nPos = 0;
  for (;;) {
    const SipStreamCut cut = SipCutStream(buffer->data() + nPos, buffer->size() - nPos, kMaxMessage);
    FUZZ_CHECK(cut.nSkip <= buffer->size() - nPos);
    nPos += cut.nSkip;
    if (cut.eKind == SipStreamCut::Kind::Need) break;
    if (cut.eKind == SipStreamCut::Kind::Bad) {
      out->bBad = true;
      return false;
    }
    FUZZ_CHECK(cut.nLength > 0 && cut.nLength <= kMaxMessage && cut.nLength <= buffer->size() - nPos);
    const std::string strMessage = buffer->substr(nPos, cut.nLength);
    FUZZ_CHECK(strMessage[0] != '\r' && strMessage[0] != '\n');
    FUZZ_CHECK(OpensMessage(strMessage));
    FUZZ_CHECK(strMessage.find("\n\r\n") != std::string::npos || strMessage.find("\n\n") != std::string::npos);
    out->vecMessages.push_back(strMessage);
    nPos += cut.nLength;
  }
  buffer->erase(0, nPos);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t nPiece = data[0] % 64 + 1;
  const std::string strStream(reinterpret_cast<const char*>(data + 1), size - 1);

  Outcome whole;
  std::string strWhole = strStream;
  CutAll(&strWhole, &whole);

  Outcome pieces;
  std::string strBuffer;
  for (size_t nAt = 0; nAt < strStream.size() && !pieces.bBad; nAt += nPiece) {
    strBuffer.append(strStream, nAt, nPiece);
    CutAll(&strBuffer, &pieces);
  }

  FUZZ_CHECK(whole.bBad == pieces.bBad);
  FUZZ_CHECK(whole.vecMessages.size() == pieces.vecMessages.size());
  for (size_t i = 0; i < whole.vecMessages.size(); ++i)
    FUZZ_CHECK_EQ(whole.vecMessages[i], pieces.vecMessages[i], "a message cut differently when it came in pieces");
  if (!whole.bBad) FUZZ_CHECK_EQ(strWhole, strBuffer, "different bytes left over");
  return 0;
}
