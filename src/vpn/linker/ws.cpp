// The WebSocket linker: a relay link kept up by a reconnecting loop.
#include "vpn/linker/ws.h"

#include "base/chan.h"
#include "base/task.h"
#include "config/url.h"

#include <boost/url/url.hpp>

#include <mutex>

namespace oxa::vpn::linker {
namespace {

struct Outcome {
    base::Error err;
};

class WS final : public Linker {
  public:
    WS(std::string link, std::string endpoint, std::shared_ptr<httpx::ConnHandler> h,
       WSPacing pacing)
        : handler_(std::move(h)), link_(std::move(link)), endpoint_(std::move(endpoint)),
          pacing_(pacing) {}
    ~WS() override { Disconnect(); }

    base::Error Connect() override {
        std::unique_lock lk(mu_);
        cancel_();
        auto [ctx, cancel] = base::WithCancel(base::Background());
        cancel_ = cancel;
        auto st = std::make_shared<detail::RunState>();
        st->running = true;
        state_.Publish(st);
        base::Go([ctx = ctx, st] {
            ctx.Wait();
            st->running = false;
            st->ClearErr();
        });
        auto u = config::ParseURL(link_);
        if (!u) {
            cancel();
            return u.err();
        }
        boost::urls::url dial(*u);
        dial.remove_fragment();
        // The first attempt's outcome; room for it so that the loop never waits on Connect.
        base::Chan<Outcome> first(1);
        base::Go(
            [ctx = ctx, cancel = cancel, st, first, dial = std::string(dial.buffer()),
             client = std::make_shared<relay::client::Client>(handler_, pacing_.handshakeTimeout),
             retry = pacing_.retryWait]() mutable {
                loop(ctx, st, *client, dial, first, retry);
                cancel();
            });
        lk.unlock();
        auto got = first.Recv(ctx);
        if (!got || ctx.Done())
            return {}; // ended by Disconnect or a later Connect
        return got->err;
    }

    base::Error Disconnect() override {
        std::lock_guard lk(mu_);
        cancel_();
        state_.Publish(nullptr);
        return {};
    }

    linker::Status Status() const override {
        return {link_, endpoint_, state_.Running(), state_.ErrText()};
    }

  private:
    // One run's connection loop; returns when the run is cancelled or refused too often.
    static void loop(const base::Context &ctx, const std::shared_ptr<detail::RunState> &st,
                     relay::client::Client &client, const std::string &dial,
                     base::Chan<Outcome> &first, std::chrono::milliseconds retry) {
        bool reported = false;
        int refusals = 0;
        for (;;) {
            auto link = client.Connect(ctx, dial);
            // The slot is set before the outcome is reported, so that Status agrees with what
            // Connect returned as soon as it returns.
            if (!link && !ctx.Done())
                st->SetErr(link.err());
            else if (link)
                st->ClearErr();
            if (!reported) {
                reported = true;
                first.TrySend(Outcome{link ? base::Error{} : link.err()});
            }
            if (!link) {
                if (ctx.Done())
                    return;
                if (relay::client::AsServerRejected(link.err()) && ++refusals > kMaxRefusals)
                    return;
            } else {
                {
                    auto closeOnEnd = ctx.OnCancel([s = link->Session] { s->Close(); });
                    link->Done.Wait();
                }
                if (ctx.Done())
                    return;
                refusals = 0;
            }
            if (ctx.WaitFor(retry))
                return;
        }
    }

    std::mutex mu_;           // serialises Connect and Disconnect; guards cancel_
    base::CancelFunc cancel_; // ends the current run
    const std::shared_ptr<httpx::ConnHandler> handler_;
    const std::string link_, endpoint_;
    const WSPacing pacing_;
    detail::Published state_;
};

} // namespace

std::shared_ptr<Linker> NewWS(std::string link, std::string endpoint,
                              std::shared_ptr<httpx::ConnHandler> h, WSPacing pacing) {
    return std::make_shared<WS>(std::move(link), std::move(endpoint), std::move(h), pacing);
}

std::shared_ptr<Linker> NewWS(std::string link, std::string endpoint,
                              std::shared_ptr<httpx::ConnHandler> h) {
    return NewWS(std::move(link), std::move(endpoint), std::move(h), WSPacing{});
}

} // namespace oxa::vpn::linker
