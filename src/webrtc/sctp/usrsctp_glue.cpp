#include "webrtc/sctp/usrsctp_glue.h"

#include "webrtc/sctp/association.h"
#include "webrtc/sctp/crc32c.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <usrsctp.h>

#include <chrono>
#include <map>
#include <mutex>

namespace oxa::webrtc::sctp::glue {
namespace {

// usrsctp 0.9.5 has no "next timeout" call, so its clock is advanced on a fixed tick;
// 10 ms is finer than its smallest timer (the 200 ms delayed SACK) at negligible cost.
constexpr auto kTick = std::chrono::milliseconds(10);

struct Entry {
    boost::asio::io_context *io;
    std::weak_ptr<Association> weak;
    Association *raw;
};

struct Ticker {
    explicit Ticker(boost::asio::io_context &io) : timer(io) {}
    boost::asio::steady_timer timer;
    int users = 0;
};

// registryMu guards the maps below: usrsctp may call back for one association on the
// thread of another stack instance (its timers are process-wide).
std::mutex registryMu;
std::map<std::uintptr_t, Entry> live;
std::map<boost::asio::io_context *, std::shared_ptr<Ticker>> tickers;
std::uintptr_t nextId = 1;

// Milliseconds of usrsctp time already handed out; shared by every ticker so that two
// io_contexts do not advance the clock twice.
std::mutex clockMu;
std::chrono::steady_clock::time_point lastTick = std::chrono::steady_clock::now();

void tick(std::shared_ptr<Ticker> t) {
    t->timer.expires_after(kTick);
    t->timer.async_wait([t](const boost::system::error_code &ec) {
        if (ec)
            return;
        {
            std::lock_guard lk(registryMu);
            if (t->users == 0)
                return;
        }
        std::uint32_t elapsed = 0;
        {
            std::lock_guard lk(clockMu);
            auto now = std::chrono::steady_clock::now();
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastTick);
            if (ms.count() > 0) {
                elapsed = std::uint32_t(ms.count());
                lastTick += ms;
            }
        }
        if (elapsed)
            usrsctp_handle_timers(elapsed);
        tick(t);
    });
}

int output(void *addr, void *buffer, std::size_t length, std::uint8_t, std::uint8_t) {
    auto id = reinterpret_cast<std::uintptr_t>(addr);
    auto bytes = static_cast<std::uint8_t *>(buffer);
    // usrsctp leaves the checksum to us (see EnsureInit).
    SealPacket({bytes, length});
    OnOwner(
        id,
        [&](Association &a) {
            a.output({bytes, length});
        },
        [&] {
            std::vector<std::uint8_t> copy(bytes, bytes + length);
            return std::function<void(Association &)>(
                [copy = std::move(copy)](Association &a) { a.output(copy); });
        });
    return 0;
}

} // namespace

void EnsureInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        usrsctp_init_nothreads(0, output, nullptr);
        // usrsctp's CRC32c is a table loop that costs more than the rest of a data packet's
        // handling; with the "offload" on it neither fills nor checks the checksum, and
        // output and Association::input do both with the CPU's CRC32 instruction.
        usrsctp_enable_crc32c_offload();
        // Data channels need neither ECN (the DTLS path hides it) nor address changes.
        usrsctp_sysctl_set_sctp_ecn_enable(0);
        usrsctp_sysctl_set_sctp_asconf_enable(0);
        usrsctp_sysctl_set_sctp_auth_enable(0);
        usrsctp_sysctl_set_sctp_pr_enable(1);
        usrsctp_sysctl_set_sctp_reconfig_enable(1);
        usrsctp_sysctl_set_sctp_nrsack_enable(0);
        // Start fast after a lossy DTLS handshake; 1 s instead of 3 s (RFC 4960 §15).
        usrsctp_sysctl_set_sctp_rto_initial_default(1000);
        usrsctp_sysctl_set_sctp_init_rto_max_default(10000);
    });
}

std::uintptr_t Register(boost::asio::io_context &io, std::weak_ptr<Association> assoc,
                        Association *raw) {
    EnsureInit();
    std::shared_ptr<Ticker> start;
    std::uintptr_t id;
    {
        std::lock_guard lk(registryMu);
        id = nextId++;
        live[id] = Entry{&io, std::move(assoc), raw};
        auto &t = tickers[&io];
        if (!t)
            t = std::make_shared<Ticker>(io);
        if (t->users++ == 0)
            start = t;
    }
    if (start)
        tick(start);
    return id;
}

void Unregister(std::uintptr_t id) {
    std::lock_guard lk(registryMu);
    auto it = live.find(id);
    if (it == live.end())
        return;
    auto tt = tickers.find(it->second.io);
    if (tt != tickers.end() && --tt->second->users == 0) {
        tt->second->timer.cancel();
        tickers.erase(tt);
    }
    live.erase(it);
}

void OnOwner(std::uintptr_t id, std::function<void(Association &)> now,
             std::function<std::function<void(Association &)>()> deferred) {
    Entry e;
    {
        std::lock_guard lk(registryMu);
        auto it = live.find(id);
        if (it == live.end())
            return;
        e = it->second;
    }
    // Unregister runs on the owner's thread, so while we are on it the entry stays valid.
    if (e.io->get_executor().running_in_this_thread()) {
        now(*e.raw);
        return;
    }
    boost::asio::post(*e.io, [weak = e.weak, f = deferred()] {
        if (auto a = weak.lock())
            f(*a);
    });
}

} // namespace oxa::webrtc::sctp::glue
