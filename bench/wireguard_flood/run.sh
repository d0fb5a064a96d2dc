#!/usr/bin/env bash
# Memory under a flood: a WireGuard tunnel between namespaces A and B, with A's listen port
# flooded from a third namespace C by UDP datagrams of the largest size (65507 bytes, junk
# whose first byte cycles through the four message types) for FLOOD_SECS. Prints the RSS of
# A's engine idle, at its highest during the flood and 10 s after the flood, and the ping
# loss through the tunnel during the flood: oxa-wg, then wireguard-go, in one run. Run as
# root from a build directory (or set OXA_WG).
set -euo pipefail

OXA_WG=${OXA_WG:-$PWD/cmd/oxa-wg/oxa-wg}
FLOOD_SECS=${FLOOD_SECS:-10}
AFTER_SECS=10
[[ $(id -u) == 0 ]] || { echo "needs root"; exit 1; }
for t in ip wg wireguard-go ping python3; do command -v $t >/dev/null || { echo "missing $t"; exit 1; }; done
[[ -x $OXA_WG ]] || { echo "build oxa-wg first ($OXA_WG)"; exit 1; }

id=$$
NA=oxfl-a-$id NB=oxfl-b-$id NC=oxfl-c-$id
IA=oxfwa$id IB=oxfwb$id
cleanup() {
  set +e
  for ns in "$NA" "$NB" "$NC"; do for p in $(ip netns pids "$ns" 2>/dev/null); do kill "$p"; tail --pid="$p" -f /dev/null; done; ip netns del "$ns" 2>/dev/null; done
  rm -f /var/run/wireguard/$IA.sock /var/run/wireguard/$IB.sock
}
trap cleanup EXIT

ka=$(wg genkey) kb=$(wg genkey)
pa=$(echo "$ka" | wg pubkey) pb=$(echo "$kb" | wg pubkey)
for ns in "$NA" "$NB" "$NC"; do ip netns add "$ns"; ip -n "$ns" link set lo up; done
ip link add oxfab$id netns "$NA" type veth peer name oxfba$id netns "$NB"
ip link add oxfac$id netns "$NA" type veth peer name oxfca$id netns "$NC"
ip -n "$NA" addr add 192.168.233.1/24 dev oxfab$id; ip -n "$NB" addr add 192.168.233.2/24 dev oxfba$id
ip -n "$NA" addr add 192.168.234.1/24 dev oxfac$id; ip -n "$NC" addr add 192.168.234.2/24 dev oxfca$id
for l in "$NA oxfab$id" "$NB oxfba$id" "$NA oxfac$id" "$NC oxfca$id"; do set -- $l; ip -n "$1" link set "$2" up; done

pid_of() { # namespace, executable name
  for p in $(ip netns pids "$1"); do [[ $(readlink /proc/$p/exe) == *"$2"* ]] && echo "$p"; done
}
rss_kb() { awk '/VmRSS/{print $2}' "/proc/$1/status"; }
cpu_ticks() { awk '{print $14+$15}' "/proc/$1/stat"; }

flood() { # seconds: maximum-size datagrams to A's listen port from C
  ip netns exec "$NC" python3 - "$1" <<'PY'
import os, socket, sys, time
end = time.monotonic() + float(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
junk = [bytes([t, 0, 0, 0]) + os.urandom(65503) for t in (1, 2, 3, 4)]
n = 0
while time.monotonic() < end:
    for j in junk:
        try:
            s.sendto(j, ("192.168.234.1", 51820))
        except OSError:
            pass
    n += len(junk)
print(n)
PY
}

run() { # label, command
  local label=$1 cmd=$2
  ip netns exec "$NA" $cmd "$IA" >/dev/null 2>&1
  ip netns exec "$NB" $cmd "$IB" >/dev/null 2>&1
  ip netns exec "$NA" wg set "$IA" private-key <(echo "$ka") listen-port 51820 peer "$pb" allowed-ips 10.233.0.2/32 endpoint 192.168.233.2:51820
  ip netns exec "$NB" wg set "$IB" private-key <(echo "$kb") listen-port 51820 peer "$pa" allowed-ips 10.233.0.1/32 endpoint 192.168.233.1:51820
  ip -n "$NA" addr add 10.233.0.1/24 dev "$IA"; ip -n "$NB" addr add 10.233.0.2/24 dev "$IB"
  ip -n "$NA" link set "$IA" up; ip -n "$NB" link set "$IB" up
  ip netns exec "$NB" ping -c 2 -W 3 10.233.0.1 >/dev/null
  local exe; exe=$(basename "${cmd%% *}")
  local a; a=$(pid_of "$NA" "$exe")
  sleep 1
  local idle; idle=$(rss_kb "$a")
  local c0; c0=$(cpu_ticks "$a")
  local pings=$(( FLOOD_SECS * 5 ))
  ip netns exec "$NB" ping -q -i 0.2 -c "$pings" -W 1 10.233.0.1 >"$tmp/ping" 2>&1 &
  local pinger=$!
  flood "$FLOOD_SECS" >"$tmp/sent" &
  local flooder=$! peak=0 r
  while kill -0 "$flooder" 2>/dev/null; do
    r=$(rss_kb "$a"); (( r > peak )) && peak=$r
    sleep 0.5
  done
  wait "$flooder"; wait "$pinger" || true
  local cpu; cpu=$(echo "($(cpu_ticks "$a") - $c0) / $(getconf CLK_TCK)" | bc -l)
  sleep "$AFTER_SECS"
  local after; after=$(rss_kb "$a")
  local loss; loss=$(grep -o '[0-9.]*% packet loss' "$tmp/ping" | cut -d% -f1)
  printf "%-12s RSS idle %5.1f MB  flood peak %5.1f MB  %d s after %5.1f MB  ping loss %3s %%  cpu %5.2f s  (%s datagrams sent)\n" \
    "$label" "$(echo "$idle/1024" | bc -l)" "$(echo "$peak/1024" | bc -l)" "$AFTER_SECS" "$(echo "$after/1024" | bc -l)" \
    "${loss:-?}" "$cpu" "$(cat "$tmp/sent")"
  kill "$a" $(pid_of "$NB" "$exe"); tail --pid="$a" -f /dev/null
}

tmp=$(mktemp -d)
echo "UDP flood of 65507-byte datagrams, ${FLOOD_SECS}s, at the listening end of a tunnel ($(nproc) CPUs)"
run oxa-wg "$OXA_WG"
run wireguard-go "wireguard-go"
rm -rf "$tmp"
