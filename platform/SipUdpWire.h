// The UDP transport of the socket stack: one socket, whose ICMP errors name the transaction they
// end. A receiver thread reads and parses datagrams in batches and a sender thread writes the
// answers, so the stack thread spends its time on transactions and sinks.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/SipHandoff.h"
#include "platform/SipLedger.h"
#include "platform/SipWire.h"
#include "platform/WakeFd.h"
#include "platform/WorkerThread.h"

class CUdpWire : public CSipWire {
 public:
  // ledger, when given, is charged with what each received datagram holds until it is released
  // with the SipHeld the sink is handed.
  explicit CUdpWire(ISipWireSink* sink, CSipLedger* ledger = nullptr) : m_pSink(sink), m_pLedger(ledger) {}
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
  size_t Waiting() const override { return m_received.Waiting(); }

 private:
  // A datagram as the receiver hands it over.
  struct Received {
    osip_event* pEvt = nullptr;   // owned; null when it did not parse
    std::string strText;          // the datagram, when it did not parse
    SipFlow flow;
    SipHeld held;                 // charged to the ledger
  };
  void RunReceiver();
  void ReceiveBatch();
  void TakeReceived();
  void DrainErrorQueue();
  void StopThreads();

  ISipWireSink* const m_pSink;
  CSipLedger* const m_pLedger;
  int m_nSocket = -1;
  Peer m_bound;
  // The receiver's: kMaxBatch slots of kMaxDatagram + 1; left uninitialised so that only the
  // pages datagrams reach become resident.
  std::unique_ptr<char[]> m_pBuffer;
  bool m_bMore = false;                 // stack thread: the last take left messages waiting
  CWakeFd m_stop;                       // readable: the receiver ends
  CSipHandoff<Received> m_received;     // receiver -> stack thread, parsed
  std::vector<Received> m_vecTaken;     // stack thread: this take's
  std::vector<Received> m_vecBatch;     // receiver: this batch's
  CWorkerThread m_receiver;

  // Answers on their way out: texts and where each goes, the first nCount in use; the rest
  // are kept for their capacity.
  struct Outbox {
    std::vector<std::string> vecText;
    std::vector<Peer> vecPeer;
    size_t nCount = 0;
  };
  void RunSender();
  void SendAll(Outbox& box);

  // The sender thread writes what Flush hands it, so the stack thread never waits for the
  // kernel's work of delivering a turn's answers.
  Outbox m_fill;                        // stack thread: this turn's answers
  Outbox m_pending;                     // guarded by m_sender.Mutex()
  CWorkerThread m_sender;
};
