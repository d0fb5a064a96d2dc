#pragma once
// What the device's linker table holds: something that makes this node's signalling
// server reachable (a local HTTP listener, a relay link), connected and disconnected on
// demand, with a status the front end sees.
#include "base/error.h"
#include "base/json.h"

#include <string>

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

} // namespace oxa::vpn::linker
