#include "websocket/impl.h"

#include "websocket/conn.h"

namespace oxa::websocket::detail {

void Impl::Read(beast::flat_buffer &buf, ReadDone done) {
    queueRead([self = shared_from_this(), &buf](IoDone h) { self->startRead(buf, std::move(h)); },
              [done = std::move(done)](error_code ec, std::size_t, bool text) { done(ec, text); });
}

void Impl::ReadSome(net::mutable_buffer buf, ReadSomeDone done) {
    queueRead(
        [self = shared_from_this(), buf](IoDone h) { self->startReadSome(buf, std::move(h)); },
        std::move(done));
}

void Impl::queueRead(std::function<void(IoDone)> start, ReadSomeDone done) {
    net::post(
        strand_, [self = shared_from_this(), start = std::move(start), done = std::move(done)] {
            self->reads_.push_back([self, start, done] {
                start([self, done](error_code ec, std::size_t n) {
                    // A close frame may have come before a failure to answer it (the peer
                    // may reset the connection right after its close frame).
                    if (ec == wsb::error::closed || self->reason().code != wsb::close_code::none)
                        self->notePeerClose(ec == wsb::error::closed);
                    // Our closing handshake reads (and drops) what the peer still sends until its
                    // close frame, so that the peer reads our 1009 rather than a reset.
                    if (ec == wsb::error::message_too_big)
                        self->Close(wsb::close_reason(wsb::close_code::too_big), kCloseTimeout,
                                    [](error_code) {});
                    done(ec, n, self->gotText());
                    self->reading_ = false;
                    self->nextRead();
                });
            });
            self->nextRead();
        });
}

void Impl::Write(bool binary, net::const_buffer data, Done done) {
    net::post(strand_, [self = shared_from_this(), binary, data, done = std::move(done)] {
        self->writes_.push_back([self, binary, data, done] {
            self->startWrite(binary, data, [self, done](error_code ec, std::size_t) {
                done(ec);
                self->writing_ = false;
                self->nextWrite();
            });
        });
        self->nextWrite();
    });
}

void Impl::Close(wsb::close_reason cr, std::chrono::steady_clock::duration timeout, Done done) {
    net::post(strand_, [self = shared_from_this(), cr, timeout, done = std::move(done)] {
        if (self->closeQueued_) {
            // Answered once the first close has ended, so that the caller knows it has.
            self->writes_.push_back([self, done] {
                done(net::error::already_started);
                self->writing_ = false;
                self->nextWrite();
            });
            self->nextWrite();
            return;
        }
        self->closeQueued_ = true;
        self->closeTimer_.expires_after(timeout);
        self->closeTimer_.async_wait([self](error_code ec) {
            if (!ec)
                self->closeTransport();
        });
        self->writes_.push_back([self, cr, done] {
            self->startClose(cr, [self, done](error_code ec) {
                self->closeTimer_.cancel();
                // The close op read the peer's close frame when no read was pending.
                self->notePeerClose(false);
                if (ec)
                    self->closeTransport(); // a failed close leaves the socket open
                done(ec);
                self->writing_ = false;
                self->nextWrite();
            });
        });
        self->nextWrite();
    });
}

void Impl::Abort(Done done) {
    net::post(strand_, [self = shared_from_this(), done = std::move(done)] {
        self->closeTransport();
        if (done)
            done({});
    });
}

std::optional<CloseStatus> Impl::PeerClose() const {
    std::lock_guard lk(peerCloseMu_);
    return peerClose_;
}

void Impl::nextRead() {
    if (reading_ || reads_.empty())
        return;
    reading_ = true;
    auto start = std::move(reads_.front());
    reads_.pop_front();
    start();
}

void Impl::nextWrite() {
    if (writing_ || writes_.empty())
        return;
    writing_ = true;
    auto start = std::move(writes_.front());
    writes_.pop_front();
    start();
}

void Impl::notePeerClose(bool frameRead) {
    auto r = reason();
    std::lock_guard lk(peerCloseMu_);
    if (peerClose_)
        return;
    if (r.code != wsb::close_code::none)
        peerClose_ = CloseStatus{int(r.code), std::string(r.reason.data(), r.reason.size())};
    else if (frameRead) // a close frame without a payload (RFC 6455 §7.1.5)
        peerClose_ = CloseStatus{kStatusNoStatusRcvd, ""};
}

} // namespace oxa::websocket::detail
