#include "relay/server/link.h"

#include "yamux/yamux.h"

namespace oxa::relay::server {

namespace {

void refuse(websocket::Conn &conn, const LinkRequest &lr, int code, const std::string &reason) {
    base::Log().Warn(
        "link refused",
        {{"node", lr.node}, {"remote", lr.remote}, {"code", code}, {"reason", reason}});
    conn.Close(code, reason);
}

// Waits, without a task, for the session to end: the node never opens a stream, so an
// accept completes only with the session's end.
void watch(const std::shared_ptr<State> &st, const std::shared_ptr<Link> &link) {
    link->session->AsyncAccept([st, link](base::Error err, yamux::Session::StreamPtr s) {
        if (s) {
            s->Reset();
            return watch(st, link);
        }
        const bool current = st->links.Remove(link);
        bool closing;
        {
            std::lock_guard lk(st->mu);
            closing = st->closing;
        }
        base::Log().Info("link down", {{"node", link->node},
                                       {"remote", link->remote},
                                       {"replaced", !current && !closing},
                                       {"cause", err}});
        link->cancel();
        std::lock_guard lk(st->mu);
        st->watching--;
        st->changed.notify_all();
    });
}

} // namespace

void ServeLinkConn(const std::shared_ptr<State> &st, std::shared_ptr<websocket::Conn> conn,
                   LinkRequest lr) {
    if (lr.refuseCode != 0)
        return refuse(*conn, lr, lr.refuseCode, lr.refuseReason);
    auto [ctx, cancel] = base::WithCancel(st->ctx);
    if (ctx.Done()) {
        conn->Close(websocket::kStatusGoingAway, "relay shutting down");
        return;
    }
    auto link = std::make_shared<Link>();
    link->node = lr.node;
    link->user = lr.user;
    link->remote = lr.remote;
    link->conn = conn;
    link->cancel = cancel;
    auto put = st->links.Put(link);
    if (put.outcome == Links::Outcome::Taken)
        return refuse(*conn, lr, kCloseNodeTaken, "node linked by another user");
    if (put.outcome == Links::Outcome::Full)
        return refuse(*conn, lr, kCloseFull, "relay full");
    // Named in the capture: clang 14 (the fuzz build) cannot capture a structured binding.
    st->links.Attach(link, [&, &linkCtx = ctx] {
        return yamux::Session::Client(yamux::NewAsioTransport(websocket::NetConn(linkCtx, conn)),
                                      asio::Io().get_executor());
    });
    base::Log().Info("link up", {{"node", link->node}, {"remote", link->remote}});
    if (put.old) {
        // Ending its byte stream ends its session, whose watcher logs the end; the old
        // link is no longer in the table.
        put.old->conn->Close(kCloseNodeTaken, "replaced by a newer link");
        put.old->cancel();
    }
    {
        std::lock_guard lk(st->mu);
        st->watching++;
    }
    watch(st, link);
    if (ctx.Done()) {
        // The relay began shutting down while this link was being filed, after it had
        // emptied the table: end the link here.
        st->links.Remove(link);
        link->session->Close();
    }
}

} // namespace oxa::relay::server
