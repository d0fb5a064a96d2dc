#!/usr/bin/env bash
# oxa-wg against Debian's wireguard-go in two network namespaces joined by a veth pair:
# handshakes from either side, ping and iperf3 both ways, `wg show` on our side, and a
# restart of either side. Exit 77 means skipped (not root, or a tool is missing).
set -euo pipefail

OXA_WG=${OXA_WG:-${OXA_BUILD_DIR:-build}/cmd/oxa-wg/oxa-wg}
if [[ $(id -u) != 0 ]]; then echo "SKIP: needs root for namespaces and TUN"; exit 77; fi
for t in ip wg wireguard-go iperf3 ping; do
  command -v "$t" >/dev/null || { echo "SKIP: $t is not installed"; exit 77; }
done
[[ -x $OXA_WG ]] || { echo "FAIL: $OXA_WG not built"; exit 1; }

id=$$
NA=oxwg-a-$id NB=oxwg-b-$id           # namespaces
IA=oxa$id IB=wgo$id                   # WireGuard interfaces; the UAPI directory is shared
VA=oxva$id VB=oxvb$id                 # veth ends
UA=192.168.231.1 UB=192.168.231.2     # underlay
TA=10.231.0.1 TB=10.231.0.2           # tunnel
PORT=51820
log=$(mktemp -d)

cleanup() {
  set +e
  for ns in "$NA" "$NB"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null; done
  done
  for ns in "$NA" "$NB"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do tail --pid="$pid" -f /dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
  rm -f "/var/run/wireguard/$IA.sock" "/var/run/wireguard/$IB.sock"
  if [[ ${failed:-1} != 0 ]]; then echo "--- oxa-wg log"; cat "$log/oxa.log"; echo "--- wireguard-go log"; cat "$log/wgo.log"; fi
  rm -rf "$log"
}
trap cleanup EXIT

ka=$(wg genkey) kb=$(wg genkey)
pa=$(echo "$ka" | wg pubkey) pb=$(echo "$kb" | wg pubkey)

ip netns add "$NA"
ip netns add "$NB"
ip link add "$VA" netns "$NA" type veth peer name "$VB" netns "$NB"
ip -n "$NA" addr add "$UA/24" dev "$VA"
ip -n "$NB" addr add "$UB/24" dev "$VB"
for ns in "$NA" "$NB"; do ip -n "$ns" link set lo up; done
ip -n "$NA" link set "$VA" up
ip -n "$NB" link set "$VB" up

start_oxa() {
  # Without -f oxa-wg returns once the interface and its socket are ready.
  LOG_LEVEL=verbose ip netns exec "$NA" "$OXA_WG" "$IA" 2>>"$log/oxa.log"
  ip netns exec "$NA" wg set "$IA" private-key <(echo "$ka") listen-port $PORT \
    peer "$pb" allowed-ips "$TB/32" endpoint "$UB:$PORT"
  ip -n "$NA" addr add "$TA/24" dev "$IA"
  ip -n "$NA" link set "$IA" up
}
start_wgo() {
  LOG_LEVEL=debug ip netns exec "$NB" wireguard-go "$IB" >>"$log/wgo.log" 2>&1
  ip netns exec "$NB" wg set "$IB" private-key <(echo "$kb") listen-port $PORT \
    peer "$pa" allowed-ips "$TA/32" endpoint "$UA:$PORT"
  ip -n "$NB" addr add "$TB/24" dev "$IB"
  ip -n "$NB" link set "$IB" up
}
# Stops the process that serves interface $2 in namespace $1 and waits for it to exit.
stop_in() {
  local pids
  pids=$(ip netns pids "$1")
  for pid in $pids; do
    [[ $(readlink "/proc/$pid/exe") == *"$2"* ]] && { kill "$pid"; tail --pid="$pid" -f /dev/null; }
  done
  return 0
}

check() { echo "== $*"; "$@"; }
ping_ok() { ip netns exec "$1" ping -c 3 -i 0.2 -W 3 "$2" >/dev/null; }

start_oxa
start_wgo

# wireguard-go initiates: the first packet goes from its side.
check ping_ok "$NB" "$TA"
check ping_ok "$NA" "$TB"

show=$(ip netns exec "$NA" wg show "$IA" dump | tail -n +2)
echo "$show"
read -r _ _ ep _ hs rx tx _ <<<"$show"
[[ $ep == "$UB:$PORT" && $hs != 0 && $rx -gt 0 && $tx -gt 0 ]] \
  || { echo "FAIL: wg show lacks handshake or counters"; exit 1; }

iperf() { # $1: extra iperf3 client flags
  ip netns exec "$NB" iperf3 -s -1 -B "$TB" >/dev/null 2>&1 &
  local srv=$!
  for _ in $(seq 50); do ip netns exec "$NB" ss -ltn "sport = :5201" | grep -q 5201 && break; sleep 0.1; done
  ip netns exec "$NA" iperf3 -c "$TB" -t 3 $1 | grep -E "sender|receiver"
  wait $srv
}
check iperf ""
check iperf "-R"

# Restart our side: it has no keys, so it initiates.
stop_in "$NA" oxa-wg
[[ ! -e /var/run/wireguard/$IA.sock ]] || { echo "FAIL: socket left behind"; exit 1; }
start_oxa
check ping_ok "$NA" "$TB"

# Restart wireguard-go: it initiates again, toward our running device.
stop_in "$NB" wireguard-go
start_wgo
check ping_ok "$NB" "$TA"
check ping_ok "$NA" "$TB"

failed=0
echo "PASS"
