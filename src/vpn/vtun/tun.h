#pragma once
// The virtual TUN: the engine's TUN over a user-space TCP/IP stack in this process. The
// stack holds the node's addresses and answers what it answers for them itself (ICMP
// echo, TCP resets and connections to listeners, UDP port-unreachable); what it emits
// goes to the engine through Read, what the engine decrypts goes in through Write.
#include "base/error.h"
#include "vpn/vtun/stack.h"
#include "wireguard/tun.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace oxa::vpn::vtun {

// Packets the stack may emit before the engine reads them; beyond this they are dropped,
// as a NIC drops when its transmit ring is full, since the stack must never wait.
constexpr std::size_t kOutboundQueue = 1024;
// Events that the engine has not read yet; it reads them at once, and only up is sent.
constexpr std::size_t kEventQueue = 10;

// Write of a packet that is neither IPv4 nor IPv6 (errno 97).
extern const base::Error ErrAddrFamily;

// What a TUN offers when it carries a user-space stack (address setup uses it).
class StackProvider {
  public:
    virtual ~StackProvider() = default;
    virtual Stack &GetStack() = 0;
    virtual uint32_t NIC() const = 0;
};

// The NIC identifier the next virtual TUN takes; the first one in a process gets 1.
extern std::atomic<uint32_t> globalNIC;

// Makes a virtual TUN named `name` with this MTU and a new NIC; its event queue holds one
// up event. Waits (at most kPreviousNICRelease) for the previous one's NIC to go.
base::Result<std::shared_ptr<wireguard::TunDevice>> CreateTUN(const std::string &name, int mtu);

} // namespace oxa::vpn::vtun
