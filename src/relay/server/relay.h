#pragma once
// oxa-relay's server: one TCP port (plain or TLS) where nodes keep their links and
// callers reach them.
//
//   ws[s]://HOST:PORT/link/NODE   a node's link: a WebSocket with the subprotocol "link"
//                                 (then, when credentials are checked, user and password)
//                                 carrying a yamux session on which the relay opens streams
//   http[s]://HOST:PORT/NODE/...  a caller of NODE (ws[s]:// for WebSocket upgrades): each
//                                 request goes to the node on a new stream of its link,
//                                 unchanged; after a 101 answer the stream is a raw pipe
//
// A link is refused by closing its WebSocket with: 4400 "bad node name", 4401 "bad
// credentials", 4409 "node linked by another user"; 4503 "relay full" is not a refusal (the
// node retries). A second link from the same user replaces the node's first, which is
// closed with 4409 "replaced by a newer link". A caller of a node without a link gets 502.
// A node takes Options::callersPerNode callers at once, at most callersPerSource of them from
// one source (Places); a caller past either takes the place of one that has not completed
// its first WebSocket message yet, or gets 503.
#include "base/error.h"
#include "relay/server/credentials.h"
#include "relay/server/limits.h"
#include "relay/server/places.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace oxa::relay::server {

struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0; // 0 picks a free port
    // Both set: TLS with this PEM certificate chain and private key.
    std::string certFile, keyFile;
    // Set: every link must present an entry's user and password.
    std::optional<Credentials> credentials;
    // From waiting for a caller's request (new or kept-alive connection) to having it whole.
    std::chrono::milliseconds requestTimeout = kRequestTimeout;
    // Callers forwarded to one node at once, and how many of them one source may be (0: a
    // quarter of them, at least 1).
    std::size_t callersPerNode = kCallersPerNode;
    std::size_t callersPerSource = 0;
    // Callers' connections open at once over all nodes (0: kMaxCallers); one source holds
    // at most a quarter of them.
    std::size_t maxCallers = 0;
};

struct State;
struct Acceptor;

class Relay {
  public:
    static base::Result<std::unique_ptr<Relay>> Start(Options opts);
    // Shuts down as Shutdown does.
    ~Relay();
    Relay(const Relay &) = delete;
    Relay &operator=(const Relay &) = delete;

    std::uint16_t Port() const { return port_; }
    // Stops listening, closes every link with 1001 (the nodes retry) and every caller's
    // connection, and returns once all of them have ended.
    void Shutdown();

    std::size_t Links() const;
    std::size_t Callers() const;

  private:
    Relay(std::shared_ptr<State> st, std::shared_ptr<Acceptor> acc, std::uint16_t port)
        : st_(std::move(st)), acc_(std::move(acc)), port_(port) {}
    std::shared_ptr<State> st_;
    std::shared_ptr<Acceptor> acc_; // null once shut down
    std::uint16_t port_;
};

} // namespace oxa::relay::server
