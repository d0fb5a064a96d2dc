/*
 * Carries a stream handle's calls over to its session's strand. Reads, writes, closes and
 * cancellations are each posted as a small function that calls the matching SessionCore method
 * there, so a returned call may not have taken effect yet. The posted function holds the
 * StreamState, and through it the session core, until it runs.
 */
#include "yamux/stream.h"

#include "yamux/session_core.h"

#include <boost/asio/post.hpp>

namespace oxa::yamux {

namespace detail {

// Counts up before returning, so numbering begins at 1, apart from the 0 an Op starts with.
std::uint64_t nextOpSeq() {
    static std::atomic<std::uint64_t> seq{0};
    return ++seq;
}

void startRead(const std::shared_ptr<StreamState> &s, std::unique_ptr<ReadOp> op) {
    boost::asio::post(s->core->strand,
                      [s, op = std::move(op)]() mutable { s->core->streamRead(s, std::move(op)); });
}

void startWrite(const std::shared_ptr<StreamState> &s, std::unique_ptr<WriteOp> op) {
    boost::asio::post(s->core->strand, [s, op = std::move(op)]() mutable {
        s->core->streamWrite(s, std::move(op));
    });
}

void cancelOp(const std::weak_ptr<StreamState> &w, bool read, std::uint64_t seq) {
    // The slot holds only a weak reference, so a cancellation that arrives after the state is gone
    // does nothing.
    auto s = w.lock();
    if (!s)
        return;
    boost::asio::post(s->core->strand, [s, read, seq] { s->core->streamCancel(s, read, seq); });
}

namespace {
void closeStream(const std::shared_ptr<StreamState> &s, CloseKind k) {
    boost::asio::post(s->core->strand, [s, k] { s->core->streamClose(s, k); });
}
} // namespace

} // namespace detail

Stream &Stream::operator=(Stream &&o) noexcept {
    // Without this check, assigning a stream to itself would close it.
    if (this != &o) {
        if (st_)
            detail::closeStream(st_, detail::CloseKind::both);
        st_ = std::move(o.st_);
        ex_ = std::move(o.ex_);
    }
    return *this;
}

Stream::~Stream() {
    if (st_)
        detail::closeStream(st_, detail::CloseKind::both);
}

std::uint32_t Stream::ID() const {
    return st_->id;
}
void Stream::CloseWrite() {
    if (st_) // a stream moved from has nothing to close
        detail::closeStream(st_, detail::CloseKind::write);
}
void Stream::Close() {
    if (st_) // a stream moved from has nothing to close
        detail::closeStream(st_, detail::CloseKind::both);
}
void Stream::Reset() {
    if (st_) // a stream moved from has nothing to close
        detail::closeStream(st_, detail::CloseKind::reset);
}
std::size_t Stream::Buffered() const {
    return st_->buffered.load();
}
std::size_t Stream::MaxBuffered() const {
    return st_->maxBuffered.load();
}

void teardown(boost::beast::role_type, Stream &s, boost::system::error_code &ec) {
    s.Close();
    // Close only posts its work, so success here does not mean the FIN was sent.
    ec = {};
}

} // namespace oxa::yamux
