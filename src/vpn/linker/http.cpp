// The HTTP linker: the handler served on a TCP listener at the address's host and port.
#include "base/context.h"
#include "base/log.h"
#include "base/strconv.h"
#include "base/task.h"
#include "config/url.h"
#include "httpx/conn_handler.h"
#include "httpx/server.h"
#include "httpx/tcp_listener.h"
#include "vpn/linker/linker.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/url/url_view.hpp>

#include <mutex>
#include <optional>

namespace oxa::vpn::linker {
namespace {

using Socket = httpx::TcpListener::Socket;

// A failed accept that is not the listener's close (descriptors exhausted, say) pauses the
// serving loop this long before it accepts again, rather than ending the linker.
constexpr std::chrono::milliseconds kAcceptRetry{200};

// The host part of the address as something to bind: an IP address, a name resolved to its
// first address, or all IPv4 addresses when the host is empty.
std::string bindHostTry(const boost::urls::url_view &u, std::string_view hostPort) {
    switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
        return u.host_ipv4_address().to_string();
    case boost::urls::host_type::ipv6:
        return u.host_ipv6_address().to_string();
    case boost::urls::host_type::name: {
        boost::asio::ip::tcp::resolver r(asio::Io());
        boost::system::error_code ec;
        auto res = r.resolve(u.host_name(), "", ec);
        if (ec || res.empty())
            base::Raise(base::Errorf("listen tcp {}: lookup {}: {}", hostPort, u.host_name(),
                                     ec ? ec.message() : "no such host"));
        return res.begin()->endpoint().address().to_string();
    }
    default:
        return "0.0.0.0";
    }
}

std::shared_ptr<httpx::TcpListener> listenTry(const boost::urls::url_view &u) {
    const std::string hostPort(config::HostPort(u));
    if (!u.has_port() || u.port().empty())
        base::Raise(base::Errorf("listen tcp: address {}: missing port in address", hostPort));
    auto port = base::ParseInt<std::uint16_t>(u.port());
    if (!port)
        base::Raise(base::Errorf("listen tcp: address {}: invalid port", hostPort));
    auto l = httpx::TcpListener::Listen(bindHostTry(u, hostPort), *port);
    if (!l)
        base::Raise(l.err());
    return std::shared_ptr<httpx::TcpListener>(std::move(l).value());
}

class HTTP final : public Linker {
  public:
    HTTP(std::string link, std::string endpoint, std::shared_ptr<httpx::ConnHandler> h)
        : handler_(std::move(h)), link_(std::move(link)), endpoint_(std::move(endpoint)) {}
    ~HTTP() override { Disconnect(); }

    base::Error Connect() override {
        std::lock_guard lk(mu_);
        endRunLocked();
        auto st = std::make_shared<detail::RunState>();
        st->SetErr(ErrConnecting);
        state_.Publish(st);
        base::Error err = base::Catch([&] { connectTry(st); });
        st->SetErr(err);
        return err;
    }

    base::Error Disconnect() override {
        std::lock_guard lk(mu_);
        endRunLocked();
        state_.Publish(nullptr);
        return {};
    }

    linker::Status Status() const override {
        return {link_, endpoint_, state_.Running(), state_.ErrText()};
    }

  private:
    struct Run {
        base::CancelFunc cancel;
        std::shared_ptr<httpx::TcpListener> listener; // none when listening failed
    };

    // Ends the current run. Its listener is closed here, not by its watcher, so that the
    // port is free for a run that starts right after.
    void endRunLocked() {
        if (!run_)
            return;
        run_->cancel();
        if (run_->listener)
            run_->listener->Close();
        run_.reset();
    }

    void connectTry(const std::shared_ptr<detail::RunState> &st) {
        auto u = config::ParseURL(link_).Try();
        auto [ctx, cancel] = base::WithCancel(base::Background());
        run_ = Run{cancel, nullptr};
        auto l = listenTry(u);
        run_->listener = l;
        auto server = std::make_shared<httpx::Server<Socket>>(httpx::Router{});
        // Requests already taken run to their end on their own: they are not tied to the run.
        server->OnEveryRequest([h = handler_](std::shared_ptr<Socket> s, httpx::RawRequest req,
                                              boost::beast::flat_buffer) {
            h->ServeHTTP(base::Background(), req, std::move(*s));
        });
        base::Go([ctx = ctx, l, st] {
            ctx.Wait();
            l->Close();
            st->running = false;
        });
        base::Go([ctx = ctx, l, server] {
            while (!ctx.Done()) {
                base::Error err = server->Serve(*l);
                if (ctx.Done())
                    break;
                base::Log().Warn("http linker accept failed", {{"err", err}});
                ctx.WaitFor(kAcceptRetry);
            }
            server->Close();
        });
        st->running = true;
    }

    std::mutex mu_;          // serialises Connect and Disconnect; guards run_
    std::optional<Run> run_; // the current run
    const std::shared_ptr<httpx::ConnHandler> handler_;
    const std::string link_, endpoint_;
    detail::Published state_;
};

} // namespace

std::shared_ptr<Linker> NewHTTP(std::string link, std::string endpoint,
                                std::shared_ptr<httpx::ConnHandler> h) {
    return std::make_shared<HTTP>(std::move(link), std::move(endpoint), std::move(h));
}

} // namespace oxa::vpn::linker
