#include "httpx/tcp_listener.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>

#include <future>

namespace oxa::httpx {
namespace ip = boost::asio::ip;

TcpListener::TcpListener(ip::tcp::acceptor a, ConnLimits limits)
    : acceptor_(std::move(a)), limits_(limits) {
    port_ = acceptor_.local_endpoint().port();
}

TcpListener::~TcpListener() {
    Close();
}

base::Result<std::unique_ptr<TcpListener>> TcpListener::Listen(const std::string &host,
                                                               uint16_t port, ConnLimits limits) {
    boost::system::error_code ec;
    auto addr = ip::make_address(host, ec);
    if (ec)
        return base::Errorf("listen tcp {}:{}: {}", host, port, ec.message());
    ip::tcp::acceptor a(boost::asio::make_strand(asio::Io()));
    ip::tcp::endpoint ep(addr, port);
    a.open(ep.protocol(), ec);
    if (!ec)
        a.set_option(ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        a.bind(ep, ec);
    if (!ec)
        a.listen(boost::asio::socket_base::max_listen_connections, ec);
    if (ec)
        return base::Errorf("listen tcp {}:{}: {}", host, port, ec.message());
    return std::unique_ptr<TcpListener>(new TcpListener(std::move(a), limits));
}

base::Result<std::shared_ptr<TcpListener::Socket>> TcpListener::Accept() {
    auto s = std::make_shared<Socket>(asio::Io());
    // Started on the acceptor's strand, like Close: a close from another thread must not
    // meet the start of an accept.
    auto [ec] = asio::Await<boost::system::error_code>([&](auto h) {
        boost::asio::dispatch(acceptor_.get_executor(), [&, h = std::move(h)]() mutable {
            acceptor_.async_accept(*s, std::move(h));
        });
    });
    if (ec) {
        if (ec == boost::asio::error::operation_aborted || ec == boost::asio::error::bad_descriptor)
            return base::Error::New("use of closed network connection");
        return base::Errorf("accept: {}", ec.message());
    }
    // Requests and WebSocket messages are small and often answered: Nagle would hold a
    // write behind the peer's delayed acknowledgement (40 ms on Linux).
    boost::system::error_code nec;
    s->set_option(boost::asio::ip::tcp::no_delay(true), nec);
    return s;
}

void TcpListener::CloseConn(Socket &s) {
    // On the server's strand of this connection, where its operations start.
    boost::system::error_code ec;
    s.shutdown(Socket::shutdown_both, ec);
    s.close(ec);
}

void TcpListener::Close() {
    std::promise<void> done;
    boost::asio::dispatch(acceptor_.get_executor(), [&] {
        boost::system::error_code ec;
        acceptor_.close(ec);
        done.set_value();
    });
    done.get_future().wait();
}

} // namespace oxa::httpx
