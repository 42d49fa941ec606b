// The stack as a server runs it, in a process of its own so that the benchmarks read its memory
// and CPU time from /proc without counting their own load generators: UDP and TCP on one port,
// TLS beside it with a certificate, every request answered 200 from inside the sink.
//   bench_stack_server T1_MS [CERT KEY]
// prints "ports PORT TLS_PORT" (TLS_PORT -1 without a certificate) and runs until its input ends.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/sip/AnsweringSink.h"
#include "platform/NetTransport.h"
#include "platform/SipStack.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    fprintf(stderr, "usage: bench_stack_server T1_MS [CERT KEY]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  NetOptions options;
  options.vecAllowedPeers = {"127.0.0.1"};
  options.lT1Ms = atol(argv[1]);
  if (argc == 4) {
    options.strTlsCert = argv[2];
    options.strTlsKey = argv[3];
    options.nTlsPort = 0;
    options.bTlsServeAnyClient = true;
  }
  std::string strError;
  std::shared_ptr<NetTransport> pStack = NetTransport::Start(options, &strError);
  if (!pStack) {
    fprintf(stderr, "bench_stack_server: %s\n", strError.c_str());
    return 1;
  }
  AnsweringSink sink;
  SipStackRegisterSink(&sink);
  SipStackStart(pStack);
  printf("ports %d %d\n", pStack->Port(), pStack->TlsPort());
  fflush(stdout);
  char szBuffer[256];
  while (read(STDIN_FILENO, szBuffer, sizeof(szBuffer)) > 0) {
  }
  SipStackStop();
  SipStackUnregisterSink(&sink);
  return 0;
}
