/*
 * Looks up `.local` names over multicast DNS and reports each result to the callers waiting for
 * it. Resolve answers from the cache, joins a lookup already under way, or starts one; attempt
 * then sends queries on a timer until an answer arrives or the tries run out. The receive loops
 * run from construction on, feed the cache with the `.local` addresses they hear, and complete a
 * pending lookup through finish. Lookups live in pending_, keyed by the lower-case name, and an
 * entry is taken out before its callbacks run, so these may call back into the resolver.
 */
#include "webrtc/ice/mdns.h"

#include "base/bytes.h"

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace oxa::webrtc::ice {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::udp;

constexpr std::uint16_t kTypeA = 1, kTypeAAAA = 28, kClassIn = 1; // RFC 1035, RFC 3596
constexpr std::size_t kMaxName = 255;                             // RFC 1035 §2.3.4
constexpr int kMaxPointers = 16; // compression jumps before a name is refused

const auto kGroupV4 = boost::asio::ip::make_address("224.0.0.251");
const auto kGroupV6 = boost::asio::ip::make_address("ff02::fb");

// Gives every spelling of a name one key: "Foo.local." and "foo.local" meet in the same pending_
// and cache_ entry. Only ASCII letters are folded, whatever the locale.
std::string lower(std::string s) {
    for (auto &c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    while (!s.empty() && s.back() == '.')
        s.pop_back();
    return s;
}

// Reads a possibly compressed name at `off`; advances `off` past it in the message.
std::optional<std::string> readName(std::span<const std::uint8_t> m, std::size_t &off) {
    std::string name;
    std::size_t p = off;
    bool jumped = false;
    int jumps = 0;
    while (true) {
        if (p >= m.size())
            return std::nullopt;
        std::uint8_t len = m[p];
        // Two set top bits mark a compression pointer whose other 14 bits are an offset from the
        // start of the message: C0 0C continues at byte 12, just past the header. The jump count
        // ends a chain of pointers that loops.
        if ((len & 0xC0) == 0xC0) {
            if (p + 1 >= m.size() || ++jumps > kMaxPointers)
                return std::nullopt;
            std::size_t target = std::size_t(len & 0x3F) << 8 | m[p + 1];
            // Only the first pointer sets `off`: the record goes on right after those two bytes,
            // however far the rest of the name is scattered.
            if (!jumped)
                off = p + 2;
            jumped = true;
            p = target;
            continue;
        }
        // A single top bit set is neither a label length nor a pointer. Past this check len is at
        // most 63.
        if (len & 0xC0)
            return std::nullopt;
        p++;
        if (len == 0)
            break;
        if (p + len > m.size() || name.size() + len + 1 > kMaxName)
            return std::nullopt;
        if (!name.empty())
            name.push_back('.');
        name.append(reinterpret_cast<const char *>(&m[p]), len);
        p += len;
    }
    if (!jumped)
        off = p;
    return lower(name);
}

struct Interface {
    unsigned index;
    std::optional<boost::asio::ip::address_v4> v4;
};

// Interfaces that can carry multicast, with an IPv4 address where they have one.
std::vector<Interface> multicastInterfaces() {
    std::vector<Interface> out;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return out;
    for (auto *i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST))
            continue;
        unsigned idx = if_nametoindex(i->ifa_name);
        Interface *it = nullptr;
        // getifaddrs lists an interface once per address, so entries are merged by index.
        // Otherwise send would repeat the query for each address. The first IPv4 address found is
        // kept.
        for (auto &e : out)
            if (e.index == idx)
                it = &e;
        if (!it)
            it = &out.emplace_back(Interface{idx, std::nullopt});
        if (i->ifa_addr->sa_family == AF_INET && !it->v4) {
            auto *sin = reinterpret_cast<sockaddr_in *>(i->ifa_addr);
            // address_v4 takes its integer in host byte order, while sin_addr holds network order.
            it->v4 = boost::asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
        }
    }
    freeifaddrs(list);
    return out;
}

} // namespace

namespace mdns {

std::vector<std::uint8_t> Query(const std::string &name) {
    std::vector<std::uint8_t> q = {0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0}; // id 0, 2 questions
    // Wire form of the name: a length byte before each label and a zero at the end. "a.local"
    // becomes 1 'a' 5 'local' 0, nine bytes, and the whole query 12 + 2 * (9 + 4) = 38.
    std::vector<std::uint8_t> encoded;
    std::size_t start = 0;
    while (start <= name.size()) {
        auto dot = name.find('.', start);
        auto label = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // A final dot leaves one empty label, skipped here because a zero length byte would end
        // the name early.
        if (!label.empty() && label.size() < 64) {
            encoded.push_back(std::uint8_t(label.size()));
            encoded.insert(encoded.end(), label.begin(), label.end());
        }
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    encoded.push_back(0);
    for (auto type : {kTypeA, kTypeAAAA}) {
        q.insert(q.end(), encoded.begin(), encoded.end());
        q.insert(q.end(), {std::uint8_t(type >> 8), std::uint8_t(type), 0, kClassIn});
    }
    return q;
}

std::vector<Answer> ParseResponse(std::span<const std::uint8_t> m) {
    std::vector<Answer> out;
    if (m.size() < 12 || m.size() > kMaxMessage || !(m[2] & 0x80))
        return out; // QR: response
    std::size_t qd = base::LoadBe16(m, 4);
    // Answer, authority and additional records share one layout, so they are walked as one run; an
    // address may come in any of the three sections.
    std::size_t records =
        std::size_t(base::LoadBe16(m, 6)) + base::LoadBe16(m, 8) + base::LoadBe16(m, 10);
    std::size_t off = 12;
    for (std::size_t i = 0; i < qd && i < kMaxRecords; i++) {
        // Questions are only stepped over: a name, then two bytes of type and two of class.
        if (!readName(m, off) || off + 4 > m.size())
            return out;
        off += 4;
    }
    for (std::size_t i = 0; i < records && i < kMaxRecords; i++) {
        auto name = readName(m, off);
        // The fixed part after the name is type 2, class 2, TTL 4 and data length 2, ten bytes.
        // When a record is cut short, the answers gathered before it are still returned.
        if (!name || off + 10 > m.size())
            return out;
        std::uint16_t type = base::LoadBe16(m, off),
                      cls = base::LoadBe16(m, off + 2) & 0x7FFF; // cache-flush bit
        std::uint32_t ttl = base::LoadBe32(m, off + 4);
        std::size_t rdlen = base::LoadBe16(m, off + 8);
        off += 10;
        if (off + rdlen > m.size())
            return out;
        if (cls == kClassIn && type == kTypeA && rdlen == 4) {
            boost::asio::ip::address_v4::bytes_type b;
            std::copy(&m[off], &m[off] + 4, b.begin());
            out.push_back({*name, boost::asio::ip::address_v4(b), ttl});
        } else if (cls == kClassIn && type == kTypeAAAA && rdlen == 16) {
            boost::asio::ip::address_v6::bytes_type b;
            std::copy(&m[off], &m[off] + 16, b.begin());
            out.push_back({*name, boost::asio::ip::address_v6(b), ttl});
        }
        // Steps over the data by its stated length, so records of other types do not disturb the
        // ones after them.
        off += rdlen;
    }
    return out;
}

} // namespace mdns

MdnsResolver::MdnsResolver(boost::asio::io_context &io)
    : io_(io), v4_(io), v6_(io), buf4_(mdns::kMaxMessage), buf6_(mdns::kMaxMessage) {
    // Listen from the start: a browser announces its names as it makes its candidates,
    // before they reach us.
    open();
}

MdnsResolver::~MdnsResolver() {
    *alive_ = false;
    Close();
}

void MdnsResolver::Close() {
    boost::system::error_code ec;
    v4_.close(ec);
    v6_.close(ec);
    // The map is emptied before any callback runs, so one that calls Resolve does not change the
    // map being walked. The timers go with the local copy, which cancels their waits.
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto &[name, p] : pending)
        for (auto &d : p.waiters)
            d(base::Errorf("mdns: resolver closed: {}", name));
}

void MdnsResolver::open() {
    if (opened_)
        return;
    // Close does not reset this, so the sockets are opened at most once in the resolver's life.
    opened_ = true;
    boost::system::error_code ec;
    auto ifs = multicastInterfaces();
    // Other responders (a browser on the same host) hold 5353 too: share it.
    auto share = [](udp::socket &s) {
        int one = 1;
        boost::system::error_code e;
        s.set_option(udp::socket::reuse_address(true), e);
        ::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    };
    v4_.open(udp::v4(), ec);
    if (!ec) {
        // Sharing must be set before bind, or the bind fails while another process holds the port.
        share(v4_);
        v4_.bind({udp::v4(), kMdnsPort}, ec);
        for (auto &i : ifs)
            if (i.v4)
                v4_.set_option(boost::asio::ip::multicast::join_group(kGroupV4.to_v4(), *i.v4), ec);
        read(v4_, buf4_, from4_);
    }
    v6_.open(udp::v6(), ec);
    if (!ec) {
        share(v6_);
        // Without v6_only the IPv6 socket could also claim the IPv4 side of the port, which v4_
        // already holds. It has to be set before bind.
        v6_.set_option(boost::asio::ip::v6_only(true), ec);
        v6_.bind({udp::v6(), kMdnsPort}, ec);
        for (auto &i : ifs)
            v6_.set_option(boost::asio::ip::multicast::join_group(kGroupV6.to_v6(), i.index), ec);
        // A group we could not join only costs answers on that interface: read anyway.
        read(v6_, buf6_, from6_);
    }
}

void MdnsResolver::read(udp::socket &s, std::vector<std::uint8_t> &buf, udp::endpoint &from) {
    if (!s.is_open())
        return;
    // Expires when the resolver is destroyed. The handler tests it first, so one that runs later
    // returns before touching the socket or any member.
    std::weak_ptr<bool> life = alive_;
    s.async_receive_from(
        boost::asio::buffer(buf), from,
        [this, life, &s, &buf, &from](boost::system::error_code ec, std::size_t n) {
            if (life.expired() || ec == boost::asio::error::operation_aborted || !s.is_open())
                return;
            if (!ec) {
                for (auto &a : mdns::ParseResponse({buf.data(), n})) {
                    // An unspecified address is no way to reach anyone.
                    if (a.address.is_unspecified())
                        continue;
                    // Responders announce a name once when they register it and stay
                    // quiet about it for a second after (RFC 6762 §6, §8.3): keep what we
                    // overhear.
                    if (a.name.ends_with(".local"))
                        cache_.Remember(a.name, a.address, a.ttl, mdns::Cache::Clock::now());
                    // A zero TTL withdraws the address, so it must not complete a lookup.
                    if (a.ttl != 0 && pending_.count(a.name)) {
                        finish(a.name, a.address);
                        // A callback run by finish may have destroyed the resolver, in which case
                        // neither pending_ nor the socket may be touched again.
                        if (life.expired())
                            return;
                    }
                }
            }
            // The next receive starts only once the answers are handled, because it reuses the
            // same buffer and endpoint. A receive error other than an abort also ends up here and
            // reading goes on.
            read(s, buf, from);
        });
}

void MdnsResolver::send(const std::string &name) {
    auto q = mdns::Query(name);
    boost::system::error_code ec;
    // Once on every interface: the name's owner may sit behind any of them.
    for (auto &i : multicastInterfaces()) {
        if (i.v4 && v4_.is_open()) {
            // The outgoing interface is a setting of the socket, not of the datagram, so it is
            // changed before each send. A send that fails is passed over and the loop moves on to
            // the next interface.
            v4_.set_option(boost::asio::ip::multicast::outbound_interface(*i.v4), ec);
            v4_.send_to(boost::asio::buffer(q), udp::endpoint(kGroupV4, kMdnsPort), 0, ec);
        }
        if (v6_.is_open()) {
            v6_.set_option(boost::asio::ip::multicast::outbound_interface(i.index), ec);
            auto g = kGroupV6.to_v6();
            // ff02::fb is link-local, so the destination must also say which link it means.
            g.scope_id(i.index);
            v6_.send_to(boost::asio::buffer(q), udp::endpoint(g, kMdnsPort), 0, ec);
        }
    }
}

void MdnsResolver::Resolve(const std::string &rawName, Done done) {
    auto name = lower(rawName);
    if (auto a = cache_.Find(name, mdns::Cache::Clock::now())) {
        // A cached address is posted and reaches done after Resolve has returned. The refusals
        // below call done before it returns, so callers must cope with both.
        boost::asio::post(io_, [done = std::move(done), a = *a] { done(a); });
        return;
    }
    if (auto it = pending_.find(name); it != pending_.end()) {
        if (it->second.waiters.size() >= kMaxMdnsWaiters)
            return done(base::Errorf("mdns: too many waiters for {}", name));
        // A late caller shares the queries already sent and gets only the attempts that remain.
        it->second.waiters.push_back(std::move(done));
        return;
    }
    if (pending_.size() >= kMaxMdnsPending || !name.ends_with(".local"))
        return done(base::Errorf("mdns: cannot resolve {}", name));
    open();
    auto &p = pending_[name];
    p.waiters.push_back(std::move(done));
    // The timer must exist before attempt runs, since attempt arms it without a check.
    p.timer = std::make_unique<boost::asio::steady_timer>(io_);
    attempt(name);
}

void MdnsResolver::attempt(const std::string &name) {
    auto it = pending_.find(name);
    if (it == pending_.end())
        return;
    // The old count is compared: calls seeing 0, 1 and 2 send a query, and the one seeing 3 gives
    // up. Queries go out at about 0, 1 and 2 seconds and the error comes at about 3.
    if (it->second.attempts++ >= kMdnsAttempts)
        return finish(name, base::Errorf("mdns: no answer for {}", name));
    send(name);
    std::weak_ptr<bool> life = alive_;
    it->second.timer->expires_after(kMdnsRetry);
    // The name is captured by value because the caller's string may be gone by then. When finish
    // erases the entry, its timer is destroyed and the wait ends with an error, which stops the
    // retries.
    it->second.timer->async_wait([this, life, name](boost::system::error_code ec) {
        if (life.expired() || ec)
            return;
        attempt(name);
    });
}

void MdnsResolver::finish(const std::string &name, base::Result<address> r) {
    auto it = pending_.find(name);
    if (it == pending_.end())
        return;
    // The waiters are moved out and the entry erased first, so a callback may resolve the same
    // name afresh or destroy the resolver: the loop uses only locals.
    auto waiters = std::move(it->second.waiters);
    pending_.erase(it);
    for (auto &d : waiters)
        d(r);
}

} // namespace oxa::webrtc::ice
