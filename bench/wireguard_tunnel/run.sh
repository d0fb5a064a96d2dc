#!/usr/bin/env bash
# Throughput of a WireGuard tunnel between two network namespaces: iperf3 TCP through
# oxa-wg on both ends, then through wireguard-go on both ends, in one run. Prints Gbit/s,
# the ratio, CPU seconds per GB (both engines together) and each engine's RSS idle and
# after load. Run as root from a build directory (or set OXA_WG).
set -euo pipefail

OXA_WG=${OXA_WG:-$PWD/cmd/oxa-wg/oxa-wg}
SECS=${SECS:-10}
[[ $(id -u) == 0 ]] || { echo "needs root"; exit 1; }
for t in ip wg wireguard-go iperf3 python3; do command -v $t >/dev/null || { echo "missing $t"; exit 1; }; done
[[ -x $OXA_WG ]] || { echo "build oxa-wg first ($OXA_WG)"; exit 1; }

id=$$
NA=oxbn-a-$id NB=oxbn-b-$id VA=oxba$id VB=oxbb$id
IA=oxbwa$id IB=oxbwb$id
cleanup() {
  set +e
  for ns in "$NA" "$NB"; do for p in $(ip netns pids "$ns" 2>/dev/null); do kill "$p"; tail --pid="$p" -f /dev/null; done; ip netns del "$ns" 2>/dev/null; done
  rm -f /var/run/wireguard/$IA.sock /var/run/wireguard/$IB.sock
}
trap cleanup EXIT

ka=$(wg genkey) kb=$(wg genkey)
pa=$(echo "$ka" | wg pubkey) pb=$(echo "$kb" | wg pubkey)
ip netns add "$NA"; ip netns add "$NB"
ip link add "$VA" netns "$NA" type veth peer name "$VB" netns "$NB"
ip -n "$NA" addr add 192.168.232.1/24 dev "$VA"; ip -n "$NB" addr add 192.168.232.2/24 dev "$VB"
for ns in "$NA" "$NB"; do ip -n "$ns" link set lo up; done
ip -n "$NA" link set "$VA" up; ip -n "$NB" link set "$VB" up

pid_of() { # namespace, executable name
  for p in $(ip netns pids "$1"); do [[ $(readlink /proc/$p/exe) == *"$2"* ]] && echo "$p"; done
}
cpu_ticks() { awk '{print $14+$15}' "/proc/$1/stat"; }
rss_kb() { awk '/VmRSS/{print $2}' "/proc/$1/status"; }

run() { # label, command
  local label=$1 cmd=$2
  ip netns exec "$NA" $cmd "$IA" >/dev/null 2>&1
  ip netns exec "$NB" $cmd "$IB" >/dev/null 2>&1
  ip netns exec "$NA" wg set "$IA" private-key <(echo "$ka") listen-port 51820 peer "$pb" allowed-ips 10.232.0.2/32 endpoint 192.168.232.2:51820
  ip netns exec "$NB" wg set "$IB" private-key <(echo "$kb") listen-port 51820 peer "$pa" allowed-ips 10.232.0.1/32 endpoint 192.168.232.1:51820
  ip -n "$NA" addr add 10.232.0.1/24 dev "$IA"; ip -n "$NB" addr add 10.232.0.2/24 dev "$IB"
  ip -n "$NA" link set "$IA" up; ip -n "$NB" link set "$IB" up
  ip netns exec "$NA" ping -c 2 -W 3 10.232.0.2 >/dev/null
  local exe; exe=$(basename "${cmd%% *}")
  local a b; a=$(pid_of "$NA" "$exe") b=$(pid_of "$NB" "$exe")
  local idleA idleB; idleA=$(rss_kb "$a") idleB=$(rss_kb "$b")
  local c0=$(( $(cpu_ticks "$a") + $(cpu_ticks "$b") ))
  ip netns exec "$NB" iperf3 -s -1 -B 10.232.0.2 >/dev/null 2>&1 &
  local srv=$!
  for _ in $(seq 50); do ip netns exec "$NB" ss -ltn "sport = :5201" | grep -q 5201 && break; sleep 0.1; done
  local json; json=$(ip netns exec "$NA" iperf3 -c 10.232.0.2 -t "$SECS" -J)
  wait $srv
  local c1=$(( $(cpu_ticks "$a") + $(cpu_ticks "$b") ))
  local loadA loadB; loadA=$(rss_kb "$a") loadB=$(rss_kb "$b")
  python3 - "$label" "$json" "$c0" "$c1" "$(getconf CLK_TCK)" "$idleA" "$idleB" "$loadA" "$loadB" <<'PY' | tee -a "$results"
import json, sys
label, js, c0, c1, hz, ia, ib, la, lb = sys.argv[1:]
r = json.loads(js)["end"]
rx = r["sum_received"]
gbps = rx["bits_per_second"] / 1e9
cpu = (int(c1) - int(c0)) / int(hz)
gb = rx["bytes"] / 1e9
retr = r["sum_sent"].get("retransmits", 0)
print(f"{label:12s} {gbps:6.3f} Gbit/s  retransmits {retr:6d}  cpu {cpu:6.2f} s = {cpu/gb:6.2f} s/GB  "
      f"RSS idle {int(ia)/1024:5.1f}/{int(ib)/1024:5.1f} MB  after load {int(la)/1024:5.1f}/{int(lb)/1024:5.1f} MB")
print(f"#{label} {gbps}")
PY
  kill "$a" "$b"; tail --pid="$a" -f /dev/null; tail --pid="$b" -f /dev/null
}

results=$(mktemp)
echo "iperf3 TCP, ${SECS}s, namespace A -> B through the tunnel ($(nproc) CPUs)"
run oxa-wg "$OXA_WG" | grep -v '^#'
run wireguard-go "wireguard-go" | grep -v '^#'
python3 - "$results" <<'PY'
import sys
v = dict(l[1:].split() for l in open(sys.argv[1]) if l.startswith("#"))
print(f"ratio oxa-wg / wireguard-go: {float(v['oxa-wg']) / float(v['wireguard-go']):.2f}")
PY
rm -f "$results"
