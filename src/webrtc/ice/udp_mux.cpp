#include "webrtc/ice/udp_mux.h"

#include "base/bytes.h"

#include <boost/asio/ip/v6_only.hpp>

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace oxa::webrtc::ice {
namespace {

using boost::asio::ip::udp;

enum Kind { kUfrag = 1, kTransaction, kServer, kRemote };

// The Batch scopes open on this thread, and the muxes holding datagrams until the
// outermost ends.
thread_local int batchDepth = 0;
thread_local std::vector<UdpMux *> holding;

// Room for one IP_PKTINFO or IPV6_PKTINFO message and a segment size.
constexpr std::size_t kControl =
    CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(std::uint16_t));

// Route::AddressKey, which the tables' key type must stay.
using AddressKey = std::array<std::uint8_t, 18>;

AddressKey addressKey(const udp::endpoint &ep) {
    AddressKey k;
    auto a = ep.address();
    auto v6 = a.is_v4() ? boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, a.to_v4())
                        : a.to_v6();
    auto b = v6.to_bytes();
    std::copy(b.begin(), b.end(), k.begin());
    base::StoreBe16(k.data() + 16, ep.port());
    return k;
}

struct AddressKeyHash {
    std::size_t operator()(const AddressKey &k) const {
        return std::hash<std::string_view>()(
            std::string_view(reinterpret_cast<const char *>(k.data()), k.size()));
    }
};

// The ufrag part of USERNAME ("local:remote") of a STUN request, without a full decode:
// the mux looks at every datagram, the agent decodes only its own.
std::optional<std::string_view> requestUfrag(std::span<const std::uint8_t> d) {
    std::size_t off = stun::kHeaderSize;
    while (d.size() - off >= 4) {
        std::uint16_t t = base::LoadBe16(d, off);
        std::size_t len = base::LoadBe16(d, off + 2);
        if (d.size() - off - 4 < len)
            return std::nullopt;
        if (t == stun::attr::kUsername) {
            std::string_view u(reinterpret_cast<const char *>(&d[off + 4]), len);
            auto colon = u.find(':');
            if (colon == std::string_view::npos)
                return std::nullopt;
            return u.substr(0, colon);
        }
        off += 4 + ((len + 3) & ~std::size_t(3));
    }
    return std::nullopt;
}

// Fills a message's ancillary data in buf (kControl bytes): the source address to send
// from, when there is one the socket can use, and the segment size of a run (0: none).
void setControl(msghdr &mh, char *buf, const std::optional<boost::asio::ip::address> &from, bool v6,
                std::size_t segment) {
    std::memset(buf, 0, kControl);
    mh.msg_control = buf;
    mh.msg_controllen = kControl;
    auto *cm = CMSG_FIRSTHDR(&mh);
    std::size_t used = 0;
    auto put = [&](int level, int type, const void *data, std::size_t size) {
        cm->cmsg_level = level;
        cm->cmsg_type = type;
        cm->cmsg_len = CMSG_LEN(size);
        std::memcpy(CMSG_DATA(cm), data, size);
        used += CMSG_SPACE(size);
        cm = CMSG_NXTHDR(&mh, cm);
    };
    if (from && v6) {
        in6_pktinfo pi{};
        auto a6 = from->is_v4()
                      ? boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, from->to_v4())
                      : from->to_v6();
        auto b = a6.to_bytes();
        std::memcpy(&pi.ipi6_addr, b.data(), b.size());
        put(IPPROTO_IPV6, IPV6_PKTINFO, &pi, sizeof pi);
    } else if (from && from->is_v4()) {
        in_pktinfo pi{};
        pi.ipi_spec_dst.s_addr = htonl(from->to_v4().to_uint());
        put(IPPROTO_IP, IP_PKTINFO, &pi, sizeof pi);
    }
    if (segment) {
        auto size = std::uint16_t(segment);
        put(SOL_UDP, UDP_SEGMENT, &size, sizeof size);
    }
    mh.msg_controllen = used;
    if (!used)
        mh.msg_control = nullptr;
}

} // namespace

struct UdpMux::Route::Tables {
    // Ufrag and transaction routes, looked up by views into the datagram.
    std::map<std::string, std::shared_ptr<Handler>, std::less<>> byName[kTransaction + 1];
    // Server and remote routes, at kind - kServer.
    std::unordered_map<AddressKey, std::shared_ptr<Handler>, AddressKeyHash> byAddress[2];
    std::size_t size() const {
        std::size_t n = 0;
        for (auto &m : byName)
            n += m.size();
        for (auto &m : byAddress)
            n += m.size();
        return n;
    }
};

UdpMux::Route::Route(Route &&o) noexcept
    : tables_(std::move(o.tables_)), kind_(o.kind_), key_(std::move(o.key_)), address_(o.address_),
      owner_(o.owner_) {
    o.kind_ = 0;
}
UdpMux::Route &UdpMux::Route::operator=(Route &&o) noexcept {
    if (this != &o) {
        Reset();
        tables_ = std::move(o.tables_);
        kind_ = o.kind_;
        key_ = std::move(o.key_);
        address_ = o.address_;
        owner_ = o.owner_;
        o.kind_ = 0;
    }
    return *this;
}
void UdpMux::Route::Reset() {
    if (auto t = tables_.lock(); t && kind_ != 0) {
        if (kind_ >= kServer) {
            auto &m = t->byAddress[kind_ - kServer];
            if (auto it = m.find(address_); it != m.end() && it->second.get() == owner_)
                m.erase(it);
        } else
            t->byName[kind_].erase(key_);
    }
    tables_.reset();
    kind_ = 0;
}

UdpMux::UdpMux(boost::asio::io_context &io, udp::socket socket)
    : io_(io), socket_(std::move(socket)), buf_(new std::uint8_t[kBatch * kReadSlot]),
      tables_(std::make_shared<Route::Tables>()) {
    boost::system::error_code ec;
    auto local = socket_.local_endpoint(ec);
    v6_ = !ec && local.address().is_v6();
    socket_.non_blocking(true, ec);
    // Beyond the system's cap when we may (CAP_NET_ADMIN), else up to it.
    for (auto [force, plain] :
         {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, {SO_SNDBUFFORCE, SO_SNDBUF}}) {
        int size = int(kSocketBuffer);
        if (::setsockopt(socket_.native_handle(), SOL_SOCKET, force, &size, sizeof size) != 0)
            ::setsockopt(socket_.native_handle(), SOL_SOCKET, plain, &size, sizeof size);
    }
    int one = 1;
    // Runs of datagrams arrive coalesced where the kernel can (one copy, one slot); read
    // splits them again.
    ::setsockopt(socket_.native_handle(), SOL_UDP, UDP_GRO, &one, sizeof one);
    if (v6_)
        ::setsockopt(socket_.native_handle(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
    else
        ::setsockopt(socket_.native_handle(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    // ICMP errors for the datagrams we send, with the destination they were for: the only
    // early sign that a peer's process is gone. Without these an unconnected socket hears of
    // none, and only consent's 30 s tell. A dual-stack socket needs both for IPv4 peers.
    ::setsockopt(socket_.native_handle(), IPPROTO_IP, IP_RECVERR, &one, sizeof one);
    if (v6_)
        ::setsockopt(socket_.native_handle(), IPPROTO_IPV6, IPV6_RECVERR, &one, sizeof one);
    read();
}

UdpMux::~UdpMux() {
    Close();
    std::erase(holding, this);
    tables_.reset();
}

UdpMux::Batch::Batch() {
    ++batchDepth;
}

UdpMux::Batch::~Batch() {
    if (--batchDepth > 0)
        return;
    // A flush sends no callbacks, so the list does not change under us.
    for (auto *m : holding)
        m->flush();
    holding.clear();
}

namespace {

boost::system::error_code listenOnce(udp::socket &s, std::uint16_t port) {
    boost::system::error_code ec;
    s.open(udp::v6(), ec);
    if (!ec) {
        s.set_option(boost::asio::ip::v6_only(false), ec);
        if (!ec)
            s.bind({udp::v6(), port}, ec);
        if (!ec)
            return ec;
        s.close();
    }
    s.open(udp::v4(), ec);
    if (!ec)
        s.bind({udp::v4(), port}, ec);
    if (ec)
        s.close();
    return ec;
}

} // namespace

base::Result<udp::socket> UdpMux::Listen(boost::asio::io_context &io, std::uint16_t port) {
    udp::socket s(io);
    const auto until = std::chrono::steady_clock::now() + kListenWait;
    auto ec = listenOnce(s, port);
    while (ec == boost::asio::error::address_in_use && port != 0 &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ec = listenOnce(s, port);
    }
    if (ec)
        return base::Errorf("listen udp :{}: {}", port, ec.message());
    return s;
}

std::uint16_t UdpMux::LocalPort() const {
    boost::system::error_code ec;
    auto ep = socket_.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

bool UdpMux::Closed() const {
    return !socket_.is_open();
}

void UdpMux::Close() {
    flush(); // what a closing peer connection said last (an ABORT, a close_notify)
    boost::system::error_code ec;
    socket_.close(ec);
}

void UdpMux::SendTo(const Endpoint &to, std::span<const std::uint8_t> datagram, bool reply) {
    // A check the peer sent to another of our addresses must not move our data there: the
    // peer routes what arrives by the pair it selected.
    std::optional<boost::asio::ip::address> from;
    if (auto it = sources_.find(stun::Unmap(to)); reply && it != sources_.end())
        from = it->second;
    queue(to, datagram, from);
}

void UdpMux::queue(const Endpoint &to, std::span<const std::uint8_t> datagram,
                   const std::optional<boost::asio::ip::address> &from) {
    if (!socket_.is_open())
        return;
    auto peer = stun::Unmap(to);
    Endpoint dst = peer;
    if (v6_ && peer.address().is_v4())
        dst = Endpoint(
            boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, peer.address().to_v4()),
            peer.port());
    outgoing_.push_back({peer, dst, from, out_.size(), datagram.size()});
    out_.insert(out_.end(), datagram.begin(), datagram.end());
    if (batchDepth == 0 || outgoing_.size() >= kMaxHeld)
        flush();
    else if (std::find(holding.begin(), holding.end(), this) == holding.end())
        holding.push_back(this);
}

void UdpMux::flush() {
    std::array<mmsghdr, kBatch> hdrs;
    std::array<iovec, kBatch> iovs;
    std::array<std::size_t, kBatch> counts; // datagrams each message carries
    alignas(cmsghdr) std::array<std::array<char, kControl>, kBatch> controls;
    std::size_t plainUntil = 0;     // entries before this go one to a message
    std::size_t retried = SIZE_MAX; // the entry sent again after an earlier datagram's error
    for (std::size_t i = 0; i < outgoing_.size() && socket_.is_open();) {
        std::size_t n = 0;
        for (std::size_t at = i; n < kBatch && at < outgoing_.size(); n++) {
            auto &o = outgoing_[at];
            // A run to one peer from one address, every datagram the first one's size but
            // perhaps a shorter last, leaves as one segmented send (UDP_SEGMENT): the
            // kernel walks its stack once for the run. They lie back to back in out_.
            std::size_t count = 1, bytes = o.size;
            while (gso_ && at >= plainUntil && at + count < outgoing_.size() &&
                   count < kMaxSegments) {
                auto &next = outgoing_[at + count];
                if (next.dst != o.dst || next.from != o.from || next.size > o.size ||
                    bytes + next.size > kMaxSegmentedBytes)
                    break;
                bytes += next.size;
                count++;
                if (next.size < o.size)
                    break;
            }
            counts[n] = count;
            at += count;
            auto &mh = hdrs[n].msg_hdr;
            mh = {};
            hdrs[n].msg_len = 0;
            iovs[n] = {out_.data() + o.offset, bytes};
            mh.msg_name = const_cast<sockaddr *>(o.dst.data());
            mh.msg_namelen = socklen_t(o.dst.size());
            mh.msg_iov = &iovs[n];
            mh.msg_iovlen = 1;
            setControl(mh, controls[n].data(), o.from, v6_, count > 1 ? o.size : 0);
        }
        int r = ::sendmmsg(socket_.native_handle(), hdrs.data(), unsigned(n), MSG_DONTWAIT);
        if (r > 0) {
            for (int k = 0; k < r; k++) {
                stats_.sent += counts[k];
                i += counts[k];
            }
            continue;
        }
        int e = errno;
        auto &o = outgoing_[i];
        // With IP_RECVERR, an ICMP error for an earlier datagram (to any peer) fails the next
        // send, which clears it: this datagram, for another peer perhaps, goes again, once.
        if ((e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH) && retried != i) {
            retried = i;
            continue;
        }
        if (counts[0] > 1 && e != EAGAIN && e != EWOULDBLOCK && e != ENOBUFS) {
            // The route cannot take it segmented (a datagram over its MTU, IPsec): this run
            // goes one datagram at a time; a kernel without segmentation never gets it again.
            plainUntil = i + counts[0];
            if (e == ENOPROTOOPT || e == EOPNOTSUPP)
                gso_ = false;
            continue;
        }
        if (e != EAGAIN && e != EWOULDBLOCK && e != ENOBUFS && o.from) {
            // That address is gone: let the kernel choose, for this datagram and from now on.
            sources_.erase(o.peer);
            o.from.reset();
            continue;
        }
        // A full buffer drops the datagrams, as a router would.
        stats_.sendErrors += counts[0];
        i += counts[0];
    }
    outgoing_.clear();
    out_.clear();
}

void UdpMux::read() {
    std::weak_ptr<Route::Tables> life = tables_;
    socket_.async_wait(boost::asio::ip::udp::socket::wait_read, [this, life](
                                                                    boost::system::error_code ec) {
        if (life.expired() || !socket_.is_open() || ec == boost::asio::error::operation_aborted)
            return;
        Batch replies; // what the burst makes us send leaves together
        std::array<mmsghdr, kBatch> hdrs;
        std::array<iovec, kBatch> iovs;
        std::array<sockaddr_storage, kBatch> names;
        alignas(cmsghdr) std::array<std::array<char, 256>, kBatch> controls;
        for (std::size_t taken = 0; taken < kReadBurst;) {
            for (std::size_t k = 0; k < kBatch; k++) {
                iovs[k] = {buf_.get() + k * kReadSlot, kReadSlot};
                auto &mh = hdrs[k].msg_hdr;
                mh = {};
                mh.msg_name = &names[k];
                mh.msg_namelen = sizeof names[k];
                mh.msg_iov = &iovs[k];
                mh.msg_iovlen = 1;
                mh.msg_control = controls[k].data();
                mh.msg_controllen = controls[k].size();
            }
            // Read until the socket says it is empty: the reactor waits for the next edge, and a
            // short count is no proof of that (an ICMP error ends a batch early).
            int n = ::recvmmsg(socket_.native_handle(), hdrs.data(), unsigned(kBatch), MSG_DONTWAIT,
                               nullptr);
            if (n <= 0) {
                if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK)
                    break;
                taken++; // ICMP errors surface here on Linux: keep reading
                continue;
            }
            taken += std::size_t(n);
            for (int k = 0; k < n; k++) {
                auto &mh = hdrs[k].msg_hdr;
                Endpoint from;
                if (mh.msg_namelen > from.capacity())
                    continue;
                if (mh.msg_flags & MSG_TRUNC) {
                    stats_.received++;
                    stats_.malformed++;
                    continue;
                }
                std::memcpy(from.data(), &names[k], mh.msg_namelen);
                from.resize(mh.msg_namelen);
                from = stun::Unmap(from);
                std::optional<boost::asio::ip::address> answerFrom;
                std::size_t segment = 0; // a coalesced run's datagram size
                for (auto *cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(&mh, cm)) {
                    std::optional<boost::asio::ip::address> local;
                    if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_PKTINFO) {
                        in6_pktinfo pi;
                        std::memcpy(&pi, CMSG_DATA(cm), sizeof pi);
                        boost::asio::ip::address_v6::bytes_type b;
                        std::memcpy(b.data(), &pi.ipi6_addr, b.size());
                        local = stun::Unmap(Endpoint(boost::asio::ip::address_v6(b), 0)).address();
                    } else if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO) {
                        in_pktinfo pi;
                        std::memcpy(&pi, CMSG_DATA(cm), sizeof pi);
                        local = boost::asio::ip::address_v4(ntohl(pi.ipi_addr.s_addr));
                    } else if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
                        int size = 0;
                        std::memcpy(&size, CMSG_DATA(cm), sizeof size);
                        segment = size > 0 ? std::size_t(size) : 0;
                    }
                    // A link-local or multicast destination is not one we can answer from.
                    if (local && !local->is_multicast() &&
                        !(local->is_v6() && local->to_v6().is_link_local()))
                        answerFrom = local;
                }
                std::span<const std::uint8_t> all(
                    static_cast<const std::uint8_t *>(iovs[k].iov_base),
                    std::size_t(hdrs[k].msg_len));
                if (!segment)
                    segment = std::max<std::size_t>(all.size(), 1);
                std::size_t off = 0;
                do {
                    auto d = all.subspan(off, std::min(segment, all.size() - off));
                    off += d.size();
                    stats_.received++;
                    if (d.size() > kMaxDatagram) {
                        stats_.malformed++;
                        continue;
                    }
                    dispatch(from, answerFrom, d);
                    if (life.expired() || !socket_.is_open())
                        break; // `this` may be gone
                } while (off < all.size());
                if (life.expired() || !socket_.is_open())
                    return;
            }
        }
        // A send may have taken the socket's error flag, so the queue is read on every wake
        // and not only after a failed read; empty, it costs one system call.
        if (!readErrors(life))
            return;
        read();
    });
}

bool UdpMux::readErrors(const std::weak_ptr<Route::Tables> &life) {
    // Bounded: a flood of forged ICMP must not hold the thread. Entries left over wake us again.
    for (std::size_t i = 0; i < kReadBurst; i++) {
        sockaddr_storage name{};
        alignas(cmsghdr) std::array<char, 512> control;
        std::array<std::uint8_t, 64> head; // the start of our datagram; unused
        iovec iov{head.data(), head.size()};
        msghdr mh{};
        mh.msg_name = &name;
        mh.msg_namelen = sizeof name;
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control.data();
        mh.msg_controllen = control.size();
        if (::recvmsg(socket_.native_handle(), &mh, MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
            return true;
        bool unreachable = false;
        for (auto *cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(&mh, cm)) {
            if (!((cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_RECVERR) ||
                  (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_RECVERR)))
                continue;
            sock_extended_err ee;
            std::memcpy(&ee, CMSG_DATA(cm), sizeof ee);
            // Too big (path MTU) and local errors are not news of the peer.
            unreachable =
                (ee.ee_origin == SO_EE_ORIGIN_ICMP || ee.ee_origin == SO_EE_ORIGIN_ICMP6) &&
                (ee.ee_errno == ECONNREFUSED || ee.ee_errno == EHOSTUNREACH ||
                 ee.ee_errno == ENETUNREACH);
        }
        Endpoint to;
        if (!unreachable || mh.msg_namelen > to.capacity())
            continue;
        std::memcpy(to.data(), &name, mh.msg_namelen);
        to.resize(mh.msg_namelen);
        to = stun::Unmap(to);
        stats_.unreachable++;
        auto &remotes = tables_->byAddress[kRemote - kServer];
        auto it = remotes.find(addressKey(to));
        if (it == remotes.end())
            continue;
        auto h = it->second; // the handler may drop its own route
        (*h)(to, {});
        if (life.expired() || !socket_.is_open())
            return false;
    }
    return true;
}

void UdpMux::dispatch(const Endpoint &from, const std::optional<boost::asio::ip::address> &local,
                      std::span<const std::uint8_t> d) {
    if (d.empty()) {
        stats_.malformed++;
        return;
    }
    std::shared_ptr<Handler> h;
    auto find = [&](int kind, std::string_view key) {
        auto &m = tables_->byName[kind];
        if (auto it = m.find(key); it != m.end())
            h = it->second;
    };
    auto findAddress = [&](int kind, const AddressKey &key) {
        auto &m = tables_->byAddress[kind - kServer];
        if (auto it = m.find(key); it != m.end())
            h = it->second;
    };
    std::uint8_t b = d[0];
    if (b <= 3) {
        if (d.size() < stun::kHeaderSize) {
            stats_.malformed++;
            return;
        }
        int cls = ((d[0] & 0x01) << 1) | ((d[1] & 0x10) >> 4);
        if (cls == int(stun::Class::request)) {
            if (auto u = requestUfrag(d)) {
                find(kUfrag, *u);
                if (!h)
                    return refuseUnknown(from, local, d);
            }
        } else if (cls == int(stun::Class::indication)) {
            auto key = addressKey(from);
            findAddress(kServer, key);
            if (!h)
                findAddress(kRemote, key);
        } else {
            find(kTransaction, std::string_view(reinterpret_cast<const char *>(d.data()) + 8,
                                                stun::kHeaderSize - 8));
        }
    } else if (b >= 20 && b <= 63) {
        findAddress(kRemote, addressKey(from));
    } else if (b >= 64 && b <= 79) {
        findAddress(kServer, addressKey(from));
    }
    if (!h) {
        stats_.unrouted++;
        return;
    }
    // Only datagrams someone takes teach the answering address, so a flood of strangers
    // cannot push the peers we talk to out of the table.
    if (local) {
        if (sources_.size() >= kMaxSources && !sources_.count(from))
            sources_.clear(); // rebuilt from the next datagrams
        sources_[from] = *local;
    }
    // The handler may drop its own route; the shared_ptr keeps it alive for this call.
    (*h)(from, d);
}

void UdpMux::refuseUnknown(const Endpoint &from,
                           const std::optional<boost::asio::ip::address> &local,
                           std::span<const std::uint8_t> d) {
    stats_.unrouted++;
    // Bounded: the answer is no larger than the request, but a forged source would still
    // aim it at someone else.
    const auto now = std::chrono::steady_clock::now();
    if (now - refusalWindow_ >= std::chrono::seconds(1)) {
        refusalWindow_ = now;
        refusals_ = 0;
    }
    if (refusals_ >= kMaxRefusalsPerSecond)
        return;
    auto req = stun::Decode(d);
    if (!req.ok() || req->method != stun::method::kBinding)
        return;
    ++refusals_;
    // RFC 8489 §9.1.3: a USERNAME not valid here is refused with 401. Without a key there
    // is no integrity; the checking agent takes it as the hint it is.
    stun::Message r(stun::method::kBinding, stun::Class::error, req->transaction);
    r.AddErrorCode(stun::code::kUnauthorized, "Unauthorized");
    queue(from, stun::Encode(r), local);
}

UdpMux::Route UdpMux::add(int kind, std::string key, Handler h) {
    Route r;
    auto &m = tables_->byName[kind];
    if (tables_->size() >= kMaxRoutes || m.count(key))
        return r;
    m.emplace(key, std::make_shared<Handler>(std::move(h)));
    r.tables_ = tables_;
    r.kind_ = kind;
    r.key_ = std::move(key);
    return r;
}

UdpMux::Route UdpMux::add(int kind, const Endpoint &address, Handler h) {
    Route r;
    auto key = addressKey(address);
    auto &m = tables_->byAddress[kind - kServer];
    const bool taken = m.count(key) != 0;
    if ((taken && kind != kRemote) || (!taken && tables_->size() >= kMaxRoutes))
        return r;
    auto handler = std::make_shared<Handler>(std::move(h));
    r.owner_ = handler.get();
    m.insert_or_assign(key, std::move(handler));
    r.tables_ = tables_;
    r.kind_ = kind;
    r.address_ = key;
    return r;
}

UdpMux::Route UdpMux::OnUfrag(const std::string &localUfrag, Handler h) {
    return add(kUfrag, localUfrag, std::move(h));
}
UdpMux::Route UdpMux::OnTransaction(const stun::TransactionId &id, Handler h) {
    return add(kTransaction, std::string(id.begin(), id.end()), std::move(h));
}
UdpMux::Route UdpMux::OnServer(const Endpoint &server, Handler h) {
    return add(kServer, server, std::move(h));
}
UdpMux::Route UdpMux::OnRemote(const Endpoint &remote, Handler h) {
    return add(kRemote, remote, std::move(h));
}

} // namespace oxa::webrtc::ice
