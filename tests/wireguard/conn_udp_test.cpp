// The UDP Bind on loopback: batches both ways with their senders, endpoint text, and
// receive functions ending with the closed error.
#include "wireguard/conn_udp.h"

#include <gtest/gtest.h>

#include <thread>

using namespace oxa::wireguard;

TEST(UDPBind, ParseEndpointAcceptsSocketAddressesOnly) {
    auto bind = NewUDPBind();
    struct Case {
        const char *in;
        const char *out; // nullptr: refused
    } cases[] = {
        {"127.0.0.1:51820", "127.0.0.1:51820"},
        {"[::1]:9", "[::1]:9"},
        {"[fd00::1]:65535", "[fd00::1]:65535"},
        {"10.0.0.1", nullptr},
        {"10.0.0.1:", nullptr},
        {"10.0.0.1:65536", nullptr},
        {"10.0.0.1:-1", nullptr},
        {"::1:80", nullptr},
        {"example.com:80", nullptr},
        {"[10.0.0.1]:80", nullptr},
    };
    for (auto &c : cases) {
        auto ep = bind->ParseEndpoint(c.in);
        if (!c.out) {
            EXPECT_FALSE(ep.ok()) << c.in;
            continue;
        }
        ASSERT_TRUE(ep.ok()) << c.in << ": " << ep.err().Text();
        EXPECT_EQ((*ep)->DstToString(), c.out);
    }
    auto ep = bind->ParseEndpoint("10.1.2.3:258");
    ASSERT_TRUE(ep.ok());
    EXPECT_EQ((*ep)->DstToBytes(), (std::vector<uint8_t>{10, 1, 2, 3, 1, 2}));
    EXPECT_EQ((*ep)->DstIP().String(), "10.1.2.3");
}

TEST(UDPBind, BatchesCrossLoopbackAndCloseEndsReceivers) {
    auto a = NewUDPBind(), b = NewUDPBind();
    auto oa = a->Open(0);
    auto ob = b->Open(0);
    ASSERT_TRUE(oa.ok() && ob.ok());
    ASSERT_NE(ob->port, 0);
    ASSERT_FALSE(ob->fns.empty());
    EXPECT_TRUE(a->Open(0).err()) << "open twice";

    // Equal sizes with a shorter last one: the shape the segmented send takes.
    std::vector<std::vector<uint8_t>> msgs;
    for (int i = 0; i < 10; ++i)
        msgs.emplace_back(i == 9 ? 100 : 1400, uint8_t(i));
    std::vector<std::span<const uint8_t>> out(msgs.begin(), msgs.end());
    auto to = b->ParseEndpoint(fmt::format("127.0.0.1:{}", ob->port));
    ASSERT_TRUE(to.ok());
    ASSERT_FALSE(a->Send(out, *to));

    std::vector<std::vector<uint8_t>> storage(kUDPBatchSize, std::vector<uint8_t>(65535));
    std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
    std::vector<std::size_t> sizes(kUDPBatchSize);
    std::vector<EndpointPtr> eps(kUDPBatchSize);
    std::vector<std::vector<uint8_t>> got;
    while (got.size() < msgs.size()) {
        auto n = ob->fns[0](bufs, sizes, eps); // the IPv4 receiver
        ASSERT_TRUE(n.ok()) << n.err().Text();
        for (int i = 0; i < *n; ++i) {
            got.emplace_back(storage[i].begin(), storage[i].begin() + sizes[i]);
            EXPECT_EQ(eps[i]->DstToString(), fmt::format("127.0.0.1:{}", oa->port));
        }
    }
    EXPECT_EQ(got, msgs);
    // Replies go to the endpoint a message came from.
    std::span<const uint8_t> one[1] = {msgs[0]};
    ASSERT_FALSE(b->Send(one, eps[0]));
    auto n = oa->fns[0](bufs, sizes, eps);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(sizes[0], 1400u);

    // A receiver blocked in the kernel returns the closed error once the bind closes.
    oxa::base::Error recvErr;
    std::thread t([&] { recvErr = ob->fns[0](bufs, sizes, eps).err(); });
    ASSERT_FALSE(b->Close());
    t.join();
    EXPECT_TRUE(oxa::base::Is(recvErr, ErrNetClosed)) << recvErr.Text();
    EXPECT_TRUE(oxa::base::Is(b->Send(one, eps[0]), ErrNetClosed));
    // Once the old receive functions are let go, the same port opens again.
    ob->fns.clear();
    auto again = b->Open(ob->port);
    ASSERT_TRUE(again.ok()) << again.err().Text();
    EXPECT_EQ(again->port, ob->port);
}
