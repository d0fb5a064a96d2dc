/*
 * Runs one connection that carries many streams. Received bytes pass through the parser into a
 * waiting read or the stream's buffer, while stream data and control frames gather in one output
 * queue that is written a batch at a time. Session's asynchronous calls are posted to the core's
 * strand, where timers and transport callbacks run too, so stream state is changed without locks;
 * user handlers are posted to the executor instead. Flow control ties both directions together,
 * since reading frees receive window and a peer's update resumes a stalled write. A session ends
 * through fail, which settles pending work before the transport closes, at once or after a last
 * flush.
 */
#include "yamux/session.h"

#include "asio/io.h"
#include "base/log.h"
#include "yamux/session_core.h"

#include <boost/asio/bind_executor.hpp>

#include <algorithm>
#include <cassert>
#include <future>

namespace oxa::yamux {

const base::Error ErrSessionShutdown = base::Error::New("session shutdown");
const base::Error ErrTimeout = base::Error::New("i/o deadline reached");
const base::Error ErrKeepAliveTimeout = base::Error::New("keepalive timeout");
const base::Error ErrConnectionWriteTimeout = base::Error::New("connection write timeout");
const base::Error ErrRemoteGoAway = base::Error::New("remote end is not accepting connections");
const base::Error ErrStreamsExhausted = base::Error::New("streams exhausted");
const base::Error ErrRecvWindowExceeded = base::Error::New("recv window exceeded");
const base::Error ErrDuplicateStream = base::Error::New("duplicate stream initiated");

namespace {
const base::Error errProtocol = base::Error::New("yamux protocol error");
const base::Error errInternal = base::Error::New("internal error");
const base::Error errUnexpectedGoAway = base::Error::New("unexpected go away received");
const base::Error errInvalidStreamID = base::Error::New("invalid stream id");

// Transport reads: a quarter of the pipe buffer the fd transport asks for, so that a
// busy pipe drains in a few calls and each handover between threads carries a lot.
constexpr std::size_t kReadChunk = std::size_t{256} << 10;
// Payload of one data frame: bigger writes are split so that other streams' frames
// (and window updates) are not stuck behind one long frame.
constexpr std::size_t kMaxDataFrame = std::size_t{64} << 10;
// Bytes queued for the transport before stream writers wait for it to drain: enough to
// keep the transport busy while the next frames are prepared.
constexpr std::size_t kOutputBound = std::size_t{512} << 10;

namespace asio = boost::asio;
using boost::system::error_code;

void logLine(std::string_view s) {
    base::PlainLog(s);
}
} // namespace

base::Error VerifyConfig(const Config &c) {
    if (c.acceptBacklog == 0)
        return base::Error::New("backlog must be positive");
    if (c.enableKeepAlive && c.keepAliveInterval.count() <= 0)
        return base::Error::New("keep-alive interval must be positive");
    if (c.connectionWriteTimeout.count() <= 0)
        return base::Error::New("connection write timeout must be positive");
    // Each stream begins with 262144 bytes already granted to the sender, and grantWindow can only
    // add to that, so a smaller maximum could not be kept.
    if (c.maxStreamWindowSize < kInitialStreamWindow)
        return base::Error::New("maxStreamWindowSize must be at least 262144");
    return {};
}

namespace detail {

// The stream holds the core and streams_ holds the stream. That cycle lasts until removeStream or
// fail takes the stream out of the map. Both timers use the strand, so their handlers never run
// alongside other work on the stream.
StreamState::StreamState(std::shared_ptr<SessionCore> c, std::uint32_t i, StreamPhase p,
                         const asio::strand<asio::any_io_executor> &strand)
    : core(std::move(c)), id(i), phase(p), openTimer(strand), closeTimer(strand) {}

// The client numbers its streams 1, 3, 5 and the server 2, 4, 6, so both ends can open streams at
// the same moment without picking the same id.
SessionCore::SessionCore(std::unique_ptr<Transport> t, asio::any_io_executor e, Config c,
                         bool client)
    : ex(std::move(e)), strand(asio::make_strand(ex)), cfg_(c), client_(client),
      transport_(std::move(t)), nextID_(client ? 1 : 2), rbuf_(kReadChunk), writeTimer_(strand),
      keepAliveTimer_(strand) {}

void SessionCore::Start() {
    asio::post(strand, [self = shared_from_this()] {
        self->readMore();
        self->armKeepAlive();
    });
}

base::Error SessionCore::Err() const {
    std::lock_guard lk(errMu_);
    return err_;
}

// After a plain Close the stored error is empty, which a handler would take for success, so
// ErrSessionShutdown stands in for it.
base::Error SessionCore::acceptError() const {
    auto e = Err();
    return e ? e : ErrSessionShutdown;
}

// Handlers go through ex rather than running in place, so user code is not called in the middle of
// a state change on the strand. On failure s is null and the handler gets an empty stream pointer.
void SessionCore::postHandler(Session::StreamHandler h, base::Error err,
                              std::shared_ptr<StreamState> s) {
    Session::StreamPtr sp;
    if (s)
        sp = yamux::SessionAccess::make(std::move(s), ex);
    asio::post(ex, [h = std::move(h), err = std::move(err), sp = std::move(sp)] { h(err, sp); });
}

// ---- input ----

void SessionCore::readMore() {
    if (closed_)
        return;
    // One read is outstanding at a time: onRead asks for the next one only after it has parsed the
    // whole chunk, because payload spans point into rbuf_. The captured self keeps the buffer
    // alive until the callback.
    transport_->AsyncRead(rbuf_, [self = shared_from_this()](base::Error err, std::size_t n) {
        asio::post(self->strand, [self, err = std::move(err), n] { self->onRead(err, n); });
    });
}

void SessionCore::onRead(base::Error err, std::size_t n) {
    if (closed_)
        return;
    if (err) {
        // A plain end of input is not logged, but it still ends the session.
        if (err != ErrEOF)
            logLine("[ERR] yamux: Failed to read header: " + err.Text());
        fail(err, false);
        return;
    }
    std::span<const std::byte> in(rbuf_.data(), n);
    base::Error perr;
    while (auto ev = parser_.Next(in, perr)) {
        if (ev->isPayload) {
            onPayload(*ev);
        } else {
            switch (ev->header.type) {
            case FrameType::data:
            case FrameType::windowUpdate:
                onStreamHeader(*ev);
                break;
            case FrameType::ping:
                onPing(ev->header);
                break;
            case FrameType::goAway:
                onGoAway(ev->header);
                break;
            }
        }
        // Handling an event may have called fail, which empties the stream table, so the rest of
        // the chunk is abandoned.
        if (closed_)
            return;
    }
    // Next returns nothing both when it needs more bytes and when a header is invalid; only perr
    // tells the two apart.
    if (perr) {
        logLine("[ERR] yamux: " + perr.Text());
        fail(perr, true, kGoAwayProtoErr);
        return;
    }
    readMore();
}

// Handles the header of a data or window update frame. The order matters: SYN may create the
// stream, ACK confirms one we opened, then length is applied to the matching window, and FIN or
// RST comes last. Any payload follows as separate events in onPayload.
void SessionCore::onStreamHeader(const FrameParser::Event &ev) {
    const Header &h = ev.header;
    std::shared_ptr<StreamState> s;
    if (h.Has(kFlagSYN)) {
        s = incomingStream(h.streamID);
    } else if (auto it = streams_.find(h.streamID); it != streams_.end()) {
        s = it->second;
    }
    if (!s) {
        // A stream that is gone (or was refused): its data is dropped. A late frame for a
        // stream we closed is normal; only data is worth a line.
        if (!closed_ && h.type == FrameType::data && h.length > 0)
            logLine(fmt::format("[WARN] yamux: Discarding data for stream: {}", h.streamID));
        return;
    }
    if (h.Has(kFlagACK) && s->phase == StreamPhase::sentSYN) {
        s->phase = StreamPhase::established;
        s->openTimer.cancel();
        // The acknowledgement frees a place for a queued open. With acceptBacklog 2, a third
        // AsyncOpen waits in openWaiters_ until synPending_ falls from 2 to 1. openStream raises
        // the count again, so the loop stops at the limit.
        --synPending_;
        while (!openWaiters_.empty() && synPending_ < cfg_.acceptBacklog) {
            auto w = std::move(openWaiters_.front());
            openWaiters_.pop_front();
            openStream(std::move(w));
        }
    }
    if (h.type == FrameType::data) {
        // The whole frame is charged against the window at its header, before the payload arrives.
        // A frame that uses the window up exactly is still accepted.
        if (h.length > s->recvWindow) {
            logLine(fmt::format("[ERR] yamux: receive window exceeded (stream: {})", s->id));
            fail(ErrRecvWindowExceeded, true, kGoAwayProtoErr);
            return;
        }
        s->recvWindow -= h.length;
        // These bytes have left recvWindow but are not in the buffer yet. Without inflight,
        // grantWindow would take them for free space and promise the peer too much.
        s->inflight = h.length;
    } else if (h.length > 0) {
        // Only a window update gets here, as onRead sends no other type than that and data. A
        // write that stopped on an empty window continues now.
        s->sendWindow += h.length;
        doWrite(s);
    }
    std::uint16_t closing = h.flags & (kFlagFIN | kFlagRST);
    if (ev.last)
        applyCloseFlags(s, closing);
    else
        s->closeFlags = closing; // after the payload, so a reader sees the data first
}

// The stream is looked up again for each piece, since it may have been reset after its header; the
// remaining payload is then skipped while the parser stays in step. inflight drops before deliver,
// so the grant made there counts these bytes only where they end up.
void SessionCore::onPayload(const FrameParser::Event &ev) {
    auto it = streams_.find(ev.header.streamID);
    if (it == streams_.end())
        return;
    auto s = it->second;
    s->inflight -= std::uint32_t(ev.payload.size());
    deliver(s, ev.payload);
    if (ev.last && s->closeFlags) {
        auto f = std::exchange(s->closeFlags, 0);
        applyCloseFlags(s, f);
    }
}

// Returns the new stream, or null when it was refused. A bad or duplicate id ends the session,
// while a local go away or a full backlog only resets the one stream.
std::shared_ptr<StreamState> SessionCore::incomingStream(std::uint32_t id) {
    // The peer must use the other parity, and 0 belongs to the session itself. A client therefore
    // accepts id 2 and rejects id 3; a server does the reverse.
    if (id == 0 || (id % 2 == 1) == client_) {
        logLine(fmt::format("[ERR] yamux: invalid stream id {} opened by peer", id));
        fail(errInvalidStreamID, true, kGoAwayProtoErr);
        return nullptr;
    }
    if (localGoAway_) {
        sendFrame(FrameType::windowUpdate, kFlagRST, id, 0);
        return nullptr;
    }
    if (streams_.count(id)) {
        logLine("[ERR] yamux: duplicate stream declared");
        fail(ErrDuplicateStream, true, kGoAwayProtoErr);
        return nullptr;
    }
    // The limit counts only streams nobody is waiting for: with an accept pending, the new stream
    // is handed over directly.
    if (acceptWaiters_.empty() && acceptQ_.size() >= cfg_.acceptBacklog) {
        logLine("[WARN] yamux: backlog exceeded, forcing connection reset");
        sendFrame(FrameType::windowUpdate, kFlagRST, id, 0);
        return nullptr;
    }
    auto s =
        std::make_shared<StreamState>(shared_from_this(), id, StreamPhase::receivedSYN, strand);
    // The ACK is held back until acceptStream, so the opener learns that its stream was really
    // taken, not just queued.
    s->needACK = true;
    streams_.emplace(id, s);
    numStreams_ = streams_.size();
    if (!acceptWaiters_.empty()) {
        auto w = std::move(acceptWaiters_.front());
        acceptWaiters_.pop_front();
        acceptStream(s, std::move(w));
    } else {
        acceptQ_.push_back(s);
    }
    return s;
}

// RST outranks FIN and drops unread data. A FIN ends only the peer's half: the stream stays
// writable in receivedFIN, and is finished if our own FIN went out earlier. The phase is set
// before doRead because doRead derives end of file from it.
void SessionCore::applyCloseFlags(const std::shared_ptr<StreamState> &s, std::uint16_t flags) {
    if (flags & kFlagRST) {
        endStream(s, StreamPhase::reset, asio::error::connection_reset);
        return;
    }
    if (!(flags & kFlagFIN))
        return;
    switch (s->phase) {
    case StreamPhase::sentSYN:
    case StreamPhase::receivedSYN:
    case StreamPhase::established:
        s->phase = StreamPhase::receivedFIN;
        doRead(s); // a waiting reader gets EOF
        break;
    case StreamPhase::sentFIN:
        s->phase = StreamPhase::closed;
        doRead(s);
        removeStream(s);
        break;
    default: // a repeated FIN, or one after the stream ended: nothing changes
        break;
    }
}

void SessionCore::deliver(const std::shared_ptr<StreamState> &s, std::span<const std::byte> data) {
    if (s->detached || s->phase == StreamPhase::reset) {
        grantWindow(s, 0); // dropped bytes still count as read
        return;
    }
    // Copying straight into a waiting read skips the buffer, which is right only while the buffer
    // is empty; otherwise new bytes would overtake older ones. A 10-byte read meeting a 25-byte
    // piece takes 10, and the other 15 are stored.
    if (s->readOp && s->bufLen() == 0) {
        auto &op = s->readOp;
        std::size_t n = asio::buffer_copy(op->bufs, asio::buffer(data.data(), data.size()));
        data = data.subspan(n);
        std::exchange(op, nullptr)->Complete({}, n);
    }
    if (!data.empty()) {
        s->recv.insert(s->recv.end(), data.begin(), data.end());
        updateBuffered(*s);
    }
    grantWindow(s, 0);
}

// A SYN ping is a request and is answered with the same value. An ACK is matched by that value to
// the entry startPing made, which is removed before its callback runs, so it completes once.
void SessionCore::onPing(const Header &h) {
    if (h.Has(kFlagSYN)) {
        sendFrame(FrameType::ping, kFlagACK, 0, h.length);
        return;
    }
    if (!h.Has(kFlagACK))
        return;
    auto it = pings_.find(h.length);
    if (it == pings_.end())
        return; // late answer to a ping that already timed out
    auto p = std::move(it->second);
    pings_.erase(it);
    p.timer->cancel();
    p.done({}, std::chrono::steady_clock::now() - p.sent);
}

void SessionCore::onGoAway(const Header &h) {
    switch (h.length) {
    case kGoAwayNormal:
        // Streams already open carry on; only later opens fail, with ErrRemoteGoAway. Every other
        // code ends the session.
        remoteGoAway_ = true;
        return;
    case kGoAwayProtoErr:
        logLine("[ERR] yamux: received protocol error go away");
        fail(errProtocol, false);
        return;
    case kGoAwayInternalErr:
        logLine("[ERR] yamux: received internal error go away");
        fail(errInternal, false);
        return;
    default:
        logLine("[ERR] yamux: received unexpected go away");
        fail(errUnexpectedGoAway, false);
        return;
    }
}

// ---- streams ----

void SessionCore::AsyncAccept(Session::StreamHandler h) {
    asio::post(strand, [self = shared_from_this(), h = std::move(h)]() mutable {
        // acceptQ_ and acceptWaiters_ are never both filled: a handler waits only when no stream
        // is queued, and a stream is queued only when no handler waits. After fail the queue is
        // empty, so the closed case is reached.
        if (!self->acceptQ_.empty()) {
            auto s = std::move(self->acceptQ_.front());
            self->acceptQ_.pop_front();
            self->acceptStream(s, std::move(h));
        } else if (self->closed_) {
            self->postHandler(std::move(h), self->acceptError(), nullptr);
        } else {
            self->acceptWaiters_.push_back(std::move(h));
        }
    });
}

void SessionCore::acceptStream(const std::shared_ptr<StreamState> &s, Session::StreamHandler h) {
    // A FIN may have arrived before the accept. The phase is then receivedFIN and must stay so, or
    // the reader would never see end of file.
    if (s->phase == StreamPhase::receivedSYN)
        s->phase = StreamPhase::established;
    // The ACK is sent as a window update, so it also lifts the window from its initial size to the
    // configured one. With a maximum of 1048576 and 262144 already granted, the frame carries
    // 786432.
    if (std::exchange(s->needACK, false) && s->phase != StreamPhase::reset && !s->sessionGone)
        grantWindow(s, kFlagACK);
    postHandler(std::move(h), {}, s);
}

void SessionCore::AsyncOpen(Session::StreamHandler h) {
    asio::post(strand, [self = shared_from_this(), h = std::move(h)]() mutable {
        self->openStream(std::move(h));
    });
}

// Hands out the stream as soon as its SYN is queued, without waiting for the ACK. Writing can
// begin at once against the initial window, and a missing ACK is caught by the open timer.
void SessionCore::openStream(Session::StreamHandler h) {
    if (closed_)
        return postHandler(std::move(h), acceptError(), nullptr);
    if (remoteGoAway_)
        return postHandler(std::move(h), ErrRemoteGoAway, nullptr);
    // Too many unacknowledged opens: the handler waits and onStreamHeader retries it when an ACK
    // arrives.
    if (synPending_ >= cfg_.acceptBacklog) {
        openWaiters_.push_back(std::move(h));
        return;
    }
    // The highest client id is 0xffffffff. Past it the cast below would wrap round to ids already
    // used.
    if (nextID_ > 0xffffffffu)
        return postHandler(std::move(h), ErrStreamsExhausted, nullptr);
    auto id = std::uint32_t(nextID_);
    nextID_ += 2;
    auto s = std::make_shared<StreamState>(shared_from_this(), id, StreamPhase::sentSYN, strand);
    streams_.emplace(id, s);
    numStreams_ = streams_.size();
    ++synPending_;
    grantWindow(s, kFlagSYN);
    if (cfg_.streamOpenTimeout.count() > 0) {
        s->openTimer.expires_after(cfg_.streamOpenTimeout);
        // The weak pointer keeps a pending timer from holding a finished stream alive. The phase
        // is tested again because cancelling cannot recall a handler that is already queued.
        s->openTimer.async_wait([w = std::weak_ptr<StreamState>(s)](error_code ec) {
            auto s = w.lock();
            if (ec || !s || s->phase != StreamPhase::sentSYN || s->core->closed_)
                return;
            // No acknowledgement at all: the peer or the link is gone.
            logLine("[ERR] yamux: aborted stream open: " + ErrTimeout.Text());
            s->core->fail(ErrTimeout, true);
        });
    }
    postHandler(std::move(h), {}, s);
}

// Tops the receive window up so that buffered bytes, bytes on their way and the open window
// together reach the maximum. With a maximum of 262144, a reader that has consumed 100000 bytes
// triggers nothing, as that is below half (131072); at 140000 an update of 140000 goes out. Frames
// with flags are sent regardless, even with an increment of 0, since they also carry SYN, ACK or
// FIN.
void SessionCore::grantWindow(const std::shared_ptr<StreamState> &s, std::uint16_t flags) {
    const std::uint32_t max = cfg_.maxStreamWindowSize;
    // The sum is signed and 64 bits wide so that a shortfall shows as negative instead of wrapping
    // into a huge grant.
    std::int64_t delta =
        std::int64_t(max) - std::int64_t(s->bufLen()) - s->inflight - s->recvWindow;
    // Small increments are held back so that a reader taking a few bytes at a time does
    // not cost a frame each; a half window is still far from stalling the sender.
    if (delta < std::int64_t(max / 2) && flags == 0)
        return;
    if (delta < 0)
        delta = 0;
    s->recvWindow += std::uint32_t(delta);
    sendFrame(FrameType::windowUpdate, flags, s->id, std::uint32_t(delta));
}

// Has to run after each change to recv or recvHead, or buffered goes stale. maxBuffered keeps the
// highest level seen.
void SessionCore::updateBuffered(StreamState &s) {
    std::size_t n = s.bufLen();
    s.buffered = n;
    if (n > s.maxBuffered)
        s.maxBuffered = n;
}

void SessionCore::streamRead(const std::shared_ptr<StreamState> &s, std::unique_ptr<ReadOp> op) {
    if (s->readOp) {
        op->Complete(asio::error::in_progress, 0); // one read at a time
        return;
    }
    s->readOp = std::move(op);
    doRead(s);
}

// Tries to finish the pending read and leaves it in place when there is nothing to report yet. It
// is called again when a FIN arrives or the session ends. Buffered data is checked before the
// phase, so a reader gets the remaining bytes first and the end of file or error after them.
void SessionCore::doRead(const std::shared_ptr<StreamState> &s) {
    if (!s->readOp)
        return;
    auto done = [&](error_code ec, std::size_t n) {
        std::exchange(s->readOp, nullptr)->Complete(ec, n);
    };
    if (s->readOp->total == 0)
        return done({}, 0);
    if (s->detached)
        return done(asio::error::bad_descriptor, 0);
    if (s->bufLen() > 0) {
        std::size_t n = asio::buffer_copy(s->readOp->bufs,
                                          asio::buffer(s->recv.data() + s->recvHead, s->bufLen()));
        s->recvHead += n;
        // Consumed bytes are skipped with recvHead rather than erased on each read. The front is
        // cut once it is at least 256 KiB and half the buffer, so no more bytes are moved than
        // dropped: with 400 KiB stored and 256 KiB read, 144 KiB move down.
        if (s->recvHead == s->recv.size()) {
            s->recv.clear();
            s->recvHead = 0;
        } else if (s->recvHead >= kReadChunk && s->recvHead * 2 >= s->recv.size()) {
            s->recv.erase(s->recv.begin(), s->recv.begin() + std::ptrdiff_t(s->recvHead));
            s->recvHead = 0;
        }
        updateBuffered(*s);
        done({}, n);
        if (!s->sessionGone && s->phase != StreamPhase::reset)
            grantWindow(s, 0);
        return;
    }
    switch (s->phase) {
    case StreamPhase::reset:
        return done(asio::error::connection_reset, 0);
    case StreamPhase::receivedFIN:
    case StreamPhase::closed:
        return done(asio::error::eof, 0);
    default:
        // Tested last, so a stream whose peer had already sent FIN still ends with a normal end of
        // file when the session goes.
        if (s->sessionGone)
            return done(asio::error::connection_aborted, 0);
    }
}

void SessionCore::streamWrite(const std::shared_ptr<StreamState> &s, std::unique_ptr<WriteOp> op) {
    if (s->writeOp) {
        op->Complete(asio::error::in_progress, 0);
        return;
    }
    s->writeOp = std::move(op);
    doWrite(s);
}

// Sends at most one data frame and completes the write with that frame's size, which may be less
// than was asked for. When the window is empty or the output queue is full, the operation stays
// pending and is retried from onStreamHeader or onWritten.
void SessionCore::doWrite(const std::shared_ptr<StreamState> &s) {
    if (!s->writeOp)
        return;
    auto done = [&](error_code ec, std::size_t n) {
        std::exchange(s->writeOp, nullptr)->Complete(ec, n);
    };
    if (s->phase == StreamPhase::reset)
        return done(asio::error::connection_reset, 0);
    if (s->sessionGone)
        return done(asio::error::connection_aborted, 0);
    if (s->phase == StreamPhase::sentFIN || s->phase == StreamPhase::closed || s->detached)
        return done(asio::error::broken_pipe, 0);
    if (s->writeOp->total == 0)
        return done({}, 0);
    if (s->sendWindow == 0)
        return; // a window update resumes it
    if (out_.size() >= kOutputBound) {
        // The flag keeps a stream from entering blockedWriters_ twice when a window update retries
        // the write meanwhile.
        if (!s->waitingOutput) {
            s->waitingOutput = true;
            blockedWriters_.push_back(s);
        }
        return;
    }
    // The smallest of three limits wins: with 100000 bytes to write and a window of 262144, the
    // frame takes 65536 and leaves a window of 196608.
    std::size_t n = std::min<std::uint64_t>({s->writeOp->total, s->sendWindow, kMaxDataFrame});
    auto h = Encode({kProtoVersion, FrameType::data, 0, s->id, std::uint32_t(n)});
    out_.insert(out_.end(), h.begin(), h.end());
    std::size_t at = out_.size();
    out_.resize(at + n);
    // The payload is copied into the queue, so the write can complete right away although the
    // transport has not sent it.
    asio::buffer_copy(asio::buffer(out_.data() + at, n), s->writeOp->bufs, n);
    s->sendWindow -= n;
    done({}, n);
    flushOutput();
}

// Closes our sending half. If the peer has not finished, the stream stays in sentFIN and the timer
// limits the wait; if it has, both halves are done and the stream leaves the table. Repeated calls
// fall into the default case and send nothing.
void SessionCore::sendFIN(const std::shared_ptr<StreamState> &s) {
    switch (s->phase) {
    case StreamPhase::sentSYN:
    case StreamPhase::receivedSYN:
    case StreamPhase::established:
        grantWindow(s, kFlagFIN);
        s->phase = StreamPhase::sentFIN;
        if (cfg_.streamCloseTimeout.count() > 0) {
            s->closeTimer.expires_after(cfg_.streamCloseTimeout);
            s->closeTimer.async_wait([w = std::weak_ptr<StreamState>(s)](error_code ec) {
                auto s = w.lock();
                if (ec || !s || s->phase != StreamPhase::sentFIN || s->core->closed_)
                    return;
                // The peer never closed its half: stop waiting for it.
                s->core->sendFrame(FrameType::windowUpdate, kFlagRST, s->id, 0);
                s->core->endStream(s, StreamPhase::reset, asio::error::connection_reset);
            });
        }
        break;
    case StreamPhase::receivedFIN:
        grantWindow(s, kFlagFIN);
        s->phase = StreamPhase::closed;
        removeStream(s);
        break;
    default:
        break;
    }
}

// A write close ends only sending, both also gives up reading, and reset ends the two halves at
// once. A pending write is aborted before the FIN is queued, so no data can follow it.
void SessionCore::streamClose(const std::shared_ptr<StreamState> &s, CloseKind k) {
    // With the session gone there is nobody to send frames to, so only local operations are ended.
    // A write close still lets the reader take what is buffered.
    if (s->sessionGone) {
        s->detached = s->detached || k != CloseKind::write;
        if (s->readOp && k != CloseKind::write)
            std::exchange(s->readOp, nullptr)->Complete(asio::error::operation_aborted, 0);
        if (s->writeOp)
            std::exchange(s->writeOp, nullptr)->Complete(asio::error::operation_aborted, 0);
        return;
    }
    if (k == CloseKind::reset) {
        if (s->phase == StreamPhase::closed || s->phase == StreamPhase::reset)
            return;
        sendFrame(FrameType::windowUpdate, kFlagRST, s->id, 0);
        endStream(s, StreamPhase::reset, asio::error::operation_aborted);
        return;
    }
    if (s->writeOp)
        std::exchange(s->writeOp, nullptr)->Complete(asio::error::operation_aborted, 0);
    if (k == CloseKind::both && !s->detached) {
        // From here deliver discards incoming data but keeps granting window, so a peer that is
        // still sending can get as far as its own FIN.
        s->detached = true;
        if (s->readOp)
            std::exchange(s->readOp, nullptr)->Complete(asio::error::operation_aborted, 0);
        s->recv.clear();
        s->recvHead = 0;
        updateBuffered(*s);
    }
    sendFIN(s);
}

void SessionCore::streamCancel(const std::shared_ptr<StreamState> &s, bool read,
                               std::uint64_t seq) {
    // The sequence number ties a cancel to one operation: a late cancel for read 7 must not abort
    // read 8, which took its place.
    if (read && s->readOp && s->readOp->seq == seq)
        std::exchange(s->readOp, nullptr)->Complete(asio::error::operation_aborted, 0);
    else if (!read && s->writeOp && s->writeOp->seq == seq)
        std::exchange(s->writeOp, nullptr)->Complete(asio::error::operation_aborted, 0);
}

// Ends both halves at once and discards unread data. ec tells waiting operations who did it:
// operation_aborted for a local reset, connection_reset for the peer's or a close timeout.
void SessionCore::endStream(const std::shared_ptr<StreamState> &s, StreamPhase p, error_code ec) {
    s->phase = p;
    s->recv.clear();
    s->recvHead = 0;
    updateBuffered(*s);
    if (s->readOp)
        std::exchange(s->readOp, nullptr)->Complete(ec, 0);
    if (s->writeOp)
        std::exchange(s->writeOp, nullptr)->Complete(ec, 0);
    removeStream(s);
}

void SessionCore::removeStream(const std::shared_ptr<StreamState> &s) {
    // Does nothing if the stream is already out of the table, as it is once fail has emptied it,
    // so a second call does no harm.
    auto it = streams_.find(s->id);
    if (it == streams_.end() || it->second != s)
        return;
    s->openTimer.cancel();
    s->closeTimer.cancel();
    streams_.erase(it);
    numStreams_ = streams_.size();
}

// ---- output ----

void SessionCore::sendFrame(FrameType t, std::uint16_t flags, std::uint32_t id,
                            std::uint32_t length) {
    // Tests transportClosed_ and not closed_, because fail sets closed_ first and still needs to
    // queue its go away. Control frames ignore kOutputBound, which holds back stream data only.
    if (transportClosed_)
        return;
    auto h = Encode({kProtoVersion, t, flags, id, length});
    out_.insert(out_.end(), h.begin(), h.end());
    flushOutput();
}

// Starts a write unless one is running. The swap gives the transport a batch in wbuf_ that stays
// untouched until onWritten, while new frames collect in out_.
void SessionCore::flushOutput() {
    if (writing_ || out_.empty() || transportClosed_)
        return;
    std::swap(out_, wbuf_);
    out_.clear();
    writing_ = true;
    // Numbers this write, so that a timer or callback left over from an earlier one is recognised
    // and ignored.
    auto gen = ++writeGen_;
    writeTimer_.expires_after(cfg_.connectionWriteTimeout);
    writeTimer_.async_wait([self = shared_from_this(), gen](error_code ec) {
        if (ec || !self->writing_ || self->writeGen_ != gen || self->transportClosed_)
            return;
        logLine("[ERR] yamux: " + ErrConnectionWriteTimeout.Text());
        self->fail(ErrConnectionWriteTimeout, false);
        // fail returns at once if the session is already closing and waiting for its last flush,
        // so the transport has to be closed here as well.
        self->closeTransport();
    });
    transport_->AsyncWrite(wbuf_, [self = shared_from_this(), gen](base::Error err) {
        asio::post(self->strand, [self, err = std::move(err), gen] { self->onWritten(err, gen); });
    });
}

void SessionCore::onWritten(base::Error err, std::uint64_t gen) {
    if (gen != writeGen_ || transportClosed_)
        return;
    writing_ = false;
    writeTimer_.cancel();
    if (err) {
        if (!closed_)
            logLine("[ERR] yamux: Failed to write header: " + err.Text());
        fail(err, false);
        closeTransport();
        return;
    }
    // Frames queued during the last write still go out first; the transport closes only once
    // nothing is left.
    if (closeAfterFlush_ && out_.empty()) {
        closeTransport();
        return;
    }
    flushOutput();
    // The flush has just emptied out_, so waiting writers get room again. They are served in order
    // and add one frame each; one with more to send joins the back of the line, which shares the
    // link between streams.
    while (!blockedWriters_.empty() && out_.size() < kOutputBound) {
        auto s = std::move(blockedWriters_.front());
        blockedWriters_.pop_front();
        s->waitingOutput = false;
        doWrite(s);
    }
}

// ---- keep-alive and pings ----

void SessionCore::armKeepAlive() {
    // The timer fires once and is armed again only after a successful answer, so keepalive pings
    // never overlap. A failed ping ends the session, unless it failed because the session was
    // closing anyway.
    if (!cfg_.enableKeepAlive || closed_)
        return;
    keepAliveTimer_.expires_after(cfg_.keepAliveInterval);
    keepAliveTimer_.async_wait([self = shared_from_this()](error_code ec) {
        if (ec || self->closed_)
            return;
        self->startPing([self](base::Error err, std::chrono::nanoseconds) {
            if (!err)
                return self->armKeepAlive();
            if (err == ErrSessionShutdown)
                return;
            logLine("[ERR] yamux: keepalive failed: " + err.Text());
            self->fail(ErrKeepAliveTimeout, true);
        });
    });
}

// Sends a ping whose length field is its id, and stores the callback under that id. The answer,
// the timeout and fail each take the entry out of pings_ before calling done, so just one of them
// completes it. done runs on the strand; AsyncPing passes its result on to the executor.
void SessionCore::startPing(InternalPing done) {
    if (closed_)
        return done(ErrSessionShutdown, {});
    std::uint32_t id = nextPing_++;
    auto &p = pings_[id];
    p.sent = std::chrono::steady_clock::now();
    p.done = std::move(done);
    p.timer = std::make_unique<asio::steady_timer>(strand, cfg_.connectionWriteTimeout);
    p.timer->async_wait([self = shared_from_this(), id](error_code ec) {
        if (ec)
            return;
        auto it = self->pings_.find(id);
        if (it == self->pings_.end())
            return;
        auto p = std::move(it->second);
        self->pings_.erase(it);
        p.done(ErrTimeout, {});
    });
    sendFrame(FrameType::ping, kFlagSYN, 0, id);
}

void SessionCore::AsyncPing(Session::PingHandler h) {
    asio::post(strand, [self = shared_from_this(), h = std::move(h)]() mutable {
        self->startPing([self, h = std::move(h)](base::Error err, std::chrono::nanoseconds rtt) {
            asio::post(self->ex, [h, err, rtt] { h(err, rtt); });
        });
    });
}

// Asks the peer to open no more streams, and from then on incomingStream resets new ones. Existing
// streams continue, and this side may still open its own.
void SessionCore::GoAway() {
    asio::post(strand, [self = shared_from_this()] {
        if (self->closed_ || self->localGoAway_)
            return;
        self->localGoAway_ = true;
        self->sendFrame(FrameType::goAway, 0, 0, kGoAwayNormal);
    });
}

// ---- ending ----

void SessionCore::Close() {
    // The empty error marks an intended close: Err stays empty, while waiting opens and accepts
    // get ErrSessionShutdown. Output already queued is still flushed.
    asio::post(strand, [self = shared_from_this()] { self->fail({}, true); });
}

void SessionCore::Abort(base::Error err) {
    asio::post(strand,
               [self = shared_from_this(), err = std::move(err)] { self->fail(err, false); });
}

// Ends the session once; later calls return at the first test, so the first cause is the one that
// is kept. closed_ is set before any callback runs, so a callback that tries to open, ping or fail
// again finds the session closed.
void SessionCore::fail(base::Error err, bool flush, int goAwayCode) {
    if (closed_)
        return;
    closed_ = true;
    {
        std::lock_guard lk(errMu_);
        if (!err_)
            err_ = err;
    }
    closedFlag_ = true;
    keepAliveTimer_.cancel();
    // Queued while the transport is still open, so with flush set the peer learns the reason
    // before the connection closes.
    if (goAwayCode >= 0)
        sendFrame(FrameType::goAway, 0, 0, std::uint32_t(goAwayCode));

    // The table is moved aside first, so callbacks cannot change the map while this loop walks it.
    auto pings = std::move(pings_);
    pings_.clear();
    for (auto &[id, p] : pings) {
        p.timer->cancel();
        p.done(ErrSessionShutdown, {});
    }
    // Streams keep what they received for their readers; everything else fails.
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto &[id, s] : streams) {
        s->sessionGone = true;
        s->openTimer.cancel();
        s->closeTimer.cancel();
        // A read still waiting has an empty buffer and ends now, with end of file if the peer had
        // finished and connection_aborted otherwise.
        doRead(s);
        if (s->writeOp)
            std::exchange(s->writeOp, nullptr)->Complete(asio::error::connection_aborted, 0);
    }
    acceptQ_.clear();
    blockedWriters_.clear();
    numStreams_ = 0;
    auto aerr = acceptError();
    for (auto &w : acceptWaiters_)
        postHandler(std::move(w), aerr, nullptr);
    acceptWaiters_.clear();
    for (auto &w : openWaiters_)
        postHandler(std::move(w), aerr, nullptr);
    openWaiters_.clear();

    // writing_ counts too: out_ may be empty while its last batch is still on its way to the
    // transport.
    if (flush && (writing_ || !out_.empty()))
        closeAfterFlush_ = true; // onWritten closes once the queue is empty
    else
        closeTransport();
}

// Safe to repeat: the flag is set first, and late write callbacks and timers see it and return.
void SessionCore::closeTransport() {
    if (transportClosed_)
        return;
    transportClosed_ = true;
    writeTimer_.cancel();
    transport_->Close();
}

} // namespace detail

// ---- public handle ----

std::shared_ptr<Session> Session::make(std::unique_ptr<Transport> t, asio::any_io_executor ex,
                                       Config c, bool client) {
    // A bad config does not stop the caller from getting a session. It gets one that is aborted,
    // with the reason in Err and passed to the handlers of later opens and accepts.
    auto core = std::make_shared<detail::SessionCore>(std::move(t), std::move(ex), c, client);
    if (auto err = VerifyConfig(c))
        core->Abort(err);
    else
        core->Start();
    return std::shared_ptr<Session>(new Session(std::move(core)));
}

std::shared_ptr<Session> Session::Server(std::unique_ptr<Transport> t, asio::any_io_executor ex,
                                         Config c) {
    return make(std::move(t), std::move(ex), c, false);
}

std::shared_ptr<Session> Session::Client(std::unique_ptr<Transport> t, asio::any_io_executor ex,
                                         Config c) {
    return make(std::move(t), std::move(ex), c, true);
}

// Dropping the handle closes the session. Posted work and transport callbacks hold the core
// themselves, so queued output can still drain afterwards.
Session::~Session() {
    core_->Close();
}

void Session::AsyncAccept(StreamHandler h) {
    core_->AsyncAccept(std::move(h));
}
void Session::AsyncOpen(StreamHandler h) {
    core_->AsyncOpen(std::move(h));
}
void Session::AsyncPing(PingHandler h) {
    core_->AsyncPing(std::move(h));
}
void Session::GoAway() {
    core_->GoAway();
}
void Session::Close() {
    core_->Close();
}
base::Error Session::Err() const {
    return core_->Err();
}
bool Session::IsClosed() const {
    return core_->IsClosed();
}
std::size_t Session::NumStreams() const {
    return core_->NumStreams();
}
asio::any_io_executor Session::get_executor() const {
    return core_->ex;
}

namespace {
// Turns an asynchronous call into a blocking one. The handler needs an io thread to run on, so
// waiting on such a thread could block forever; the assert catches that only where NDEBUG is not
// defined. The promise lives on this stack frame, which f.get() keeps in place until a result is
// set.
template <class T, class Start> base::Result<T> waitFor(Start &&start) {
    assert(!oxa::asio::OnIoThread() && "blocking yamux call on an io thread");
    std::promise<base::Result<T>> p;
    auto f = p.get_future();
    start(p);
    return f.get();
}
} // namespace

base::Result<Session::StreamPtr> Session::Accept() {
    return waitFor<StreamPtr>([&](auto &p) {
        AsyncAccept([&p](base::Error e, StreamPtr s) {
            p.set_value(e ? base::Result<StreamPtr>(e) : base::Result<StreamPtr>(std::move(s)));
        });
    });
}

base::Result<Session::StreamPtr> Session::Open() {
    return waitFor<StreamPtr>([&](auto &p) {
        AsyncOpen([&p](base::Error e, StreamPtr s) {
            p.set_value(e ? base::Result<StreamPtr>(e) : base::Result<StreamPtr>(std::move(s)));
        });
    });
}

base::Result<std::chrono::nanoseconds> Session::Ping() {
    using R = base::Result<std::chrono::nanoseconds>;
    return waitFor<std::chrono::nanoseconds>([&](auto &p) {
        AsyncPing(
            [&p](base::Error e, std::chrono::nanoseconds d) { p.set_value(e ? R(e) : R(d)); });
    });
}

} // namespace oxa::yamux
