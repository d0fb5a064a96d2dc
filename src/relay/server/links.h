#pragma once
// The table of live links, one per node, and the rule for a second link to a node: the
// same user (or anyone, when no credentials are checked) replaces the old link — a node
// that restarted must not wait for its dead link's keep-alive to fail — while another
// user's link is refused, so one user cannot take over another's node.
#include "base/context.h"
#include "relay/server/places.h"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace oxa::websocket {
class Conn;
}
namespace oxa::yamux {
class Session;
}

namespace oxa::relay::server {

// Links held at once. Each costs a descriptor, and the usual soft limit of 1024 is shared
// with the callers being forwarded.
inline constexpr std::size_t kMaxLinks = 256;

struct Link {
    std::string node;
    std::string user;   // who linked it; empty when credentials are not checked
    std::string remote; // the node's address, for the log
    std::shared_ptr<websocket::Conn> conn;
    // Set once, by Links::Attach; Links::Get hands out only attached links.
    std::shared_ptr<yamux::Session> session;
    bool attached = false;   // guarded by the table's lock
    base::CancelFunc cancel; // ends the link's byte stream
    // The callers being forwarded to the node: each holds a stream of the link and its
    // window (256 KiB at most buffered per stream).
    Places places;
};

class Links {
  public:
    enum class Outcome {
        Added,    // the node had no link
        Replaced, // the node's old link (returned) must be closed
        Taken,    // another user holds the node: refused
        Full,     // kMaxLinks reached: refused
    };
    struct PutResult {
        Outcome outcome;
        std::shared_ptr<Link> old;
    };

    // Files l, still without its session: the node must find itself linked by the time
    // its session answers, so the table decides first and Attach completes the entry.
    PutResult Put(const std::shared_ptr<Link> &l);
    // Starts the session under the table's lock: a session answers pings as soon as it
    // runs, and a caller the node sends right after its ping must find the link complete.
    void Attach(const std::shared_ptr<Link> &l,
                const std::function<std::shared_ptr<yamux::Session>()> &start);
    // Removes l if it is still the node's link; false when it was replaced already.
    bool Remove(const std::shared_ptr<Link> &l);
    std::shared_ptr<Link> Get(const std::string &node) const;
    // Empties the table, returning what it held.
    std::vector<std::shared_ptr<Link>> TakeAll();
    std::size_t Size() const;

  private:
    mutable std::mutex mu_; // guards byNode_, Link::session and Link::attached
    std::map<std::string, std::shared_ptr<Link>> byNode_; // at most kMaxLinks
};

} // namespace oxa::relay::server
