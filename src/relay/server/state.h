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
#include <memory>
#include <mutex>
#include <optional>

namespace oxa::relay::server {

// Callers' connections open at once (links are bounded apart); with kMaxLinks they stay
// within the usual 1024 descriptors.
inline constexpr std::size_t kMaxCallers = 640;
// Link handshakes in progress, each on a task of its own (accepting or refusing blocks
// for the closing handshake, at most websocket::kCloseTimeout).
inline constexpr std::size_t kMaxPendingLinks = 32;

struct State {
    std::optional<Credentials> credentials;
    std::unique_ptr<boost::asio::ssl::context> tls; // null: plain TCP
    std::chrono::milliseconds requestTimeout{};
    PlaceLimits places;
    Links links;
    base::TaskGroup linkTasks{kMaxPendingLinks};
    // Ends every link's byte stream at shutdown.
    base::Context ctx;
    base::CancelFunc cancel;

    std::mutex mu; // guards what follows
    std::condition_variable changed;
    std::list<std::weak_ptr<CallerBase>> callers; // at most kMaxCallers
    bool closing = false;
    bool accepting = false; // the accept loop is running
    // Links whose session end has not been seen yet: shutdown waits for them, so that
    // each link's end is logged before the relay says it has stopped.
    std::size_t watching = 0;

    // Registers a caller; false when the bound is reached or the relay is closing.
    bool AddCaller(const std::shared_ptr<CallerBase> &c,
                   std::list<std::weak_ptr<CallerBase>>::iterator &pos);
    void RemoveCaller(std::list<std::weak_ptr<CallerBase>>::iterator pos);
};

} // namespace oxa::relay::server
