#pragma once
// Process-wide usrsctp state: initialised once without threads and never finished (the
// library does not survive re-initialisation), a registry that maps the small integer
// used as each association's AF_CONN address to the live association, and one timer per
// io_context that drives usrsctp's clock.
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace oxa::webrtc::sctp {
class Association;
}

namespace oxa::webrtc::sctp::glue {

// Initialises usrsctp on first use; cheap afterwards.
void EnsureInit();

// Registers a live association on its io_context and returns its AF_CONN id (never 0).
// The io_context's timer runs while it has registered associations.
std::uintptr_t Register(boost::asio::io_context &io, std::weak_ptr<Association> assoc,
                        Association *raw);
// After this no callback reaches the association; output for the id is dropped.
void Unregister(std::uintptr_t id);

// Runs f on the association's io thread: at once when called there (the association is
// then alive for the call), else posted with a copy of what f needs. A thread hop, not a
// deferral: what usrsctp reports reaches user code through the association's Deferrer.
void OnOwner(std::uintptr_t id, std::function<void(Association &)> now,
             std::function<std::function<void(Association &)>()> deferred);

} // namespace oxa::webrtc::sctp::glue
