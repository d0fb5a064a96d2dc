#pragma once
// The user-space TCP/IP stack behind a virtual TUN: one NIC of the process-wide lwIP core.
//
// lwIP as Debian packages it (2.1.3) is a threaded build (NO_SYS 0) with core locking: one
// tcpip thread runs the timers, and any thread may call into the core while it holds the
// core lock. The core cannot be torn down or duplicated, so every run shares it and a run
// owns only its NIC: a group of lwIP netifs (one per IPv4 address, since a netif holds
// one; IPv6 addresses fill the netifs' six slots in turn). Because routing is core-wide,
// a NIC is alone in the core: a new one waits for the previous run's to be removed.
//
// The packaged build has no selective acknowledgement (LWIP_TCP_SACK_OUT is 0) and cannot
// be given it; its TCP works without it. It loops packets addressed to its own addresses
// back internally (LWIP_NETIF_LOOPBACK), and assigns IPv6 addresses tentative, so they
// are marked preferred here at once: a tunnel has no neighbours to detect duplicates with.
#include "base/error.h"
#include "config/prefix.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

struct netif;

namespace oxa::vpn::vtun {

// Network protocol numbers of the protocol addresses.
constexpr uint16_t kProtoIPv4 = 0x0800;
constexpr uint16_t kProtoIPv6 = 0x86DD;

// How long a new NIC waits for the previous run's to go: that run's engine closes its TUN
// in its own task after its context ended, which takes well under this.
constexpr auto kPreviousNICRelease = std::chrono::seconds(5);

// Runs fn on the lwIP core (started on first use), holding the core lock; fn may call
// lwIP's raw API. Not to be called from a stack output callback.
void WithCore(const std::function<void()> &fn);

class Stack {
  public:
    // Receives each packet the stack emits, already copied out of lwIP's buffers and its to
    // keep; runs on the core, holding the core lock, so it must not wait.
    using Output = std::function<void(std::vector<uint8_t> packet)>;

    // Creates NIC `nic` (up, no addresses) with this MTU, once no other NIC is left.
    static base::Result<std::unique_ptr<Stack>> Create(uint32_t nic, int mtu, Output out);
    ~Stack();
    Stack(const Stack &) = delete;
    Stack &operator=(const Stack &) = delete;

    // Assigns addr (host bits kept) with its prefix length to NIC `nic`; kProtoIPv4 or
    // kProtoIPv6. lwIP keeps no prefix length for IPv6 addresses (it treats a /64 as
    // on-link), which a point-to-point NIC does not need.
    base::Error AddProtocolAddress(uint32_t nic, uint16_t proto, const oxa::config::Prefix &addr);
    // Removes the NIC from the core; afterwards the stack emits nothing and takes nothing.
    void RemoveNIC();
    // Hands one inbound IP packet (version 4 or 6, as `v6` says) to the stack; the stack
    // checks and drops what is malformed or not for its addresses. False once removed.
    bool Inject(std::span<const uint8_t> packet, bool v6);

    uint32_t NIC() const { return nic_; }

  private:
    Stack(uint32_t nic, int mtu);
    struct netif *addNetifLocked();
    struct netif *inputNetifLocked(std::span<const uint8_t> packet, bool v6);

    const uint32_t nic_;
    const int mtu_;
    // Owned by the core lock; each netif's state names this NIC in the live registry.
    std::vector<std::unique_ptr<struct netif>> netifs_;
    std::vector<oxa::config::Addr> addrs_; // owned by the core lock
    bool removed_ = false;                 // owned by the core lock
};

} // namespace oxa::vpn::vtun
