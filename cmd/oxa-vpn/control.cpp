#include "control.h"

#include "base/strconv.h"

namespace oxa::vpnmain {
namespace {

// `target`: empty or missing means both targets (3); otherwise a signed 64-bit integer.
base::Result<std::int64_t> target(const httpx::Request &req) {
    std::string t = req.Query("target");
    if (t.empty()) return std::int64_t{libvpn::kTargetDevice | libvpn::kTargetLinkers};
    return base::ParseInt<std::int64_t>(t);
}

void fail(const httpx::Request &req, httpx::Response &resp, const base::Error &err) {
    httpx::WriteError(req, resp, 500, err.Text());
}

} // namespace

httpx::Router NewControlRouter(libvpn::Facade &f) {
    httpx::Router r;
    r.Handle("POST", "/start", [&f](const httpx::Request &req, httpx::Response &resp) {
        auto t = target(req);
        if (!t.ok()) return httpx::WriteError(req, resp, 400, httpx::StatusText(400));
        if (auto err = f.Start(*t)) return fail(req, resp, err);
        resp.status = 204;
    });
    r.Handle("POST", "/stop", [&f](const httpx::Request &req, httpx::Response &resp) {
        auto t = target(req);
        if (!t.ok()) return httpx::WriteError(req, resp, 400, httpx::StatusText(400));
        f.Stop(*t);
        resp.status = 204;
    });
    r.Handle("GET", "/get", [&f](const httpx::Request &req, httpx::Response &resp) {
        auto v = f.Get(req.Query("selector"));
        if (!v.ok()) return fail(req, resp, v.err());
        resp.status = 200;
        resp.contentType = "text/plain; charset=UTF-8";
        resp.body = std::move(v).value();
    });
    r.Handle("PUT", "/set", [&f](const httpx::Request &req, httpx::Response &resp) {
        // The server has read the whole body before dispatch; an unreadable one never
        // gets here (it is answered 400 by the server).
        if (auto err = f.Set(req.Query("selector"), req.Query("action"), req.body))
            return fail(req, resp, err);
        resp.status = 204;
    });
    return r;
}

} // namespace oxa::vpnmain
