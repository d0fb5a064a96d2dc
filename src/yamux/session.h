#pragma once
// A yamux session (protocol version 0) in either role over any byte transport. The client
// opens odd stream identifiers, the server even ones. Everything runs on one strand of the
// given executor; the public operations may be called from any thread, and their
// handlers are posted to that executor (not the strand).
#include "base/error.h"
#include "yamux/frame.h"
#include "yamux/stream.h"
#include "yamux/transport.h"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace oxa::yamux {

struct Config {
    // Streams the peer opened that wait to be accepted; past it a new stream gets RST.
    std::size_t acceptBacklog = 256;
    bool enableKeepAlive = true;
    std::chrono::milliseconds keepAliveInterval = std::chrono::seconds(30);
    // Longest a transport write may take, and the wait for a ping's answer.
    std::chrono::milliseconds connectionWriteTimeout = std::chrono::seconds(10);
    // Receive window of each stream (at least the protocol's initial 256 KiB).
    std::uint32_t maxStreamWindowSize = kInitialStreamWindow;
    // For streams this side opens: how long the peer may take to acknowledge.
    std::chrono::milliseconds streamOpenTimeout = std::chrono::seconds(75);
    // After our FIN, how long the peer may take to close its half before a RST.
    std::chrono::milliseconds streamCloseTimeout = std::chrono::seconds(300);
};

// A session made with a configuration that fails this check ends at once with its error.
base::Error VerifyConfig(const Config &c);

extern const base::Error ErrSessionShutdown;        // "session shutdown"
extern const base::Error ErrTimeout;                // "i/o deadline reached"
extern const base::Error ErrKeepAliveTimeout;       // "keepalive timeout"
extern const base::Error ErrConnectionWriteTimeout; // "connection write timeout"
extern const base::Error ErrRemoteGoAway;           // "remote end is not accepting connections"
extern const base::Error ErrStreamsExhausted;       // "streams exhausted"
extern const base::Error ErrRecvWindowExceeded;     // "recv window exceeded"
extern const base::Error ErrDuplicateStream;        // "duplicate stream initiated"

namespace detail {
class SessionCore;
}

class Session {
  public:
    using StreamPtr = std::shared_ptr<Stream>;
    using StreamHandler = std::function<void(base::Error, StreamPtr)>;
    using PingHandler = std::function<void(base::Error, std::chrono::nanoseconds)>;

    // The session starts reading at once. It ends when Close is called, when the last
    // handle to it goes away, or on the first failure (end of input, I/O error, protocol
    // error, keep-alive failure); ending closes the transport and fails every stream.
    static std::shared_ptr<Session> Server(std::unique_ptr<Transport> t,
                                           boost::asio::any_io_executor ex, Config c = {});
    static std::shared_ptr<Session> Client(std::unique_ptr<Transport> t,
                                           boost::asio::any_io_executor ex, Config c = {});
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // The next stream the peer opened; acknowledges it to the peer. After the session
    // ended: its first cause of failure, or ErrSessionShutdown if there was none.
    void AsyncAccept(StreamHandler h);
    base::Result<StreamPtr> Accept();

    // Opens a stream (SYN). Waits while acceptBacklog streams are unacknowledged.
    void AsyncOpen(StreamHandler h);
    base::Result<StreamPtr> Open();

    // Round trip of a ping, bounded by connectionWriteTimeout (ErrTimeout).
    void AsyncPing(PingHandler h);
    base::Result<std::chrono::nanoseconds> Ping();

    // Tells the peer that no more streams will be accepted; new ones get RST.
    void GoAway();
    // Ends the session; frames already queued are still written (within the write
    // timeout) before the transport closes.
    void Close();

    base::Error Err() const; // the first cause of failure; success if none (yet)
    bool IsClosed() const;
    std::size_t NumStreams() const;
    boost::asio::any_io_executor get_executor() const;

  private:
    explicit Session(std::shared_ptr<detail::SessionCore> c) : core_(std::move(c)) {}
    static std::shared_ptr<Session> make(std::unique_ptr<Transport> t,
                                         boost::asio::any_io_executor ex, Config c, bool client);
    std::shared_ptr<detail::SessionCore> core_;
};

} // namespace oxa::yamux
