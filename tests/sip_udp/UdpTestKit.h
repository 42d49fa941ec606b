// What the UDP transport tests share: a sink that records events, a raw UDP peer, a fixture.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/SipStack.h"
#include "platform/NetTransport.h"

struct SeenEvent {
  long lType;
  long lTransId;
  long lStatus;
  std::string strBody;
  std::string strReason;   // the Reason header, "" without one
};

// Records every event; answers received requests when asked to, in the sink or after a delay.
class RecordingSink : public SipStackSink {
 public:
  ~RecordingSink();
  long OnSipStackEvent(SipEvent* pSipEvent) override;
  std::string GetServiceName() override { return "UDP_TEST"; }

  // status 0: leave requests unanswered. delayMs 0: answer inside the sink.
  void AnswerRequests(int status, int delayMs = 0);
  // Waits until pred holds for the events so far; false on time-out.
  bool WaitUntil(const std::function<bool(const std::vector<SeenEvent>&)>& pred, int timeoutMs);
  // Waits for count events of transId (any type); its events seen by then.
  std::vector<SeenEvent> WaitForTrans(long transId, size_t count, int timeoutMs);
  std::vector<SeenEvent> Events() const;
  std::vector<SeenEvent> EventsOfType(long type) const;

 private:
  void Answer(long transId);

  mutable std::mutex m_csLock;
  std::condition_variable m_cvSeen;
  std::vector<SeenEvent> m_vecSeen;        // guarded by m_csLock
  std::atomic<int> m_nAnswerStatus{0};   // set by the test, read on the stack thread
  std::atomic<int> m_nAnswerDelayMs{0};
  std::vector<std::thread> m_vecAnswerers;  // guarded by m_csLock
};

// A plain UDP socket on ip:0 that sends text and reads what comes back.
class RawPeer {
 public:
  explicit RawPeer(const char* ip = "127.0.0.1");
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool Ok() const { return m_nSocket >= 0; }
  int Port() const { return m_nPort; }
  const std::string& Ip() const { return m_strIp; }
  bool SendTo(const std::string& ip, int port, const std::string& text);
  // One datagram, or "" when none arrives in time.
  std::string Receive(int timeoutMs);

 private:
  int m_nSocket = -1;
  int m_nPort = 0;
  std::string m_strIp;
};

// An INFO request as a server would send it to the stack at stackIp:stackPort from peer.
std::string InfoFrom(const RawPeer& peer, const std::string& stackIp, int stackPort, const std::string& branch,
                     const std::string& body);
// The same from peer to stack (each ip:port, brackets for IPv6) with a Via of proto ("UDP", "TCP").
std::string InfoText(const std::string& peer, const std::string& stack, const char* proto, const std::string& branch,
                     const std::string& body);
// The status code of a response's status line; 0 when text is not a response.
int StatusOf(const std::string& text);

class UdpStackTest : public ::testing::Test {
 protected:
  void TearDown() override;
  // Starts the transport, installs it and registers the sink; fails the test when it cannot.
  std::shared_ptr<NetTransport> StartStack(NetOptions options = NetOptions());
  // A stack that takes requests from 127.0.0.1, its sink answering them with answerStatus
  // (0: not at all) after delayMs.
  std::shared_ptr<NetTransport> StartServingStack(int answerStatus, int delayMs = 0);
  // Builds and sends an INFO to the conference URI at host:port; the transaction id.
  long SendInfo(int port, const std::string& body = "<inf><cmd>1023</cmd></inf>",
                const std::string& host = "127.0.0.1");

  RecordingSink m_sink;
};
