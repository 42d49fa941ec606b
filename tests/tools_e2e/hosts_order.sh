#!/usr/bin/env bash
# The tools with "localhost" under the hosts files machines have: Debian's (both families, so
# the resolver gives ::1 first), IPv4 only, IPv6 only. Each runs in a mount namespace of its own
# with its hosts file bind-mounted over /etc/hosts. Needs root and unshare.
# usage: hosts_order.sh CONFSIM WEMHOST TOOLS_E2E
set -u
confsim=$1 wemhost=$2 tools_e2e=$3

if [ "${WEM_HOSTS_ORDER:-}" = "" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root to bind-mount a hosts file"; exit 77; }
  command -v unshare >/dev/null || { echo "SKIP: unshare is not installed"; exit 77; }
  unshare -m true 2>/dev/null || { echo "SKIP: unshare -m is not permitted here"; exit 77; }
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  status=0
  for order in debian v4 v6; do
    case $order in
      debian) printf '127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n' >"$work/hosts" ;;
      v4) printf '127.0.0.1 localhost\n' >"$work/hosts" ;;
      v6) printf '::1 localhost ip6-localhost ip6-loopback\n' >"$work/hosts" ;;
    esac
    echo "== hosts file: $order"
    WEM_HOSTS_ORDER=$order WEM_WORK=$work unshare -m bash -c \
      'mount --bind "$WEM_WORK/hosts" /etc/hosts && exec bash "$0" "$@"' "$0" "$@" || status=1
  done
  exit $status
fi

# ---- inside the namespace
work=$WEM_WORK
fail() { echo "FAIL (hosts file $WEM_HOSTS_ORDER): $*"; exit 1; }
first=$(getent ahosts localhost | awk 'NR == 1 { print $1 }')
case $WEM_HOSTS_ORDER in
  debian | v6) [ "$first" = ::1 ] || fail "the hosts file did not take: localhost is $first first" ;;
  v4) [ "$first" = 127.0.0.1 ] || fail "the hosts file did not take: localhost is $first first" ;;
esac
want=127.0.0.1
# A machine without IPv6 loopback skips ::1, and the tools must too.
if [ "$first" = ::1 ] && timeout 5 "$confsim" --listen '[::1]:0' </dev/null 2>/dev/null | grep -qF 'sip-listen [::1]:'; then
  want='[::1]'
fi

# confsim on NAME in the background until SIGTERM; sets server to the IP:PORT it printed.
confsim_pid=""
start_server() {
  "$confsim" --listen "$1" --user 800:secret --join-delay 50 --stay </dev/null >"$work/confsim.$WEM_HOSTS_ORDER" 2>&1 &
  confsim_pid=$!
  server=""
  for _ in $(seq 50); do
    server=$(sed -n 's/^sip-listen //p' "$work/confsim.$WEM_HOSTS_ORDER" | head -n 1)
    [ -n "$server" ] && return 0
    sleep 0.1
  done
  fail "confsim did not start: $(cat "$work/confsim.$WEM_HOSTS_ORDER")"
}
stop_server() { kill "$confsim_pid" 2>/dev/null; wait "$confsim_pid" 2>/dev/null; }
trap stop_server EXIT

# The README's conference by hand, as a script; the server is always named, never numeric.
conference() {
  local listen=$1 port=${server##*:}
  cat >"$work/run.wem" <<WEM
account 800 secret localhost:$port
login
create subject="Weekly sync" chairman=800 size=8
wait 0x120002 5
wait 0x12000F 5
list
wait 0x120017 5
terminate 1
wait 0x120015 5
WEM
  timeout 60 "$wemhost" --listen "$listen" --script "$work/run.wem" --machine >"$work/wemhost.out" 2>&1 ||
    fail "wemhost --listen $listen to localhost:$port (confsim on $server): $(cat "$work/wemhost.out")"
}

# Both tools given the name bind the same first address of it.
start_server localhost:0
case "$server" in "$want":*) ;; *) fail "confsim --listen localhost:0 bound $server, expected $want" ;; esac
conference localhost:0
grep -qF "sip-listen $want:" "$work/wemhost.out" || fail "wemhost bound $(head -n 1 "$work/wemhost.out")"
stop_server

# An IPv4 host reaches a server named localhost over IPv4 even when the name gives ::1 first.
if [ "$WEM_HOSTS_ORDER" != v6 ]; then
  start_server 127.0.0.1:0
  conference 127.0.0.1:0
  stop_server
fi
echo "conferences by hand: ok (listeners on $want)"

"$tools_e2e" --gtest_filter='CliTest.*' --gtest_brief=1 || fail "CliTest"
