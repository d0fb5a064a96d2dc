#!/usr/bin/env bash
# Captures the configuration-get text of Debian's wireguard-go after a real handshake,
# for the parser's fixture. Two namespaces joined by a veth pair; everything it makes it
# removes again. Run as root: tests/pkg/wguser/testdata/capture.sh > get.txt
set -euo pipefail
a=oxacapa$$ b=oxacapb$$ ifa=oxwga$$ ifb=oxwgb$$
cleanup() {
  ip netns pids $a 2>/dev/null | xargs -r kill 2>/dev/null || true
  ip netns pids $b 2>/dev/null | xargs -r kill 2>/dev/null || true
  ip netns del $a 2>/dev/null || true
  ip netns del $b 2>/dev/null || true
  rm -f /var/run/wireguard/$ifa.sock /var/run/wireguard/$ifb.sock
}
trap cleanup EXIT
ip netns add $a; ip netns add $b
ip link add va$$ netns $a type veth peer name vb$$ netns $b
ip -n $a addr add 192.0.2.1/24 dev va$$; ip -n $a link set va$$ up
ip -n $b addr add 192.0.2.2/24 dev vb$$; ip -n $b link set vb$$ up
ka=$(wg genkey) kb=$(wg genkey) psk=$(wg genpsk)
ip netns exec $a wireguard-go $ifa >/dev/null; ip netns exec $b wireguard-go $ifb >/dev/null
ip netns exec $a wg set $ifa private-key <(echo "$ka") listen-port 51820 fwmark 7
ip netns exec $b wg set $ifb private-key <(echo "$kb") listen-port 51821
ip netns exec $a wg set $ifa peer "$(echo "$kb" | wg pubkey)" preshared-key <(echo "$psk") \
  allowed-ips 10.9.0.2/32,fd00:9::2/128 endpoint 192.0.2.2:51821 persistent-keepalive 25
ip netns exec $a wg set $ifa peer "$(wg genkey | wg pubkey)" allowed-ips 10.9.0.3/32
ip netns exec $b wg set $ifb peer "$(echo "$ka" | wg pubkey)" preshared-key <(echo "$psk") \
  allowed-ips 10.9.0.1/32 endpoint 192.0.2.1:51820
ip -n $a addr add 10.9.0.1/24 dev $ifa; ip -n $a link set $ifa up
ip -n $b addr add 10.9.0.2/24 dev $ifb; ip -n $b link set $ifb up
ip netns exec $a ping -c 2 -W 5 10.9.0.2 >/dev/null
ip netns exec $a python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(b"get=1\n\n")
out = b""
while not out.endswith(b"\n\n"):
    d = s.recv(4096)
    if not d: break
    out += d
sys.stdout.write(out.decode())' /var/run/wireguard/$ifa.sock
