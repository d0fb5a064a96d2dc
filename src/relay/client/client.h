#pragma once
// The relay link client: dials a relay server over WebSocket (subprotocol "link"), runs a
// yamux session on the link with this node accepting the streams, and serves each stream
// the relay opens (one caller of the relay's public address) with the node's handler.
#include "base/context.h"
#include "base/error.h"
#include "httpx/conn_handler.h"
#include "yamux/session.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oxa::relay::client {

// How long a relay may take from the TCP connection to the end of the WebSocket opening
// handshake. One that accepts connections but never answers would otherwise hold a linker's
// attempt until it is disconnected; a working relay answers within a round trip or two, so
// this leaves ample room for slow links and TLS while the linker still retries in good time.
inline constexpr std::chrono::seconds kHandshakeTimeout{15};

// The subprotocol of a relay link, offered first.
inline constexpr std::string_view kSubprotocol = "link";

// A relay's refusal of the link: its close status and reason.
struct ServerRejected {
    int Code = 0;
    std::string Reason;
    // "status = StatusCode(4401) and reason = \"...\"".
    std::string Text() const;
};

// The error of a refusal; AsServerRejected recovers the code and reason from it.
base::Error NewServerRejected(int code, std::string reason);
std::optional<ServerRejected> AsServerRejected(const base::Error &err);

// Close statuses a relay refuses a link with.
bool IsRefusal(int code);

struct SplitAddress {
    std::string url;                      // without user information
    std::vector<std::string> credentials; // user name then password, each if not empty
};
// Takes the credentials out of a relay address. The address comes back unchanged when it
// carries no user information; parse failures are the URL parser's.
base::Result<SplitAddress> SplitAuth(std::string_view url);

// One live link.
struct Link {
    std::shared_ptr<yamux::Session> Session;
    // Ends once the session has ended and its streams are no longer served.
    base::Context Done;
};

class Client {
  public:
    explicit Client(std::shared_ptr<httpx::ConnHandler> h,
                    std::chrono::milliseconds handshakeTimeout = kHandshakeTimeout);

    // Dials the relay and checks the link with a ping. ctx bounds the dial and the whole
    // life of the link: when it ends the WebSocket is dropped and the session with it.
    base::Result<Link> Connect(const base::Context &ctx, std::string_view url);

    // Serves one request that arrived on a relay stream.
    void ServeHTTP(const base::Context &ctx, const httpx::RawRequest &req, yamux::Stream conn);

  private:
    const std::shared_ptr<httpx::ConnHandler> handler_;
    const std::chrono::milliseconds handshakeTimeout_;
};

std::shared_ptr<Client> New(std::shared_ptr<httpx::ConnHandler> h);

} // namespace oxa::relay::client
