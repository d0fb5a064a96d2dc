#pragma once
// A request as it was read, with all its headers: what a handler that answers on the
// connection itself needs (a WebSocket opening reads its headers). The router's Request
// is the decoded form the server makes of it.
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace oxa::httpx {

using RawRequest = boost::beast::http::request<boost::beast::http::string_body>;

} // namespace oxa::httpx
