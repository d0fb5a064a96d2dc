#include "vpn/vtun/stack.h"

// lwipopts.h declares the core-lock functions without C linkage of their own.
extern "C" {
#include "lwip/ip.h"
#include "lwip/ip4.h"
#include "lwip/ip6.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcpip.h"
}

#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>

namespace oxa::vpn::vtun {

namespace {

// lwIP reports a failed assertion with printf; the process's entry has pointed standard
// output at standard error before any run, so such a report never reaches the control
// channel.
void startCore() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::promise<void> up;
        tcpip_init([](void *arg) { static_cast<std::promise<void> *>(arg)->set_value(); }, &up);
        up.get_future().wait();
    });
}

// The live NICs: what their netifs' output callbacks deliver to. A netif's state holds its
// NIC identifier, never a pointer, so a callback can only reach a NIC that is still here.
struct Registry {
    std::mutex mu; // guards nics; taken after the core lock, never before it
    std::condition_variable gone;
    std::map<uint32_t, std::shared_ptr<const Stack::Output>> nics;
};
Registry &registry() {
    static auto *r = new Registry; // reachable for the process's life; callbacks may run late
    return *r;
}

uint32_t nicOf(const struct netif *n) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(n->state));
}

// Copies the packet out of lwIP's buffers and hands it on; runs under the core lock.
err_t emit(struct netif *n, struct pbuf *p) {
    std::shared_ptr<const Stack::Output> out;
    {
        auto &r = registry();
        std::lock_guard lk(r.mu);
        auto it = r.nics.find(nicOf(n));
        if (it == r.nics.end())
            return ERR_IF;
        out = it->second;
    }
    std::vector<uint8_t> packet(p->tot_len);
    pbuf_copy_partial(p, packet.data(), p->tot_len, 0);
    (*out)(std::move(packet));
    return ERR_OK;
}

err_t output4(struct netif *n, struct pbuf *p, const ip4_addr_t *) {
    return emit(n, p);
}
err_t output6(struct netif *n, struct pbuf *p, const ip6_addr_t *) {
    return emit(n, p);
}

// A point-to-point link: no link-layer address, no ARP, no neighbour discovery.
err_t netifInit(struct netif *n) {
    n->name[0] = 'v';
    n->name[1] = 't';
    n->output = output4;
    n->output_ip6 = output6;
    n->flags = 0;
    return ERR_OK;
}

class CoreLock {
  public:
    CoreLock() {
        startCore();
        LOCK_TCPIP_CORE();
    }
    ~CoreLock() { UNLOCK_TCPIP_CORE(); }
    CoreLock(const CoreLock &) = delete;
    CoreLock &operator=(const CoreLock &) = delete;
};

ip6_addr_t toIP6(std::span<const uint8_t> b) {
    ip6_addr_t a;
    std::memset(&a, 0, sizeof a);
    std::memcpy(a.addr, b.data(), 16);
    ip6_addr_clear_zone(&a);
    return a;
}

ip4_addr_t toIP4(std::span<const uint8_t> b) {
    ip4_addr_t a;
    std::memcpy(&a.addr, b.data(), 4);
    return a;
}

ip4_addr_t netmask(int bits) {
    ip4_addr_t m;
    m.addr = lwip_htonl(bits == 0 ? 0u : ~uint32_t{0} << (32 - bits));
    return m;
}

} // namespace

void WithCore(const std::function<void()> &fn) {
    CoreLock lk;
    fn();
}

base::Result<std::unique_ptr<Stack>> Stack::Create(uint32_t nic, int mtu, Output out) {
    auto &r = registry();
    {
        std::unique_lock lk(r.mu);
        if (!r.gone.wait_for(lk, kPreviousNICRelease, [&] { return r.nics.empty(); }))
            return base::Errorf("CreateNIC: the previous virtual TUN still holds the stack");
        r.nics.emplace(nic, std::make_shared<const Output>(std::move(out)));
    }
    std::unique_ptr<Stack> s(new Stack(nic, mtu));
    CoreLock lk;
    if (!s->addNetifLocked()) {
        s->removed_ = true;
        std::lock_guard rl(r.mu);
        r.nics.erase(nic);
        r.gone.notify_all();
        return base::Errorf("CreateNIC: lwIP refused the interface");
    }
    return s;
}

Stack::Stack(uint32_t nic, int mtu) : nic_(nic), mtu_(mtu) {}

Stack::~Stack() {
    RemoveNIC();
}

struct netif *Stack::addNetifLocked() {
    auto n = std::make_unique<struct netif>();
    std::memset(n.get(), 0, sizeof(struct netif));
    void *state = reinterpret_cast<void *>(static_cast<uintptr_t>(nic_));
    if (!netif_add_noaddr(n.get(), state, netifInit, tcpip_input))
        return nullptr;
    n->mtu = static_cast<u16_t>(mtu_);
    n->mtu6 = static_cast<u16_t>(mtu_);
    netif_set_up(n.get());
    netif_set_link_up(n.get());
    n->rs_count = 0; // no routers to solicit on a tunnel (link-up has just armed it)
    if (netifs_.empty())
        netif_set_default(n.get());
    netifs_.push_back(std::move(n));
    return netifs_.back().get();
}

base::Error Stack::AddProtocolAddress(uint32_t nic, uint16_t proto, const config::Prefix &p) {
    if (nic != nic_)
        return base::Errorf("unknown NIC {}", nic);
    if ((proto == kProtoIPv4) != p.addr.v4 || (proto != kProtoIPv4 && proto != kProtoIPv6))
        return base::Errorf("protocol {:#06x} does not match the address", proto);
    CoreLock lk;
    if (removed_)
        return base::Errorf("NIC {} was removed", nic);
    for (auto &a : addrs_)
        if (a == p.addr)
            return base::Errorf("address {} already assigned", p.addr.String());
    if (p.addr.v4) {
        auto ip = toIP4(p.addr.bytes);
        auto mask = netmask(p.bits);
        struct netif *n = nullptr;
        if (ip4_addr_isany_val(*netif_ip4_addr(netifs_.front().get())))
            n = netifs_.front().get();
        else if (!(n = addNetifLocked()))
            return base::Errorf("lwIP refused another interface");
        netif_set_addr(n, &ip, &mask, IP4_ADDR_ANY4);
    } else {
        auto ip = toIP6(p.addr.bytes);
        bool added = false;
        for (auto &n : netifs_) {
            s8_t idx = -1;
            if (netif_add_ip6_address(n.get(), &ip, &idx) == ERR_OK && idx >= 0) {
                netif_ip6_addr_set_state(n.get(), idx, IP6_ADDR_PREFERRED);
                added = true;
                break;
            }
        }
        if (!added) {
            struct netif *n = addNetifLocked();
            s8_t idx = -1;
            if (!n || netif_add_ip6_address(n, &ip, &idx) != ERR_OK || idx < 0)
                return base::Errorf("lwIP refused the address");
            netif_ip6_addr_set_state(n, idx, IP6_ADDR_PREFERRED);
        }
    }
    addrs_.push_back(p.addr);
    return {};
}

void Stack::RemoveNIC() {
    auto &r = registry();
    {
        CoreLock lk;
        if (removed_)
            return;
        removed_ = true;
        for (auto &n : netifs_) {
            netif_set_down(n.get());
            netif_remove(n.get());
        }
        std::lock_guard rl(r.mu);
        r.nics.erase(nic_);
    }
    r.gone.notify_all();
}

// The netif lwIP itself routes the destination to: the stack forwards what is not for its
// addresses, but never back out of the netif a packet came in by, so entering there keeps
// the NIC from sending foreign packets back to the engine.
struct netif *Stack::inputNetifLocked(std::span<const uint8_t> packet, bool v6) {
    struct netif *n = nullptr;
    if (!v6 && packet.size() >= 20) {
        auto dst = toIP4(packet.subspan(16, 4));
        n = ip4_route(&dst);
    } else if (v6 && packet.size() >= 40) {
        auto dst = toIP6(packet.subspan(24, 16));
        n = ip6_route(IP6_ADDR_ANY6, &dst);
    }
    for (auto &own : netifs_)
        if (own.get() == n)
            return n;
    return netifs_.front().get();
}

bool Stack::Inject(std::span<const uint8_t> packet, bool v6) {
    if (packet.empty() || packet.size() > 0xffff)
        return true; // nothing lwIP could take; dropped like any malformed packet
    struct pbuf *p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
    if (!p)
        return true; // out of memory: dropped, as a full NIC would
    pbuf_take(p, packet.data(), static_cast<u16_t>(packet.size()));
    CoreLock lk;
    if (removed_) {
        pbuf_free(p);
        return false;
    }
    struct netif *inp = inputNetifLocked(packet, v6);
    if (v6)
        ip6_input(p, inp); // takes the buffer in every case
    else
        ip4_input(p, inp);
    return true;
}

} // namespace oxa::vpn::vtun
