#pragma once
// What the device's linker table holds: something that makes this node's signalling
// server reachable (a local HTTP listener, a relay link), connected and disconnected on
// demand, with a status the front end sees.
#include "base/error.h"
#include "base/json.h"
#include "vpn/linker/err.h"

#include <memory>
#include <string>

namespace oxa::httpx {
class ConnHandler; // httpx/conn_handler.h
} // namespace oxa::httpx

namespace oxa::vpn::linker {

struct Status {
    std::string Link;     // the address exactly as configured
    std::string Endpoint; // the address's fragment: the public signalling address
    bool Running = false;
    std::string Error; // last error, "connecting" while connecting, empty when none
    bool operator==(const Status &) const = default;
    OXA_JSON_FIELDS(Status, Link, Endpoint, Running, Error)
};

class Linker {
  public:
    virtual ~Linker() = default;
    virtual base::Error Connect() = 0;
    virtual base::Error Disconnect() = 0;
    // Lock-free: reads only atomically published state.
    virtual linker::Status Status() const = 0;
};

// link: the address exactly as configured; endpoint: its unescaped fragment. Both start
// idle: not running, no error.
//
// Serves h on a local TCP listener at the address's host and port; every request, whatever
// its path and method, goes to h with its connection.
std::shared_ptr<Linker> NewHTTP(std::string link, std::string endpoint,
                                std::shared_ptr<httpx::ConnHandler> h);
// Keeps a link to the relay at the address (ws or wss, credentials in its user
// information) and serves h on every stream the relay opens, reconnecting as needed.
std::shared_ptr<Linker> NewWS(std::string link, std::string endpoint,
                              std::shared_ptr<httpx::ConnHandler> h);

} // namespace oxa::vpn::linker
