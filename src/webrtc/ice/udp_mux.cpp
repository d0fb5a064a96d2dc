#include "webrtc/ice/udp_mux.h"

#include <boost/asio/ip/v6_only.hpp>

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
    Endpoint dst = to;
    if (v6_ && to.address().is_v4())
        dst = Endpoint(
            boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, to.address().to_v4()),
            to.port());
    else if (!v6_ && to.address().is_v6() && to.address().to_v6().is_v4_mapped())
        dst = stun::Unmap(to);
    boost::system::error_code ec;
    // A non-blocking send: a full socket buffer drops the datagram, as a router would.
    socket_.send_to(boost::asio::buffer(datagram.data(), datagram.size()), dst, 0, ec);
    if (ec)
        stats_.sendErrors++;
    else
        stats_.sent++;
}

void UdpMux::read() {
    std::weak_ptr<Route::Tables> life = tables_;
    socket_.async_receive_from(boost::asio::buffer(buf_.get(), kMaxDatagram), from_,
                               [this, life](boost::system::error_code ec, std::size_t n) {
                                   if (life.expired() || !socket_.is_open())
                                       return;
                                   if (!ec) {
                                       stats_.received++;
                                       dispatch(stun::Unmap(from_), {buf_.get(), n});
                                   }
                                   // ICMP errors surface as receive errors on Linux; keep reading.
                                   if (life.expired() || !socket_.is_open())
                                       return;
                                   read();
                               });
}

void UdpMux::dispatch(const Endpoint &from, std::span<const std::uint8_t> d) {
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
