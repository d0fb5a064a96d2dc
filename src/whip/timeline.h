#pragma once
// When each step of a session's setup happened, relative to its start: the first
// initiation a client session sends, the first message a server request reads. Logged in
// one line when the data channel opens, so that a slow setup shows which wait it spent on.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oxa::whip {

class Timeline {
  public:
    enum class Step {
        dial,            // the client starts dialling
        open,            // the client's WebSocket is open
        initiation,      // the client has written the initiation
        reply,           // the reply is out (server) or in (client)
        wsOut,           // the first WireGuard packet sent over the WebSocket
        wsIn,            // the first one received over it
        offer,           // the offer is out (client) or in (server)
        answer,          // the answer is in (client) or out (server)
        localCandidate,  // the first local candidate gathered
        remoteCandidate, // the first remote candidate added
        ice,             // ICE has a pair (the stack's time)
        dtls,            // DTLS is done (the stack's time)
        connected,       // the peer connection is connected (ICE and DTLS)
        channel,         // the data channel is open
    };

    // Starts a new setup: every step is unset again.
    void Begin(std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now());
    // The first time a step happens in this setup; later ones are ignored, and cost no clock
    // read (some steps are marked for every packet that rides the WebSocket).
    void Mark(Step s);
    void Mark(Step s, std::chrono::steady_clock::time_point at);
    // "dial=0.3ms open=1.2ms ..." in step order, leaving out steps that did not happen.
    std::string Text() const;
    // The steps that happened, in step order: their names as Text writes them and their
    // milliseconds since the start.
    std::vector<std::pair<std::string_view, double>> Steps() const;
    static constexpr std::size_t kSteps = static_cast<std::size_t>(Step::channel) + 1;

  private:
    std::atomic<std::int64_t> begun_{0};                 // steady-clock nanoseconds; 0: never
    std::array<std::atomic<std::int64_t>, kSteps> at_{}; // nanoseconds since begun_ + 1; 0: unset
};

} // namespace oxa::whip
