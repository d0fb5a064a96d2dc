#pragma once
// A TCP listener for the HTTP server: local HTTP listeners and tests.
#include "base/error.h"
#include "httpx/server.h"

#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace oxa::httpx {

class TcpListener final : public Listener<boost::asio::ip::tcp::socket> {
  public:
    using Socket = boost::asio::ip::tcp::socket;
    // Binds and listens on host:port (port 0 picks a free one).
    static base::Result<std::unique_ptr<TcpListener>> Listen(const std::string &host,
                                                             uint16_t port);
    ~TcpListener() override;

    base::Result<std::shared_ptr<Socket>> Accept() override;
    void CloseConn(Socket &s) override;
    // Makes a blocked and every later Accept fail.
    void Close();
    uint16_t Port() const { return port_; }

  private:
    explicit TcpListener(boost::asio::ip::tcp::acceptor a);
    boost::asio::ip::tcp::acceptor acceptor_; // used on its strand-free executor via post
    uint16_t port_ = 0;
};

} // namespace oxa::httpx
