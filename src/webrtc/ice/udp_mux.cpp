#include "webrtc/ice/udp_mux.h"

#include <boost/asio/ip/v6_only.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace oxa::webrtc::ice {
namespace {

using boost::asio::ip::udp;

enum Kind { kUfrag = 1, kTransaction, kServer, kRemote };

std::string endpointKey(const udp::endpoint &ep) {
    auto e = stun::Unmap(ep);
    std::string k;
    if (e.address().is_v4()) {
        auto b = e.address().to_v4().to_bytes();
        k.assign(b.begin(), b.end());
    } else {
        auto b = e.address().to_v6().to_bytes();
        k.assign(b.begin(), b.end());
    }
    k.push_back(char(e.port() >> 8));
    k.push_back(char(e.port() & 0xFF));
    return k;
}

// The ufrag part of USERNAME ("local:remote") of a STUN request, without a full decode:
// the mux looks at every datagram, the agent decodes only its own.
std::optional<std::string> requestUfrag(std::span<const std::uint8_t> d) {
    std::size_t off = stun::kHeaderSize;
    while (d.size() - off >= 4) {
        std::uint16_t t = std::uint16_t(d[off] << 8 | d[off + 1]);
        std::size_t len = std::size_t(d[off + 2] << 8 | d[off + 3]);
        if (d.size() - off - 4 < len)
            return std::nullopt;
        if (t == stun::attr::kUsername) {
            std::string_view u(reinterpret_cast<const char *>(&d[off + 4]), len);
            auto colon = u.find(':');
            if (colon == std::string_view::npos)
                return std::nullopt;
            return std::string(u.substr(0, colon));
        }
        off += 4 + ((len + 3) & ~std::size_t(3));
    }
    return std::nullopt;
}

} // namespace

struct UdpMux::Route::Tables {
    std::map<std::string, std::shared_ptr<Handler>> byKind[5];
    std::size_t size() const {
        std::size_t n = 0;
        for (auto &m : byKind)
            n += m.size();
        return n;
    }
};

UdpMux::Route::Route(Route &&o) noexcept
    : tables_(std::move(o.tables_)), kind_(o.kind_), key_(std::move(o.key_)) {
    o.kind_ = 0;
}
UdpMux::Route &UdpMux::Route::operator=(Route &&o) noexcept {
    if (this != &o) {
        Reset();
        tables_ = std::move(o.tables_);
        kind_ = o.kind_;
        key_ = std::move(o.key_);
        o.kind_ = 0;
    }
    return *this;
}
void UdpMux::Route::Reset() {
    if (auto t = tables_.lock(); t && kind_ != 0)
        t->byKind[kind_].erase(key_);
    tables_.reset();
    kind_ = 0;
}

UdpMux::UdpMux(boost::asio::io_context &io, udp::socket socket)
    : io_(io), socket_(std::move(socket)), buf_(new std::uint8_t[kMaxDatagram]),
      tables_(std::make_shared<Route::Tables>()) {
    boost::system::error_code ec;
    auto local = socket_.local_endpoint(ec);
    v6_ = !ec && local.address().is_v6();
    socket_.non_blocking(true, ec);
    int one = 1;
    if (v6_)
        ::setsockopt(socket_.native_handle(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
    else
        ::setsockopt(socket_.native_handle(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    read();
}

UdpMux::~UdpMux() {
    Close();
    tables_.reset();
}

base::Result<udp::socket> UdpMux::Listen(boost::asio::io_context &io, std::uint16_t port) {
    udp::socket s(io);
    boost::system::error_code ec;
    s.open(udp::v6(), ec);
    if (!ec) {
        s.set_option(boost::asio::ip::v6_only(false), ec);
        if (!ec)
            s.bind({udp::v6(), port}, ec);
        if (!ec)
            return s;
        s.close();
    }
    s.open(udp::v4(), ec);
    if (!ec)
        s.bind({udp::v4(), port}, ec);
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
    boost::system::error_code ec;
    socket_.close(ec);
}

void UdpMux::SendTo(const Endpoint &to, std::span<const std::uint8_t> datagram) {
    if (!socket_.is_open())
        return;
    auto peer = stun::Unmap(to);
    Endpoint dst = peer;
    if (v6_ && peer.address().is_v4())
        dst = Endpoint(
            boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, peer.address().to_v4()),
            peer.port());
    // Answer from the address the peer reached us on: with several host addresses the
    // kernel's own choice may differ, and ICE drops a response from the wrong address.
    if (auto it = sources_.find(peer); it != sources_.end()) {
        if (sendFrom(dst, it->second, datagram))
            return;
        sources_.erase(it); // that address is gone: let the kernel choose
    }
    boost::system::error_code ec;
    // A non-blocking send: a full socket buffer drops the datagram, as a router would.
    socket_.send_to(boost::asio::buffer(datagram.data(), datagram.size()), dst, 0, ec);
    if (ec)
        stats_.sendErrors++;
    else
        stats_.sent++;
}

bool UdpMux::sendFrom(const Endpoint &dst, const boost::asio::ip::address &local,
                      std::span<const std::uint8_t> d) {
    msghdr mh{};
    iovec iov{const_cast<std::uint8_t *>(d.data()), d.size()};
    mh.msg_name = const_cast<sockaddr *>(dst.data());
    mh.msg_namelen = socklen_t(dst.size());
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
    mh.msg_control = cbuf;
    auto *cm = reinterpret_cast<cmsghdr *>(cbuf);
    if (v6_) {
        in6_pktinfo pi{};
        auto a6 = local.is_v4()
                      ? boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, local.to_v4())
                      : local.to_v6();
        auto b = a6.to_bytes();
        std::memcpy(&pi.ipi6_addr, b.data(), b.size());
        cm->cmsg_level = IPPROTO_IPV6;
        cm->cmsg_type = IPV6_PKTINFO;
        cm->cmsg_len = CMSG_LEN(sizeof pi);
        std::memcpy(CMSG_DATA(cm), &pi, sizeof pi);
        mh.msg_controllen = CMSG_SPACE(sizeof pi);
    } else {
        if (!local.is_v4())
            return false;
        in_pktinfo pi{};
        pi.ipi_spec_dst.s_addr = htonl(local.to_v4().to_uint());
        cm->cmsg_level = IPPROTO_IP;
        cm->cmsg_type = IP_PKTINFO;
        cm->cmsg_len = CMSG_LEN(sizeof pi);
        std::memcpy(CMSG_DATA(cm), &pi, sizeof pi);
        mh.msg_controllen = CMSG_SPACE(sizeof pi);
    }
    if (::sendmsg(socket_.native_handle(), &mh, MSG_DONTWAIT) < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            stats_.sendErrors++; // full buffer: dropped, the address is fine
            return true;
        }
        return false;
    }
    stats_.sent++;
    return true;
}

void UdpMux::read() {
    std::weak_ptr<Route::Tables> life = tables_;
    socket_.async_wait(
        boost::asio::ip::udp::socket::wait_read, [this, life](boost::system::error_code ec) {
            if (life.expired() || !socket_.is_open() || ec == boost::asio::error::operation_aborted)
                return;
            for (std::size_t i = 0; i < kReadBurst; i++) {
                sockaddr_storage ss{};
                iovec iov{buf_.get(), kMaxDatagram};
                alignas(cmsghdr) char cbuf[256];
                msghdr mh{};
                mh.msg_name = &ss;
                mh.msg_namelen = sizeof ss;
                mh.msg_iov = &iov;
                mh.msg_iovlen = 1;
                mh.msg_control = cbuf;
                mh.msg_controllen = sizeof cbuf;
                auto n = ::recvmsg(socket_.native_handle(), &mh, MSG_DONTWAIT);
                if (n < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK)
                        break;
                    continue; // ICMP errors surface here on Linux: keep reading
                }
                Endpoint from;
                if (mh.msg_namelen > from.capacity())
                    continue;
                std::memcpy(from.data(), &ss, mh.msg_namelen);
                from.resize(mh.msg_namelen);
                from = stun::Unmap(from);
                std::optional<boost::asio::ip::address> answerFrom;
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
                    }
                    // A link-local or multicast destination is not one we can answer from.
                    if (local && !local->is_multicast() &&
                        !(local->is_v6() && local->to_v6().is_link_local()))
                        answerFrom = local;
                }
                stats_.received++;
                dispatch(from, answerFrom, {buf_.get(), std::size_t(n)});
                if (life.expired() || !socket_.is_open())
                    return;
            }
            read();
        });
}

void UdpMux::dispatch(const Endpoint &from, const std::optional<boost::asio::ip::address> &local,
                      std::span<const std::uint8_t> d) {
    if (d.empty()) {
        stats_.malformed++;
        return;
    }
    std::shared_ptr<Handler> h;
    auto find = [&](int kind, const std::string &key) {
        auto &m = tables_->byKind[kind];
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
            if (auto u = requestUfrag(d))
                find(kUfrag, *u);
        } else if (cls == int(stun::Class::indication)) {
            auto key = endpointKey(from);
            find(kServer, key);
            if (!h)
                find(kRemote, key);
        } else {
            find(kTransaction, std::string(d.begin() + 8, d.begin() + stun::kHeaderSize));
        }
    } else if (b >= 20 && b <= 63) {
        find(kRemote, endpointKey(from));
    } else if (b >= 64 && b <= 79) {
        find(kServer, endpointKey(from));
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

UdpMux::Route UdpMux::add(int kind, std::string key, Handler h) {
    Route r;
    auto &m = tables_->byKind[kind];
    if (tables_->size() >= kMaxRoutes || m.count(key))
        return r;
    m.emplace(key, std::make_shared<Handler>(std::move(h)));
    r.tables_ = tables_;
    r.kind_ = kind;
    r.key_ = std::move(key);
    return r;
}

UdpMux::Route UdpMux::OnUfrag(const std::string &localUfrag, Handler h) {
    return add(kUfrag, localUfrag, std::move(h));
}
UdpMux::Route UdpMux::OnTransaction(const stun::TransactionId &id, Handler h) {
    return add(kTransaction, std::string(id.begin(), id.end()), std::move(h));
}
UdpMux::Route UdpMux::OnServer(const Endpoint &server, Handler h) {
    return add(kServer, endpointKey(server), std::move(h));
}
UdpMux::Route UdpMux::OnRemote(const Endpoint &remote, Handler h) {
    return add(kRemote, endpointKey(remote), std::move(h));
}

} // namespace oxa::webrtc::ice
