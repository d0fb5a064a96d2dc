#include "webrtc/ice/turn_relay_factory.h"

#include "webrtc/ice/turn_client.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <map>
#include <set>

namespace oxa::webrtc::ice {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Done = std::function<void(base::Result<std::shared_ptr<Relay>>)>;

namespace {

class Handle;
struct Factory;

// One UDP allocation and the agents' handles on it. Stack io thread only.
struct Shared : std::enable_shared_from_this<Shared> {
    Shared(asio::io_context &io, std::weak_ptr<Factory> f, std::string k, RelayServer s)
        : factory(std::move(f)), key(std::move(k)), server(std::move(s)), linger(io) {}

    std::weak_ptr<Factory> factory;
    std::string key;
    RelayServer server;
    std::shared_ptr<TurnClient> client; // null until allocated
    std::vector<Done> waiting;          // requests before the allocation is made
    std::vector<Done> reopen;           // requests while it is being released
    std::set<Handle *> handles;
    asio::steady_timer linger;
    bool ended = false; // failed, or released: no new handles

    void allocated(base::Result<std::shared_ptr<TurnClient>> r);
    void deliver(const udp::endpoint &peer, std::span<const std::uint8_t> d);
    void lost(base::Error err);
    void released(Handle *h);
    void release();
    void finished();
};

// The registry of shared allocations by server, and the factory function itself.
struct Factory : std::enable_shared_from_this<Factory> {
    Factory(asio::io_context &i, UdpMux &m, std::function<asio::ssl::context &()> t,
            TurnAllocation::Settings s)
        : io(i), mux(m), tls(std::move(t)), settings(std::move(s)) {}

    asio::io_context &io;
    UdpMux &mux;
    std::function<asio::ssl::context &()> tls; // only TCP and TLS servers ask for it
    TurnAllocation::Settings settings;
    std::map<std::string, std::shared_ptr<Shared>> byServer; // live or being released

    void Get(const RelayServer &server, Done done);
};

class Handle final : public Relay {
  public:
    explicit Handle(std::shared_ptr<Shared> s) : s_(std::move(s)) { s_->handles.insert(this); }
    ~Handle() override { Close(); }

    udp::endpoint RelayedAddress() const override { return s_->client->RelayedAddress(); }
    udp::endpoint MappedAddress() const override { return s_->client->MappedAddress(); }
    void SendTo(const udp::endpoint &peer, std::span<const std::uint8_t> d) override {
        if (!closed_ && !s_->ended)
            s_->client->SendTo(peer, d);
    }
    void Close() override {
        if (closed_)
            return;
        closed_ = true;
        onData = nullptr;
        onFailed = nullptr;
        s_->released(this);
    }

  private:
    std::shared_ptr<Shared> s_;
    bool closed_ = false;
};

void Shared::allocated(base::Result<std::shared_ptr<TurnClient>> r) {
    auto waiters = std::exchange(waiting, {});
    if (!r) {
        ended = true;
        finished();
        for (auto &w : waiters)
            w(r.err());
        return;
    }
    client = *r;
    std::weak_ptr<Shared> weak = weak_from_this();
    client->onData = [weak](const udp::endpoint &peer, std::span<const std::uint8_t> d) {
        if (auto self = weak.lock())
            self->deliver(peer, d);
    };
    client->onFailed = [weak](base::Error err) {
        if (auto self = weak.lock())
            self->lost(std::move(err));
    };
    for (auto &w : waiters)
        w(std::shared_ptr<Relay>(std::make_shared<Handle>(shared_from_this())));
    if (handles.empty())
        released(nullptr); // every waiter closed its handle at once
}

void Shared::deliver(const udp::endpoint &peer, std::span<const std::uint8_t> d) {
    // Every agent sees the datagram: each checks it against its own ufrag and selected
    // pair, which the relay cannot tell apart.
    std::vector<Handle *> hs(handles.begin(), handles.end());
    for (auto *h : hs)
        if (handles.contains(h) && h->onData)
            h->onData(peer, d);
}

void Shared::lost(base::Error err) {
    ended = true;
    auto keep = shared_from_this();
    finished();
    std::vector<Handle *> hs(handles.begin(), handles.end());
    for (auto *h : hs)
        if (handles.contains(h) && h->onFailed)
            h->onFailed(err);
}

void Shared::released(Handle *h) {
    handles.erase(h);
    if (!handles.empty() || !client || ended)
        return;
    linger.expires_after(kSharedRelayLinger);
    // The registry keeps the allocation while it lingers; a new handle cancels the wait.
    std::weak_ptr<Shared> weak = weak_from_this();
    linger.async_wait([weak](boost::system::error_code ec) {
        auto self = weak.lock();
        if (!ec && self && self->handles.empty())
            self->release();
    });
}

void Shared::release() {
    ended = true;
    // Requests that arrive now wait for the server's answer: until then a new Allocate
    // from this socket would meet the old allocation.
    client->Close([keep = shared_from_this()](base::Error) { keep->finished(); });
}

void Shared::finished() {
    auto f = factory.lock();
    if (!f)
        return;
    auto keep = shared_from_this();
    if (auto it = f->byServer.find(key); it != f->byServer.end() && it->second.get() == this)
        f->byServer.erase(it);
    for (auto &d : std::exchange(reopen, {}))
        f->Get(server, std::move(d));
}

std::string serverKey(const RelayServer &s) {
    return s.host + "\n" + std::to_string(s.port);
}

void Factory::Get(const RelayServer &server, Done done) {
    if (server.transport != RelayServer::Transport::udp) {
        asio::ssl::context *ctx =
            server.transport == RelayServer::Transport::tls ? &tls() : nullptr;
        TurnClient::Allocate(io, mux, ctx, server, settings, [done = std::move(done)](auto r) {
            if (!r)
                return done(r.err());
            done(std::shared_ptr<Relay>(std::move(*r)));
        });
        return;
    }
    auto key = serverKey(server);
    if (auto it = byServer.find(key); it != byServer.end()) {
        auto s = it->second;
        if (s->server.username != server.username || s->server.password != server.password) {
            auto err = base::Errorf("turn: {}:{} is already in use from this socket with other "
                                    "credentials",
                                    server.host, server.port);
            asio::post(io, [done = std::move(done), err] { done(err); });
            return;
        }
        if (s->ended) {
            s->reopen.push_back(std::move(done));
        } else if (!s->client) {
            s->waiting.push_back(std::move(done));
        } else {
            s->linger.cancel();
            // A server that restarted has forgotten the allocation without a word, and data
            // sent through it vanishes: ask before another agent relies on it. If it is gone,
            // every handle fails and the next request allocates afresh.
            s->client->Probe();
            auto h = std::make_shared<Handle>(s);
            asio::post(io, [done = std::move(done), h] { done(std::shared_ptr<Relay>(h)); });
        }
        return;
    }
    auto s = std::make_shared<Shared>(io, weak_from_this(), key, server);
    byServer[key] = s;
    s->waiting.push_back(std::move(done));
    TurnClient::Allocate(
        io, mux, nullptr, server, settings,
        [s](base::Result<std::shared_ptr<TurnClient>> r) { s->allocated(std::move(r)); });
}

} // namespace

RelayFactory MakeRelayFactory(asio::io_context &io, UdpMux &mux, asio::ssl::context &tls,
                              TurnAllocation::Settings settings) {
    return MakeRelayFactory(
        io, mux, [&tls]() -> asio::ssl::context & { return tls; }, std::move(settings));
}

RelayFactory MakeRelayFactory(asio::io_context &io, UdpMux &mux,
                              std::function<asio::ssl::context &()> tls,
                              TurnAllocation::Settings settings) {
    auto f = std::make_shared<Factory>(io, mux, std::move(tls), std::move(settings));
    return [f](const RelayServer &server, Done done) { f->Get(server, std::move(done)); };
}

} // namespace oxa::webrtc::ice
