#pragma once
// The process-wide io_context that owns every socket (architecture: tasks block, io
// threads never do), and the bridge that lets a task wait for one asynchronous operation.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cassert>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <tuple>

namespace oxa::asio {

// Threads that run the shared io_context: I/O completions are short, so two are enough
// to keep one busy handler from stalling every socket.
inline constexpr int kIoThreads = 2;

// The shared io_context, started with kIoThreads threads on first use; they live for the
// rest of the process.
boost::asio::io_context &Io();

// True on a thread that runs Io(); blocking there would stall every socket.
bool OnIoThread();

// Starts an asynchronous operation with `start(handler)` and blocks the calling task until
// the handler has run, returning its arguments. The caller's buffers stay valid because
// the call does not return before the handler did.
template <class... Args, class Start> std::tuple<Args...> Await(Start &&start) {
    assert(!OnIoThread() && "blocking wait on an io thread");
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<std::tuple<Args...>> result;
    } st;
    start([&st](Args... args) {
        std::lock_guard lk(st.mu);
        st.result.emplace(std::move(args)...);
        st.cv.notify_one();
    });
    std::unique_lock lk(st.mu);
    st.cv.wait(lk, [&] { return st.result.has_value(); });
    return std::move(*st.result);
}

} // namespace oxa::asio
