/*
 * Opens the listening port, accepts connections, keeps the list of callers and takes all of it
 * down again. Start checks the options, loads TLS, binds the port and posts the first accept to
 * the acceptor's strand; each accepted socket then becomes a Caller on a strand of its own.
 * AddCaller and RemoveCaller keep the list, the per-source counts and the evicted count in step
 * under State::mu. Shutdown refuses new callers, ends the present ones, drains the link tasks,
 * closes the links and then waits on State::changed until the accept loop, the callers and the
 * watched links are gone.
 */
#include "relay/server/relay.h"

#include "asio/io.h"
#include "base/log.h"
#include "relay/server/caller.h"
#include "relay/server/state.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>

namespace oxa::relay::server {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {
// After accepting fails for want of descriptors, wait this long before the next try
// rather than spin; callers ending meanwhile give some back.
constexpr std::chrono::milliseconds kAcceptRetry{100};
} // namespace

bool State::AddCaller(const std::shared_ptr<CallerBase> &c, const std::string &source,
                      CallerPos &pos) {
    std::shared_ptr<CallerBase> out; // ended once the lock is let go
    {
        std::lock_guard lk(mu);
        // Shutdown sets closing and copies the list under this same lock, so a caller is either
        // refused here or among those it ends.
        if (closing)
            return false;
        // The lookup leaves a zero count for a source not seen before: it is raised once the
        // caller is in, and removed on the refusal path. An empty source is not counted and has no
        // share to fill.
        const bool sourceFull = !source.empty() && bySource[source] >= maxCallersPerSource;
        // Evicted callers stay listed until they end, so they are subtracted: with maxCallers 640,
        // 641 entries of which one is evicted count as 640, which is full.
        if (sourceFull || callers.size() - evicted >= maxCallers) {
            // The longest-waiting silent caller, of this source when its share is the bound.
            for (auto &e : callers) {
                if (e.evicted || (sourceFull && e.source != source))
                    continue;
                auto other = e.caller.lock();
                if (!other || other->Spoken())
                    continue;
                // Marked rather than erased, because the evicted caller's position must stay valid
                // for RemoveCaller. Its source's count is given up now, and RemoveCaller sees the
                // mark and does not lower it again.
                e.evicted = true;
                ++evicted;
                if (!e.source.empty() && --bySource[e.source] == 0)
                    bySource.erase(e.source);
                out = std::move(other);
                break;
            }
            if (!out) {
                if (!source.empty() && bySource[source] == 0)
                    bySource.erase(source);
                return false;
            }
        }
        // Appending keeps the oldest first, the order the search above relies on. List iterators
        // survive other insertions and removals, so pos holds until RemoveCaller.
        pos = callers.insert(callers.end(), CallerEntry{c, source});
        if (!source.empty())
            ++bySource[source];
    }
    // Outside the lock, since a caller that ends is taken off the list by RemoveCaller, which
    // locks mu itself.
    if (out)
        out->Shutdown();
    return true;
}

// Call it once per successful AddCaller, for evicted callers too: the entry must leave the list
// before Shutdown can return.
void State::RemoveCaller(CallerPos pos) {
    std::lock_guard lk(mu);
    if (pos->evicted)
        --evicted;
    else if (!pos->source.empty() && --bySource[pos->source] == 0)
        bySource.erase(pos->source);
    callers.erase(pos);
    changed.notify_all();
}

// The accept loop, on the acceptor's strand.
struct Acceptor : std::enable_shared_from_this<Acceptor> {
    // retry takes its executor from the acceptor member, so acceptor must stay declared before it.
    // Sharing the strand keeps the timer's handler from running alongside an accept's.
    Acceptor(std::shared_ptr<State> s, tcp::acceptor a)
        : st(std::move(s)), acceptor(std::move(a)), retry(acceptor.get_executor()) {}

    void next() {
        // One accept is pending at a time, and its handler holds the Acceptor alive. The new
        // socket gets its own strand, so callers do not wait on each other or on this loop.
        acceptor.async_accept(
            net::make_strand(asio::Io()),
            [self = shared_from_this()](boost::system::error_code ec, tcp::socket s) {
                self->onAccept(ec, std::move(s));
            });
    }

    void onAccept(boost::system::error_code ec, tcp::socket s) {
        if (ec) {
            if (!acceptor.is_open() || ec == net::error::operation_aborted)
                return stopped();
            base::Log().Warn("accept failed", {{"err", ec.message()}});
            retry.expires_after(kAcceptRetry);
            // The error code is ignored on purpose: close() cancels the timer, which runs this
            // handler too, and the closed acceptor then leads to stopped(). Without that, Shutdown
            // would wait for accepting forever.
            retry.async_wait([self = shared_from_this()](boost::system::error_code) {
                if (!self->acceptor.is_open())
                    return self->stopped();
                self->next();
            });
            return;
        }
        // The relay forwards whatever arrives at once, often a small piece of a message:
        // Nagle's wait for an acknowledgement would stall every such piece.
        boost::system::error_code nodelay;
        // A failure here is dropped, as the connection works without the option, only slower.
        s.set_option(tcp::no_delay(true), nodelay);
        bool started = false;
        if (st->tls) {
            auto c = std::make_shared<Caller<net::ssl::stream<tcp::socket>>>(
                st, net::ssl::stream<tcp::socket>(std::move(s), *st->tls));
            started = c->Start();
        } else {
            auto c = std::make_shared<Caller<tcp::socket>>(st, std::move(s));
            started = c->Start();
        }
        // A refused caller's socket closes with its object.
        (void)started;
        next();
    }

    void stopped() {
        std::lock_guard lk(st->mu);
        st->accepting = false;
        st->changed.notify_all();
    }

    void close() {
        // Posted because Shutdown runs on another thread, while the acceptor and timer may be
        // touched only on their strand.
        net::post(acceptor.get_executor(), [self = shared_from_this()] {
            boost::system::error_code ec;
            self->acceptor.close(ec);
            self->retry.cancel();
        });
    }

    std::shared_ptr<State> st;
    tcp::acceptor acceptor; // on its strand
    net::steady_timer retry;
};

base::Result<std::unique_ptr<Relay>> Relay::Start(Options opts) {
    auto st = std::make_shared<State>();
    st->credentials = std::move(opts.credentials);
    st->requestTimeout = opts.requestTimeout;
    st->places.perNode = std::max<std::size_t>(opts.callersPerNode, 1);
    if (opts.maxCallers) {
        st->maxCallers = opts.maxCallers;
        // A quarter, but at least 1: a maxCallers of 3 would otherwise give a share of 0 and
        // refuse every counted source.
        st->maxCallersPerSource = std::max<std::size_t>(opts.maxCallers / 4, 1);
    }
    // An unset share with 2 places per node gives 2 / 4 = 0, raised to 1; a share of 200 with 128
    // places is cut to 128.
    st->places.perSource = std::clamp<std::size_t>(opts.callersPerSource ? opts.callersPerSource
                                                                         : st->places.perNode / 4,
                                                   1, st->places.perNode);
    if (!opts.certFile.empty() || !opts.keyFile.empty()) {
        if (opts.certFile.empty() || opts.keyFile.empty())
            return base::Error::New("TLS needs both a certificate and a key file");
        auto tls = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
        tls->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                         net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                         net::ssl::context::no_tlsv1_1);
        boost::system::error_code ec;
        tls->use_certificate_chain_file(opts.certFile, ec);
        if (ec)
            return base::Errorf("certificate {}: {}", opts.certFile, ec.message());
        tls->use_private_key_file(opts.keyFile, net::ssl::context::pem, ec);
        if (ec)
            return base::Errorf("key {}: {}", opts.keyFile, ec.message());
        st->tls = std::move(tls);
    }
    auto [ctx, cancel] = base::WithCancel(base::Background());
    st->ctx = ctx;
    st->cancel = cancel;

    boost::system::error_code ec;
    auto addr = net::ip::make_address(opts.host, ec);
    if (ec)
        return base::Errorf("listen address {}: {}", opts.host, ec.message());
    tcp::acceptor a(net::make_strand(asio::Io()));
    const tcp::endpoint ep(addr, opts.port);
    a.open(ep.protocol(), ec);
    // Each step runs only if the one before succeeded, so ec still holds the first failure when
    // the message is made.
    if (!ec)
        a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        a.bind(ep, ec);
    if (!ec)
        a.listen(net::socket_base::max_listen_connections, ec);
    if (ec)
        return base::Errorf("listen {}:{}: {}", opts.host, opts.port, ec.message());
    // Read back from the socket, as port 0 lets the system choose, and before the acceptor is
    // moved away.
    const std::uint16_t port = a.local_endpoint().port();
    auto acc = std::make_shared<Acceptor>(st, std::move(a));
    // Set before the loop is posted, so that a Shutdown right after Start still waits for the loop
    // to stop.
    st->accepting = true;
    net::post(acc->acceptor.get_executor(), [acc] { acc->next(); });
    base::Log().Info("relay listening", {{"addr", fmt::format("{}:{}", opts.host, port)},
                                         {"tls", st->tls != nullptr},
                                         {"credentials", st->credentials.has_value()},
                                         {"callersPerNode", st->places.perNode},
                                         {"callersPerSource", st->places.perSource}});
    return std::unique_ptr<Relay>(new Relay(st, acc, port));
}

Relay::~Relay() {
    Shutdown();
}

void Relay::Shutdown() {
    if (!acc_)
        return;
    // Moving acc_ out makes a later call, such as the destructor's, return at once.
    auto acc = std::move(acc_);
    std::vector<std::shared_ptr<CallerBase>> callers;
    {
        std::lock_guard lk(st_->mu);
        st_->closing = true;
        for (auto &[w, source, evicted] : st_->callers)
            if (auto c = w.lock())
                callers.push_back(std::move(c));
    }
    acc->close();
    for (auto &c : callers)
        c->Shutdown();
    // Lets go of the strong pointers, which would otherwise keep the caller objects alive through
    // the waits below.
    callers.clear();
    // Links being taken finish first, so that none is filed after the table is emptied.
    st_->linkTasks.Wait();
    {
        base::TaskGroup closing;
        // Each link closes on its own task, so a node slow to answer the closing handshake does
        // not hold up the others.
        for (auto &l : st_->links.TakeAll())
            closing.Go([l] {
                l->conn->Close(websocket::kStatusGoingAway, "relay shutting down");
                if (l->session) // every link task has ended: no Attach is under way
                    l->session->Close();
                l->cancel();
            });
    }
    st_->cancel();
    std::unique_lock lk(st_->mu);
    st_->changed.wait(
        lk, [&] { return !st_->accepting && st_->callers.empty() && st_->watching == 0; });
    base::Log().Info("relay stopped");
}

std::size_t Relay::Links() const {
    return st_->links.Size();
}

std::size_t Relay::Callers() const {
    std::lock_guard lk(st_->mu);
    return st_->callers.size();
}

} // namespace oxa::relay::server
