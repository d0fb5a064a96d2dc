#include "httpx/server.h"

#include <boost/url/decode_view.hpp>
#include <boost/url/url_view.hpp>

namespace oxa::httpx::detail {
namespace http = boost::beast::http;

bool convertRequest(const http::request<http::string_body> &in, Request &req) {
    req.method = std::string(in.method_string());
    auto u = boost::urls::parse_origin_form(in.target());
    if (!u) return false;
    req.path = std::string(u->path());
    for (auto p : u->params()) req.query.emplace_back(std::string(p.key), std::string(p.value));
    req.body = in.body();
    return true;
}

int readFailureStatus(const boost::system::error_code &ec) {
    if (ec == http::error::end_of_stream || ec == boost::asio::error::eof ||
        ec == boost::asio::error::operation_aborted || ec == boost::asio::error::connection_reset ||
        ec == http::error::partial_message)
        return 0;
    if (ec == http::error::body_limit) return 413;
    if (ec == http::error::header_limit) return 431;
    if (ec.category() == http::make_error_code(http::error::bad_target).category()) return 400;
    return 0; // an I/O failure: nobody to answer
}

http::response<http::string_body> convertResponse(const Request &req, Response &&resp,
                                                  unsigned version, bool keepAlive) {
    http::response<http::string_body> out{static_cast<http::status>(resp.status), version};
    if (auto reason = StatusText(resp.status); !reason.empty()) out.reason(reason);
    for (auto &[k, v] : resp.headers) out.set(k, v);
    if (!resp.contentType.empty()) out.set(http::field::content_type, resp.contentType);
    const bool noBody = resp.status == 204 || resp.status == 304 || resp.status < 200;
    if (!noBody) {
        out.body() = std::move(resp.body);
        out.prepare_payload();
    }
    out.keep_alive(keepAlive);
    return out;
}

} // namespace oxa::httpx::detail
