// The expiry wrapper on a real engine: two engines joined in memory, the one under test
// seeing its peer through session endpoints of the bind, with sends to a chosen endpoint
// failing.
#include "vpn/expiry.h"

#include "base/b64.h"
#include "base/hex.h"
#include "bind/bind.h"
#include "bind/test_config.h"
#include "config/endpoint.h"
#include "net/ip_packets.h"
#include "whip/server/session.h"
#include "wireguard/fake_net.h"
#include "wireguard/messages.h"

#include <gtest/gtest.h>

using namespace oxa;
using namespace std::chrono_literals;
using wireguard::EndpointPtr;
using wireguard::testing::FakeEndpoint;
using wireguard::testing::FakeTun;
using wireguard::testing::LogSink;
using wireguard::testing::Signal;

namespace {

// Carries messages between two engines in memory: what one side sends arrives at the
// other as coming from the sender's `seenAs` endpoint. Every attempted send is recorded.
class PipeBind final : public wireguard::Bind {
  public:
    // One entry per message buffer passed to Send, kept in send order. Tests take the count first
    // and then read the entry at that index, so entries are never removed or reordered.
    struct Attempt {
        std::uint32_t type;
        EndpointPtr ep;
        bool failed;
    };

    // Raw on purpose: the two pipes point at each other, and owning pointers would form a cycle
    // that keeps both alive.
    PipeBind *peer = nullptr;
    Signal *signal = nullptr;

    base::Result<wireguard::BindOpening> Open(std::uint16_t port) override {
        {
            std::lock_guard lk(mu_);
            open_ = true;
        }
        wireguard::BindOpening o;
        o.port = port;
        // The receive function captures this without owning the pipe, so the pipe must outlive the
        // engine's use of it. It blocks until a message is queued or the pipe is closed.
        o.fns.push_back([this](std::span<std::span<std::uint8_t>> bufs,
                               std::span<std::size_t> sizes,
                               std::span<EndpointPtr> eps) -> base::Result<int> {
            std::unique_lock lk(mu_);
            cv_.wait(lk, [&] { return !open_ || !inbox_.empty(); });
            // Closing wins over queued messages: the reader gets ErrNetClosed even if inbox_ still
            // holds some.
            if (!open_)
                return wireguard::ErrNetClosed;
            auto [msg, from] = std::move(inbox_.front());
            inbox_.pop_front();
            // Each call fills slot 0 only, which agrees with the BatchSize of 1. The caller's
            // buffer has to be at least as long as the message.
            std::copy(msg.begin(), msg.end(), bufs[0].begin());
            sizes[0] = msg.size();
            eps[0] = from;
            return 1;
        });
        return o;
    }
    base::Error Close() override {
        {
            std::lock_guard lk(mu_);
            open_ = false;
        }
        cv_.notify_all();
        return {};
    }
    base::Error SetMark(std::uint32_t) override { return {}; }
    // A batch has one outcome: if the endpoint is the failing one, every buffer is recorded as
    // failed and none reaches the peer. The match is on the endpoint object, not its address text,
    // so a newly made endpoint works even while the old one fails.
    base::Error Send(std::span<const std::span<const std::uint8_t>> bufs,
                     const EndpointPtr &ep) override {
        base::Error err;
        {
            std::lock_guard lk(mu_);
            if (ep == failing_)
                err = failure_;
            for (auto &b : bufs)
                attempts_.push_back({wireguard::PeekType(b), ep, bool(err)});
        }
        // mu_ is released by now for two reasons. seenAs() locks it again and it is not recursive,
        // and deliver() locks the peer's mutex, so two engines sending at once while holding their
        // own could deadlock.
        if (!err && peer)
            for (auto &b : bufs)
                peer->deliver({b.begin(), b.end()}, seenAs());
        // Comes after recording and delivery, so a woken waiter finds the new attempt when it
        // checks its condition.
        if (signal)
            signal->Notify();
        return err;
    }
    // Keeps each endpoint it makes, in order, so tests can tell whether a new one was requested
    // and compare it by identity. parse_ runs with mu_ held and must not call back into this pipe.
    base::Result<EndpointPtr> ParseEndpoint(std::string_view s) override {
        std::lock_guard lk(mu_);
        if (!parse_)
            return base::Error::New("no endpoints here");
        EndpointPtr ep = parse_(s);
        parsed_.push_back(ep);
        return ep;
    }
    int BatchSize() override { return 1; }

    void SetSeenAs(EndpointPtr ep) {
        std::lock_guard lk(mu_);
        seenAs_ = std::move(ep);
    }
    void SetParse(std::function<EndpointPtr(std::string_view)> f) {
        std::lock_guard lk(mu_);
        parse_ = std::move(f);
    }
    // Only one endpoint fails at a time; a later call replaces it. err must hold an error, because
    // Send treats an empty one as success and delivers.
    void Fail(EndpointPtr ep, base::Error err) {
        std::lock_guard lk(mu_);
        failing_ = std::move(ep);
        failure_ = std::move(err);
    }
    // Returns a copy, so the caller can index it while engine threads go on sending.
    std::vector<Attempt> Attempts() {
        std::lock_guard lk(mu_);
        return attempts_;
    }
    std::vector<EndpointPtr> Parsed() {
        std::lock_guard lk(mu_);
        return parsed_;
    }

  private:
    EndpointPtr seenAs() {
        std::lock_guard lk(mu_);
        return seenAs_;
    }
    void deliver(std::vector<std::uint8_t> msg, EndpointPtr from) {
        {
            std::lock_guard lk(mu_);
            // A message for a closed pipe is dropped without telling the sender, as on a network.
            if (!open_)
                return;
            inbox_.emplace_back(std::move(msg), std::move(from));
        }
        cv_.notify_all();
    }

    std::mutex mu_; // guards everything below
    std::condition_variable cv_;
    bool open_ = false;
    std::deque<std::pair<std::vector<std::uint8_t>, EndpointPtr>> inbox_;
    // A default, so the receiving engine has an endpoint for the sender before SetSeenAs is
    // called.
    EndpointPtr seenAs_ = std::make_shared<FakeEndpoint>("pipe");
    std::function<EndpointPtr(std::string_view)> parse_;
    EndpointPtr failing_;
    base::Error failure_;
    std::vector<Attempt> attempts_;
    std::vector<EndpointPtr> parsed_;
};

// Tunnel addresses. They have to agree with the allowed_ip lines in configure(), since WireGuard
// picks the peer for an outgoing packet, and checks the source of an incoming one, by those
// ranges.
constexpr oxa::testing::ip::V4 kA{10, 0, 0, 1}, kB{10, 0, 0, 2};

std::vector<std::uint8_t> toB() {
    return oxa::testing::ip::udp(kA, kB, 1000, 2000, {1, 2, 3});
}
std::vector<std::uint8_t> toA() {
    return oxa::testing::ip::udp(kB, kA, 2000, 1000, {3, 2, 1});
}

const std::uint32_t kInitiation = std::uint32_t(wireguard::MessageType::initiation);
const std::uint32_t kTransport = std::uint32_t(wireguard::MessageType::transport);

// A is the engine under test, wrapped; B is its peer.
class Expiry : public ::testing::Test {
  protected:
    // One engine with its fakes. dev is declared last, so its reference is released first, before
    // the log, pipe and tun it was built with.
    struct Side {
        wireguard::StaticIdentity id =
            wireguard::StaticIdentity::FromPrivate(crypto::GeneratePrivateKey());
        std::shared_ptr<FakeTun> tun = std::make_shared<FakeTun>();
        std::shared_ptr<PipeBind> pipe = std::make_shared<PipeBind>();
        LogSink log;
        std::shared_ptr<wireguard::Device> dev;
    };

    void SetUp() override {
        // The signal and peer pointers are read without a lock, so they are set before either
        // engine exists.
        for (Side *s : {&a, &b}) {
            s->tun->signal = &signal;
            s->pipe->signal = &signal;
            s->log.signal = &signal;
        }
        a.pipe->peer = b.pipe.get();
        b.pipe->peer = a.pipe.get();
        // The wrapper and the engine need each other: the engine takes the wrapper as its bind
        // when created, and Init then hands the wrapper its engine. B uses its pipe directly.
        expiry = std::make_shared<vpn::ExpiryBind>(a.pipe, a.log.Make());
        a.dev = wireguard::NewDevice(a.tun, expiry, a.log.Make());
        expiry->Init(a.dev);
        b.dev = wireguard::NewDevice(b.tun, b.pipe, b.log.Make());
        b.pipe->SetParse(
            [](std::string_view s) { return std::make_shared<FakeEndpoint>(std::string(s)); });
        // A's new outbound endpoints are client sessions, as the bind makes them.
        a.pipe->SetParse([this](std::string_view s) -> EndpointPtr {
            return bind::NewEndpoint(client.NewSession(config::ParseEndpoint(s).value()));
        });
    }
    // The engines are closed while both pipes and the signal still exist, because the pipes reach
    // those through raw pointers.
    void TearDown() override {
        a.dev->Close();
        b.dev->Close();
    }

    // The peer record a session carries. With whip it has an address from which a new outbound
    // endpoint can be made; without it there is none.
    config::Peer recordOfB(bool whip) const {
        config::Peer p;
        p.Pubkey = base::EncodeBase64(b.id.publicKey);
        if (whip)
            p.WHIP = std::vector<std::string>{"ws://127.0.0.1:9/b"};
        return p;
    }
    // Configures both engines; A calls B at `endpoint` when given, else only B calls.
    void configure(const std::string &endpoint) {
        // A base::Error is true when it holds an error, so ASSERT_FALSE demands success.
        ASSERT_FALSE(a.dev->Up());
        ASSERT_FALSE(b.dev->Up());
        std::string aText =
            fmt::format("private_key={}\npublic_key={}\nallowed_ip=10.0.0.2/32\n",
                        base::EncodeHex(a.id.privateKey.span()), base::EncodeHex(b.id.publicKey));
        // Without this line A cannot call B and learns its endpoint from B's first handshake
        // message.
        if (!endpoint.empty())
            aText += "endpoint=" + endpoint + "\n";
        ASSERT_FALSE(a.dev->IpcSetOperation(aText));
        ASSERT_FALSE(b.dev->IpcSetOperation(
            fmt::format("private_key={}\npublic_key={}\nendpoint=a\nallowed_ip=10.0.0.1/32\n",
                        base::EncodeHex(b.id.privateKey.span()), base::EncodeHex(a.id.publicKey))));
    }
    // The count is taken before the packet goes in, so earlier packets do not satisfy the wait.
    // Only the number of written packets is compared, not their content.
    bool arrives(Side &from, Side &to, const std::vector<std::uint8_t> &p) {
        const std::size_t before = to.tun->Written().size();
        from.tun->Inject(p);
        return signal.WaitFor([&] { return to.tun->Written().size() > before; }, 10s);
    }
    // Injects a packet into A until a send attempt after `from` exists; that attempt.
    std::optional<PipeBind::Attempt> nextAttempt(std::size_t from) {
        // One packet goes in, then the wait runs until index `from` exists: with from = 5 it needs
        // six attempts and returns the sixth. Pass the current count to get the first attempt this
        // packet causes.
        a.tun->Inject(toB());
        if (!signal.WaitFor([&] { return a.pipe->Attempts().size() > from; }, 10s))
            return std::nullopt;
        return a.pipe->Attempts()[from];
    }
    // Compares whole log lines, including B's key, so the text here must match the wrapper's
    // message exactly. The lock is needed because engine threads append to the log meanwhile.
    std::size_t expiries() {
        std::lock_guard lk(a.log.mu);
        return std::count_if(a.log.lines.begin(), a.log.lines.end(), [&](const std::string &l) {
            return l == "主动清理失去连接的 Endpoint. peer=" + base::EncodeBase64(b.id.publicKey);
        });
    }
    // Returns the text from "endpoint=" up to the line's end, or an empty string when the engine
    // reports none. The first match is enough, as A has one peer.
    std::string endpointLine() {
        auto text = a.dev->IpcGet();
        auto at = text->find("endpoint=");
        return at == std::string::npos ? "" : text->substr(at, text->find('\n', at) - at);
    }
    // B calls A, which sees B through a server session; returns that endpoint.
    bind::WebrtcEndpointPtr serverSideTunnel(bool whip) {
        auto ep =
            bind::NewEndpoint(std::make_shared<whip::server::Session>(recordOfB(whip), "sid-b"));
        // Set before configure(), so that even B's first handshake message reaches A from this
        // endpoint.
        b.pipe->SetSeenAs(ep);
        configure("");
        // B must send first, as A has no endpoint yet. Traffic both ways shows that both sides
        // hold working keys. EXPECT is used because ASSERT cannot return from a function with a
        // result.
        EXPECT_TRUE(arrives(b, a, toA()));
        EXPECT_TRUE(arrives(a, b, toB()));
        return ep;
    }

    // Shared by the tuns, pipes and logs of both sides, so one wait can watch any of them.
    // Declared before the sides, so it is destroyed after them.
    Signal signal;
    Side a, b;
    std::shared_ptr<vpn::ExpiryBind> expiry;
    whip::client::Client client{std::make_shared<bind::testing::TestConfig>()};
};

TEST_F(Expiry, DeadServerSessionMovesThePeerToAnOutboundEndpointAndRekeys) {
    auto dead = serverSideTunnel(true);
    a.pipe->Fail(dead, wireguard::ErrNetClosed);
    // Index `from` will be the data message that fails, and from + 1 the handshake that follows
    // the expiry.
    const std::size_t from = a.pipe->Attempts().size();
    auto failed = nextAttempt(from);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->ep, EndpointPtr(dead));
    EXPECT_EQ(failed->type, kTransport);
    // Needs its own wait: the pipe records the attempt before the wrapper has seen the error.
    ASSERT_TRUE(signal.WaitFor([&] { return expiries() == 1; }, 10s));
    auto parsed = a.pipe->Parsed();
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0]->SrcToString(), "127.0.0.1:1");
    // A handshake starts through the new endpoint at once, with no packet to carry.
    ASSERT_TRUE(signal.WaitFor([&] { return a.pipe->Attempts().size() > from + 1; }, 10s));
    auto next = a.pipe->Attempts()[from + 1];
    EXPECT_EQ(next.type, kInitiation);
    // Identity again: the handshake must use the very endpoint that was just parsed.
    EXPECT_EQ(next.ep, parsed[0]);
}

TEST_F(Expiry, DeadServerSessionOfAPeerWithoutSignallingLeavesNoEndpoint) {
    auto dead = serverSideTunnel(false);
    // Checks that an endpoint exists now, so that the empty line at the end proves it was removed.
    ASSERT_NE(endpointLine(), "");
    a.pipe->Fail(dead, wireguard::ErrNetClosed);
    ASSERT_TRUE(nextAttempt(a.pipe->Attempts().size()));
    ASSERT_TRUE(signal.WaitFor([&] { return expiries() == 1; }, 10s));
    EXPECT_TRUE(a.pipe->Parsed().empty());
    EXPECT_EQ(endpointLine(), "");
}

TEST_F(Expiry, DeadClientSessionKeepsItsEndpointAndRekeysOnEverySend) {
    const std::string text = recordOfB(true).Endpoint();
    configure(text);
    // The one parse comes from the endpoint line in the configuration. The count is checked again
    // at the end to show that expiry made no replacement.
    auto parsed = a.pipe->Parsed();
    ASSERT_EQ(parsed.size(), 1u);
    b.pipe->SetSeenAs(parsed[0]); // replies come back on the session A opened
    ASSERT_TRUE(arrives(a, b, toB()));
    ASSERT_TRUE(arrives(b, a, toA()));

    a.pipe->Fail(parsed[0], wireguard::ErrNetClosed);
    const std::size_t from = a.pipe->Attempts().size();
    auto failed = nextAttempt(from);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->type, kTransport);
    // The endpoint stays; the keys are gone, and the lost data starts an initiation through
    // it at once, which fails and expires again.
    ASSERT_TRUE(signal.WaitFor([&] { return a.pipe->Attempts().size() > from + 1; }, 10s));
    auto next = a.pipe->Attempts()[from + 1];
    EXPECT_EQ(next.type, kInitiation);
    EXPECT_EQ(next.ep, parsed[0]);
    EXPECT_TRUE(signal.WaitFor([&] { return expiries() == 2; }, 10s));
    EXPECT_EQ(a.pipe->Parsed().size(), 1u);
}

TEST_F(Expiry, OtherErrorsAndQuietCasesChangeNothing) {
    auto ep = serverSideTunnel(true);
    a.pipe->Fail(ep, base::Error::New("no route"));
    const std::size_t from = a.pipe->Attempts().size();
    // The second round is the real check: had the first failure dropped the keys, the next attempt
    // would be an initiation instead of transport data.
    for (std::size_t i = 0; i < 2; ++i) {
        auto attempt = nextAttempt(from + i);
        ASSERT_TRUE(attempt);
        // Keys and endpoint unchanged: data keeps going to the same endpoint.
        EXPECT_EQ(attempt->type, kTransport);
        EXPECT_EQ(attempt->ep, EndpointPtr(ep));
    }

    // expire itself ends quietly wherever a piece is missing.
    auto stranger = recordOfB(true);
    // A well-formed key that belongs to no peer in A's engine.
    stranger.Pubkey = base::EncodeBase64(crypto::PublicKeyOf(crypto::GeneratePrivateKey()));
    auto badKey = recordOfB(true);
    badKey.Pubkey = "c2hvcnQ=";
    // Init is never called on this one, so it has no engine. It shares A's pipe and log, so any
    // effect would show in the same checks.
    vpn::ExpiryBind unbound(a.pipe, a.log.Make());
    struct Case {
        const char *name;
        vpn::ExpiryBind *wrapper;
        EndpointPtr ep;
    } cases[] = {
        {"no engine device", &unbound, ep},
        {"not a session", expiry.get(), std::make_shared<FakeEndpoint>("x")},
        {"no peer", expiry.get(),
         bind::NewEndpoint(std::make_shared<whip::server::Session>(std::nullopt, "u"))},
        {"short key", expiry.get(),
         bind::NewEndpoint(std::make_shared<whip::server::Session>(badKey, "k"))},
        {"peer not in the engine", expiry.get(),
         bind::NewEndpoint(std::make_shared<whip::server::Session>(stranger, "s"))},
    };
    const std::string line = endpointLine();
    for (const Case &c : cases) {
        // Called directly rather than through a failing send, so the checks below follow without a
        // wait. The expected zero also covers the two "no route" failures above.
        c.wrapper->expire(c.ep, true);
        EXPECT_EQ(expiries(), 0u) << c.name;
        EXPECT_TRUE(a.pipe->Parsed().empty()) << c.name;
        EXPECT_EQ(endpointLine(), line) << c.name;
    }
}

} // namespace
