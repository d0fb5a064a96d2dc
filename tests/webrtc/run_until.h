#pragma once
// Runs an io_context until a condition holds, handler by handler; false after the
// deadline, so a broken exchange fails the test instead of hanging it.
#include <boost/asio/io_context.hpp>

#include <chrono>

namespace oxa::webrtc::test {

template <class Pred>
bool RunUntil(boost::asio::io_context &io, Pred pred,
              std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        io.restart();
        io.run_one_for(std::chrono::milliseconds(50));
    }
    return true;
}

} // namespace oxa::webrtc::test
