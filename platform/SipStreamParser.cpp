/*
 * Collects framed messages and connection ends into a batch, parses batches on a worker thread and
 * reports the results to the sink on the stack thread. A batch has one owner at a time: it moves
 * from the filling slot through the input queue and the parsed handoff to delivery. Its items
 * therefore need no lock of their own; only the input queue is guarded by the worker's mutex.
 */
#include "platform/SipStreamParser.h"

#include <osip2/osip.h>

#include <cstdint>
#include <utility>

namespace {

// A batch that grew past this in a burst is not kept for the next turn.
constexpr size_t kKeptCapacity = 1u << 20;

}  // namespace

std::unique_ptr<CSipStreamParser::Batch> CSipStreamParser::Fresh() {
  if (m_pSpare) return std::move(m_pSpare);
  return std::make_unique<Batch>();
}

void CSipStreamParser::Message(const char* data, size_t len, const SipFlow& from, SipHeld held) {
  if (!m_pFilling) m_pFilling = Fresh();
  Item item;
  // An offset, not a pointer, since later appends may move the buffer. Messages of 300 and 200
  // bytes start at 0 and 301, the terminator being left out of nLen.
  item.nAt = m_pFilling->strBytes.size();
  item.nLen = len;
  item.flow = from;
  item.held = held;
  m_pFilling->strBytes.append(data, len);
  m_pFilling->strBytes.push_back('\0');
  m_pFilling->vecItems.push_back(std::move(item));
  // A 300-byte message costs 300 + 16384 = 16684, so about 500 such messages reach the 8 MiB
  // bound.
  m_pFilling->nCost += len + kParseCost;
}

void CSipStreamParser::Lost(const SipFlow& flow, bool refused) {
  if (!m_pFilling) m_pFilling = Fresh();
  Item item;
  // nLen stays 0, which is what marks the item as an end when parsing and delivering; a queued
  // message must therefore not be empty.
  item.flow = flow;
  item.bRefused = refused;
  m_pFilling->vecItems.push_back(std::move(item));
}

void CSipStreamParser::Hand() {
  if (!m_pFilling || m_pFilling->vecItems.empty()) return;
  m_nUndelivered += m_pFilling->nCost;
  if (!m_worker.Running()) {
    if (!m_parsed.Open()) {
      // No thread without a way to wake the stack: parsed and delivered here, as one thread would.
      Parse(m_pFilling.get());
      DeliverBatch(std::move(m_pFilling));
      return;
    }
    m_worker.Start([this] { Run(); });
  }
  {
    std::lock_guard<std::mutex> lock(m_worker.Mutex());
    m_queIn.push_back(std::move(m_pFilling));
  }
  m_worker.Cv().notify_one();
}

void CSipStreamParser::Run() {
  std::unique_lock<std::mutex> lock(m_worker.Mutex());
  for (;;) {
    m_worker.Cv().wait(lock, [this] { return m_worker.Stopping() || !m_queIn.empty(); });
    if (m_worker.Stopping()) return;
    std::unique_ptr<Batch> pBatch = std::move(m_queIn.front());
    m_queIn.pop_front();
    // Parsing runs unlocked, so Hand can queue further batches meanwhile.
    lock.unlock();
    Parse(pBatch.get());
    m_parsed.Put(std::move(pBatch));
    lock.lock();
  }
}

void CSipStreamParser::Parse(Batch* batch) {
  for (Item& item : batch->vecItems) {
    if (item.nLen == 0) continue;
    size_t nParsed = 0;
    item.pEvt = SipWireParse(batch->strBytes.data() + item.nAt, item.nLen, &nParsed);
    // Counted where it is known: the text was charged when it was framed.
    if (m_pLedger && nParsed != 0) {
      m_pLedger->Charge(item.held.nSlot, nParsed);
      // Kept equal to what was charged, so that a later release returns the full amount.
      item.held.nBytes += nParsed;
    }
  }
}

void CSipStreamParser::Deliver() {
  if (m_parsed.ReadyFd() < 0) return;
  m_parsed.Take(SIZE_MAX, &m_vecTaken);
  for (std::unique_ptr<Batch>& pBatch : m_vecTaken) DeliverBatch(std::move(pBatch));
  m_vecTaken.clear();
}

void CSipStreamParser::DeliverBatch(std::unique_ptr<Batch> batch) {
  // First: a sink that throws out of the turn must not leave the bound counting this batch.
  m_nUndelivered -= batch->nCost;
  for (Item& item : batch->vecItems) {
    if (item.nLen == 0) {
      m_pSink->OnWireLost(item.flow, item.bRefused);
      continue;
    }
    osip_event* pEvt = item.pEvt;
    // The event is the sink's from here on, so the batch drops its pointer first.
    item.pEvt = nullptr;
    m_pSink->OnWireParsed(pEvt, batch->strBytes.data() + item.nAt, item.nLen, item.flow, item.held);
  }
  if (batch->strBytes.capacity() <= kKeptCapacity) {
    batch->strBytes.clear();
    batch->vecItems.clear();
    batch->nCost = 0;
    m_pSpare = std::move(batch);
  }
}

void CSipStreamParser::Release(const Item& item) {
  if (m_pLedger && item.held.nBytes != 0) m_pLedger->Release(item.held.nSlot, item.held.nBytes);
}

void CSipStreamParser::Discard(Batch* batch) {
  for (Item& item : batch->vecItems) {
    if (item.pEvt) osip_event_free(item.pEvt);
    Release(item);
  }
  batch->vecItems.clear();
  batch->strBytes.clear();
  batch->nCost = 0;
}

void CSipStreamParser::Stop() {
  // The thread ends first: after that the queue can be emptied without the mutex.
  m_worker.Stop();
  for (std::unique_ptr<Batch>& pBatch : m_queIn) Discard(pBatch.get());
  m_queIn.clear();
  m_parsed.Close([this](std::unique_ptr<Batch>& pBatch) { Discard(pBatch.get()); });
  if (m_pFilling) Discard(m_pFilling.get());
  m_nUndelivered = 0;
}
