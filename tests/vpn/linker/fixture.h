/*
 * Lets a linker test check a request from both ends. A linker hands its connections to Recorder,
 * which notes the target and echoes method and target back, while Get plays the client over real
 * TCP and returns that echo. FreePort supplies a port for a listener, or one where nothing
 * answers, and PrintTo makes failed Status comparisons readable. Get and the answering code block
 * the calling thread and need no running event loop.
 */
#pragma once
// A handler that records each request's target and answers it on the connection with the
// target as body, and a plain HTTP client for it.
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "httpx/conn_handler.h"
#include "support/resources.h"
#include "vpn/linker/linker.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <condition_variable>
#include <dirent.h>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace oxa::vpn::linker {
// Has to be in the namespace of Status, because GoogleTest finds PrintTo by argument-dependent
// lookup.
inline void PrintTo(const Status &s, std::ostream *os) {
    *os << "{Link " << s.Link << ", Endpoint " << s.Endpoint << ", Running " << s.Running
        << ", Error \"" << s.Error << "\"}";
}
} // namespace oxa::vpn::linker

namespace oxa::linkertest {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

class Recorder final : public httpx::ConnHandler {
  public:
    // The connection is taken by value, so the socket closes when this returns.
    void ServeHTTP(const base::Context &, const httpx::RawRequest &req, tcp::socket conn) override {
        answer(req, conn);
    }
    void ServeHTTP(const base::Context &, const httpx::RawRequest &req,
                   yamux::Stream conn) override {
        answer(req, conn);
    }

    std::vector<std::string> Targets() const {
        std::lock_guard lk(mu_);
        return targets_;
    }

  private:
    template <class Conn> void answer(const httpx::RawRequest &req, Conn &conn) {
        {
            // Recorded before the answer is written, so a client that has read its response will
            // find its target in Targets().
            std::lock_guard lk(mu_);
            targets_.emplace_back(req.target());
        }
        http::response<http::string_body> res{http::status::ok, 11};
        res.set(http::field::connection, "close");
        res.body() = std::string(req.method_string()) + " " + std::string(req.target());
        // Sets Content-Length from the body, so it must come after the body is assigned.
        res.prepare_payload();
        boost::system::error_code ec;
        // The error_code overload keeps a client that has gone away from causing an exception in
        // the linker's thread.
        http::write(conn, res, ec);
    }

    mutable std::mutex mu_;
    std::vector<std::string> targets_;
};

// One request on a fresh connection; the response's body or the failure.
inline base::Result<std::string> Get(const std::string &host, std::uint16_t port,
                                     const std::string &target, bool upgrade = false) {
    boost::asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    // host must be a numeric address; make_address throws on a name.
    s.connect({boost::asio::ip::make_address(host), port}, ec);
    if (ec)
        return base::Errorf("connect: {}", ec.message());
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, host);
    if (upgrade) {
        req.set(http::field::connection, "Upgrade");
        req.set(http::field::upgrade, "websocket");
    }
    http::write(s, req, ec);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    // Reading is skipped after a failed write, so ec still holds the first error. The response
    // status is not examined.
    if (!ec)
        http::read(s, buf, res, ec);
    if (ec)
        return base::Errorf("request: {}", ec.message());
    return res.body();
}

// A port nobody listens on right now.
inline std::uint16_t FreePort() {
    boost::asio::io_context io;
    // Port 0 lets the system choose. The acceptor closes on return, which frees the port for the
    // caller.
    tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

using oxa::testing::Eventually;

} // namespace oxa::linkertest
