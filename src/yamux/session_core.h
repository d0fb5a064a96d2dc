#pragma once
// Inside of the session and its streams; only the module's own sources include this.
#include "yamux/frame.h"
#include "yamux/session.h"
#include "yamux/stream.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

namespace oxa::yamux {

// Lets the session make stream handles and reach their state.
class SessionAccess {
  public:
    static std::shared_ptr<Stream> make(std::shared_ptr<detail::StreamState> st,
                                        boost::asio::any_io_executor ex) {
        return std::shared_ptr<Stream>(new Stream(std::move(st), std::move(ex)));
    }
};

} // namespace oxa::yamux

namespace oxa::yamux::detail {

// What has happened to a stream, in the order it usually happens.
enum class StreamPhase {
    sentSYN,     // we opened it, the peer has not acknowledged
    receivedSYN, // the peer opened it, not accepted yet
    established,
    sentFIN,     // our half is closed
    receivedFIN, // the peer's half is closed
    closed,      // both halves closed
    reset,
};

struct StreamState {
    StreamState(std::shared_ptr<SessionCore> c, std::uint32_t i, StreamPhase p,
                const boost::asio::strand<boost::asio::any_io_executor> &strand);

    const std::shared_ptr<SessionCore> core;
    const std::uint32_t id;

    // Owned by the session's strand.
    StreamPhase phase;
    bool needACK = false;     // the peer opened it and we have not acknowledged yet
    bool detached = false;    // closed for reading: arriving data is dropped
    bool sessionGone = false; // the session ended while the stream was open
    std::vector<std::byte> recv;
    std::size_t recvHead = 0;
    std::uint32_t recvWindow = kInitialStreamWindow;
    std::uint32_t inflight = 0;   // payload of the current data frame not yet arrived
    std::uint16_t closeFlags = 0; // FIN/RST of a data frame, applied after its payload
    std::uint64_t sendWindow = kInitialStreamWindow;
    bool waitingOutput = false; // queued in SessionCore::blockedWriters_
    std::unique_ptr<ReadOp> readOp;
    std::unique_ptr<WriteOp> writeOp;
    boost::asio::steady_timer openTimer;  // armed after our SYN
    boost::asio::steady_timer closeTimer; // armed after our FIN

    // Mirrors of the receive buffer's size for any thread (tests, diagnostics).
    std::atomic<std::size_t> buffered{0};
    std::atomic<std::size_t> maxBuffered{0};

    std::size_t bufLen() const { return recv.size() - recvHead; }
};

enum class CloseKind { write, both, reset };

class SessionCore : public std::enable_shared_from_this<SessionCore> {
  public:
    SessionCore(std::unique_ptr<Transport> t, boost::asio::any_io_executor ex, Config c,
                bool client);

    void Start();
    void AsyncAccept(Session::StreamHandler h);
    void AsyncOpen(Session::StreamHandler h);
    void AsyncPing(Session::PingHandler h);
    void GoAway();
    void Close();
    // Ends the session with this cause (a configuration it cannot run with).
    void Abort(base::Error err);
    base::Error Err() const;
    bool IsClosed() const { return closedFlag_.load(); }
    std::size_t NumStreams() const { return numStreams_.load(); }

    // Stream operations, on the strand.
    void streamRead(const std::shared_ptr<StreamState> &s, std::unique_ptr<ReadOp> op);
    void streamWrite(const std::shared_ptr<StreamState> &s, std::unique_ptr<WriteOp> op);
    void streamClose(const std::shared_ptr<StreamState> &s, CloseKind k);
    void streamCancel(const std::shared_ptr<StreamState> &s, bool read, std::uint64_t seq);

    const boost::asio::any_io_executor ex;
    const boost::asio::strand<boost::asio::any_io_executor> strand;

  private:
    using InternalPing = std::function<void(base::Error, std::chrono::nanoseconds)>;
    struct PendingPing {
        std::chrono::steady_clock::time_point sent;
        InternalPing done;
        std::unique_ptr<boost::asio::steady_timer> timer;
    };

    // Input.
    void readMore();
    void onRead(base::Error err, std::size_t n);
    void onStreamHeader(const FrameParser::Event &ev);
    void onPayload(const FrameParser::Event &ev);
    void onPing(const Header &h);
    void onGoAway(const Header &h);
    std::shared_ptr<StreamState> incomingStream(std::uint32_t id);
    void applyCloseFlags(const std::shared_ptr<StreamState> &s, std::uint16_t flags);
    void deliver(const std::shared_ptr<StreamState> &s, std::span<const std::byte> data);

    // Streams.
    void acceptStream(const std::shared_ptr<StreamState> &s, Session::StreamHandler h);
    void openStream(Session::StreamHandler h);
    void doRead(const std::shared_ptr<StreamState> &s);
    void doWrite(const std::shared_ptr<StreamState> &s);
    void grantWindow(const std::shared_ptr<StreamState> &s, std::uint16_t flags);
    void sendFIN(const std::shared_ptr<StreamState> &s);
    void endStream(const std::shared_ptr<StreamState> &s, StreamPhase p,
                   boost::system::error_code ec);
    void removeStream(const std::shared_ptr<StreamState> &s);
    void updateBuffered(StreamState &s);

    // Output.
    void sendFrame(FrameType t, std::uint16_t flags, std::uint32_t id, std::uint32_t length);
    void flushOutput();
    void onWritten(base::Error err, std::uint64_t gen);

    // Keep-alive and pings.
    void armKeepAlive();
    void startPing(InternalPing done);

    // Ending.
    void fail(base::Error err, bool flush, int goAwayCode = -1);
    void closeTransport();
    base::Error acceptError() const;
    void postHandler(Session::StreamHandler h, base::Error err, std::shared_ptr<StreamState> s);

    // Everything below is owned by the strand, except where noted.
    const Config cfg_;
    const bool client_;
    std::unique_ptr<Transport> transport_;
    bool transportClosed_ = false;
    bool closed_ = false;
    bool closeAfterFlush_ = false;
    std::uint64_t nextID_;
    std::map<std::uint32_t, std::shared_ptr<StreamState>> streams_;
    std::deque<std::shared_ptr<StreamState>> acceptQ_; // bounded by cfg_.acceptBacklog
    std::deque<Session::StreamHandler> acceptWaiters_;
    std::deque<Session::StreamHandler> openWaiters_;
    std::size_t synPending_ = 0; // streams we opened that the peer has not acknowledged
    bool localGoAway_ = false;
    bool remoteGoAway_ = false;

    std::vector<std::byte> rbuf_;
    FrameParser parser_;

    std::vector<std::byte> out_;  // frames waiting for the transport
    std::vector<std::byte> wbuf_; // frames the transport is writing
    bool writing_ = false;
    std::uint64_t writeGen_ = 0;
    boost::asio::steady_timer writeTimer_;
    std::deque<std::shared_ptr<StreamState>> blockedWriters_; // waiting for out_ to drain

    boost::asio::steady_timer keepAliveTimer_;
    std::uint32_t nextPing_ = 0;
    std::unordered_map<std::uint32_t, PendingPing> pings_;

    // Readable from any thread.
    std::atomic<bool> closedFlag_{false};
    std::atomic<std::size_t> numStreams_{0};
    mutable std::mutex errMu_; // guards err_
    base::Error err_;
};

} // namespace oxa::yamux::detail
