// What naming the arena at each call costs beside holding it open for a whole scope, as the
// stack did before: a parse and free of a typical INFO, and the render of a 200 answer, each
// without an arena (the pool alone), with the arena routed for the holder's whole scope, and
// with the arena named at each osip call (the stack's way). Medians of interleaved rounds; the
// ratio named / scope is printed at the end and must stay below 1.03.
#include <benchmark/benchmark.h>

#include <osip2/osip.h>

#include <cstdio>
#include <string>

#include "bench/BenchMedians.h"
#include "platform/OsipAllocator.h"
#include "platform/SipMessage.h"

namespace {

const char kInfo[] =
    "INFO sip:conf@127.0.0.1:5070 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 127.0.0.1:5080;branch=z9hG4bK-5f3a9c1e7b2d;rport\r\n"
    "Max-Forwards: 70\r\n"
    "From: <sip:800@127.0.0.1>;tag=8c2e41f0\r\n"
    "To: <sip:conf@127.0.0.1:5070>\r\n"
    "Call-ID: 3f6b2a90d1c84e57@127.0.0.1\r\n"
    "CSeq: 17 INFO\r\n"
    "Contact: <sip:800@127.0.0.1:5080>\r\n"
    "Content-Type: application/xml\r\n"
    "Content-Length: 166\r\n"
    "\r\n"
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<confEvent><confId>4711</confId><event>memberJoined</event><member>9000</member>"
    "<time>20240101120000</time></confEvent>\r\n";

const char kAnswer[] =
    "SIP/2.0 200 OK\r\n"
    "Via: SIP/2.0/UDP 127.0.0.1:5080;branch=z9hG4bK-5f3a9c1e7b2d;rport=5080;received=127.0.0.1\r\n"
    "From: <sip:800@127.0.0.1>;tag=8c2e41f0\r\n"
    "To: <sip:conf@127.0.0.1:5070>;tag=a93b0c6d2e5f4718\r\n"
    "Call-ID: 3f6b2a90d1c84e57@127.0.0.1\r\n"
    "CSeq: 17 INFO\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

enum Route { kNone, kScope, kNamed };

void ParseAndFree() {
  osip_event_t* pEvt = osip_parse(kInfo, sizeof(kInfo) - 1);
  benchmark::DoNotOptimize(pEvt);
  osip_event_free(pEvt);
}

// Scope: the route stands while the arena is open, over the parse and the free (as a handler
// that parses, answers and drops a message). Named: the parse names the arena, and the request is
// freed later outside it (as the wires parse and the stack frees after delivery).
void BM_InfoParseFree(benchmark::State& state) {
  const auto eRoute = static_cast<Route>(state.range(0));
  for (auto _ : state) {
    if (eRoute == kNone) {
      ParseAndFree();
    } else if (eRoute == kScope) {
      COsipArena arena;
      arena.Run(ParseAndFree);
    } else {
      osip_event_t* pEvt = nullptr;
      {
        COsipArena arena;
        pEvt = arena.Run([] { return osip_parse(kInfo, sizeof(kInfo) - 1); });
      }
      benchmark::DoNotOptimize(pEvt);
      osip_event_free(pEvt);
    }
  }
}
BENCHMARK(BM_InfoParseFree)->Arg(kNone)->Arg(kScope)->Arg(kNamed)->Repetitions(15);

// The answer is rendered and its text copied and freed, all while its arena is open.
void BM_AnswerRender(benchmark::State& state) {
  const auto eRoute = static_cast<Route>(state.range(0));
  SipMessage* pAnswer = SipMsgParse(kAnswer, sizeof(kAnswer) - 1);
  if (!pAnswer) {
    state.SkipWithError("the answer does not parse");
    return;
  }
  std::string strText;
  auto render = [&] {
    char* pText = nullptr;
    size_t nLen = 0;
    osip_message_force_update(pAnswer->pOsip);
    if (SipMsgToText(pAnswer, &pText, &nLen) != 0) return -1L;
    strText.assign(pText, nLen);
    SipFree(pText);
    return 0L;
  };
  for (auto _ : state) {
    long nResult = 0;
    if (eRoute == kNone) {
      nResult = render();
    } else if (eRoute == kScope) {
      COsipArena arena;
      nResult = arena.Run(render);
    } else {
      COsipArena arena;
      char* pText = nullptr;
      size_t nLen = 0;
      osip_message_force_update(pAnswer->pOsip);
      nResult = arena.Run([&] { return SipMsgToText(pAnswer, &pText, &nLen); });
      if (nResult == 0) {
        strText.assign(pText, nLen);
        arena.Run([&] { SipFree(pText); });
      }
    }
    benchmark::DoNotOptimize(nResult);
  }
  SipMsgFree(pAnswer);
}
BENCHMARK(BM_AnswerRender)->Arg(kNone)->Arg(kScope)->Arg(kNamed)->Repetitions(15);

}  // namespace

int main(int argc, char** argv) {
  ParseAndFree();   // osip's parser tables, before any round
  MedianReporter reporter;
  if (!RunInterleavedInto(argc, argv, reporter)) return 1;
  for (const char* pName : {"BM_InfoParseFree", "BM_AnswerRender"}) {
    const double dScope = reporter.Median(pName, "1");
    const double dNamed = reporter.Median(pName, "2");
    const double dNone = reporter.Median(pName, "0");
    if (dScope > 0 && dNone > 0)
      std::printf("%s: named/scope %.3f, scope/none %.3f\n", pName, dNamed / dScope, dScope / dNone);
  }
  return 0;
}
