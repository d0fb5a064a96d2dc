// The virtual TUN under the WireGuard engine: a device over it and a second device over an
// in-memory TUN, joined by in-memory binds. What the second side sends through the tunnel
// is answered by the user-space stack, in two runs one after the other.
#include "vpn/vtun/tun.h"

#include "base/hex.h"
#include "config/prefix.h"
#include "crypto/x25519.h"
#include "net/ip_packets.h"
#include "wireguard/device.h"
#include "wireguard/fake_net.h"

#include "lwip/tcp.h"

#include <gtest/gtest.h>

using namespace oxa;
using namespace oxa::testing::ip;
using namespace oxa::wireguard;
using namespace oxa::wireguard::testing;

namespace {

constexpr V4 kStack4{10, 0, 0, 1}, kRemote4{10, 0, 0, 2};
constexpr V6 kStack6{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr V6 kRemote6{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

std::string hex(std::span<const uint8_t> b) {
    return base::EncodeHex(b);
}

struct Keys {
    crypto::PrivateKey priv = crypto::GeneratePrivateKey();
    std::string pubHex = hex(crypto::PublicKeyOf(priv));
};

// The remote side's TUN received a packet matching pred.
bool received(FakeTun &tun, Signal &signal, const std::function<bool(const Bytes &)> &pred) {
    return signal.WaitFor([&] {
        for (auto &p : tun.Written())
            if (!p.empty() && pred(p))
                return true;
        return false;
    });
}

} // namespace

TEST(VirtualTunUnderEngine, RemotePingsAndConnectsToTheStackInTwoRuns) {
    Keys stackKeys, remoteKeys;
    Signal signal;
    // The remote side starts afresh with each run too, so each run begins with a handshake
    // instead of waiting for the remote to give up on the previous run's keys.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        auto remoteTun = std::make_shared<FakeTun>();
        auto remoteBind = std::make_shared<FakeBind>();
        LogSink remoteLog;
        remoteTun->signal = &signal;
        remoteBind->signal = &signal;
        auto remote = NewDevice(remoteTun, remoteBind, remoteLog.Make());
        ASSERT_FALSE(remote->IpcSetOperation(
            fmt::format("private_key={}\npublic_key={}\nendpoint=stack\nallowed_ip=10.0.0.1/32\n"
                        "allowed_ip=fd00::1/128\n",
                        hex(remoteKeys.priv.bytes()), stackKeys.pubHex)));
        ASSERT_FALSE(remote->Up());

        auto tun = vpn::vtun::CreateTUN("oxa-vpn", 2320);
        ASSERT_TRUE(tun) << tun.err().Text();
        auto &sp = dynamic_cast<vpn::vtun::StackProvider &>(**tun);
        for (auto text : {"10.0.0.1/24", "fd00::1/64"}) {
            auto p = config::ParsePrefix(text);
            ASSERT_FALSE(sp.GetStack().AddProtocolAddress(
                sp.NIC(), p->addr.v4 ? vpn::vtun::kProtoIPv4 : vpn::vtun::kProtoIPv6, *p));
        }
        struct tcp_pcb *listener = nullptr;
        vpn::vtun::WithCore([&] {
            auto *pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
            if (tcp_bind(pcb, IP_ANY_TYPE, 7000) == ERR_OK)
                listener = tcp_listen(pcb);
        });
        ASSERT_NE(listener, nullptr);

        auto bind = std::make_shared<FakeBind>();
        bind->signal = &signal;
        bind->peer = remoteBind.get();
        remoteBind->peer = bind.get();
        LogSink log;
        auto dev = NewDevice(*tun, bind, log.Make());
        ASSERT_FALSE(
            dev->IpcSetOperation(fmt::format("private_key={}\npublic_key={}\nendpoint=remote\n"
                                             "allowed_ip=10.0.0.2/32\nallowed_ip=fd00::2/128\n",
                                             hex(stackKeys.priv.bytes()), remoteKeys.pubHex)));
        ASSERT_FALSE(dev->Up());

        uint16_t id = static_cast<uint16_t>(100 + run);
        remoteTun->Inject(echoRequest(kRemote4, kStack4, id, 1));
        EXPECT_TRUE(received(*remoteTun, signal, [&](const Bytes &p) {
            return !isV6(p) && proto(p) == kICMP && payload(p)[0] == 0 &&
                   LoadBe16(payload(p), 4) == id && transportChecksumOK(p);
        })) << "IPv4 echo answered";
        remoteTun->Inject(echoRequest(kRemote6, kStack6, id, 2));
        EXPECT_TRUE(received(*remoteTun, signal, [&](const Bytes &p) {
            return isV6(p) && proto(p) == kICMPv6 && payload(p)[0] == 129 &&
                   LoadBe16(payload(p), 4) == id && transportChecksumOK(p);
        })) << "IPv6 echo answered";
        uint16_t port = static_cast<uint16_t>(41000 + run);
        remoteTun->Inject(tcp(kRemote4, kStack4, port, 7000, 5000, 0, 0x02));
        EXPECT_TRUE(received(*remoteTun, signal, [&](const Bytes &p) {
            return !isV6(p) && proto(p) == kTCP && LoadBe16(payload(p), 2) == port &&
                   (payload(p)[13] & 0x3f) == 0x12 && LoadBe32(payload(p), 8) == 5001;
        })) << "SYN-ACK from the listener";

        vpn::vtun::WithCore([&] { tcp_close(listener); });
        dev->Close(); // closes the TUN, whose waiting Read must end
        remote->Close();
    }
}
