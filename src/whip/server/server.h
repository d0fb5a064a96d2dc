#pragma once
// The signalling server: for each request it accepts a WebSocket, identifies the caller
// from the handshake initiation that arrives first, hands a new session to the bind, sends
// back the engine's handshake response, then answers offers until a data channel opens.
#include "asio/source.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/log.h"
#include "base/task.h"
#include "websocket/accept.h"
#include "whip/attempt.h"
#include "whip/payload.h"
#include "whip/server/admission.h"
#include "whip/server/session.h"
#include "whip/signal.h"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace oxa::whip::server {

// How long a request waits for the engine's handshake response: the engine answers at
// once or never (an unknown key, a replayed initiation).
inline constexpr std::chrono::seconds kResponseWait{5};
// The caller's first message is its handshake initiation, sent as soon as it connects.
inline constexpr std::chrono::seconds kFirstMessageWait{10};
// How long a new session waits for an open bind whose accept loop is busy with the one
// before it.
inline constexpr std::chrono::seconds kHandOffWait{2};
inline constexpr std::string_view kReasonBusySource =
    "too many signalling requests from this address; try again later";

// What the server needs of the live configuration.
class Config : public PeerConnectionSource {
  public:
    // The configured peer that made this handshake initiation, if any.
    virtual std::optional<config::Peer> GetPeer(std::span<const std::uint8_t> initiation) const = 0;
};

class Server {
  public:
    explicit Server(std::shared_ptr<Config> cfg, AdmissionLimits limits = kAdmissionLimits);

    // New sessions for the bind. While no bind takes them (SetTaking(false), the start)
    // they are offered without waiting and refused when nobody is parked; while one does,
    // a new session waits up to kHandOffWait for its accept loop. When a bind stops taking,
    // the requests of the sessions handed to it end (4503): its engine is going, and a
    // caller left on such a request would keep a WebSocket that carries nothing.
    base::Chan<std::shared_ptr<whip::Session>> Sessions() const { return sessions_; }
    void SetTaking(bool on);

    // Handles one signalling request that the HTTP server handed over with its connection.
    // ctx is the request's: cancelling it ends the request.
    // A source over its share (see Admission) is answered 429 before the upgrade.
    template <class Stream, class Body>
    void ServeHTTP(const base::Context &ctx, const websocket::detail::http::request<Body> &req,
                   Stream stream) {
        auto ticket = admission_.Admit(sourceOf(stream), Admission::Clock::now());
        if (!ticket) {
            (void)websocket::Refuse(std::move(stream), 429, std::string(kReasonBusySource),
                                    {{websocket::detail::http::field::retry_after, "1"}});
            return;
        }
        auto ws = websocket::Accept(req, std::move(stream), acceptOptions());
        if (!ws) {
            base::Log().Error("失败了", {{"err", ws.err()}});
            return;
        }
        Serve(ctx, *ws, std::move(ticket));
    }
    // The request once its WebSocket is accepted; returns when the request and all its
    // tasks have ended, the WebSocket closed. The ticket is given back once the caller is
    // known to be a configured peer, or at the end.
    void Serve(const base::Context &ctx, std::shared_ptr<MessageConn> ws,
               Admission::Ticket ticket = {});
    // Requests whose caller is not yet known to be a configured peer.
    std::size_t Unidentified() const { return admission_.Unidentified(); }

    // Refuse requests whose peer is unknown.
    std::atomic<bool> RejectNilPeer{false};

    // The latest session under sid, for tests and the status report.
    std::shared_ptr<Session> Lookup(const std::string &sid) const;
    // Entries in the session table: one per configured peer that called, plus the
    // requests of unknown peers still running.
    std::size_t SessionCount() const;

  private:
    static websocket::AcceptOptions acceptOptions();
    // The address a caller's connection comes from; none behind a relay's stream.
    static std::string sourceOf(const boost::asio::ip::tcp::socket &s) {
        boost::system::error_code ec;
        auto ep = s.remote_endpoint(ec);
        return ec ? std::string() : asio::SourceOf(ep.address());
    }
    template <class Stream> static std::string sourceOf(const Stream &) { return {}; }
    void storeNewSession(const std::string &sid, std::shared_ptr<Session> s);
    void forgetSession(const std::string &sid, const Session *s);
    // Steps after the reply: the reader, the two writers (started in tasks) and the
    // answers to offers until one attempt succeeds or the request ends.
    void exchange(const base::Context &ctx, const base::CancelFunc &cancel, base::TaskGroup &tasks,
                  MessageConn &ws, const std::shared_ptr<Session> &s, const base::Logger &log);

    bool handOff(const base::Context &ctx, const std::shared_ptr<Session> &s);

    std::shared_ptr<Config> cfg_;
    base::Chan<std::shared_ptr<whip::Session>> sessions_; // unbuffered
    std::atomic<bool> taking_{false};
    std::mutex takingMu_;   // guards the two below
    base::Context takenBy_; // ends when the bind taking sessions now stops
    base::CancelFunc endTaking_;
    Admission admission_;
    mutable std::shared_mutex locker_; // guards sessMap_
    std::map<std::string, std::shared_ptr<Session>> sessMap_;
};

// A random version-4 UUID in its 36-character text form.
std::string NewUUID();

} // namespace oxa::whip::server
