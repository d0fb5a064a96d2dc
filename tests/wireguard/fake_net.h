/*
 * Stands in for the network and the TUN so that a test can feed a device, stall it or make it
 * fail, and see what it did. Each fake guards its queue and records with its own mutex, and its
 * blocking calls sleep on a condition variable that Close also wakes. After a receive, a send, a
 * TUN write or a log line, the fake releases its mutex and notifies an optional shared Signal, on
 * which the test thread waits with a predicate over those records. Set the signal and peer
 * pointers before the device runs, since they are read without a lock.
 */
#pragma once
// In-memory TUN and Bind for driving a Device without sockets: two FakeBinds wired
// together carry each other's messages; a FakeTun takes injected packets and keeps what
// the device writes.
#include "wireguard/conn.h"
#include "wireguard/device.h"
#include "wireguard/logger.h"
#include "wireguard/tun.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace oxa::wireguard::testing {

using Bytes = std::vector<uint8_t>;

// Waits (bounded) until pred holds, re-checking whenever the notifier fires.
class Signal {
  public:
    void Notify() {
        {
            std::lock_guard lk(mu_);
            ++gen_;
        }
        cv_.notify_all();
    }
    template <class P>
    bool WaitFor(P pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lk(mu_);
        // pred runs with mu_ released because it may take other locks, such as a FakeTun's in
        // Written() or a LogSink's in Has(). wait_for expects the mutex held when the predicate
        // returns, hence the lock again. At the time limit wait_for asks pred once more and
        // returns that answer.
        return cv_.wait_for(lk, limit, [&] {
            lk.unlock();
            bool ok = pred();
            lk.lock();
            return ok;
        });
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    uint64_t gen_ = 0;
};

class FakeEndpoint : public Endpoint, public NatHook {
  public:
    explicit FakeEndpoint(std::string name) : name_(std::move(name)) {}
    void ClearSrc() override { clearSrc.fetch_add(1); }
    std::string SrcToString() const override { return ""; }
    std::string DstToString() const override { return name_; }
    std::vector<uint8_t> DstToBytes() const override { return {name_.begin(), name_.end()}; }
    IPAddr DstIP() const override {
        IPAddr a;
        a.v4 = true;
        a.bytes[0] = 127;
        return a;
    }
    IPAddr SrcIP() const override { return {}; }
    // natFrom switches the hook on. NAT dereferences it unchecked, so reach NAT only through a
    // non-null result from here.
    NatHook *AsNAT() override { return natFrom ? this : nullptr; }
    // Rewrites an IPv4 source natFrom -> natTo, recording the length it was shown.
    void NAT(std::span<uint8_t> p) override {
        std::lock_guard lk(mu);
        // Recorded before the address test, so packets that are not rewritten show up here too.
        natLengths.push_back(p.size());
        // The source address is bytes 12 to 15 of an IPv4 header, so 20 bytes must be there before
        // it is compared.
        if (p.size() >= 20 && (p[0] >> 4) == 4 &&
            std::equal(natFrom->begin(), natFrom->end(), p.begin() + 12))
            std::copy(natTo.begin(), natTo.end(), p.begin() + 12);
    }

    std::atomic<int> clearSrc{0};
    std::optional<std::array<uint8_t, 4>> natFrom;
    std::array<uint8_t, 4> natTo{};
    std::mutex mu;
    std::vector<std::size_t> natLengths;

  private:
    std::string name_;
};

class FakeBind : public Bind {
  public:
    // Messages this bind sends are received by `peer` as coming from `asSeenByPeer`.
    FakeBind *peer = nullptr;
    // One object accompanies every message this bind delivers to its peer, so its counters add up
    // over the whole test. What a.bind->asSeenByPeer records is what b's device did with it.
    std::shared_ptr<FakeEndpoint> asSeenByPeer = std::make_shared<FakeEndpoint>("peer");
    std::atomic<bool> cut{false};      // drop everything sent
    std::atomic<bool> failSend{false}; // ...and report the transport closed
    std::atomic<int> opens{0};
    Signal *signal = nullptr;
    base::Error failReceive;         // returned once by the receive function when set
    base::Error failOpen;            // returned by Open when set
    // Indexes match those of sent_; -1 stands for an endpoint that is not a FakeEndpoint.
    std::vector<int> clearSrcAtSend; // the endpoint's ClearSrc count at each message sent
    std::atomic<int> receiveCalls{0};

    base::Result<BindOpening> Open(uint16_t port) override {
        std::lock_guard lk(mu_);
        if (failOpen)
            return failOpen;
        open_ = true;
        ++opens;
        BindOpening o;
        o.port = port ? port : 40000;
        o.fns.push_back([this](std::span<std::span<uint8_t>> bufs, std::span<std::size_t> sizes,
                               std::span<EndpointPtr> eps) -> base::Result<int> {
            ++receiveCalls;
            std::unique_lock lk(mu_);
            // Looked at only on entry: an error set while a receive is already blocked below comes
            // out on the next call, so a test delivers a message to wake the blocked one. Clearing
            // it lets the retry receive normally.
            if (failReceive) {
                auto e = failReceive;
                failReceive = {};
                return e;
            }
            cv_.wait(lk, [&] { return !open_ || !inbox_.empty(); });
            // Closing wins over queued messages. They stay in inbox_ and are handed out after the
            // next Open.
            if (!open_)
                return ErrNetClosed;
            int n = 0;
            // Takes what is queued, up to one slot each: with 8 slots and 10 messages, this call
            // returns 8 and the next 2. Each slot must be large enough for its message, as the
            // copy does not check.
            while (!inbox_.empty() && n < static_cast<int>(bufs.size())) {
                auto &[msg, ep] = inbox_.front();
                std::copy(msg.begin(), msg.end(), bufs[n].begin());
                sizes[n] = msg.size();
                eps[n] = ep;
                inbox_.pop_front();
                ++n;
            }
            lk.unlock();
            if (signal)
                signal->Notify();
            return n;
        });
        return o;
    }
    base::Error Close() override {
        {
            std::lock_guard lk(mu_);
            open_ = false;
        }
        cv_.notify_all();
        return {};
    }
    base::Error SetMark(uint32_t) override { return {}; }
    base::Error Send(std::span<const std::span<const uint8_t>> bufs,
                     const EndpointPtr &ep) override {
        auto *fe = dynamic_cast<FakeEndpoint *>(ep.get());
        for (auto &b : bufs) {
            {
                std::lock_guard lk(mu_);
                sent_.emplace_back(b.begin(), b.end());
                clearSrcAtSend.push_back(fe ? fe->clearSrc.load() : -1);
            }
            // mu_ is free again here because Deliver locks the peer's mutex. Two binds sending to
            // each other while holding their own could deadlock. The message is already in sent_,
            // so Sent() also lists what cut or failSend kept from the peer.
            if (!cut && !failSend && peer)
                peer->Deliver(Bytes(b.begin(), b.end()), asSeenByPeer);
        }
        if (signal)
            signal->Notify();
        if (failSend)
            return ErrNetClosed;
        return {};
    }
    base::Result<EndpointPtr> ParseEndpoint(std::string_view s) override {
        if (s == "bad")
            return base::Errorf("unparsable");
        auto ep = std::make_shared<FakeEndpoint>(std::string(s));
        lastParsed = ep;
        return EndpointPtr(ep);
    }
    int BatchSize() override { return 8; }

    void Deliver(Bytes msg, EndpointPtr from) {
        {
            std::lock_guard lk(mu_);
            // A closed bind drops the message silently, as happens to a datagram sent to a port
            // nobody listens on.
            if (!open_)
                return;
            inbox_.emplace_back(std::move(msg), std::move(from));
        }
        cv_.notify_all();
    }
    std::vector<Bytes> Sent() {
        std::lock_guard lk(mu_);
        return sent_;
    }
    std::vector<int> ClearSrcAtSend() {
        std::lock_guard lk(mu_);
        return clearSrcAtSend;
    }
    std::shared_ptr<FakeEndpoint> lastParsed;

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
    std::deque<std::pair<Bytes, EndpointPtr>> inbox_;
    std::vector<Bytes> sent_;
};

class FakeTun : public TunDevice {
  public:
    Signal *signal = nullptr;
    base::Error readError; // returned by Read once set (after queued packets)

    int File() override { return -1; }
    base::Result<int> Read(std::span<std::span<uint8_t>> bufs, std::span<std::size_t> sizes,
                           std::size_t offset) override {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return closed_ || !out_.empty() || readError; });
        // Order matters: closing comes first, then queued packets, then readError. readError is
        // not cleared, so later reads keep failing once the queue is empty.
        if (closed_)
            return ErrFileClosed;
        if (out_.empty())
            return readError;
        auto p = std::move(out_.front());
        out_.pop_front();
        // The first offset bytes are left to the caller and are not counted in the size: a 28-byte
        // packet at offset 16 fills bytes 16 to 43 and reports 28.
        std::copy(p.begin(), p.end(), bufs[0].begin() + offset);
        sizes[0] = p.size();
        return 1;
    }
    base::Result<int> Write(std::span<std::span<uint8_t>> bufs, std::size_t offset) override {
        {
            std::unique_lock lk(mu_);
            // closed_ also ends the wait, so a device can shut down while the test still holds
            // writes.
            cv_.wait(lk, [&] { return !holdWrites_ || closed_; });
            for (auto &b : bufs)
                written_.emplace_back(b.begin() + offset, b.end());
        }
        if (signal)
            signal->Notify();
        return static_cast<int>(bufs.size());
    }
    base::Result<int> MTU() override { return 1420; }
    base::Result<std::string> Name() override { return std::string("fake0"); }
    BoundedQueue<int> &Events() override { return events_; }
    base::Error Close() override {
        {
            std::lock_guard lk(mu_);
            closed_ = true;
        }
        cv_.notify_all();
        return {};
    }
    int BatchSize() override { return 1; }

    void Inject(Bytes p) {
        {
            std::lock_guard lk(mu_);
            out_.push_back(std::move(p));
        }
        cv_.notify_all();
    }
    // While held, writes wait (a slow consumer behind the TUN).
    void HoldWrites(bool hold) {
        {
            std::lock_guard lk(mu_);
            holdWrites_ = hold;
        }
        cv_.notify_all();
    }
    void FailReads(base::Error e) {
        {
            std::lock_guard lk(mu_);
            readError = std::move(e);
        }
        cv_.notify_all();
    }
    std::vector<Bytes> Written() {
        std::lock_guard lk(mu_);
        return written_;
    }
    std::size_t WrittenCount() {
        std::lock_guard lk(mu_);
        return written_.size();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Bytes> out_;
    std::vector<Bytes> written_;
    bool closed_ = false;
    bool holdWrites_ = false;
    BoundedQueue<int> events_{kTunEventQueue};
};

// Collects log lines.
struct LogSink {
    std::mutex mu;
    std::vector<std::string> lines;
    Signal *signal = nullptr;
    // Both levels feed the same list. The callbacks capture this, so the sink must outlive every
    // logger made from it.
    Logger Make() {
        Logger l;
        auto add = [this](const std::string &m) {
            {
                std::lock_guard lk(mu);
                lines.push_back(m);
            }
            if (signal)
                signal->Notify();
        };
        l.verbose = add;
        l.error = add;
        return l;
    }
    bool Has(const std::string &needle) {
        std::lock_guard lk(mu);
        for (auto &l : lines)
            if (l.find(needle) != std::string::npos)
                return true;
        return false;
    }
};

} // namespace oxa::wireguard::testing
