// One SIPp process on loopback as a real peer for tests and benchmarks, started and stopped here.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

// A UDP socket bound to ip port 0, its port in *port; -1 on failure.
int OpenUdpSocket(const char* ip, int* port);
// A UDP port on ip that was free a moment ago (bound to port 0, read back, released); 0 on failure.
int PickFreeUdpPort(const char* ip = "127.0.0.1");
// Waits until some socket holds the UDP port on 127.0.0.1; false on time-out.
bool WaitUdpPortBound(int port, int timeoutMs);

class SippPeer {
 public:
  struct Options {
    std::string strScenario;            // the scenario XML itself
    std::string strRemote;              // "ip:port" to call (a UAC); empty for a UAS
    int nCalls = 1;                     // -m: exit after this many calls; 0 runs until killed
    std::vector<std::string> vecExtra;  // more arguments: -nr, -r 5000, ...
    bool bTrace = true;                 // -trace_msg and -trace_err, which halve SIPp's rate
  };

  SippPeer();
  ~SippPeer();   // kills a process still running
  SippPeer(const SippPeer&) = delete;
  SippPeer& operator=(const SippPeer&) = delete;

  // Writes the scenario, picks a port, runs sipp and waits until it holds the port.
  bool Start(const Options& options, std::string* error);
  int Port() const { return m_nPort; }
  // The exit status (0: every call passed), or -1 when it did not end in time (then killed).
  int Wait(int timeoutMs);
  // Its message log (-trace_msg) and its screen and error output, for checks and failure reports;
  // without bTrace only the screen output.
  std::string MessageLog() const;
  std::string Output() const;

 private:
  void Kill();

  std::string m_strDir;
  int m_nPort = 0;
  pid_t m_nPid = -1;
};

// A UAS that answers one INFO with statusLine ("200 OK") and body. SIPp checks status lines
// when it loads a scenario, so each status gets a scenario of its own.
std::string SippUasScenario(const std::string& statusLine, const std::string& body);
// The INFO a SIPp UAC sends (scenario text; the same branch for every copy within a call).
extern const char kSippInfoRequest[];
// A UAC that sends kSippInfoRequest (retransmitted every 500 ms) and expects a 200.
std::string SippUacScenario();

// The whole file as bytes; "" when it cannot be read.
std::string ReadWholeFile(const std::string& path);
// A response to request (wire text) as its server would write it, To tagged; sentBy, when
// given, replaces the top Via's host and port.
std::string AnswerTo(const std::string& request, int status, const std::string& sentBy = "");
// How many times needle occurs in haystack.
int CountOf(const std::string& haystack, const std::string& needle);
