#pragma once
// Test fixtures: an io_context with its threads, transport pairs, a raw peer that speaks
// frames by hand, and a capture of the plain log.
#include "base/log.h"
#include "yamux/yamux.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace yx = oxa::yamux;
namespace net = boost::asio;

struct IoThreads {
    net::io_context io;
    net::executor_work_guard<net::io_context::executor_type> work{io.get_executor()};
    std::vector<std::thread> threads;
    IoThreads() {
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([this] { io.run(); });
    }
    ~IoThreads() {
        work.reset(); // returns once every session has let go of its operations
        for (auto &t : threads)
            t.join();
    }
    net::any_io_executor ex() { return io.get_executor(); }
};

struct TransportPair {
    std::unique_ptr<yx::Transport> client, server;
};

inline TransportPair PipePair() {
    int c2s[2], s2c[2];
    EXPECT_EQ(pipe2(c2s, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(s2c, O_CLOEXEC), 0);
    return {yx::NewFdTransport(s2c[0], c2s[1], true), yx::NewFdTransport(c2s[0], s2c[1], true)};
}

inline TransportPair TcpPair(net::io_context &io) {
    using net::ip::tcp;
    tcp::acceptor acc(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    tcp::socket a(io), b(io);
    a.connect(acc.local_endpoint());
    acc.accept(b);
    return {yx::NewAsioTransport(std::move(a)), yx::NewAsioTransport(std::move(b))};
}

// The far end of a server session, written by hand: frames go into `out`, the session's
// frames come from `in`.
struct RawPeer {
    int out = -1, in = -1;
    std::unique_ptr<yx::Transport> serverSide;

    RawPeer() {
        signal(SIGPIPE, SIG_IGN); // writes after the session closed its input just fail
        int c2s[2], s2c[2];
        EXPECT_EQ(pipe2(c2s, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(s2c, O_CLOEXEC), 0);
        out = c2s[1];
        in = s2c[0];
        serverSide = yx::NewFdTransport(c2s[0], s2c[1], true);
    }
    ~RawPeer() {
        CloseOut();
        if (in >= 0)
            close(in);
    }
    void CloseOut() {
        if (out >= 0)
            close(out);
        out = -1;
    }
    void Send(yx::Header h, const std::vector<std::byte> &payload = {}) {
        auto b = yx::Encode(h);
        std::vector<std::byte> all(b.begin(), b.end());
        all.insert(all.end(), payload.begin(), payload.end());
        // The session may close its input before taking all of it; that is up to the test.
        std::size_t off = 0;
        while (off < all.size()) {
            ssize_t n = write(out, all.data() + off, all.size() - off);
            if (n <= 0)
                return;
            off += std::size_t(n);
        }
    }
    // The next frame header from the session (its payload skipped); nullopt at EOF.
    std::optional<yx::Header> Next() {
        yx::HeaderBytes b;
        if (!readFull(b.data(), b.size()))
            return std::nullopt;
        auto h = yx::Decode(b);
        if (h.type == yx::FrameType::data) {
            std::vector<std::byte> skip(h.length);
            if (!readFull(skip.data(), skip.size()))
                return std::nullopt;
        }
        return h;
    }
    // Skips frames until one of this type arrives.
    std::optional<yx::Header> NextOf(yx::FrameType t) {
        for (;;) {
            auto h = Next();
            if (!h || h->type == t)
                return h;
        }
    }

  private:
    bool readFull(std::byte *p, std::size_t n) {
        while (n > 0) {
            ssize_t r = read(in, p, n);
            if (r <= 0)
                return false;
            p += r;
            n -= std::size_t(r);
        }
        return true;
    }
};

struct LogCapture {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
    LogCapture() {
        oxa::base::SetLogWriter([this](std::string_view l) {
            std::lock_guard lk(mu);
            lines.emplace_back(l);
            cv.notify_all();
        });
    }
    ~LogCapture() { oxa::base::SetLogWriter(nullptr); }
    // Waits for a line containing `needle`; the bound only keeps a broken build from
    // hanging the suite.
    bool WaitFor(const std::string &needle) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(20), [&] {
            for (auto &l : lines)
                if (l.find(needle) != std::string::npos)
                    return true;
            return false;
        });
    }
};
