#include "httpx/server.h"

#include <boost/url/decode_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <malloc.h>

namespace oxa::httpx::detail {
namespace http = boost::beast::http;

bool convertRequest(RawRequest &&in, Request &req) {
    req.method = std::string(in.method_string());
    auto u = boost::urls::parse_origin_form(in.target());
    if (!u)
        return false;
    req.path = std::string(u->path());
    for (auto p : u->params())
        req.query.emplace_back(std::string(p.key), std::string(p.value));
    req.body = std::move(in.body());
    return true;
}

int readFailureStatus(const boost::system::error_code &ec) {
    if (ec == http::error::end_of_stream || ec == boost::asio::error::eof ||
        ec == boost::asio::error::operation_aborted || ec == boost::asio::error::connection_reset ||
        ec == http::error::partial_message)
        return 0;
    if (ec == http::error::body_limit)
        return 413;
    if (ec == http::error::header_limit)
        return 431;
    if (ec.category() == http::make_error_code(http::error::bad_target).category())
        return 400;
    return 0; // an I/O failure: nobody to answer
}

BeastResponse convertResponse(Response &&resp, unsigned version, bool keepAlive) {
    BeastResponse out{static_cast<http::status>(resp.status), version};
    if (auto reason = StatusText(resp.status); !reason.empty())
        out.reason(reason);
    for (auto &[k, v] : resp.headers)
        out.set(k, v);
    if (!resp.contentType.empty())
        out.set(http::field::content_type, resp.contentType);
    const bool noBody = resp.status == 204 || resp.status == 304 || resp.status < 200;
    if (!noBody) {
        out.body() = std::move(resp.body);
        out.prepare_payload();
    }
    out.keep_alive(keepAlive);
    return out;
}

// RFC 9112 section 2.2: a server ignores empty lines received before a request line (some
// clients send one after a body).
std::size_t emptyLines(const char *p, std::size_t n) {
    std::size_t i = 0;
    for (;;) {
        if (i < n && p[i] == '\n')
            i += 1;
        else if (i + 1 < n && p[i] == '\r' && p[i + 1] == '\n')
            i += 2;
        else
            return i;
    }
}

// RFC 9112 section 6.3: a request whose final transfer coding is not chunked is answered
// 400 and the connection closed. The parser only notes a final chunked coding.
bool badTransferCoding(const http::request_parser<http::string_body> &p) {
    return !p.chunked() && p.get().count(http::field::transfer_encoding) > 0;
}

void releaseFreeMemory() {
    ::malloc_trim(0);
}

} // namespace oxa::httpx::detail
