#pragma once
// A TCP listener for the HTTP server: local HTTP listeners that anyone who reaches the
// port may call, and tests.
#include "base/error.h"
#include "httpx/server.h"

#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace oxa::httpx {

// A port anyone can reach must not be held by idle or half-sent connections: the oldest
// idle one gives way past this many (each costs a descriptor, and the process's usual
// soft limit is 1024, shared with its UDP sockets and TUN)...
inline constexpr std::size_t kTcpMaxConns = 512;
// ...and a header must arrive within this (slow-header floods; an idle keep-alive
// connection is closed after it too). Bodies and upgraded connections have no limit.
inline constexpr std::chrono::milliseconds kTcpHeaderTimeout{10000};
inline constexpr ConnLimits kTcpLimits{kTcpMaxConns, kTcpHeaderTimeout};

class TcpListener final : public Listener<boost::asio::ip::tcp::socket> {
  public:
    using Socket = boost::asio::ip::tcp::socket;
    // Binds and listens on host:port (port 0 picks a free one).
    static base::Result<std::unique_ptr<TcpListener>> Listen(const std::string &host, uint16_t port,
                                                             ConnLimits limits = kTcpLimits);
    ~TcpListener() override;

    base::Result<std::shared_ptr<Socket>> Accept() override;
    void CloseConn(Socket &s) override;
    ConnLimits Limits() const override { return limits_; }
    // Makes a blocked and every later Accept fail.
    void Close();
    uint16_t Port() const { return port_; }

  private:
    TcpListener(boost::asio::ip::tcp::acceptor a, ConnLimits limits);
    boost::asio::ip::tcp::acceptor acceptor_; // used on its strand-free executor via post
    const ConnLimits limits_;
    uint16_t port_ = 0;
};

} // namespace oxa::httpx
