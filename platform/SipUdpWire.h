// The UDP transport of the socket stack: one socket, whose ICMP errors name the transaction they
// end. A receiver thread reads and parses datagrams in batches and a sender thread writes the
// answers, so the stack thread spends its time on transactions and sinks.
#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/SipWire.h"

class CUdpWire : public CSipWire {
 public:
  explicit CUdpWire(ISipWireSink* sink) : m_pSink(sink) {}
  ~CUdpWire() override;
  CUdpWire(const CUdpWire&) = delete;
  CUdpWire& operator=(const CUdpWire&) = delete;

  // Binds local; false with *error filled on failure.
  bool Open(const Peer& local, const std::string& name, std::string* error);
  // The address bound, with the port chosen when 0 was asked for.
  const Peer& Bound() const { return m_bound; }
  void Close();

  SipProto Proto() const override { return SipProto::Udp; }
  void AddPollFds(std::vector<pollfd>* fds) override;
  void OnPoll(const pollfd* fds, size_t count) override;
  int Send(const char* data, size_t len, const SipFlow& to) override;
  bool MoreWaiting() const override { return m_bMore; }
  void SendSoon(const char* data, size_t len, const SipFlow& to) override;
  void Flush() override;
  void FreeLater(void (*release)(void*), void* p) override;
  // Any thread: datagrams read and parsed that the stack thread has not taken yet.
  size_t Waiting() const { return m_nWaiting.load(std::memory_order_relaxed); }

 private:
  // A datagram as the receiver hands it over.
  struct Received {
    osip_event* pEvt = nullptr;   // owned; null when it did not parse
    std::string strText;          // the datagram, when it did not parse
    SipFlow flow;
  };
  void RunReceiver();
  void ReceiveBatch();
  void TakeReceived();
  void DrainErrorQueue();
  void StopThreads();

  ISipWireSink* const m_pSink;
  int m_nSocket = -1;
  Peer m_bound;
  // The receiver's: kMaxBatch slots of kMaxDatagram + 1; left uninitialised so that only the
  // pages datagrams reach become resident.
  std::unique_ptr<char[]> m_pBuffer;
  bool m_bMore = false;                 // stack thread: the last take left messages waiting
  int m_nReady = -1;                    // eventfd: received messages wait in m_queIn
  int m_nStop = -1;                     // eventfd: the receiver ends
  std::mutex m_csIn;
  std::condition_variable m_cvIn;       // room in m_queIn, or the end
  std::deque<Received> m_queIn;         // guarded by m_csIn
  std::atomic<size_t> m_nWaiting{0};    // m_queIn's size, for any thread
  bool m_bReceiverStop = false;         // guarded by m_csIn
  std::vector<Received> m_vecTaken;     // stack thread: this take's
  std::vector<Received> m_vecBatch;     // receiver: this batch's
  std::thread m_receiver;

  // Answers on their way out: texts and where each goes, the first nCount in use; the rest
  // are kept for their capacity.
  struct Outbox {
    std::vector<std::string> vecText;
    std::vector<Peer> vecPeer;
    size_t nCount = 0;
    std::vector<std::pair<void (*)(void*), void*>> vecFree;   // what the sender frees after sending
  };
  void RunSender();
  void SendAll(Outbox& box);

  // The sender thread writes what Flush hands it, so the stack thread never waits for the
  // kernel's work of delivering a turn's answers; it also frees what the turn is done with.
  Outbox m_fill;                        // stack thread: this turn's answers
  std::mutex m_csOut;
  std::condition_variable m_cvOut;
  Outbox m_pending;                     // guarded by m_csOut
  bool m_bSenderStop = false;           // guarded by m_csOut
  std::thread m_sender;
};
