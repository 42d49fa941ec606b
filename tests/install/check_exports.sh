#!/usr/bin/env bash
# The service library exports exactly its five entry points; the host stand-ins their API and no
# copies of standard templates, which would bind host and service to this library's instances.
# The service registers no thread-exit destructors and has no unique symbols: either keeps it
# mapped after dlclose.
#   check_exports.sh NM SERVICE_LIBRARY HOST_LIBRARY
set -euo pipefail
nm=$1 service=$2 host=$3
defined() { "$nm" -D --defined-only "$@" | awk '{ $1 = ""; $2 = ""; sub(/^  /, ""); print }'; }

status=0
actual=$(defined "$service" | sort | tr '\n' ' ')
expected="XSCCmdCallBack XSCInformation XSCInitialize XSCNtfCallBack XSCUninitialize "
if [ "$actual" != "$expected" ]; then
  echo "$service exports: $actual"
  echo "expected exactly: $expected"
  status=1
fi
pinning=$("$nm" -D "$service" | grep -E ' U __cxa_thread_atexit| u ' || true)
if [ -n "$pinning" ]; then
  echo "$service cannot be unloaded, it uses:"
  echo "$pinning"
  status=1
fi
leaked=$(defined -C "$host" | grep -E '(^| for )(std|__gnu_cxx)::|::Impl::' || true)
if [ -n "$leaked" ]; then
  echo "$host exports what is not its API:"
  echo "$leaked"
  status=1
fi
exit $status
