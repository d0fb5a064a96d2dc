#include "vpn/vtun/tun.h"

#include "wireguard/queue.h"

#include <algorithm>
#include <vector>

namespace oxa::vpn::vtun {

const base::Error ErrAddrFamily = base::Error::New("address family not supported by protocol");
std::atomic<uint32_t> globalNIC{0};

namespace {

using Packet = std::vector<uint8_t>;

class netTun : public wireguard::TunDevice, public StackProvider {
  public:
    netTun(std::string name, int mtu, uint32_t nic)
        : outbound(std::make_shared<wireguard::BoundedQueue<Packet>>(kOutboundQueue)),
          name(std::move(name)), mtu(mtu), nic(nic) {}
    ~netTun() override { Close(); }

    base::Error start() {
        // The stack's output callback holds only the queue: it may run until the NIC is
        // removed, and the queue outlives it.
        auto r = Stack::Create(nic, mtu, [q = outbound](Packet p) { q->TryPush(std::move(p)); });
        if (!r)
            return r.err();
        stack = std::move(r).value();
        events.TryPush(wireguard::EventUp);
        return {};
    }

    int File() override { return -1; }

    // One packet per call: the stack's packets are handed over only as the engine takes
    // them, so the engine paces the stack.
    base::Result<int> Read(std::span<std::span<uint8_t>> bufs, std::span<std::size_t> sizes,
                           std::size_t offset) override {
        if (bufs.empty())
            return 0;
        auto p = outbound->Pop();
        if (!p || closed.load())
            return wireguard::ErrFileClosed;
        auto room = bufs[0].size() > offset ? bufs[0].size() - offset : 0;
        auto n = std::min(room, p->size());
        std::copy_n(p->begin(), n, bufs[0].begin() + static_cast<std::ptrdiff_t>(offset));
        sizes[0] = n;
        return 1;
    }

    base::Result<int> Write(std::span<std::span<uint8_t>> bufs, std::size_t offset) override {
        if (closed.load())
            return wireguard::ErrFileClosed;
        for (auto &b : bufs) {
            if (b.size() <= offset)
                continue;
            auto p = b.subspan(offset);
            int version = p[0] >> 4;
            if (version != 4 && version != 6)
                return ErrAddrFamily;
            if (!stack->Inject(p, version == 6))
                return wireguard::ErrFileClosed;
        }
        return static_cast<int>(bufs.size());
    }

    base::Result<int> MTU() override { return mtu; }
    base::Result<std::string> Name() override { return name; }
    wireguard::BoundedQueue<int> &Events() override { return events; }
    int BatchSize() override { return 1; }

    base::Error Close() override {
        if (closed.exchange(true))
            return {};
        if (stack)
            stack->RemoveNIC();
        events.Close();
        outbound->Close();
        while (outbound->TryPop()) {
        }
        return {};
    }

    Stack &GetStack() override { return *stack; }
    uint32_t NIC() const override { return nic; }

  private:
    // The stack's outbound packets on their way to Read.
    std::shared_ptr<wireguard::BoundedQueue<Packet>> outbound;
    wireguard::BoundedQueue<int> events{kEventQueue};
    std::unique_ptr<Stack> stack; // set once by start, before the engine sees the TUN
    const std::string name;
    const int mtu;
    const uint32_t nic;
    std::atomic<bool> closed{false};
};

} // namespace

base::Result<std::shared_ptr<wireguard::TunDevice>> CreateTUN(const std::string &name, int mtu) {
    uint32_t nic = globalNIC.fetch_add(1) + 1;
    auto t = std::make_shared<netTun>(name, mtu, nic);
    if (auto err = t->start())
        return err;
    return std::shared_ptr<wireguard::TunDevice>(std::move(t));
}

} // namespace oxa::vpn::vtun
