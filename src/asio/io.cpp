#include "asio/io.h"

#include <boost/asio/executor_work_guard.hpp>

#include <thread>

namespace oxa::asio {
namespace {
thread_local bool onIoThread = false;
}

boost::asio::io_context &Io() {
    static boost::asio::io_context *io = [] {
        // Never destroyed: handlers may still be queued when the process ends with _Exit.
        auto *ctx = new boost::asio::io_context(kIoThreads);
        auto *guard = new boost::asio::executor_work_guard<boost::asio::io_context::executor_type>(
            ctx->get_executor());
        (void)guard;
        for (int i = 0; i < kIoThreads; ++i)
            std::thread([ctx] {
                onIoThread = true;
                ctx->run();
            }).detach();
        return ctx;
    }();
    return *io;
}

bool OnIoThread() { return onIoThread; }

} // namespace oxa::asio
