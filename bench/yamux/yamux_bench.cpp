// Throughput of one yamux stream over a pipe pair against the bare pipe, both fed with
// 64 KiB writes. Prints MB/s for each and their ratio (the goal is at least 0.6). The two
// session ends run on separate io_contexts, as they would in the front end's and the back
// end's processes; the figure is given for one and for two io threads per side.
#include "bench/support/stats.h"
#include "bench/support/usage.h"
#include "yamux/yamux.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <future>
#include <thread>
#include <unistd.h>
#include <vector>

namespace net = boost::asio;
namespace yx = oxa::yamux;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 64 * 1024;
// 512 MiB, which is exactly 8192 chunks, so whole-chunk writers end on the total.
constexpr std::size_t kTotal = std::size_t(512) << 20;
constexpr int kRuns = 5;

// Decimal megabytes: 536870912 bytes in 0.5 s give about 1073.7 MB/s.
double mbps(std::size_t bytes, Clock::duration d) {
    return double(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

// The baseline: a writer thread and a reader on the calling thread, using blocking calls. Returns
// 0 if the pipe cannot be made.
double rawPipe() {
    int p[2];
    if (pipe(p) != 0)
        return 0;
    auto start = Clock::now();
    std::thread writer([&] {
        std::vector<char> buf(kChunk, 'x');
        for (std::size_t sent = 0; sent < kTotal; sent += kChunk)
            for (std::size_t off = 0; off < kChunk;) {
                // A pipe may take only part of a chunk, so off marks where the next write resumes.
                ssize_t n = write(p[1], buf.data() + off, kChunk - off);
                if (n <= 0)
                    return;
                off += std::size_t(n);
            }
    });
    std::vector<char> buf(kChunk);
    std::size_t got = 0;
    while (got < kTotal) {
        // A read returns whatever is there, up to 64 KiB, so progress is counted in bytes and not
        // in chunks.
        ssize_t n = read(p[0], buf.data(), buf.size());
        if (n <= 0)
            break;
        got += std::size_t(n);
    }
    // Taken once the last byte is read, so joining the writer does not count. The write end is
    // still open then: the loop ends by the total, not by end of file.
    auto took = Clock::now() - start;
    writer.join();
    close(p[0]);
    close(p[1]);
    return mbps(got, took);
}

// An io_context with its threads. The work guard is declared before them and they start in the
// constructor body, so run() finds work and does not return at once.
struct Io {
    net::io_context io;
    net::executor_work_guard<net::io_context::executor_type> work{io.get_executor()};
    std::vector<std::thread> threads;
    explicit Io(int n) {
        for (int i = 0; i < n; ++i)
            threads.emplace_back([this] { io.run(); });
    }
    ~Io() {
        // Dropping the guard lets run() return once no work is left. Nothing calls stop(), so an
        // operation still pending would keep the join waiting.
        work.reset();
        for (auto &t : threads)
            t.join();
    }
};

// The calling thread only sets up both ends and waits; the data moves in completion handlers on
// the two io_contexts. A failed setup step returns 0.
double overYamux(int ioThreads) {
    Io cio(ioThreads), sio(ioThreads);
    // A pipe carries one direction, so two are needed: the client writes c2s and reads s2c, the
    // server the reverse.
    int c2s[2], s2c[2];
    if (pipe2(c2s, O_CLOEXEC) != 0 || pipe2(s2c, O_CLOEXEC) != 0)
        return 0;
    auto client =
        yx::Session::Client(yx::NewFdTransport(s2c[0], c2s[1], true), cio.io.get_executor());
    auto server =
        yx::Session::Server(yx::NewFdTransport(c2s[0], s2c[1], true), sio.io.get_executor());
    auto out = client->Open();
    if (!out.ok())
        return 0;
    std::shared_ptr<yx::Stream> ws = std::move(out).value();

    auto start = Clock::now();
    std::vector<char> wbuf(kChunk, 'x');
    std::size_t sent = 0;
    // The handler starts the next write itself, so one write at a time is outstanding and sent
    // needs no lock, even with two io threads. It captures itself and wbuf by reference, so both
    // must outlive the chain.
    std::function<void(boost::system::error_code, std::size_t)> onWrite =
        [&](boost::system::error_code ec, std::size_t n) {
            sent += n;
            if (ec || sent >= kTotal)
                return;
            net::async_write(*ws, net::buffer(wbuf), onWrite);
        };
    // Being asynchronous, the write leaves this thread free to go on to Accept. The clock already
    // runs, so accepting the stream is timed too.
    net::async_write(*ws, net::buffer(wbuf), onWrite);

    auto in = server->Accept();
    if (!in.ok())
        return 0;
    std::shared_ptr<yx::Stream> rs = std::move(in).value();
    std::vector<char> rbuf(kChunk);
    std::size_t got = 0;
    std::promise<void> done;
    std::function<void(boost::system::error_code, std::size_t)> onRead =
        [&](boost::system::error_code ec, std::size_t n) {
            got += n;
            // An error ends the run as well, and the rate then covers just the bytes that arrived.
            // No read follows set_value, so the promise is set once.
            if (ec || got >= kTotal)
                return done.set_value();
            rs->async_read_some(net::buffer(rbuf), onRead);
        };
    rs->async_read_some(net::buffer(rbuf), onRead);
    // Waiting on the future also makes the handler's last update of got visible to this thread.
    done.get_future().get();
    auto took = Clock::now() - start;

    ws.reset();
    rs.reset();
    client.reset(); // closes the sessions before their io_contexts stop
    server.reset();
    return mbps(got, took);
}

int main(int argc, char **argv) {
    if (auto rc = oxa::bench::Usage(argc, argv,
                                    "Throughput of one yamux stream over a pipe pair against the "
                                    "bare pipe, with one and two\nio threads per side."))
        return *rc;
    signal(SIGPIPE, SIG_IGN); // as a server does; lets the transport write from its caller
    std::vector<double> raw, one, two;
    for (int i = 0; i < kRuns; ++i) { // interleaved: load from other processes hits all alike
        raw.push_back(rawPipe());
        one.push_back(overYamux(1));
        two.push_back(overYamux(2));
    }
    // The ratios below divide medians by this median; they are not medians of the per-run ratios.
    double r = oxa::bench::Median(raw);
    std::printf("64 KiB writes, %zu MiB per run, median of %d runs\n", kTotal >> 20, kRuns);
    std::printf("raw pipe:                        %8.1f MB/s\n", r);
    std::printf("yamux stream, 1 io thread/side:  %8.1f MB/s  ratio %.2f\n",
                oxa::bench::Median(one), oxa::bench::Median(one) / r);
    std::printf("yamux stream, 2 io threads/side: %8.1f MB/s  ratio %.2f\n",
                oxa::bench::Median(two), oxa::bench::Median(two) / r);
    std::printf("goal: ratio >= 0.6\n");
}
