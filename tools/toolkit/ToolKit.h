// The command-line conventions wemhost and confsim share: exit statuses, the option loop and
// main()'s start, the listen address and the stack's settings, the version line, and Ctrl-C.
#pragma once
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace toolkit {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;         // a run-time failure
constexpr int kExitUsage = 2;          // a bad option or value
constexpr int kExitInterrupted = 130;  // Ctrl-C, as shells report a SIGINT

// The IPv4 and IPv6 addresses a name gives, in the resolver's order, without repeats; empty
// with *error saying why.
std::vector<std::string> ResolveAll(const std::string& host, std::string* error);
// Whether text is an IPv4 or IPv6 address as written, not a name.
bool IsIpLiteral(const std::string& text);
using Resolver = std::function<std::vector<std::string>(const std::string& host, std::string* error)>;

// The first of ips that a UDP socket of this machine can bind, "" when none can.
std::string FirstBindable(const std::vector<std::string>& ips);

// "HOST:PORT" or "[IPv6]:PORT", port 0..65535, for a listener. An address stays as it is; a
// name becomes the first of its addresses, in the resolver's order, that can be bound here, so
// that a dual-stack "localhost" gives ::1 or 127.0.0.1 as the hosts file orders them. resolve
// replaces ResolveAll (tests). False with *error saying why.
bool ParseHostPort(const std::string& text, std::string* ip, int* port, std::string* error,
                   const Resolver& resolve = nullptr);

// ip:port as ParseHostPort reads it: "[ip]:port" for an IPv6 address.
std::string JoinHostPort(const std::string& ip, int port);

// The SIP stack's settings both tools take from --listen, --t1 and the TLS files; ToolNetOptions
// turns them into the stack's options.
struct NetArgs {
  explicit NetArgs(int defaultPort) : m_nListenPort(defaultPort) {}
  std::string m_strListenIp = "127.0.0.1";
  int m_nListenPort;
  long m_lT1Ms = 500;
  std::string m_strTlsCa;                  // "" makes no TLS connection
  std::string m_strTlsCert, m_strTlsKey;   // our certificate chain and its key (PEM), "" when none
};

// --listen's value into args (ParseHostPort); false with *error "bad value for --listen: WHY".
bool ParseListen(const std::string& text, NetArgs* args, std::string* error);

// "TOOL VERSION", the line of --version.
std::string VersionLine(const char* tool);

// A tool's options: the names without a value, the names taking the next argument, and what
// each does. onValue may set *error itself; left empty, it becomes "bad value for NAME: VALUE".
struct OptionTable {
  std::vector<std::string> vecFlags;
  std::vector<std::string> vecValued;
  std::function<void(const std::string& name)> onFlag;
  std::function<bool(const std::string& name, const std::string& value, std::string* error)> onValue;
};

// What the command line asked for besides the run itself.
struct CommandLine {
  bool m_bHelp = false;
  bool m_bVersion = false;
};

// Walks argv with table; -h, --help and --version end the walk. False with *error on an unknown
// option, a stray argument, a missing value or a refused value.
bool ParseOptions(int argc, char** argv, const OptionTable& table, CommandLine* line, std::string* error);

// main()'s start: a refused command line goes to stderr as one line with kExitUsage, --help
// prints the usage, --version the version line. kRun when the tool should go on.
constexpr int kRun = -1;
int StartCommandLine(const char* tool, bool parsed, const std::string& error, const CommandLine& line,
                     const std::function<void()>& printUsage);

// SIGINT and SIGTERM taken from the whole process and handed to a callback on a thread of its
// own. Construct it before any other thread starts, so that every thread inherits the mask.
class CStopSignal {
 public:
  CStopSignal();
  ~CStopSignal();
  CStopSignal(const CStopSignal&) = delete;
  CStopSignal& operator=(const CStopSignal&) = delete;

  // Starts watching; onSignal(signo) runs on the watcher thread for the first signal. A second
  // signal ends the process at once with kExitInterrupted, for a stop that hangs.
  void Watch(std::function<void(int)> onSignal);
  // Ends the watching: no callback runs once it returns, and later signals stay pending.
  void StopWatching();
  // The signal that came (SIGINT, SIGTERM), 0 while none did.
  int Received() const { return m_nSignal.load(); }
  // Readable once a signal came, and stays so: poll it beside an input to stop waiting.
  int WakeFd() const { return m_nWake[0]; }
  // The signal descriptor itself, for a caller that polls instead of calling Watch.
  int SignalFd() const { return m_nSignalFd; }

 private:
  int m_nSignalFd = -1;
  int m_nWake[2] = {-1, -1};   // a pipe written once on the first signal, never drained
  int m_nQuit[2] = {-1, -1};   // ends the watcher when nobody signalled
  std::atomic<int> m_nSignal{0};
  std::thread m_watcher;
};

}  // namespace toolkit
