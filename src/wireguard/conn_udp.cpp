// UDP Bind: blocking sockets read with recvmmsg by one receive function per family;
// Close shuts the sockets down, which wakes those readers, and the descriptors are closed
// when the last receive function lets go of them.
#include "wireguard/conn_udp.h"

#include "base/bytes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <unordered_map>

namespace oxa::wireguard {
namespace {

// strerror is not thread-safe; the category is.
std::string errText(int e) {
    return std::generic_category().message(e);
}

// UDP_SEGMENT limits: segments per send (UDP_MAX_SEGMENTS) and bytes of one UDP payload.
constexpr std::size_t kMaxGSOSegments = 64;
// Stays below 65535, the most a 16-bit length field can hold, leaving room for headers.
constexpr std::size_t kMaxGSOBytes = 65000;

// Distinct senders remembered per socket so receiving allocates no endpoint per packet;
// the cache is emptied when it reaches this size.
constexpr std::size_t kEndpointCache = 4096;

// A remote address in the form the socket calls take, so Send can pass it on unconverted. Nothing
// changes sa_ after construction, so receivers and senders can share one object without a lock.
class UDPEndpoint final : public Endpoint {
  public:
    explicit UDPEndpoint(const sockaddr_storage &sa) : sa_(sa) {}
    // No local source is remembered, so there is nothing to forget; SrcToString and SrcIP are
    // empty for the same reason.
    void ClearSrc() override {}
    std::string SrcToString() const override { return ""; }
    std::string DstToString() const override {
        // The brackets keep the colons of an IPv6 address apart from the one before the port.
        // ParseEndpoint expects the same two forms.
        auto ip = DstIP();
        return ip.v4 ? fmt::format("{}:{}", ip.String(), port())
                     : fmt::format("[{}]:{}", ip.String(), port());
    }
    // The address is followed by the port in big-endian order, so port 51820 ends the result with
    // ca 6c. That makes 6 bytes for IPv4 and 18 for IPv6.
    std::vector<uint8_t> DstToBytes() const override {
        auto ip = DstIP();
        std::vector<uint8_t> b(ip.Bytes().begin(), ip.Bytes().end());
        base::AppendBe16(b, port());
        return b;
    }
    // Any family other than AF_INET is read as IPv6, so sa_ must hold one of these two.
    IPAddr DstIP() const override {
        IPAddr a;
        if (sa_.ss_family == AF_INET) {
            a.v4 = true;
            std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in &>(sa_).sin_addr, 4);
        } else {
            std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6 &>(sa_).sin6_addr, 16);
        }
        return a;
    }
    IPAddr SrcIP() const override { return {}; }

    const sockaddr_storage &Addr() const { return sa_; }
    socklen_t Len() const {
        return sa_.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    }

  private:
    uint16_t port() const {
        return ntohs(sa_.ss_family == AF_INET
                         ? reinterpret_cast<const sockaddr_in &>(sa_).sin_port
                         : reinterpret_cast<const sockaddr_in6 &>(sa_).sin6_port);
    }
    sockaddr_storage sa_;
};

// Identifies a sender in a receiver's cache. The port stays in network order because it is only
// compared and hashed. A cache belongs to one socket, and so to one family, which is why the
// family is not part of the key.
struct AddrKey {
    std::array<uint8_t, 16> ip{};
    uint16_t port = 0;
    bool operator==(const AddrKey &) const = default;
};
struct AddrKeyHash {
    std::size_t operator()(const AddrKey &k) const {
        // Copied out with memcpy because a byte array promises no alignment for 64-bit reads.
        uint64_t a, b;
        std::memcpy(&a, k.ip.data(), 8);
        std::memcpy(&b, k.ip.data() + 8, 8);
        // For IPv4 the second half is 0, so the hash rests on the multiplied first half and the
        // port.
        return std::hash<uint64_t>{}(a * 0x9E3779B97F4A7C15ull ^ b ^ k.port);
    }
};

AddrKey keyOf(const sockaddr_storage &sa) {
    AddrKey k;
    if (sa.ss_family == AF_INET) {
        auto &s4 = reinterpret_cast<const sockaddr_in &>(sa);
        std::memcpy(k.ip.data(), &s4.sin_addr, 4);
        k.port = s4.sin_port;
    } else {
        auto &s6 = reinterpret_cast<const sockaddr_in6 &>(sa);
        std::memcpy(k.ip.data(), &s6.sin6_addr, 16);
        k.port = s6.sin6_port;
    }
    return k;
}

// Owns one descriptor, shared by the bind and a Receiver. It is closed only when both have let go,
// so a reader still inside recvmmsg cannot find its descriptor number reused for something else.
struct Socket {
    int fd = -1;
    int family = 0;
    // Tells a woken reader that the bind was closed, whatever its system call returned.
    std::atomic<bool> closed{false};
    ~Socket() {
        if (fd >= 0)
            ::close(fd);
    }
};

// The state one receive function reuses on every call.
struct Receiver {
    // Holding a share here keeps the descriptor open for as long as the receive function exists.
    std::shared_ptr<Socket> sock;
    // These arrays are overwritten on every call, so one receive function must not run on two
    // threads at once.
    mmsghdr msgs[kUDPBatchSize];
    iovec iovs[kUDPBatchSize];
    sockaddr_storage addrs[kUDPBatchSize];
    std::unordered_map<AddrKey, EndpointPtr, AddrKeyHash> cache; // this receiver's thread only

    // Fills up to kUDPBatchSize buffers in one system call. bufs needs at least one buffer, since
    // a count of 0 makes the loop try again, and sizes and eps need a slot for every message
    // returned.
    base::Result<int> operator()(std::span<std::span<uint8_t>> bufs, std::span<std::size_t> sizes,
                                 std::span<EndpointPtr> eps) {
        int n = static_cast<int>(std::min<std::size_t>(bufs.size(), kUDPBatchSize));
        for (int i = 0; i < n; ++i) {
            iovs[i] = {bufs[i].data(), bufs[i].size()};
            // The kernel writes back into the header, msg_namelen and msg_flags included, so each
            // call starts from a fresh one.
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iovs[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &addrs[i];
            msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
        }
        for (;;) {
            if (sock->closed.load())
                return ErrNetClosed;
            // MSG_WAITFORONE blocks for the first datagram only and then takes what is already
            // queued, so a lone packet is not held back to fill a batch.
            int got = ::recvmmsg(sock->fd, msgs, n, MSG_WAITFORONE, nullptr);
            // Checked before got is looked at: a shutdown can wake the call with an error or with
            // an empty message, and both must become ErrNetClosed. A batch that arrives just as
            // the bind closes is dropped as well.
            if (sock->closed.load())
                return ErrNetClosed;
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                auto err = base::Errorf("recvmmsg: {}", errText(errno));
                if (errno == EAGAIN || errno == ENOBUFS || errno == ENOMEM)
                    return Temporary(err);
                // ICMP errors from earlier sends surface here; they say nothing about us.
                if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH)
                    continue;
                return err;
            }
            if (got == 0)
                continue;
            for (int i = 0; i < got; ++i) {
                // msg_len counts the bytes placed in the buffer; a longer datagram is cut to fit.
                sizes[i] = msgs[i].msg_len;
                eps[i] = endpointFor(addrs[i]);
            }
            return got;
        }
    }

    // Gives the same object for the same address and port until the cache is emptied, after which
    // a known sender gets a new one. Compare addresses, not pointers, to tell senders apart.
    EndpointPtr endpointFor(const sockaddr_storage &sa) {
        auto k = keyOf(sa);
        if (auto it = cache.find(k); it != cache.end())
            return it->second;
        // Clearing drops only the cache's own references, so endpoints held elsewhere live on. The
        // limit keeps a stream of new source addresses from growing the map without end.
        if (cache.size() >= kEndpointCache)
            cache.clear();
        auto ep = std::make_shared<UDPEndpoint>(sa);
        cache.emplace(k, ep);
        return ep;
    }
};

// Opens a socket and binds it to the port on all local addresses. errOut hands back the bare errno
// beside the error text, because Open decides by it whether to retry or to go on without IPv6. On
// failure the Socket is destroyed on return, which closes its descriptor.
base::Result<std::shared_ptr<Socket>> listenUDP(int family, uint16_t port, int *errOut) {
    *errOut = 0;
    auto s = std::make_shared<Socket>();
    s->family = family;
    s->fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s->fd < 0) {
        *errOut = errno;
        return base::Errorf("socket: {}", errText(errno));
    }
    // Used for IPV6_V6ONLY: an IPv6 socket that also took IPv4 traffic would collide with the IPv4
    // socket on the same port.
    int one = 1;
    // This is 7340032 bytes. The FORCE options may exceed the system limit but need CAP_NET_ADMIN;
    // their results are ignored, so without it the default sizes stay.
    int bufSize = 7 << 20; // absorbs bursts between receive calls
    ::setsockopt(s->fd, SOL_SOCKET, SO_RCVBUFFORCE, &bufSize, sizeof bufSize);
    ::setsockopt(s->fd, SOL_SOCKET, SO_SNDBUFFORCE, &bufSize, sizeof bufSize);
    // Zeroed, so the address part remains the wildcard and only family and port need filling in.
    sockaddr_storage sa{};
    socklen_t len;
    if (family == AF_INET) {
        auto &s4 = reinterpret_cast<sockaddr_in &>(sa);
        s4.sin_family = AF_INET;
        s4.sin_port = htons(port);
        len = sizeof s4;
    } else {
        ::setsockopt(s->fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        auto &s6 = reinterpret_cast<sockaddr_in6 &>(sa);
        s6.sin6_family = AF_INET6;
        s6.sin6_port = htons(port);
        len = sizeof s6;
    }
    if (::bind(s->fd, reinterpret_cast<sockaddr *>(&sa), len) < 0) {
        *errOut = errno;
        return base::Errorf("listen udp{} :{}: bind: {}", family == AF_INET ? 4 : 6, port,
                            errText(errno));
    }
    return s;
}

// Asks the kernel for the bound port, which is the only way to learn it after binding to port 0.
uint16_t localPort(int fd) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    return ntohs(sa.ss_family == AF_INET ? reinterpret_cast<sockaddr_in &>(sa).sin_port
                                         : reinterpret_cast<sockaddr_in6 &>(sa).sin6_port);
}

// Holds at most one socket per family, both on the same port number. Open gives each socket to a
// Receiver too, and Close drops only the bind's share, after which Open may be called again.
class UDPBind final : public Bind {
  public:
    // Wakes readers that may still be blocked on their own share of a socket. After an earlier
    // Close there is nothing left to do.
    ~UDPBind() override { Close(); }

    base::Result<BindOpening> Open(uint16_t port) override {
        std::unique_lock lk(mu_);
        if (v4_ || v6_)
            return base::Errorf("bind is already open");
        // A random port for IPv4 may be taken for IPv6; try a few others.
        for (int attempt = 0;; ++attempt) {
            int e4, e6;
            auto s4 = listenUDP(AF_INET, port, &e4);
            if (!s4)
                return s4.err();
            uint16_t actual = localPort((*s4)->fd);
            // IPv6 asks for the port IPv4 was given: if port 0 yielded 40000, this must bind 40000
            // too, because BindOpening reports a single port.
            auto s6 = listenUDP(AF_INET6, actual, &e6);
            if (!s6) {
                // Going round again destroys s4, which releases its port before a new one is
                // drawn. A port the caller named is never retried, and after 100 retries the error
                // is returned.
                if (port == 0 && attempt < 100 && e6 == EADDRINUSE)
                    continue;
                // These two errors are taken to mean that the host has no usable IPv6. The bind
                // then runs on IPv4 alone, with v6_ empty and one receive function.
                if (e6 != EAFNOSUPPORT && e6 != EADDRNOTAVAIL)
                    return s6.err();
            }
            BindOpening o;
            o.port = actual;
            // The members are set only once both sockets are settled, so a failed Open leaves the
            // bind closed.
            v4_ = *s4;
            o.fns.push_back(receiver(v4_));
            if (s6) {
                v6_ = *s6;
                o.fns.push_back(receiver(v6_));
            }
            return o;
        }
    }

    base::Error Close() override {
        std::unique_lock lk(mu_);
        // Each socket is flagged as closed before its shutdown; in the other order a woken reader
        // could miss the flag and report a plain error. The exclusive lock waits for sends in
        // progress, and a second Close finds both pointers empty.
        for (auto *s : {&v4_, &v6_}) {
            if (!*s)
                continue;
            (*s)->closed.store(true);
            ::shutdown((*s)->fd, SHUT_RDWR);
            s->reset();
        }
        return {};
    }

    // Marks the sockets open at this moment. The value is not stored, so it has to be set again
    // after another Open.
    base::Error SetMark(uint32_t mark) override {
        std::shared_lock lk(mu_);
        for (auto *s : {&v4_, &v6_})
            if (*s && ::setsockopt((*s)->fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) < 0)
                return base::Errorf("setsockopt SO_MARK: {}", errText(errno));
        return {};
    }

    base::Error Send(std::span<const std::span<const uint8_t>> bufs,
                     const EndpointPtr &ep) override {
        // The cast also fails for a null endpoint, which therefore gets the same error.
        auto *u = dynamic_cast<UDPEndpoint *>(ep.get());
        if (!u)
            return base::Errorf("wrong endpoint type");
        // Senders run side by side under the shared lock, while Close cannot release the socket in
        // the middle of a send.
        std::shared_lock lk(mu_);
        // The chosen pointer is empty when the bind is closed, and also for an IPv6 endpoint on a
        // bind that opened with IPv4 only.
        auto &s = u->Addr().ss_family == AF_INET ? v4_ : v6_;
        if (!s)
            return ErrNetClosed;
        // A lone message gains nothing from segmentation. If 8 of 10 messages went out segmented,
        // subspan leaves the last 2 for the loop below.
        if (bufs.size() > 1 && gso_.load(std::memory_order_relaxed))
            bufs = bufs.subspan(sendSegmented(s->fd, bufs, *u));
        mmsghdr msgs[kUDPBatchSize];
        iovec iovs[kUDPBatchSize];
        std::size_t i = 0;
        while (i < bufs.size()) {
            int n = static_cast<int>(std::min<std::size_t>(bufs.size() - i, kUDPBatchSize));
            for (int j = 0; j < n; ++j) {
                // iovec has no const form; sendmmsg only reads these bytes.
                iovs[j] = {const_cast<uint8_t *>(bufs[i + j].data()), bufs[i + j].size()};
                msgs[j] = {};
                msgs[j].msg_hdr.msg_iov = &iovs[j];
                msgs[j].msg_hdr.msg_iovlen = 1;
                msgs[j].msg_hdr.msg_name = const_cast<sockaddr_storage *>(&u->Addr());
                msgs[j].msg_hdr.msg_namelen = u->Len();
            }
            int sent = ::sendmmsg(s->fd, msgs, n, 0);
            if (sent < 0) {
                if (errno == EINTR)
                    continue;
                // Messages before position i have already gone out when this error is returned.
                return base::Errorf("sendmmsg: {}", errText(errno));
            }
            // sendmmsg may take fewer than n messages, so the next round starts at the first one
            // not sent.
            i += static_cast<std::size_t>(sent);
        }
        return {};
    }

    // Accepts literal addresses only; host names are not resolved.
    base::Result<EndpointPtr> ParseEndpoint(std::string_view s) override {
        sockaddr_storage sa{};
        // The last colon separates the port, so "[::1]:80" splits into "[::1]" and "80".
        auto colon = s.rfind(':');
        if (colon == std::string_view::npos)
            return base::Errorf("missing port in address");
        std::string host(s.substr(0, colon));
        auto portText = s.substr(colon + 1);
        unsigned port = 0;
        auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
        // from_chars stops at the first non-digit, so p must have reached the end, or "80x" would
        // pass as 80. The upper bound keeps the later cast from wrapping, which would turn 65536
        // into 0.
        if (ec != std::errc{} || p != portText.data() + portText.size() || port > 65535 ||
            portText.empty())
            return base::Errorf("invalid port \"{}\"", portText);
        // An IPv6 address without brackets takes the other branch and is refused there as invalid
        // IPv4.
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
            auto &s6 = reinterpret_cast<sockaddr_in6 &>(sa);
            s6.sin6_family = AF_INET6;
            s6.sin6_port = htons(static_cast<uint16_t>(port));
            if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &s6.sin6_addr) != 1)
                return base::Errorf("ParseAddr(\"{}\"): invalid IPv6 address", host);
        } else {
            auto &s4 = reinterpret_cast<sockaddr_in &>(sa);
            s4.sin_family = AF_INET;
            s4.sin_port = htons(static_cast<uint16_t>(port));
            if (inet_pton(AF_INET, host.c_str(), &s4.sin_addr) != 1)
                return base::Errorf("ParseAddr(\"{}\"): invalid IPv4 address", host);
        }
        return EndpointPtr(std::make_shared<UDPEndpoint>(sa));
    }

    int BatchSize() override { return kUDPBatchSize; }

  private:
    // Sends runs of equal-sized messages (the last of a run may be shorter) as single
    // UDP_SEGMENT sends, which the kernel cuts into datagrams: one pass through the stack
    // for a run instead of one per message. Returns how many messages went out; the rest
    // are left to sendmmsg.
    std::size_t sendSegmented(int fd, std::span<const std::span<const uint8_t>> bufs,
                              const UDPEndpoint &to) {
        // Index of the first message not yet sent; each round gathers the run from i up to j and
        // sends it with one call.
        std::size_t i = 0;
        iovec iovs[kMaxGSOSegments];
        while (i < bufs.size()) {
            const std::size_t seg = bufs[i].size();
            std::size_t j = i, total = 0;
            // Sizes 1400, 1400, 600, 1400 give a run of three, ended by the shorter 600. The
            // fourth message is then a run of one and is left to sendmmsg.
            while (j < bufs.size() && j - i < kMaxGSOSegments && bufs[j].size() <= seg &&
                   total + bufs[j].size() <= kMaxGSOBytes) {
                iovs[j - i] = {const_cast<uint8_t *>(bufs[j].data()), bufs[j].size()};
                total += bufs[j].size();
                // The kernel cuts the payload every seg bytes, so only the last piece may be
                // short. Anything added after a shorter message would be cut in the wrong place.
                if (bufs[j++].size() < seg)
                    break;
            }
            if (j - i < 2)
                return i; // nothing to gain; sendmmsg takes it from here
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
            msghdr m{};
            m.msg_name = const_cast<sockaddr_storage *>(&to.Addr());
            m.msg_namelen = to.Len();
            m.msg_iov = iovs;
            m.msg_iovlen = j - i;
            m.msg_control = control;
            // Must be set before CMSG_FIRSTHDR, which returns null when the control length is too
            // small for a header.
            m.msg_controllen = sizeof control;
            cmsghdr *c = CMSG_FIRSTHDR(&m);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
            // The cast loses nothing, since a run including its first message is at most
            // kMaxGSOBytes long.
            const uint16_t size = static_cast<uint16_t>(seg);
            std::memcpy(CMSG_DATA(c), &size, sizeof size);
            ssize_t n;
            do
                n = ::sendmsg(fd, &m, 0);
            while (n < 0 && errno == EINTR);
            // A datagram send takes the whole run or none of it, so on failure i still marks the
            // first unsent message.
            if (n < 0) {
                // No segmentation offload here (old kernel, no checksum offload): stop
                // trying. Anything else is left for sendmmsg to report.
                if (errno == EIO || errno == ENOPROTOOPT || errno == EOPNOTSUPP)
                    gso_.store(false, std::memory_order_relaxed);
                return i;
            }
            i = j;
        }
        return i;
    }

    static ReceiveFunc receiver(std::shared_ptr<Socket> s) {
        // A std::function can be copied, and its copies must share one set of arrays and one
        // cache, so the state sits behind a shared_ptr. When the last copy goes, its share of the
        // socket goes too.
        auto r = std::make_shared<Receiver>();
        r->sock = std::move(s);
        return [r](std::span<std::span<uint8_t>> b, std::span<std::size_t> sz,
                   std::span<EndpointPtr> e) { return (*r)(b, sz, e); };
    }

    std::shared_mutex mu_; // guards v4_, v6_; senders share it, Open and Close own it
    std::shared_ptr<Socket> v4_, v6_;
    // Never set back to true, not even by another Open. A sender that still reads the old value
    // only makes one more refused attempt, so relaxed ordering is enough.
    std::atomic<bool> gso_{true}; // cleared when the kernel refuses UDP_SEGMENT
};

} // namespace

std::unique_ptr<Bind> NewUDPBind() {
    return std::make_unique<UDPBind>();
}

} // namespace oxa::wireguard
