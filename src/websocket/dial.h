#pragma once
// The client side: dial a ws, wss, http or https URL (http and https are read as ws and wss)
// and complete the opening handshake (RFC 6455 §4.1).
#include "base/context.h"
#include "websocket/conn.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace oxa::websocket {

// How connections are made. No proxy is ever used.
struct HTTPClient {
    // PEM certificates trusted for wss besides the system's trust store.
    std::string extraRootCAs;
    // Bound on resolving, connecting and both handshakes; zero leaves only the dial's
    // context to bound them.
    base::Clock::duration timeout{};
};

struct DialOptions {
    // Null: the process's default client (system trust store, no time limit).
    std::shared_ptr<const HTTPClient> client;
    // Offered in this order, as one Sec-WebSocket-Protocol header joined by "," alone.
    std::vector<std::string> subprotocols;
};

// Dials url under ctx. The request carries only the opening handshake's own headers: no
// Origin, no User-Agent, no extension offer. TLS peers are verified: chain to a trusted
// root and the URL's host name (or IP address) in the certificate. The answer must be 101
// with the right accept key and, if it names a subprotocol, one of those offered (letter
// case ignored). When ctx ends first the connection attempt is dropped and the error
// wraps the context's. The URL's user information and fragment are not sent.
base::Result<std::shared_ptr<Conn>> Dial(const base::Context &ctx, std::string_view url,
                                         const DialOptions &opts = {});

} // namespace oxa::websocket
