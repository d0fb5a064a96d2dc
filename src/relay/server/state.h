#pragma once
// What the relay's parts share: the link table, the callers being served (so that a
// shutdown can end them) and the bounds on both. Internal to the module.
#include "base/context.h"
#include "base/task.h"
#include "relay/server/credentials.h"
#include "relay/server/links.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace oxa::relay::server {

// Callers' connections open at once (links are bounded apart); with kMaxLinks they stay
// within the usual 1024 descriptors. When they are all taken, a newcomer ends the
// connection that has waited longest without speaking, as idle connections cost a stranger
// nothing; and one source (asio::SourceOf) holds at most a quarter of them.
inline constexpr std::size_t kMaxCallers = 640;
// Link handshakes in progress, each on a task of its own (accepting or refusing blocks
// for the closing handshake, at most websocket::kCloseTimeout).
inline constexpr std::size_t kMaxPendingLinks = 32;

struct State {
    std::optional<Credentials> credentials;
    std::unique_ptr<boost::asio::ssl::context> tls; // null: plain TCP
    std::chrono::milliseconds requestTimeout{};
    PlaceLimits places;
    std::size_t maxCallers = kMaxCallers, maxCallersPerSource = kMaxCallers / 4;
    Links links;
    base::TaskGroup linkTasks{kMaxPendingLinks};
    // Ends every link's byte stream at shutdown.
    base::Context ctx;
    base::CancelFunc cancel;

    std::mutex mu; // guards what follows
    std::condition_variable changed;
    struct CallerEntry {
        std::weak_ptr<CallerBase> caller;
        std::string source;
        bool evicted = false; // ended to make room; leaves the list when its caller ends
    };
    // Oldest first; at most maxCallers not evicted.
    std::list<CallerEntry> callers;
    std::size_t evicted = 0;
    std::map<std::string, std::size_t> bySource; // entries not evicted, per source
    bool closing = false;
    bool accepting = false; // the accept loop is running
    // Links whose session end has not been seen yet: shutdown waits for them, so that
    // each link's end is logged before the relay says it has stopped.
    std::size_t watching = 0;

    using CallerPos = std::list<CallerEntry>::iterator;
    // Registers a caller from source, making room as above; false when every place (or
    // the source's share) is held by callers that have spoken, or the relay is closing.
    bool AddCaller(const std::shared_ptr<CallerBase> &c, const std::string &source, CallerPos &pos);
    void RemoveCaller(CallerPos pos);
};

} // namespace oxa::relay::server
