/*
 * Carries messages over one SCTP association by running a usrsctp socket whose packets travel
 * through a DatagramTransport. Incoming packets pass input, which checks them and takes out
 * answers to MTU probes before usrsctp sees the rest; what usrsctp reports comes back through
 * received and writable, which queue user callbacks on deferred_ so that they run after usrsctp
 * has returned. Send and ResetStream go the other way, and usrsctp's packets leave through output.
 * Make comes first, then Start once; state_ moves through connecting and connected and ends in
 * closed or failed. Timers drive stall checks, reset retries and probing until teardown cancels
 * them.
 */
#include "webrtc/sctp/association.h"

#include "base/log.h"
#include "crypto/random.h"
#include "webrtc/sctp/packet.h"
#include "webrtc/sctp/probe_packet.h"
#include "webrtc/sctp/usrsctp_glue.h"

#include <boost/asio/post.hpp>
#include <usrsctp.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace oxa::webrtc::sctp {

// Returned when usrsctp would block. The refused message is not kept, so the caller must send it
// again, and onWritable tells when to try.
const base::Error ErrSendBufferFull = base::Error::New("sctp: send buffer full, message dropped");
const base::Error ErrNotConnected = base::Error::New("sctp: association not connected");
// Send returns this for an empty message as well as for one above config_.remoteMaxMessageSize.
const base::Error ErrMessageTooLarge =
    base::Error::New("sctp: message larger than the peer accepts");
const base::Error ErrStalled = base::Error::New("sctp: association stalled");

namespace {

// Room for a burst of small messages between two deliveries; beyond it a message is dropped
// (counted) rather than letting a flooding peer grow our memory.
constexpr std::size_t kEventQueue = 8192;
// usrsctp's receive window: enough for a few round trips of full-rate traffic.
constexpr int kReceiveBuffer = 1 << 20;
// The watchdog is asked only this often, so a stalled association can stay up for about one
// interval past the limit.
constexpr auto kStallCheckInterval = std::chrono::seconds(1);
// A reset is refused while another one on the association is in flight (RFC 6525 §5.1.1).
constexpr auto kResetRetry = std::chrono::milliseconds(50);
constexpr std::size_t kCommonHeader = kCommonHeaderSize;

// Marks a call into usrsctp, which may call back into the association before it returns.
class InUsrsctp {
  public:
    // A depth rather than a flag, because calls nest: connect raises it to 1, a Send made from a
    // callback under it to 2, and when that Send returns the depth is 1 again, so Close still
    // knows usrsctp is on the stack.
    explicit InUsrsctp(int &depth) : depth_(depth) { ++depth_; }
    ~InUsrsctp() { --depth_; }
    // A copy would lower the depth a second time and let Close tear down while usrsctp is still
    // running.
    InUsrsctp(const InUsrsctp &) = delete;
    InUsrsctp &operator=(const InUsrsctp &) = delete;

  private:
    int &depth_;
};

// AF_CONN addresses carry an opaque pointer instead of an IP address. Here it is the glue id cast
// to a pointer, a key that must never be dereferenced.
sockaddr_conn connAddr(std::uintptr_t id, std::uint16_t port) {
    sockaddr_conn a{};
    a.sconn_family = AF_CONN;
    a.sconn_port = htons(port);
    a.sconn_addr = reinterpret_cast<void *>(id);
    return a;
}

// Hands data to the association in one of two forms: the first callable reads usrsctp's buffer in
// place, the second builds a function that owns a copy, since the buffer is freed before this
// callback returns.
int receiveCb(struct socket *, union sctp_sockstore, void *data, std::size_t len,
              struct sctp_rcvinfo info, int flags, void *ulp) {
    auto id = reinterpret_cast<std::uintptr_t>(ulp);
    std::uint16_t sid = info.rcv_sid;
    // usrsctp leaves the payload protocol id in network byte order, while the stream id is already
    // in host order.
    std::uint32_t ppid = ntohl(info.rcv_ppid);
    glue::OnOwner(
        id, [&](Association &a) { a.received(data, len, sid, ppid, flags); },
        [&] {
            std::vector<std::uint8_t> copy;
            if (data)
                copy.assign(static_cast<std::uint8_t *>(data),
                            static_cast<std::uint8_t *>(data) + len);
            // Null data means the association has ended. It is recorded apart from the copy
            // because an empty vector cannot tell that case from a message of no bytes.
            bool gone = !data;
            return std::function<void(Association &)>(
                [copy = std::move(copy), gone, sid, ppid, flags](Association &a) {
                    a.received(gone ? nullptr : copy.data(), copy.size(), sid, ppid, flags);
                });
        });
    std::free(data); // the callback owns the buffer
    return 1;
}

// usrsctp calls this when enough send buffer space is free, which can happen without any send
// having been refused; writable filters those calls out.
int sendCb(struct socket *, std::uint32_t, void *ulp) {
    auto id = reinterpret_cast<std::uintptr_t>(ulp);
    glue::OnOwner(
        id, [](Association &a) { a.writable(); },
        [] { return std::function<void(Association &)>([](Association &a) { a.writable(); }); });
    return 0;
}

} // namespace

// The later initialisers read config_, not the parameter, which has been moved from by then.
Association::Association(boost::asio::io_context &io, std::shared_ptr<DatagramTransport> lower,
                         Config config)
    : io_(io), lower_(std::move(lower)), config_(std::move(config)), deferred_(io),
      watchdog_(config_.stallLimit), onStallCheck_(io), onResetRetry_(io), onProbeDue_(io),
      appliedMtu_(config_.pathMtu) {}

// Creation is split from Start because weak_from_this, which Start and the timers use, works only
// once a shared_ptr owns the object.
std::shared_ptr<Association> Association::Make(boost::asio::io_context &io,
                                               std::shared_ptr<DatagramTransport> lower,
                                               Config config) {
    std::shared_ptr<Association> a(new Association(io, std::move(lower), config));
    std::weak_ptr<Association> weak = a;
    // The association owns lower_, so a strong reference in lower_'s callback would form a cycle
    // and keep both alive.
    a->lower_->onReceive = [weak](std::span<const std::uint8_t> p) {
        if (auto self = weak.lock())
            self->input(p);
    };
    return a;
}

// Covers an association dropped without Close; after an earlier teardown there is no socket or id
// left to release.
Association::~Association() {
    teardown();
}

// Success means only that the handshake has begun; its outcome arrives through onStateChange. A
// failure here is reported by the return value alone, and it leaves the state closed, so the same
// object cannot be started again.
base::Error Association::Start() {
    if (state_ != State::created)
        return base::Error::New("sctp: association already started");
    // The id must exist before the socket, which receives it as the argument for its callbacks,
    // and before the addresses built from it.
    id_ = glue::Register(io_, weak_from_this(), this);
    usrsctp_register_address(reinterpret_cast<void *>(id_));
    sock_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, receiveCb, sendCb,
                           std::uint32_t(kSendBuffer / 2), reinterpret_cast<void *>(id_));
    if (!sock_) {
        teardown();
        return base::Errorf("sctp: cannot create socket: {}", std::strerror(errno));
    }
    int on = 1;
    linger lg{1, 0}; // close aborts: the peer learns at once, nothing lingers in usrsctp
    sctp_assoc_value reset{SCTP_ALL_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
    sctp_initmsg init{};
    init.sinit_num_ostreams = kStreams;
    init.sinit_max_instreams = kStreams;
    int rcvbuf = kReceiveBuffer, sndbuf = int(kSendBuffer);
    // The chain stops at the first failing call, and the event loop and bind below are skipped as
    // well, so errno still describes that failure when the error is built.
    bool ok = usrsctp_set_non_blocking(sock_, 1) == 0 &&
              usrsctp_setsockopt(sock_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) == 0 &&
              usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on) == 0 &&
              usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on) == 0 &&
              usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset,
                                 sizeof reset) == 0 &&
              usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init) == 0 &&
              usrsctp_setsockopt(sock_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) == 0 &&
              usrsctp_setsockopt(sock_, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf) == 0;
    for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SEND_FAILED_EVENT,
                               SCTP_STREAM_CHANGE_EVENT, SCTP_SENDER_DRY_EVENT}) {
        sctp_event ev{};
        ev.se_assoc_id = SCTP_ALL_ASSOC;
        ev.se_on = 1;
        ev.se_type = type;
        ok = ok && usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_EVENT, &ev, sizeof ev) == 0;
    }
    // Both ends use the same id and differ only in port, since the id stands for the whole link
    // and not for one side of it.
    auto local = connAddr(id_, config_.localPort), remote = connAddr(id_, config_.remotePort);
    ok = ok && usrsctp_bind(sock_, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0;
    if (!ok) {
        // Built before teardown, whose own calls may overwrite errno.
        auto err = base::Errorf("sctp: cannot set up socket: {}", std::strerror(errno));
        teardown();
        return err;
    }
    // Set before connecting because usrsctp sends its INIT from inside the call, and input drops
    // whatever arrives in any state other than connecting or connected.
    state_ = State::connecting;
    int r, e;
    {
        InUsrsctp in(inUsrsctp_);
        r = usrsctp_connect(sock_, reinterpret_cast<sockaddr *>(&remote), sizeof remote);
        e = errno;
    }
    // The socket is non-blocking, so EINPROGRESS is the normal result of a handshake that has
    // started.
    if (r != 0 && e != EINPROGRESS) {
        teardown();
        return base::Errorf("sctp: connect failed: {}", std::strerror(e));
    }
    return {};
}

void Association::input(std::span<const std::uint8_t> p) {
    if (state_ != State::connecting && state_ != State::connected)
        return;
    if (p.size() < kCommonHeader)
        return;
    // usrsctp does not check it (its CRC32c is off, see the glue).
    if (!ChecksumValid(p)) {
        ++stats_.badChecksums;
        return;
    }
    // Noted before usrsctp takes the packet, so the watchdog can compare data that arrived with
    // messages that came out.
    if (CarriesData(p))
        watchdog_.OnDataChunkArrived(StallWatchdog::Clock::now());
    // A callback under usrsctp may drop the last outside reference. This one is declared before
    // the InUsrsctp guard and so outlives it, and the guard's destructor still has a counter to
    // lower.
    auto keep = shared_from_this();
    // Declared at this level because p may be pointed at it below and must stay valid until
    // usrsctp has read the packet.
    std::vector<std::uint8_t> rest;
    if (probeAnswered(p, rest)) {
        // Run at once, so that a confirmed size is applied and the next probe leaves without
        // waiting for the timer.
        runProbes();
        if (rest.empty())
            return;
        p = rest;
    }
    InUsrsctp in(inUsrsctp_);
    usrsctp_conninput(reinterpret_cast<void *>(id_), p.data(), p.size(), 0);
}

void Association::output(std::span<const std::uint8_t> packet) {
    // sock_ stays set while usrsctp_close runs, which is what lets the final ABORT through here.
    if (!lower_ || !sock_)
        return;
    // Probes go out under the peer's tag; usrsctp's packets carry it once the handshake
    // has given it one (an INIT has none).
    if (auto tag = PeerTag(packet))
        peerTag_ = *tag;
    lower_->Send(packet);
}

// Joins the pieces of a message per stream until MSG_EOR marks the last one, then queues the whole
// message. It runs under usrsctp, so it calls no user code itself.
void Association::received(const void *data, std::size_t len, std::uint16_t stream,
                           std::uint32_t ppid, int flags) {
    if (!sock_)
        return;
    if (!data) { // the association is gone
        // An empty notification is the internal sign for an association that has ended; it takes
        // the same queue as real ones and so keeps its place behind earlier messages.
        defer([](Association &a) { a.notification({}); });
        return;
    }
    auto bytes = static_cast<const std::uint8_t *>(data);
    if (flags & MSG_NOTIFICATION) {
        defer([n = std::vector<std::uint8_t>(bytes, bytes + len)](Association &a) {
            a.notification(n);
        });
        return;
    }
    auto &buf = partial_[stream];
    // Once a message passes kMaxMessageSize its stream is marked and its remaining pieces are
    // skipped. If the limit is reached at the third of five pieces, pieces four and five are
    // ignored, and the fifth, carrying MSG_EOR, counts one drop and clears the mark for the next
    // message.
    if (!overflowed_.count(stream)) {
        if (buf.size() + len > kMaxMessageSize) {
            overflowed_.insert(stream);
            buf = {};
        } else {
            buf.insert(buf.end(), bytes, bytes + len);
        }
    }
    if (!(flags & MSG_EOR))
        return;
    // Told before the drop checks: usrsctp did complete a message, so the association is making
    // progress even if the message is discarded below.
    watchdog_.OnMessageDelivered(StallWatchdog::Clock::now());
    if (overflowed_.erase(stream)) {
        ++stats_.receiveDropped;
        partial_.erase(stream);
        return;
    }
    // buf refers into partial_, so its contents must be moved out before the entry is erased.
    auto msg = std::move(buf);
    partial_.erase(stream);
    // Only messages are refused when the queue is full. Notifications are queued regardless, so a
    // flood of data cannot hide a state change or a stream reset.
    if (deferred_.Pending() >= kEventQueue) {
        ++stats_.receiveDropped;
        return;
    }
    defer([stream, ppid = Ppid(ppid), msg = std::move(msg)](Association &a) mutable {
        if (a.onMessage)
            a.onMessage(stream, ppid, std::move(msg));
    });
}

// Fires once per spell of refusals: Send sets refused_, the first call here clears it, and later
// calls do nothing until another send is refused.
void Association::writable() {
    if (!refused_ || !sock_)
        return;
    refused_ = false;
    defer([](Association &a) {
        if (a.onWritable)
            a.onWritable();
    });
}

// Held for its run: a callback may drop the last reference to the association and still
// return into it. Once a callback has closed it, nothing else reaches user code.
template <class F> void Association::defer(F f) {
    // The queue belongs to the association, so a strong reference in a queued function would make
    // the association keep itself alive.
    deferred_.Defer([weak = weak_from_this(), f = std::move(f)]() mutable {
        if (auto a = weak.lock(); a && a->sock_)
            f(*a);
    });
}

// Runs from the deferred queue, outside usrsctp, so the user callbacks made here may close the
// association directly.
void Association::notification(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        setState(State::closed);
        teardown();
        return;
    }
    sctp_notification n{};
    // Copied into a zeroed union because the byte vector promises no suitable alignment, and an
    // event may be shorter than the union or, with a long stream list, longer.
    std::memcpy(&n, bytes.data(), std::min(bytes.size(), sizeof n));
    if (bytes.size() < sizeof n.sn_header)
        return;
    switch (n.sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE:
        switch (n.sn_assoc_change.sac_state) {
        case SCTP_COMM_UP:
            onConnected();
            break;
        case SCTP_COMM_LOST:
        case SCTP_SHUTDOWN_COMP:
            // The state is reported before teardown, which sets closed itself; in the reverse
            // order setState would see no change and the callback would never run.
            setState(State::closed);
            teardown();
            break;
        case SCTP_CANT_STR_ASSOC:
            setState(State::failed, base::Error::New("sctp: cannot start association"));
            teardown();
            break;
        default:
            break;
        }
        break;
    case SCTP_STREAM_RESET_EVENT: {
        auto flags = n.sn_strreset_event.strreset_flags;
        // Stream ids fill the rest of the event at two bytes each, so six bytes after the fixed
        // part give a count of 3.
        std::size_t count =
            (bytes.size() - offsetof(sctp_stream_reset_event, strreset_stream_list)) / 2;
        for (std::size_t i = 0; i < count; ++i) {
            std::uint16_t sid;
            std::memcpy(
                &sid,
                bytes.data() + offsetof(sctp_stream_reset_event, strreset_stream_list) + 2 * i, 2);
            // A refused outgoing reset is one of ours and goes back into the pending set, to be
            // asked for again after the loop. A refused incoming one is passed over.
            if (flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) {
                if (flags & SCTP_STREAM_RESET_OUTGOING_SSN)
                    pendingResets_.insert(sid);
                continue;
            }
            // One event can carry both direction flags, in which case both callbacks run for the
            // same stream.
            if ((flags & SCTP_STREAM_RESET_INCOMING_SSN) && onIncomingReset)
                onIncomingReset(sid);
            if ((flags & SCTP_STREAM_RESET_OUTGOING_SSN) && onOutgoingReset)
                onOutgoingReset(sid);
        }
        if (!pendingResets_.empty())
            retryResets();
        break;
    }
    case SCTP_SENDER_DRY_EVENT:
        if (onSenderDry)
            onSenderDry();
        break;
    default:
        break; // SEND_FAILED: an abandoned unreliable message is no news
    }
}

// The state check makes this run once, even if usrsctp reports the association up again.
void Association::onConnected() {
    if (state_ != State::connecting)
        return;
    // DTLS carries each SCTP packet in one record, and usrsctp cannot learn what the path
    // beyond takes (its discovery needs ICMP), so it starts at what one record holds at the
    // link MTU every path carries, and our probes raise it.
    applyMtu(config_.pathMtu);
    // The MTU is set first because this callback may send at once. It may also close the
    // association, which is why checkStall, retryResets and the probing condition each look at the
    // state again.
    setState(State::connected);
    checkStall();
    // Sends resets that were requested before the association was up.
    retryResets();
    if (!config_.pmtuLadder.empty() && state_ == State::connected) {
        pmtu_.emplace(config_.pathMtu, config_.pmtuLadder, config_.pmtuTimers, [] {
            std::uint64_t n;
            crypto::RandomBytes({reinterpret_cast<std::uint8_t *>(&n), sizeof n});
            return n;
        });
        pmtu_->Start(PathMtuDiscovery::Clock::now());
        runProbes();
    }
}

// Gives usrsctp's estimate for the path to the peer, or nothing while unconnected or when the
// query fails.
std::optional<std::chrono::milliseconds> Association::SmoothedRtt() const {
    if (state_ != State::connected || !sock_)
        return std::nullopt;
    sctp_paddrinfo info{};
    auto remote = connAddr(id_, config_.remotePort);
    std::memcpy(&info.spinfo_address, &remote, sizeof remote);
    socklen_t len = sizeof info;
    if (usrsctp_getsockopt(sock_, IPPROTO_SCTP, SCTP_GET_PEER_ADDR_INFO, &info, &len) != 0)
        return std::nullopt;
    return std::chrono::milliseconds(info.spinfo_srtt);
}

// Takes the full packet size, common header included. For an mtu of 1200 usrsctp is told 1188 and
// builds packets of up to 1200 bytes.
void Association::applyMtu(std::size_t mtu) {
    sctp_paddrparams pp{};
    auto remote = connAddr(id_, config_.remotePort);
    std::memcpy(&pp.spp_address, &remote, sizeof remote);
    pp.spp_flags = SPP_PMTUD_DISABLE;
    // usrsctp counts an AF_CONN path MTU without the common header: told m, it sends
    // packets of up to m + 12 bytes (measured), which at m = DataMtu overflowed the record.
    // Raising it lets single-chunk packets grow; messages it fragments keep the fragment
    // size of the smallest MTU it was ever given, so they still fit every size we use.
    pp.spp_pathmtu = std::uint32_t(mtu - kCommonHeader);
    int r, e;
    {
        InUsrsctp in(inUsrsctp_);
        r = usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &pp, sizeof pp);
        e = errno;
    }
    if (r != 0) {
        base::Log().Warn("sctp: cannot set path MTU", {{"errno", e}});
        return;
    }
    // Changed only on success, so after a failure the next runProbes still sees a difference and
    // applies the size again.
    appliedMtu_ = mtu;
}

// Returns true if the packet held an answer to a probe, and then leaves in rest the packet without
// that chunk, so that anything bundled with it still reaches usrsctp.
bool Association::probeAnswered(std::span<const std::uint8_t> p, std::vector<std::uint8_t> &rest) {
    if (!pmtu_)
        return false;
    auto ack = FindProbeAck(p);
    if (!ack)
        return false;
    // Ours whether or not it is still awaited: usrsctp never sent this heartbeat.
    if (pmtu_->OnAck(ack->nonce, ack->size, PathMtuDiscovery::Clock::now()))
        ++stats_.probesAnswered;
    rest = WithoutChunk(p, ack->chunkOffset, ack->chunkLength);
    return true;
}

// The one place that advances probing, reached from onConnected, from an answered probe and from
// its own timer. It sends what is due, applies the resulting MTU and sets the timer for the next
// deadline.
void Association::runProbes() {
    if (!pmtu_ || !sock_ || state_ != State::connected)
        return;
    auto now = PathMtuDiscovery::Clock::now();
    while (auto probe = pmtu_->Poll(now)) {
        // Without the peer's tag yet the probe counts as lost and is tried again.
        if (!peerTag_)
            continue;
        ++stats_.probesSent;
        // Goes straight to the lower transport; usrsctp takes no part in probes.
        lower_->Send(BuildProbe({config_.localPort, config_.remotePort, peerTag_}, probe->nonce,
                                probe->size));
    }
    // Covers both directions: a larger size that was confirmed and a return to the base size.
    if (pmtu_->Mtu() != appliedMtu_)
        applyMtu(pmtu_->Mtu());
    if (auto st = pmtu_->state(); st != reportedPmtu_) {
        reportedPmtu_ = st;
        if (st == PathMtuDiscovery::State::searchComplete)
            base::Log().Info("sctp: path MTU search complete",
                             {{"mtu", appliedMtu_}, {"answered", stats_.probesAnswered}});
        else if (st == PathMtuDiscovery::State::fellBack)
            base::Log().Warn("sctp: path MTU confirmations lost; back to the base size",
                             {{"mtu", appliedMtu_}});
    }
    auto due = pmtu_->NextDeadline();
    if (!due) {
        onProbeDue_.cancel();
        return;
    }
    // Setting a new expiry cancels the earlier wait, whose handler then gets an error and does
    // nothing, so repeated calls leave one live wait.
    onProbeDue_.expires_at(*due);
    onProbeDue_.async_wait([weak = weak_from_this()](const boost::system::error_code &ec) {
        if (auto a = weak.lock(); a && !ec)
            a->runProbes();
    });
}

// Either the whole message is accepted or it is counted as dropped and an error is returned;
// nothing is queued here for later.
base::Error Association::Send(std::uint16_t stream, Ppid ppid,
                              std::span<const std::uint8_t> message, const SendOptions &o) {
    if (state_ != State::connected) {
        ++stats_.sendDropped;
        return ErrNotConnected;
    }
    if (message.empty() || message.size() > config_.remoteMaxMessageSize) {
        ++stats_.sendDropped;
        return ErrMessageTooLarge;
    }
    sctp_sendv_spa spa{};
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = stream;
    // SCTP_EOR marks the message as complete with this single call.
    spa.sendv_sndinfo.snd_flags = SCTP_EOR | (o.unordered ? SCTP_UNORDERED : 0);
    spa.sendv_sndinfo.snd_ppid = htonl(std::uint32_t(ppid));
    // usrsctp takes one partial reliability policy, so maxRetransmits wins when both are set. The
    // test is for presence, not value: maxRetransmits of 0 still selects the policy and means no
    // retransmission at all.
    if (o.maxRetransmits || o.maxPacketLifeTime) {
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        spa.sendv_prinfo.pr_policy = o.maxRetransmits ? SCTP_PR_SCTP_RTX : SCTP_PR_SCTP_TTL;
        spa.sendv_prinfo.pr_value = o.maxRetransmits ? *o.maxRetransmits : *o.maxPacketLifeTime;
    }
    // usrsctp may send packets during the call, and a callback beneath that may release the
    // association; the counter and statistics are used afterwards.
    auto keep = shared_from_this();
    ssize_t r;
    int e;
    {
        InUsrsctp in(inUsrsctp_);
        r = usrsctp_sendv(sock_, message.data(), message.size(), nullptr, 0, &spa, sizeof spa,
                          SCTP_SENDV_SPA, 0);
        e = errno;
    }
    auto now = StallWatchdog::Clock::now();
    if (r >= 0) {
        watchdog_.OnSendAccepted(now);
        return {};
    }
    ++stats_.sendDropped;
    // A full buffer is the one failure that arms onWritable and is reported to the watchdog as a
    // refusal; other errors are simply returned.
    if (e == EWOULDBLOCK || e == EAGAIN) {
        refused_ = true;
        watchdog_.OnSendRefused(now);
        return ErrSendBufferFull;
    }
    return base::Errorf("sctp: send failed: {}", std::strerror(e));
}

// Allowed before the association is up: the stream stays pending until onConnected sends the
// request.
void Association::ResetStream(std::uint16_t stream) {
    pendingResets_.insert(stream);
    retryResets();
}

// Asks for all pending streams in one request, since a second request would be refused while the
// first is in flight.
void Association::retryResets() {
    if (state_ != State::connected || pendingResets_.empty())
        return;
    // The id list follows the fixed struct in the same buffer: three streams need its size plus
    // six bytes.
    std::vector<std::uint8_t> buf(sizeof(sctp_reset_streams) + 2 * pendingResets_.size());
    auto *rs = reinterpret_cast<sctp_reset_streams *>(buf.data());
    rs->srs_assoc_id = SCTP_ALL_ASSOC;
    rs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    rs->srs_number_streams = std::uint16_t(pendingResets_.size());
    std::size_t i = 0;
    for (auto s : pendingResets_)
        rs->srs_stream_list[i++] = s;
    int r, e;
    {
        InUsrsctp in(inUsrsctp_);
        r = usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, buf.data(),
                               socklen_t(buf.size()));
        e = errno;
    }
    if (r == 0) {
        // Accepted is not yet done: the result comes as a stream reset event, and a denied stream
        // is put back into the set there.
        pendingResets_.clear();
        return;
    }
    // These errors mean a reset cannot be taken just now, so the set is kept and the timer tries
    // again. Any other error would only repeat, so the set is dropped.
    if (e != EAGAIN && e != EALREADY && e != EBUSY && e != EINPROGRESS) {
        base::Log().Warn("sctp: stream reset refused", {{"errno", e}});
        pendingResets_.clear();
        return;
    }
    onResetRetry_.expires_after(kResetRetry);
    onResetRetry_.async_wait([weak = weak_from_this()](const boost::system::error_code &ec) {
        if (auto a = weak.lock(); a && !ec)
            a->retryResets();
    });
}

// Keeps itself going by setting its timer again, and ends as soon as the state is no longer
// connected.
void Association::checkStall() {
    if (state_ != State::connected)
        return;
    if (watchdog_.Stalled(StallWatchdog::Clock::now())) {
        base::Log().Warn("sctp association stalled; failing it");
        setState(State::failed, ErrStalled);
        teardown();
        return;
    }
    onStallCheck_.expires_after(kStallCheckInterval);
    onStallCheck_.async_wait([weak = weak_from_this()](const boost::system::error_code &ec) {
        if (auto a = weak.lock(); a && !ec)
            a->checkStall();
    });
}

// Closed and failed are final: no later change is reported, so the user sees at most one ending.
void Association::setState(State s, base::Error err) {
    if (state_ == s || state_ == State::closed || state_ == State::failed)
        return;
    state_ = s;
    if (onStateChange) {
        // Copied because the callback may call Close, which clears onStateChange while the
        // function is still running.
        auto cb = onStateChange;
        cb(s, std::move(err));
    }
}

void Association::Close() {
    // Callbacks are cleared first, so a caller that closes the association hears nothing more, not
    // even the change to closed.
    onStateChange = nullptr;
    onMessage = nullptr;
    onIncomingReset = onOutgoingReset = nullptr;
    onWritable = nullptr;
    onSenderDry = nullptr;
    if (inUsrsctp_ > 0) {
        // Called from under usrsctp (a lower layer's callback): close once it has returned.
        // Not through deferred_: this handler holds the association, which must not end
        // under usrsctp either, and the deferrer's queue belongs to the association.
        boost::asio::post(io_, [self = shared_from_this()] { self->teardown(); });
        return;
    }
    teardown();
}

// May run more than once, as after Close and again from the destructor: the socket and the id are
// each released only while set.
void Association::teardown() {
    onStallCheck_.cancel();
    onResetRetry_.cancel();
    onProbeDue_.cancel();
    // A failure stays visible as failed. The state changes before the socket closes, so a packet
    // arriving during the close is dropped by input.
    if (state_ != State::failed)
        state_ = State::closed;
    if (sock_) {
        auto *s = sock_;
        usrsctp_close(s); // sends ABORT through output() while still registered
        sock_ = nullptr;
    }
    if (id_) {
        // The address and id go only after the socket, because the close above still sends through
        // them.
        usrsctp_deregister_address(reinterpret_cast<void *>(id_));
        glue::Unregister(id_);
        id_ = 0;
    }
    if (lower_)
        lower_->onReceive = nullptr;
    // Discards callbacks not yet run, so messages still queued at this point are not delivered.
    deferred_.Clear();
    partial_.clear();
}

} // namespace oxa::webrtc::sctp
