/*
 * Drives one ICE session: it gathers local candidates, feeds remote ones and incoming STUN to a
 * checklist, and carries datagrams over the pair the checklist selects. After a step that changes
 * the checklist, flush() sends what was queued and sets the single timer for the next deadline.
 * Paths are told apart by via: 0 is the shared UDP socket, and n above 0 is relays_[n - 1].
 * Asynchronous handlers hold the agent weakly and drop out once it is gone, so a pending operation
 * does not prolong its life.
 */
#include "webrtc/ice/agent.h"

#include "base/log.h"
#include "crypto/random.h"

#include <boost/asio/ip/udp.hpp>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace oxa::webrtc::ice {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::udp;

std::string randomText(std::size_t n) {
    // ice-char, RFC 8839 §5.4
    static constexpr char kChars[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s(n, 'A');
    // sizeof counts the terminating NUL, so one is taken off: 64 characters, 6 random bits each.
    for (auto &c : s)
        c = kChars[crypto::RandomUniform(sizeof kChars - 1)];
    return s;
}

std::uint64_t randomU64() {
    // The cast has to come before the shift: shifting a 32-bit value by 32 is undefined.
    return std::uint64_t(crypto::RandomU32()) << 32 | crypto::RandomU32();
}

// RFC 7983 sorts the protocols sharing a port by their first byte, and 0 to 3 is STUN. DTLS
// records begin at 20 and so pass on as data.
bool isStun(std::span<const std::uint8_t> d) {
    return !d.empty() && d[0] <= 3;
}

} // namespace

// One Binding query to one STUN server. The handler of the pending timer wait owns it, so the
// query, its timer and its route go away once no wait is left. The tid stays the same across
// retries, so a late answer to an earlier request still counts.
struct SrflxQuery {
    udp::endpoint server;
    std::string url;
    stun::TransactionId tid = stun::NewTransactionId();
    int attempts = 0;
    UdpMux::Route route;
    std::unique_ptr<boost::asio::steady_timer> timer;
    bool done = false;
};

// Lists the addresses of interfaces that are up, in system order, each once even if interfaces
// share it. When getifaddrs fails the list is empty, and gathering goes on without host
// candidates.
std::vector<address> HostAddresses(bool includeLoopback) {
    std::vector<address> out;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return out;
    for (auto *i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || !(i->ifa_flags & IFF_UP))
            continue;
        if ((i->ifa_flags & IFF_LOOPBACK) && !includeLoopback)
            continue;
        address a;
        if (i->ifa_addr->sa_family == AF_INET) {
            auto *sin = reinterpret_cast<sockaddr_in *>(i->ifa_addr);
            // sin_addr is in network byte order while address_v4 takes a host-order integer. In
            // that form the top 16 bits of 169.254.x.y are 0xA9FE, which the test below relies on.
            a = boost::asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
            // 169.254/16 reaches only this link and says nothing a peer can use.
            if (a.to_v4().to_uint() >> 16 == 0xA9FE)
                continue;
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            auto *sin6 = reinterpret_cast<sockaddr_in6 *>(i->ifa_addr);
            boost::asio::ip::address_v6::bytes_type b;
            std::copy(sin6->sin6_addr.s6_addr, sin6->sin6_addr.s6_addr + 16, b.begin());
            auto v6 = boost::asio::ip::address_v6(b);
            // A link-local IPv6 address needs an interface scope, which the candidate's text would
            // not carry.
            if (v6.is_link_local() || v6.is_v4_mapped())
                continue;
            a = v6;
        } else {
            continue;
        }
        if (std::find(out.begin(), out.end(), a) == out.end())
            out.push_back(a);
    }
    freeifaddrs(list);
    return out;
}

// Builds the agent in two steps, because its callbacks need a weak reference to an object already
// in a shared_ptr. The constructor makes a placeholder checklist; the real one replaces it once
// the ufrag is settled. The checklist's callbacks are set after that assignment, which would
// otherwise wipe them.
std::shared_ptr<Agent> Agent::Create(boost::asio::io_context &io, UdpMux &mux,
                                     AgentSettings settings) {
    Credentials local{randomText(kUfragLength), randomText(kPwdLength)};
    auto a = std::shared_ptr<Agent>(new Agent(io, mux, std::move(settings), local));
    std::weak_ptr<Agent> weak = a;
    // Under the relay policy nothing answers on the shared socket: a direct answer would
    // show the peer our own address.
    bool direct = a->settings_.policy == ICETransportPolicy::All;
    // An empty route means the ufrag is in use on this mux, so a fresh one is drawn, with at most
    // four tries. local_ must be final before the checklist below copies it.
    for (int i = 0; direct && i < 4 && !a->ufragRoute_; i++) {
        if (i > 0)
            a->local_.ufrag = randomText(kUfragLength); // taken by another agent
        a->ufragRoute_ = mux.OnUfrag(a->local_.ufrag, [weak](const udp::endpoint &from, auto d) {
            if (auto self = weak.lock())
                self->onMuxStun(0, from, d);
        });
    }
    a->checklist_ = Checklist({a->local_, a->settings_.controlling, randomU64(),
                               [](std::uint32_t n) { return crypto::RandomUniform(n); },
                               a->settings_.ownTunnel},
                              Clock::now());
    a->checklist_.onState = [weak](IceState s) {
        if (auto self = weak.lock(); self && self->onState)
            self->onState(s);
    };
    a->checklist_.onSelected = [weak] {
        if (auto self = weak.lock()) {
            // The data route goes in before the owner hears of the pair, so the replies to its
            // first datagrams already have a way in.
            self->routeSelected();
            if (self->onSelected)
                self->onSelected();
        }
    };
    return a;
}

Agent::Agent(boost::asio::io_context &io, UdpMux &mux, AgentSettings settings, Credentials local)
    : io_(io), mux_(mux), settings_(std::move(settings)), local_(std::move(local)),
      checklist_({local_, false, 0, {}, settings_.ownTunnel}, Clock::now()), timer_(io) {}

Agent::~Agent() {
    Close();
}

// Can be called again, as the destructor does. Callbacks are cleared before the checklist and the
// relays are closed, so the owner hears nothing of the teardown. Handlers that arrive later find
// closed_ set and do nothing more to the checklist.
void Agent::Close() {
    if (closed_)
        return;
    closed_ = true;
    checklist_.onState = nullptr;
    checklist_.onSelected = nullptr;
    checklist_.Close();
    timer_.cancel();
    ufragRoute_.Reset();
    dataRoute_.Reset();
    txRoutes_.clear();
    for (auto &r : relays_) {
        r->onData = nullptr;
        r->onFailed = nullptr;
        r->Close();
    }
    relays_.clear();
    origins_.clear();
}

// Relays count from 1: via 1 gives origins_[0], while 0 (the shared socket) and numbers past the
// end give null. The pointer refers into a vector, so a later allocation or Close may invalidate
// it.
const Agent::RelayOrigin *Agent::Origin(int via) const {
    if (via <= 0 || std::size_t(via) > origins_.size())
        return nullptr;
    return &origins_[std::size_t(via) - 1];
}

void Agent::SetRemoteCredentials(const std::string &ufrag, const std::string &pwd) {
    if (closed_)
        return;
    checklist_.SetRemoteCredentials({ufrag, pwd}, Clock::now());
    flush();
}

// An address goes straight to the checklist; an mDNS name is resolved first. Names are dropped
// when there is no resolver or kMaxPendingRemote lookups are in flight, which bounds the work a
// peer can cause.
void Agent::AddRemoteCandidate(const Candidate &c) {
    if (closed_ || !c.IsUdp())
        return;
    if (!c.IsMdns())
        return addResolved(c);
    if (!settings_.mdns || pendingRemote_ >= kMaxPendingRemote)
        return;
    pendingRemote_++;
    std::weak_ptr<Agent> weak = weak_from_this();
    settings_.mdns->Resolve(c.address, [weak, c = Candidate(c)](base::Result<address> r) mutable {
        auto self = weak.lock();
        if (!self)
            return;
        // The count drops on failure too, or the peer's end-of-candidates would wait forever.
        self->pendingRemote_--;
        if (r.ok()) {
            c.address = r->to_string();
            self->addResolved(std::move(c));
        } else {
            base::Log().Debug("ice: remote candidate not resolved", {{"name", c.address}});
        }
        // The peer's end-of-candidates counts once its last name is resolved.
        if (self->pendingRemote_ == 0 && self->remoteEnded_)
            self->EndOfRemoteCandidates();
    });
}

// closed_ is tested again here because a name can resolve after Close.
void Agent::addResolved(Candidate c) {
    if (closed_)
        return;
    checklist_.AddRemote(c, Clock::now());
    flush();
}

// May run twice. With two names pending the first call just records the mark; the results bring
// the count to 1 and then 0, and the last one calls again to pass the mark on.
void Agent::EndOfRemoteCandidates() {
    if (closed_)
        return;
    remoteEnded_ = true;
    if (pendingRemote_ > 0)
        return; // names still being resolved may give pairs
    checklist_.SetRemoteEndOfCandidates(Clock::now());
    flush();
}

// Runs once. gathering_ counts unfinished steps, starting at 1 for Gather itself: with a STUN and
// a TURN server that do not finish at once it goes 1, 2, 3, back to 2 at the end, and to 0 when
// both have answered or failed. With no servers it reaches 0 here, so onGatheringDone runs inside
// this call.
void Agent::Gather() {
    if (gathering_ || gathered_ || closed_)
        return;
    gathering_ = 1; // held until every step below has started
    if (settings_.policy == ICETransportPolicy::All) {
        auto addrs = settings_.hostAddresses ? settings_.hostAddresses()
                                             : HostAddresses(settings_.includeLoopback);
        for (auto &a : addrs) {
            if (!mux_.CarriesV6() && a.is_v6())
                continue;
            // A path through our own tunnel works while the tunnel rides the signalling
            // WebSocket and collapses once the channel settles on it.
            if (settings_.ownTunnel && settings_.ownTunnel(a))
                continue;
            Candidate c;
            c.type = CandidateType::host;
            c.address = a.to_string();
            c.port = mux_.LocalPort();
            // The preference falls by one per address, so host candidates get distinct priorities
            // and earlier addresses rank higher.
            c.priority = Priority(CandidateType::host, hostPreference_--);
            c.foundation = Foundation(CandidateType::host, a);
            addLocal(std::move(c), 0);
        }
    }
    std::size_t servers = 0;
    for (auto &s : settings_.iceServers) {
        for (auto &u : s.urls) {
            // The break leaves the inner loop only, but the outer one meets this test again for
            // each further server, so the cap holds. Urls that do not parse are not counted.
            if (servers >= kMaxIceServers)
                break;
            auto url = ParseIceUrl(u);
            if (!url.ok()) {
                base::Log().Warn("ice: bad server url", {{"url", u}, {"err", url.err()}});
                continue;
            }
            servers++;
            bool turn = url->scheme == IceUrl::Scheme::turn || url->scheme == IceUrl::Scheme::turns;
            // STUN is asked over UDP, and not under the relay policy, where a server-reflexive
            // candidate would show the peer this side's address.
            if (!turn && !url->tcp && settings_.policy == ICETransportPolicy::All)
                gatherSrflx(*url);
            if (turn && settings_.relayFactory)
                gatherRelay(*url, s, u);
        }
    }
    gatherStep(-1);
}

// Each +1 needs exactly one -1, on failure as well: a missing one leaves gathering unfinished for
// good, an extra one ends it early. The end is reported once, and not after Close.
void Agent::gatherStep(int delta) {
    gathering_ += delta;
    if (gathering_ == 0 && !gathered_ && !closed_) {
        gathered_ = true;
        checklist_.SetLocalEndOfCandidates(Clock::now());
        flush();
        if (onGatheringDone)
            onGatheringDone();
    }
}

void Agent::addLocal(Candidate c, int via) {
    if (closed_)
        return;
    if (settings_.policy == ICETransportPolicy::Relay && c.type != CandidateType::relay)
        return;
    // A candidate the checklist turns down is not signalled either, so the peer learns just the
    // ones that can be paired here.
    if (!checklist_.AddLocal(c, via))
        return;
    flush();
    if (onCandidate)
        onCandidate(c);
}

// Resolves the server and asks which address it sees. The request leaves through the mux, because
// the mapping is useful only for the socket that the checks and data use.
void Agent::gatherSrflx(const IceUrl &url) {
    gatherStep(+1);
    // The handler captures the resolver to keep it alive until the lookup ends.
    auto resolver = std::make_shared<udp::resolver>(io_);
    std::weak_ptr<Agent> weak = weak_from_this();
    resolver->async_resolve(
        url.host, std::to_string(url.port),
        [weak, resolver, host = url.host](boost::system::error_code ec,
                                          udp::resolver::results_type results) {
            auto self = weak.lock();
            if (!self)
                return;
            if (ec || results.empty() || self->closed_)
                return self->gatherStep(-1);
            auto q = std::make_shared<SrflxQuery>();
            // The server's IPv4 address if it has one, and never one inside our own tunnel:
            // the mapping the request would learn there is the tunnel's, not the network's.
            std::optional<udp::endpoint> server;
            for (auto &r : results) {
                auto &own = self->settings_.ownTunnel;
                if (own && own(r.endpoint().address()))
                    continue;
                // The first usable address is taken and a later IPv4 one replaces it: IPv6 then
                // IPv4 gives IPv4, and IPv6 alone stays.
                if (!server || r.endpoint().address().is_v4())
                    server = r.endpoint();
            }
            if (!server) {
                base::Log().Warn("ice: STUN server is inside this node's own tunnel, not asked",
                                 {{"server", host}});
                return self->gatherStep(-1);
            }
            q->server = *server;
            q->url = host;
            q->timer = std::make_unique<boost::asio::steady_timer>(self->io_);
            std::weak_ptr<SrflxQuery> wq = q;
            // The query owns this route, so the handler holds the query weakly; a strong reference
            // would be a cycle. The route is in place before srflxAttempt sends the first request.
            q->route = self->mux_.OnTransaction(
                q->tid, [weak, wq](const udp::endpoint &, std::span<const std::uint8_t> d) {
                    auto self = weak.lock();
                    auto q = wq.lock();
                    if (!self || !q || q->done)
                        return;
                    auto m = stun::Decode(d);
                    // An error or undecodable reply is ignored, and the timer goes on to the next
                    // attempt or gives up.
                    if (!m.ok() || !m->Is(stun::method::kBinding, stun::Class::success))
                        return;
                    // The XORed form comes first because NATs that rewrite addresses found in
                    // payloads do not recognise it; MAPPED-ADDRESS serves older servers.
                    auto mapped = m->GetXorAddress(stun::attr::kXorMappedAddress);
                    if (!mapped)
                        mapped = m->GetAddress(stun::attr::kMappedAddress);
                    if (!mapped)
                        return;
                    // Setting done and cancelling the timer stop the retries, so this query's
                    // gathering step is released below and not a second time by srflxAttempt.
                    q->done = true;
                    q->timer->cancel();
                    Candidate c;
                    c.type = CandidateType::srflx;
                    c.address = mapped->address().to_string();
                    c.port = mapped->port();
                    c.priority = Priority(CandidateType::srflx, 65535);
                    c.foundation = Foundation(CandidateType::srflx, mapped->address(), q->url);
                    // The wildcard address and port 0 fill the related fields without telling the
                    // peer a local address.
                    c.relatedAddress = mapped->address().is_v4() ? "0.0.0.0" : "::";
                    c.relatedPort = 0;
                    self->addLocal(std::move(c), 0);
                    self->gatherStep(-1);
                });
            self->srflxAttempt(q);
        });
}

// Sends one request and schedules the next call. attempts is compared before it grows: with a
// limit of 3, the first three calls send and the fourth gives up, so the last request gets a full
// kSrflxRetry of waiting too.
void Agent::srflxAttempt(std::shared_ptr<SrflxQuery> q) {
    if (q->done || closed_)
        return;
    if (q->attempts++ >= kSrflxAttempts) {
        q->done = true;
        q->route.Reset();
        return gatherStep(-1);
    }
    stun::Message m(stun::method::kBinding, stun::Class::request, q->tid);
    mux_.SendTo(q->server, stun::Encode(m));
    std::weak_ptr<Agent> weak = weak_from_this();
    q->timer->expires_after(kSrflxRetry);
    // This handler owns q while the wait is pending; once it has run without starting another
    // wait, the query can go.
    q->timer->async_wait([weak, q](boost::system::error_code ec) {
        auto self = weak.lock();
        if (ec || !self)
            return;
        self->srflxAttempt(q);
    });
}

// Asks the factory for an allocation and, when it succeeds, enters the relay under the next via
// number and offers its address as a candidate. Success and failure both release the gathering
// step.
void Agent::gatherRelay(const IceUrl &url, const ICEServer &server, std::string text) {
    gatherStep(+1);
    RelayServer rs;
    rs.host = url.host;
    rs.port = url.port;
    rs.transport = url.scheme == IceUrl::Scheme::turns ? RelayServer::Transport::tls
                   : url.tcp                           ? RelayServer::Transport::tcp
                                                       : RelayServer::Transport::udp;
    rs.username = server.username;
    rs.password = server.credential;
    rs.excluded = settings_.ownTunnel;
    // Indexed by the enum's integer value, so the texts must keep the order of Transport's
    // enumerators.
    static constexpr std::string_view kTransports[] = {"udp", "tcp", "tls"};
    RelayOrigin origin{std::move(text), std::string(kTransports[static_cast<int>(rs.transport)])};
    std::weak_ptr<Agent> weak = weak_from_this();
    settings_.relayFactory(rs, [weak, host = url.host, origin = std::move(origin)](
                                   base::Result<std::shared_ptr<Relay>> r) mutable {
        auto self = weak.lock();
        // No agent is left to own a relay allocated this late, so it is closed here; one that
        // arrives after Close is treated the same way below.
        if (!self) {
            if (r.ok())
                (*r)->Close();
            return;
        }
        if (!r.ok() || self->closed_) {
            if (r.ok())
                (*r)->Close();
            else
                base::Log().Warn("ice: relay allocation failed",
                                 {{"server", host}, {"err", r.err()}});
            return self->gatherStep(-1);
        }
        auto relay = *r;
        // relays_ and origins_ grow together, and a lost relay keeps its slot, so a via number
        // stays valid until Close. The first relay sits at index 0 and gets via 1.
        self->relays_.push_back(relay);
        self->origins_.push_back(std::move(origin));
        int via = int(self->relays_.size());
        relay->onData = [weak, via](const udp::endpoint &peer, std::span<const std::uint8_t> d) {
            auto self = weak.lock();
            if (!self || self->closed_)
                return;
            if (isStun(d))
                return self->onMuxStun(via, peer, d);
            // Data is passed up only if it came over this relay from the selected pair's remote
            // address; the rest is dropped.
            auto *sel = self->checklist_.Selected();
            if (sel && sel->via == via && sel->remoteAddr == stun::Unmap(peer) && self->onData)
                self->onData(d);
        };
        relay->onFailed = [weak, via](base::Error err) {
            auto self = weak.lock();
            if (!self || self->closed_)
                return;
            base::Log().Warn("ice: relay lost", {{"err", err}});
            self->checklist_.FailVia(via, Clock::now());
            self->flush();
        };
        auto relayed = relay->RelayedAddress(), mapped = relay->MappedAddress();
        Candidate c;
        c.type = CandidateType::relay;
        c.address = relayed.address().to_string();
        c.port = relayed.port();
        // Each relay ranks below the one before it: the first gets preference 65534, the second
        // 65533.
        c.priority = Priority(CandidateType::relay, 65535 - std::uint32_t(via));
        c.foundation = Foundation(CandidateType::relay, relayed.address(), host);
        c.relatedAddress = mapped.address().to_string();
        c.relatedPort = mapped.port();
        self->addLocal(std::move(c), via);
        self->gatherStep(-1);
    });
}

// Common entry for STUN from the mux's routes (via 0) and from the relays; the checklist learns
// from via which path the message took.
void Agent::onMuxStun(int via, const udp::endpoint &from, std::span<const std::uint8_t> d) {
    if (closed_)
        return;
    checklist_.OnStun(via, from, d, Clock::now());
    flush();
}

// Needed after each change to the checklist, which itself only queues datagrams and names a
// deadline. It sends the queue, drops routes of ended transactions and then sets the timer, in
// that order.
void Agent::flush() {
    if (closed_)
        return;
    auto &out = checklist_.Outbox();
    std::weak_ptr<Agent> weak = weak_from_this();
    while (!out.empty()) {
        auto t = std::move(out.front());
        out.pop_front();
        // Our checks: their responses come back by transaction id.
        if (t.via == 0 && t.data.size() >= stun::kHeaderSize && t.data[0] == 0 && t.data[1] == 1) {
            // The test above matches message type 0x0001, a Binding request. Its transaction id is
            // bytes 8 to 19, after type, length and magic cookie (2 + 2 + 4 bytes).
            stun::TransactionId id;
            std::copy(t.data.begin() + 8, t.data.begin() + 20, id.begin());
            // A retransmission reuses its id and finds its route already there. The route is made
            // before the datagram leaves, so it is ready for the response. Requests over a relay
            // need none, since their responses come in through the relay's onData.
            if (!txRoutes_.count(id) && checklist_.Awaits(id))
                txRoutes_.emplace(id,
                                  mux_.OnTransaction(id, [weak](const udp::endpoint &from, auto d) {
                                      if (auto self = weak.lock())
                                          self->onMuxStun(0, from, d);
                                  }));
        }
        if (t.via == 0) {
            mux_.SendTo(t.to, t.data, t.answer);
        } else if (std::size_t(t.via) <= relays_.size()) {
            relays_[t.via - 1]->SendTo(t.to, t.data);
        }
    }
    // Most flushes (answering the peer's checks, a retransmission) end no transaction: the
    // sweep, routes times pairs, runs only when one has.
    if (checklist_.TransactionsEnded() != sweptAt_) {
        sweptAt_ = checklist_.TransactionsEnded();
        std::erase_if(txRoutes_, [&](auto &e) { return !checklist_.Awaits(e.first); });
    }
    auto deadline = checklist_.NextDeadline();
    // Most datagrams leave the deadline as it was: re-arming costs a cancellation each time.
    if (deadline == armed_)
        return;
    // armed_ mirrors the deadline the timer was last set for; Time::max() means that none is set.
    armed_ = deadline;
    if (deadline == Time::max()) {
        timer_.cancel();
        return;
    }
    // Never spin: a deadline already past fires a millisecond from now.
    timer_.expires_at(std::max(deadline, Clock::now() + milliseconds(1)));
    timer_.async_wait([weak](boost::system::error_code ec) {
        if (ec)
            return;
        if (auto self = weak.lock(); self && !self->closed_) {
            // The timer has fired, so nothing is armed now. Without this reset, a Tick that left
            // the deadline unchanged would make flush() return early and the timer would not be
            // set again.
            self->armed_ = Time::max();
            self->checklist_.Tick(Clock::now());
            self->flush();
        }
    });
}

// The old route goes first, so the former pair's address stops delivering data. A relayed pair
// needs no route here: the relay's onData compares the sender with the selected pair itself.
void Agent::routeSelected() {
    dataRoute_.Reset();
    auto *sel = checklist_.Selected();
    if (!sel || sel->via != 0)
        return;
    std::weak_ptr<Agent> weak = weak_from_this();
    dataRoute_ = mux_.OnRemote(sel->remoteAddr, [weak](const udp::endpoint &from, auto d) {
        auto self = weak.lock();
        if (!self || self->closed_)
            return;
        if (d.empty()) { // an ICMP error for what we sent there
            self->checklist_.OnUnreachable(0, from, Clock::now());
            return self->flush();
        }
        if (isStun(d))
            return self->onMuxStun(0, from, d);
        if (self->onData)
            self->onData(d);
    });
    if (!dataRoute_)
        base::Log().Warn("ice: no route for the selected pair's address, the mux's table is full",
                         {{"remote", sel->remoteAddr.address().to_string()}});
}

// For a relayed pair this is the peer's address, not the relay server's.
std::optional<udp::endpoint> Agent::SelectedRemote() const {
    auto *sel = checklist_.Selected();
    if (!sel)
        return std::nullopt;
    return sel->remoteAddr;
}

// With no selected pair, or after Close, the datagram is dropped and the caller is not told.
void Agent::Send(std::span<const std::uint8_t> datagram) {
    auto *sel = checklist_.Selected();
    if (closed_ || !sel)
        return;
    if (sel->via == 0)
        mux_.SendTo(sel->remoteAddr, datagram);
    else if (std::size_t(sel->via) <= relays_.size())
        relays_[sel->via - 1]->SendTo(sel->remoteAddr, datagram);
}

} // namespace oxa::webrtc::ice
