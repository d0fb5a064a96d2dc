// The Linux kernel TUN: one packet per read and write, a netlink watcher for link events,
// and an eventfd that wakes blocked readers when the device closes.
#include "wireguard/tun.h"

#include "wireguard/tun_offload.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace oxa::wireguard {

const base::Error ErrTooManySegments = base::Error::New("too many segments");
const base::Error ErrFileClosed = base::Error::New("file already closed");

namespace {

// strerror is not thread-safe; the category is.
std::string errText(int e) {
    return std::generic_category().message(e);
}

constexpr const char *kCloneDevice = "/dev/net/tun";
// Packets one offloaded TCP read may turn into: 64 KiB cut at the smallest useful MSS.
constexpr int kTunBatchSize = 128;

base::Error errnoError(const char *what) {
    return base::Errorf("{}: {}", what, errText(errno));
}

class LinuxTun final : public TunDevice {
  public:
    LinuxTun(int fd, std::string name, int index)
        : fd_(fd), name_(std::move(name)), index_(index),
          wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        // Announced once so a device created on a live interface comes up.
        events_.TryPush(EventUp);
        watcher_ = std::thread([this] { watchLinks(); });
    }
    ~LinuxTun() override {
        Close();
        if (watcher_.joinable())
            watcher_.join();
        ::close(wake_);
    }

    int File() override { return fd_; }

    base::Result<int> Read(std::span<std::span<uint8_t>> bufs, std::span<std::size_t> sizes,
                           std::size_t offset) override {
        if (bufs.empty())
            return 0;
        std::lock_guard lk(readMu_);
        for (;;) {
            if (closed_.load())
                return ErrFileClosed;
            ssize_t n = ::read(fd_, readBuf_.data(), readBuf_.size());
            if (n >= 0) {
                if (static_cast<std::size_t>(n) < kVirtioNetHdrLen)
                    continue;
                auto h = VirtioNetHdr::Decode(
                    std::span<const uint8_t, kVirtioNetHdrLen>(readBuf_.data(), kVirtioNetHdrLen));
                auto got = SplitOffloaded(h,
                                          {readBuf_.data() + kVirtioNetHdrLen,
                                           static_cast<std::size_t>(n) - kVirtioNetHdrLen},
                                          bufs, sizes, offset);
                // A packet we cannot cut up costs that packet, never the device.
                if (!got && !base::Is(got.err(), ErrTooManySegments))
                    return base::Error::Wrap(got.err().Text(), ErrTooManySegments);
                return got;
            }
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN) {
                if (closed_.load())
                    return ErrFileClosed;
                return errnoError("read");
            }
            pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0 && errno != EINTR)
                return errnoError("poll");
        }
    }

    base::Result<int> Write(std::span<std::span<uint8_t>> bufs, std::size_t offset) override {
        int done = 0;
        for (auto &b : bufs) {
            if (closed_.load())
                return ErrFileClosed;
            // Every write starts with a virtio header; a zero one says "plain packet". The
            // engine leaves room in front of its packets, so it goes there without a copy.
            uint8_t *start;
            std::size_t len = b.size() - offset + kVirtioNetHdrLen;
            std::lock_guard lk(writeMu_);
            if (fd_ < 0)
                return ErrFileClosed;
            if (offset >= kVirtioNetHdrLen) {
                start = b.data() + offset - kVirtioNetHdrLen;
            } else {
                if (len > writeBuf_.size())
                    return base::Errorf("packet too large");
                std::memcpy(writeBuf_.data() + kVirtioNetHdrLen, b.data() + offset,
                            b.size() - offset);
                start = writeBuf_.data();
            }
            std::memset(start, 0, kVirtioNetHdrLen);
            ssize_t n;
            do
                n = ::write(fd_, start, len);
            while (n < 0 && errno == EINTR);
            // A full queue on a TUN without readers drops the packet, as a link would.
            if (n < 0 && errno != EAGAIN)
                return errnoError("write");
            ++done;
        }
        return done;
    }

    base::Result<int> MTU() override {
        int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0)
            return errnoError("socket");
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
        int rc = ::ioctl(s, SIOCGIFMTU, &ifr);
        int err = errno;
        ::close(s);
        if (rc < 0)
            return base::Errorf("failed to get MTU of TUN device: {}", errText(err));
        return ifr.ifr_mtu;
    }

    base::Result<std::string> Name() override { return name_; }
    BoundedQueue<int> &Events() override { return events_; }

    // Releases the descriptor, and with it the interface and its name, as soon as no
    // read or write is using it: a new run may want the same name at once.
    base::Error Close() override {
        if (closed_.exchange(true))
            return {};
        uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
        std::scoped_lock lk(readMu_, writeMu_);
        ::close(fd_);
        fd_ = -1;
        return {};
    }

    int BatchSize() override { return kTunBatchSize; }

  private:
    void watchLinks() {
        int nl = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        if (nl < 0) {
            events_.Close();
            return;
        }
        sockaddr_nl sa{};
        sa.nl_family = AF_NETLINK;
        sa.nl_groups = RTMGRP_LINK;
        if (::bind(nl, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0) {
            ::close(nl);
            events_.Close();
            return;
        }
        bool running = true; // matches the EventUp announced at creation
        int mtu = -1;
        alignas(nlmsghdr) char buf[8192];
        while (!closed_.load()) {
            pollfd p[2] = {{nl, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0 && errno != EINTR)
                break;
            if (closed_.load())
                break;
            ssize_t n = ::recv(nl, buf, sizeof buf, 0);
            if (n <= 0)
                continue;
            for (auto *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, n);
                 h = NLMSG_NEXT(h, n)) {
                if (h->nlmsg_type != RTM_NEWLINK)
                    continue;
                auto *ifi = static_cast<ifinfomsg *>(NLMSG_DATA(h));
                if (ifi->ifi_index != index_)
                    continue;
                bool nowRunning = (ifi->ifi_flags & IFF_RUNNING) != 0;
                if (nowRunning != running) {
                    running = nowRunning;
                    events_.TryPush(running ? EventUp : EventDown);
                }
                int len = static_cast<int>(IFLA_PAYLOAD(h));
                for (auto *a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
                    if (a->rta_type != IFLA_MTU || RTA_PAYLOAD(a) < sizeof(uint32_t))
                        continue;
                    uint32_t m;
                    std::memcpy(&m, RTA_DATA(a), sizeof m);
                    if (static_cast<int>(m) != mtu) {
                        if (mtu != -1)
                            events_.TryPush(EventMTUUpdate);
                        mtu = static_cast<int>(m);
                    }
                }
            }
        }
        ::close(nl);
        events_.Close();
    }

    int fd_; // -1 once closed; changed only with both readMu_ and writeMu_ held
    std::string name_;
    int index_;
    int wake_; // written once by Close to wake Read and the watcher
    std::atomic<bool> closed_{false};
    BoundedQueue<int> events_{kTunEventQueue};
    std::thread watcher_; // ends when Close wakes it
    std::mutex readMu_;   // guards readBuf_
    std::vector<uint8_t> readBuf_ = std::vector<uint8_t>(kVirtioNetHdrLen + 65535);
    std::mutex writeMu_; // guards writeBuf_ (and keeps a header with its packet)
    std::vector<uint8_t> writeBuf_ = std::vector<uint8_t>(kVirtioNetHdrLen + 65535);
};

base::Error setMTU(const std::string &name, int mtu) {
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return errnoError("socket");
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    ifr.ifr_mtu = mtu;
    int rc = ::ioctl(s, SIOCSIFMTU, &ifr);
    int err = errno;
    ::close(s);
    if (rc < 0)
        return base::Errorf("failed to set MTU of TUN device: {}", errText(err));
    return {};
}

} // namespace

base::Result<std::unique_ptr<TunDevice>> CreateTUN(const std::string &name, int mtu) {
    if (name.size() >= IFNAMSIZ)
        return base::Errorf("interface name too long");
    struct stat st;
    if (::stat(kCloneDevice, &st) != 0)
        return base::Errorf("CreateTUN(\"{}\") failed; {} does not exist", name, kCloneDevice);
    int fd = ::open(kCloneDevice, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return base::Errorf("CreateTUN(\"{}\") failed; {}", name, errText(errno));
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
        int err = errno;
        ::close(fd);
        return base::Errorf("CreateTUN(\"{}\") failed; {}", name, errText(err));
    }
    // TCP segmentation and checksums left to us: one read carries up to 64 KiB of a flow.
    // Without them the kernel simply sends plain packets behind the same header.
    ::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6);
    std::string actual = ifr.ifr_name;
    if (auto err = setMTU(actual, mtu)) {
        ::close(fd);
        return err;
    }
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0 || ::ioctl(s, SIOCGIFINDEX, &ifr) < 0) {
        int err = errno;
        if (s >= 0)
            ::close(s);
        ::close(fd);
        return base::Errorf("CreateTUN(\"{}\") failed; {}", name, errText(err));
    }
    ::close(s);
    return std::unique_ptr<TunDevice>(new LinuxTun(fd, actual, ifr.ifr_ifindex));
}

} // namespace oxa::wireguard
