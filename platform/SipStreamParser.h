// The stream wires' parser: the messages a turn framed from its connections are parsed on a
// thread of its own while the stack thread serves what earlier turns read. Parsing is about a
// third of the stack thread's work per request over TCP or TLS; reading stays on the stack
// thread, since a TLS session is used by one thread at a time. Messages and lost connections
// reach the sink in the order they were queued, so a message that arrived whole before its
// connection ended is still delivered before the end.
#pragma once
#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/SipHandoff.h"
#include "platform/SipLedger.h"
#include "platform/SipWire.h"
#include "platform/WorkerThread.h"

class CSipStreamParser {
 public:
  // ledger: where framed messages are charged (null: not counted); it outlives the parser.
  explicit CSipStreamParser(ISipWireSink* sink, CSipLedger* ledger = nullptr) : m_pSink(sink), m_pLedger(ledger) {}
  ~CSipStreamParser() { Stop(); }
  CSipStreamParser(const CSipStreamParser&) = delete;
  CSipStreamParser& operator=(const CSipStreamParser&) = delete;

  // ---- stack thread ----
  // Queues a framed message (copied) or the end of a connection behind everything queued. Once
  // parsed, held grows by what the parse took (charged to the ledger too) and goes to the sink
  // with the message; a message dropped undelivered is released here.
  void Message(const char* data, size_t len, const SipFlow& from, SipHeld held = SipHeld());
  void Lost(const SipFlow& flow, bool refused);
  // Hands what was queued since the last call to the parser thread, started on first use.
  void Hand();
  // Readable while parsed messages wait for Deliver; -1 while the thread is not running.
  int ReadyFd() const { return m_parsed.ReadyFd(); }
  // Hands the sink what has been parsed, in order.
  void Deliver();
  // Whether what the messages queued and not yet delivered hold passed the bound: the wire frames
  // no further message, and reads no more, until Deliver has made room; a fast peer is held back
  // by its connection. Checked before each message, so the bound is passed by one message at most.
  bool Full() const { return m_nUndelivered + Filling() >= kMaxUndelivered; }
  // Ends the thread and drops whatever waits, without reporting it.
  void Stop();

 private:
  struct Item {
    size_t nAt = 0;                 // the message in the batch's bytes; nLen 0 for an end
    size_t nLen = 0;
    SipFlow flow;
    bool bRefused = false;          // an end: refused or reset before the peer sent anything
    SipHeld held;                   // what the message is charged for
    osip_event* pEvt = nullptr;     // a message once parsed; null when it did not parse
  };
  struct Batch {
    std::string strBytes;           // the messages, each followed by '\0'
    std::vector<Item> vecItems;
    size_t nCost = 0;               // what its messages hold once parsed, at least (see kParseCost)
  };
  static constexpr size_t kMaxUndelivered = 8u << 20;
  // What parsing any message holds at least: the arena block of its records. Counted before the
  // parse, so that a flood of small messages is bounded by what they become, some 60 times their
  // text for a short OPTIONS, not by the text.
  static constexpr size_t kParseCost = 16u << 10;

  size_t Filling() const { return m_pFilling ? m_pFilling->nCost : 0; }
  void Run();
  void Parse(Batch* batch);
  // Hands batch's reports to the sink and keeps it as the spare when it did not grow too large.
  void DeliverBatch(std::unique_ptr<Batch> batch);
  void Discard(Batch* batch);
  std::unique_ptr<Batch> Fresh();

  void Release(const Item& item);

  ISipWireSink* const m_pSink;
  CSipLedger* const m_pLedger;
  std::unique_ptr<Batch> m_pFilling;   // stack thread: this turn's
  std::unique_ptr<Batch> m_pSpare;     // stack thread: a delivered batch kept for its capacity
  std::vector<std::unique_ptr<Batch>> m_vecTaken;   // stack thread: this Deliver's
  std::atomic<size_t> m_nUndelivered{0};            // cost of the batches handed, not yet delivered
  std::deque<std::unique_ptr<Batch>> m_queIn;     // to parse; guarded by m_worker.Mutex()
  CSipHandoff<std::unique_ptr<Batch>> m_parsed;   // parser -> stack thread
  CWorkerThread m_worker;
};
