/*
 * Requests are matched by exact path first, then by method, in registration order; what no handler
 * takes is answered here with 204, 405 or 404.
 */
#include "httpx/router.h"

#include "base/json.h"

namespace oxa::httpx {

std::string Request::Query(std::string_view name) const {
    for (const auto &[k, v] : query)
        if (k == name) return v;
    return {};
}

bool Request::HasQuery(std::string_view name) const {
    for (const auto &kv : query)
        if (kv.first == name) return true;
    return false;
}

std::string_view StatusText(int status) {
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Request Entity Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    // convertResponse tests for this empty result and then sets no reason of its own.
    default: return "";
    }
}

void WriteError(const Request &req, Response &resp, int status, std::string_view message) {
    resp.status = status;
    resp.contentType = "application/json; charset=UTF-8";
    // Drops any body already built, so a HEAD request returns with none; headers stay, which lets
    // Serve add Allow before calling this.
    resp.body.clear();
    if (req.method == "HEAD") return;
    resp.body = base::json::MessageBody(message, req.HasQuery("pretty"));
}

void Router::Handle(std::string method, std::string path, Handler h) {
    routes_.push_back({std::move(method), std::move(path), std::move(h)});
}

void Router::Serve(const Request &req, Response &resp) const {
    for (const Route &r : routes_) {
        if (r.path != req.path) continue;
        if (r.method == req.method) {
            r.handler(req, resp);
            return;
        }
        // The first route with the path settles the answer: with only GET registered, POST and
        // HEAD both get 405 and "Allow: OPTIONS, GET", and later routes are not tried.
        resp.headers.emplace_back("Allow", "OPTIONS, " + r.method);
        if (req.method == "OPTIONS") {
            resp.status = 204;
            return;
        }
        WriteError(req, resp, 405, StatusText(405));
        return;
    }
    WriteError(req, resp, 404, StatusText(404));
}

} // namespace oxa::httpx
