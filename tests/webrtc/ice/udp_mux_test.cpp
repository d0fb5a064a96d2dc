#include "webrtc/ice/udp_mux.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace oxa::webrtc::ice {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;

std::vector<std::uint8_t> request(const std::string &user) {
    stun::Message m(stun::method::kBinding, stun::Class::request, stun::NewTransactionId());
    m.AddString(stun::attr::kUsername, user);
    return stun::Encode(m, stun::ShortTermKey("pw"));
}

TEST(UdpMux, RoutesEachKindOfDatagram) {
    boost::asio::io_context io;
    UdpMux mux(io, UdpMux::Listen(io, 0).value());
    udp::endpoint to(make_address("127.0.0.1"), mux.LocalPort());
    udp::socket peer(io, udp::endpoint(make_address("127.0.0.1"), 0));
    udp::socket server(io, udp::endpoint(make_address("127.0.0.1"), 0));

    std::map<std::string, int> got;
    std::vector<udp::endpoint> froms;
    auto count = [&](std::string name) {
        return [&got, &froms, name](const udp::endpoint &from, auto) {
            got[name]++;
            froms.push_back(from);
        };
    };
    auto tid = stun::NewTransactionId();
    auto ufrag = mux.OnUfrag("abcd", count("ufrag"));
    auto tx = mux.OnTransaction(tid, count("tx"));
    auto srv = mux.OnServer(server.local_endpoint(), count("server"));
    auto rem = mux.OnRemote(peer.local_endpoint(), count("remote"));
    ASSERT_TRUE(ufrag && tx && srv && rem);
    EXPECT_FALSE(mux.OnUfrag("abcd", count("again"))) << "a ufrag routes to one agent";

    auto response = stun::Encode(stun::Message(stun::method::kBinding, stun::Class::success, tid));
    auto lateResponse = stun::Encode(
        stun::Message(stun::method::kBinding, stun::Class::success, stun::NewTransactionId()));
    auto indication = stun::Encode(
        stun::Message(stun::method::kData, stun::Class::indication, stun::NewTransactionId()));
    std::vector<std::uint8_t> channelData = {0x40, 0x00, 0x00, 0x01, 0xAA, 0, 0, 0};
    std::vector<std::uint8_t> dtls = {22, 0xFE, 0xFD, 0, 0};
    struct Send {
        udp::socket *from;
        std::vector<std::uint8_t> data;
    } sends[] = {
        {&peer, request("abcd:remote")}, // ufrag
        {&peer, request("zzzz:remote")}, // unknown ufrag: unrouted, refused with 401
        {&peer, request("abcd")},        // no colon: unrouted
        {&server, response},             // tx
        {&server, lateResponse},         // unknown transaction: unrouted
        {&server, indication},           // server
        {&server, channelData},          // server
        {&peer, channelData},            // ChannelData not from a server: unrouted
        {&peer, dtls},                   // remote
        {&server, dtls},                 // DTLS from elsewhere: unrouted
        {&peer, {0x80, 1, 2, 3}},        // RTP range: unrouted
        {&peer, {0x00, 0x01, 0x00}},     // truncated STUN: malformed
    };
    for (auto &s : sends)
        s.from->send_to(boost::asio::buffer(s.data), to);
    while (mux.GetStats().received < std::size(sends))
        io.run_one();

    EXPECT_EQ(got,
              (std::map<std::string, int>{{"ufrag", 1}, {"tx", 1}, {"server", 2}, {"remote", 1}}));
    EXPECT_EQ(mux.GetStats().unrouted, 6u);
    EXPECT_EQ(mux.GetStats().malformed, 1u);
    // The dual-stack socket reports IPv4 peers as IPv4.
    for (auto &f : froms)
        EXPECT_TRUE(f.address().is_v4()) << f;

    // A dropped route stops its traffic; sending reaches an IPv4 peer through the v6 socket.
    rem.Reset();
    peer.send_to(boost::asio::buffer(dtls), to);
    while (mux.GetStats().received < std::size(sends) + 1)
        io.run_one();
    EXPECT_EQ(got["remote"], 1);
    // A route given in IPv4-mapped form is the same address as the IPv4 peer.
    auto mapped = mux.OnRemote(
        udp::endpoint(boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped,
                                                       peer.local_endpoint().address().to_v4()),
                      peer.local_endpoint().port()),
        count("remote"));
    ASSERT_TRUE(mapped);
    peer.send_to(boost::asio::buffer(dtls), to);
    while (mux.GetStats().received < std::size(sends) + 2)
        io.run_one();
    EXPECT_EQ(got["remote"], 2);
    // A newer connection to the same address takes the route; dropping the older one then
    // leaves it in place.
    auto newer = mux.OnRemote(peer.local_endpoint(), count("newer"));
    ASSERT_TRUE(newer);
    mapped.Reset();
    peer.send_to(boost::asio::buffer(dtls), to);
    while (mux.GetStats().received < std::size(sends) + 3)
        io.run_one();
    EXPECT_EQ(got["remote"], 2);
    EXPECT_EQ(got["newer"], 1);
    mux.SendTo(peer.local_endpoint(), dtls);
    std::array<std::uint8_t, 64> buf;
    udp::endpoint src;
    auto refusal = stun::Decode({buf.data(), peer.receive_from(boost::asio::buffer(buf), src)});
    ASSERT_TRUE(refusal.ok() && refusal->GetErrorCode());
    EXPECT_EQ(refusal->GetErrorCode()->code, stun::code::kUnauthorized);
    EXPECT_EQ(peer.receive_from(boost::asio::buffer(buf), src), dtls.size());
    EXPECT_EQ(src.port(), mux.LocalPort());
}

// Inside a Batch nothing leaves until the outermost one ends (or a batch fills); then every
// datagram arrives, whole and in order.
TEST(UdpMux, ABatchHoldsDatagramsUntilItEnds) {
    boost::asio::io_context io;
    UdpMux mux(io, UdpMux::Listen(io, 0).value());
    udp::socket peer(io, udp::endpoint(make_address("127.0.0.1"), 0));
    peer.non_blocking(true);
    auto datagram = [](std::size_t i) {
        return std::vector<std::uint8_t>(100 + i, std::uint8_t(i));
    };
    auto receiveAll = [&] {
        std::vector<std::vector<std::uint8_t>> got;
        std::array<std::uint8_t, 2048> buf;
        boost::system::error_code ec;
        while (auto n = peer.receive(boost::asio::buffer(buf), 0, ec))
            got.emplace_back(buf.begin(), buf.begin() + n);
        return got;
    };
    for (std::size_t count : {std::size_t(3), 2 * UdpMux::kMaxHeld + 3}) {
        std::vector<std::vector<std::uint8_t>> sent, got;
        {
            UdpMux::Batch outer;
            {
                UdpMux::Batch inner;
                for (std::size_t i = 0; i < count; i++) {
                    sent.push_back(datagram(i));
                    mux.SendTo(peer.local_endpoint(), sent.back());
                }
            }
            got = receiveAll();
            EXPECT_EQ(got.size(), count / UdpMux::kMaxHeld * UdpMux::kMaxHeld)
                << "only full batches";
        }
        for (auto &d : receiveAll())
            got.push_back(d);
        EXPECT_EQ(got, sent) << count;
    }
    EXPECT_EQ(mux.GetStats().sent, 3 + 2 * UdpMux::kMaxHeld + 3);
}

// A run of equal datagrams to one peer leaves as one segmented send and may arrive
// coalesced; either way each datagram arrives whole, in order, at a plain socket and at
// another mux, and so does a shorter last one and a run to a second peer in between.
TEST(UdpMux, RunsOfDatagramsArriveOneByOneWhateverTheKernelCoalesces) {
    boost::asio::io_context io;
    UdpMux a(io, UdpMux::Listen(io, 0).value());
    UdpMux b(io, UdpMux::Listen(io, 0).value());
    udp::socket plain(io, udp::endpoint(make_address("127.0.0.1"), 0));
    plain.non_blocking(true);
    udp::endpoint toB(make_address("127.0.0.1"), b.LocalPort());
    std::vector<std::vector<std::uint8_t>> sent, atB, atPlain;
    auto rem =
        b.OnRemote(udp::endpoint(make_address("127.0.0.1"), a.LocalPort()),
                   [&](const udp::endpoint &, auto d) { atB.emplace_back(d.begin(), d.end()); });
    ASSERT_TRUE(rem);
    auto datagram = [](std::size_t i, std::size_t size) {
        std::vector<std::uint8_t> d(size, std::uint8_t(i));
        d[0] = 23; // a DTLS record's first byte, so b routes it by its sender
        return d;
    };
    {
        UdpMux::Batch batch;
        for (std::size_t i = 0; i < 150; i++) {
            // 60 of 1265 bytes, one of 500, then 89 of 700: runs that cross the held bound.
            auto d = datagram(i, i < 60 ? 1265 : i == 60 ? 500 : 700);
            sent.push_back(d);
            a.SendTo(toB, d);
            if (i % 50 == 0)
                a.SendTo(plain.local_endpoint(), d);
        }
    }
    for (std::size_t i = 0; i < 30; i++)
        a.SendTo(plain.local_endpoint(), sent[i]);
    std::array<std::uint8_t, 2048> buf;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((atB.size() < sent.size() || atPlain.size() < 33) &&
           std::chrono::steady_clock::now() < deadline) {
        io.run_for(std::chrono::milliseconds(10));
        boost::system::error_code ec;
        while (auto n = plain.receive(boost::asio::buffer(buf), 0, ec))
            atPlain.emplace_back(buf.begin(), buf.begin() + n);
    }
    EXPECT_EQ(atB, sent);
    std::vector<std::vector<std::uint8_t>> wantPlain = {sent[0], sent[50], sent[100]};
    wantPlain.insert(wantPlain.end(), sent.begin(), sent.begin() + 30);
    EXPECT_EQ(atPlain, wantPlain);
    EXPECT_EQ(b.GetStats().received, sent.size());
    EXPECT_EQ(a.GetStats().sent, sent.size() + 33);
    EXPECT_EQ(b.GetStats().malformed, 0u);
}

// A run the route cannot take segmented (its datagrams exceed the link's MTU, which the
// kernel refuses for a segmented send) still leaves, one datagram at a time, and none is
// counted lost. In a child, in a namespace of its own with a veth link of MTU 1280.
TEST(UdpMux, ARunTheRouteRefusesSegmentedLeavesOneByOne) {
    pid_t pid = ::fork();
    if (pid == 0) {
        auto sh = [](const char *cmd) {
            return std::system((std::string(cmd) + " >/dev/null 2>&1").c_str());
        };
        if (::unshare(CLONE_NEWNET) != 0 ||
            sh("ip link add oxmux0 mtu 1280 type veth peer name oxmux1 mtu 1280") ||
            sh("ip addr add 10.77.0.1/24 dev oxmux0") || sh("ip link set oxmux0 up") ||
            sh("ip link set oxmux1 up"))
            ::_exit(10);
        boost::asio::io_context io;
        UdpMux mux(io, UdpMux::Listen(io, 0).value());
        const std::vector<std::uint8_t> d(1400, 23);
        {
            UdpMux::Batch batch;
            for (int i = 0; i < 10; i++)
                mux.SendTo(udp::endpoint(make_address("10.77.0.2"), 9), d);
        }
        auto st = mux.GetStats();
        ::_exit(st.sent == 10 && st.sendErrors == 0 ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 10) << "needs root and ip(8) to make the namespace";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "datagrams were counted lost";
}

// An answer leaves from the address the peer reached; what we send on our own (checks,
// data) leaves from the kernel's pick, whatever the peer reached before: the peer selected
// a pair by the address it saw, and a check of its to another of ours must not move it.
TEST(UdpMux, AnswersFromTheAddressThePeerReachedAndNothingElse) {
    // 127.0.0.2 is ours too but never the kernel's pick for a datagram to 127.0.0.1.
    for (auto target : {"127.0.0.1", "127.0.0.2"}) {
        boost::asio::io_context io;
        UdpMux mux(io, UdpMux::Listen(io, 0).value());
        udp::socket peer(io, udp::endpoint(make_address("127.0.0.1"), 0));
        auto route = mux.OnUfrag("abcd", [&](const udp::endpoint &from, auto d) {
            mux.SendTo(from, d, true); // echo
        });
        auto req = request("abcd:x");
        peer.send_to(boost::asio::buffer(req),
                     udp::endpoint(make_address(target), mux.LocalPort()));
        std::array<std::uint8_t, 256> buf;
        udp::endpoint src;
        std::size_t n = 0;
        auto receive = [&] {
            n = 0;
            peer.async_receive_from(boost::asio::buffer(buf), src, [&](auto, std::size_t got) {
                n = got;
                io.stop();
            });
            io.restart();
            io.run();
        };
        receive();
        EXPECT_EQ(n, req.size()) << target;
        EXPECT_EQ(src, udp::endpoint(make_address(target), mux.LocalPort()));
        const std::array<std::uint8_t, 3> data = {23, 1, 2}; // a DTLS-looking datagram
        mux.SendTo(peer.local_endpoint(), data);
        receive();
        EXPECT_EQ(n, data.size()) << target;
        EXPECT_EQ(src, udp::endpoint(make_address("127.0.0.1"), mux.LocalPort())) << target;
    }
}

// A peer whose process is gone answers with ICMP port unreachable: the route of its address
// hears of it as an empty datagram, and a route of another address hears nothing.
TEST(UdpMux, AnUnreachablePeerIsToldToItsRoute) {
    boost::asio::io_context io;
    UdpMux mux(io, UdpMux::Listen(io, 0).value());
    udp::endpoint gone, alive;
    {
        udp::socket s(io, udp::endpoint(make_address("127.0.0.1"), 0));
        gone = s.local_endpoint();
    }
    udp::socket other(io, udp::endpoint(make_address("127.0.0.1"), 0));
    alive = other.local_endpoint();
    std::vector<std::pair<udp::endpoint, std::size_t>> told;
    auto note = [&](const udp::endpoint &from, auto d) { told.emplace_back(from, d.size()); };
    auto r1 = mux.OnRemote(gone, note);
    auto r2 = mux.OnRemote(alive, note);
    const std::vector<std::uint8_t> dtls = {23, 0xFE, 0xFD, 0, 0};
    mux.SendTo(alive, dtls);
    mux.SendTo(gone, dtls);
    for (int i = 0; i < 200 && told.empty(); i++)
        io.run_for(std::chrono::milliseconds(10));
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first, gone);
    EXPECT_EQ(told[0].second, 0u);
    EXPECT_EQ(mux.GetStats().unreachable, 1u);
    EXPECT_EQ(mux.GetStats().received, 0u) << "the error is not a datagram";
}

// The kernel reports an ICMP error to the next send, whatever its destination: that
// datagram, to a peer that is there, still goes out.
TEST(UdpMux, AnotherPeersUnreachableErrorCostsNoDatagram) {
    boost::asio::io_context io;
    UdpMux mux(io, UdpMux::Listen(io, 0).value());
    udp::endpoint gone;
    {
        udp::socket s(io, udp::endpoint(make_address("127.0.0.1"), 0));
        gone = s.local_endpoint();
    }
    udp::socket alive(io, udp::endpoint(make_address("127.0.0.1"), 0));
    const std::vector<std::uint8_t> dtls = {23, 0xFE, 0xFD, 0, 0};
    mux.SendTo(gone, dtls); // its port unreachable is pending on the socket now
    mux.SendTo(alive.local_endpoint(), dtls);
    pollfd p{alive.native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "nothing arrived";
    std::array<std::uint8_t, 16> buf;
    EXPECT_EQ(alive.receive(boost::asio::buffer(buf)), dtls.size());
    EXPECT_EQ(mux.GetStats().sendErrors, 0u);
}

// A check for a ufrag nobody here knows (a connection this node no longer has) is refused
// with 401 for its transaction, so the checking peer learns it at once; a known ufrag is
// routed as before and refused nothing.
TEST(UdpMux, RefusesChecksForAnUnknownUfrag) {
    boost::asio::io_context io;
    UdpMux mux(io, UdpMux::Listen(io, 0).value());
    udp::socket peer(io, udp::endpoint(make_address("127.0.0.1"), 0));
    int routed = 0;
    auto route = mux.OnUfrag("abcd", [&](auto &, auto) { ++routed; });
    const udp::endpoint to(make_address("127.0.0.1"), mux.LocalPort());
    auto known = request("abcd:x");
    peer.send_to(boost::asio::buffer(known), to);
    auto unknown = request("gone:x");
    peer.send_to(boost::asio::buffer(unknown), to);
    std::array<std::uint8_t, 256> buf;
    std::size_t n = 0;
    udp::endpoint src;
    peer.async_receive_from(boost::asio::buffer(buf), src, [&](auto, std::size_t got) {
        n = got;
        io.stop();
    });
    io.run();
    EXPECT_EQ(routed, 1);
    auto answer = stun::Decode({buf.data(), n});
    ASSERT_TRUE(answer.ok());
    EXPECT_TRUE(answer->Is(stun::method::kBinding, stun::Class::error));
    EXPECT_EQ(answer->transaction, stun::Decode(unknown)->transaction);
    ASSERT_TRUE(answer->GetErrorCode());
    EXPECT_EQ(answer->GetErrorCode()->code, stun::code::kUnauthorized);
}

// A device restarted on its port may find the last run's socket still closing: the new
// run waits for it instead of failing, and a port that stays taken fails with the reason.
TEST(UdpMux, ListenWaitsForAPortBeingLetGo) {
    for (bool letGo : {true, false}) {
        boost::asio::io_context io;
        auto old = UdpMux::Listen(io, 0);
        ASSERT_TRUE(old.ok());
        const auto port = old->local_endpoint().port();
        std::thread closer;
        if (letGo)
            closer = std::thread([&] {
                std::this_thread::sleep_for(UdpMux::kListenWait / 5);
                old->close();
            });
        auto again = UdpMux::Listen(io, port);
        if (closer.joinable())
            closer.join();
        if (letGo) {
            ASSERT_TRUE(again.ok()) << again.err().Text();
            EXPECT_EQ(again->local_endpoint().port(), port);
        } else {
            ASSERT_FALSE(again.ok());
            EXPECT_NE(again.err().Text().find("in use"), std::string::npos) << again.err().Text();
        }
    }
}

TEST(UdpMux, RouteOutlivingTheMuxIsHarmless) {
    boost::asio::io_context io;
    UdpMux::Route r;
    {
        UdpMux mux(io, UdpMux::Listen(io, 0).value());
        r = mux.OnUfrag("abcd", [](auto &, auto) {});
        EXPECT_TRUE(r);
    }
    EXPECT_FALSE(r);
    r.Reset();
    io.run();
}

} // namespace
} // namespace oxa::webrtc::ice
