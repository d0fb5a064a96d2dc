#include "asio/io.h"

#include <boost/asio/executor_work_guard.hpp>

#include <thread>

namespace oxa::asio {
namespace {
thread_local bool onIoThread = false;
}

boost::asio::io_context &Io() {
    struct Shared {
        boost::asio::io_context ctx{kIoThreads};
        // Keeps run() going while no operation is pending.
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
            ctx.get_executor()};
    };
    // Never destroyed: handlers may still be queued when the process ends with _Exit.
    static Shared *shared = [] {
        auto *s = new Shared();
        for (int i = 0; i < kIoThreads; ++i)
            std::thread([s] {
                onIoThread = true;
                s->ctx.run();
            }).detach();
        return s;
    }();
    return shared->ctx;
}

bool OnIoThread() { return onIoThread; }

} // namespace oxa::asio
