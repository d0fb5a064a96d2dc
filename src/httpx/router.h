#pragma once
// Requests as the router sees them, the router that dispatches by method and path, and
// the one writer of failure responses. No Beast here: the server converts.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oxa::httpx {

struct Request {
    std::string method; // as sent, e.g. "GET"
    std::string path;   // percent-decoded path of the target
    std::vector<std::pair<std::string, std::string>> query; // decoded, in order
    std::string body;

    // The first value of a query parameter; a missing parameter reads as "".
    std::string Query(std::string_view name) const;
    bool HasQuery(std::string_view name) const;
};

struct Response {
    int status = 200;
    std::string contentType;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

using Handler = std::function<void(const Request &, Response &)>;

// Writes a failure: status, a JSON object {"message": ...} and a newline (indented by two
// spaces when the request has a "pretty" parameter), content type application/json; a
// HEAD request gets the status alone.
void WriteError(const Request &req, Response &resp, int status, std::string_view message);

// The standard reason phrase of a status code ("Bad Request" for 400).
std::string_view StatusText(int status);

class Router {
  public:
    // One method per path; the path's other methods get 405, OPTIONS gets 204, both with
    // an Allow header naming OPTIONS and the registered method.
    void Handle(std::string method, std::string path, Handler h);
    void Serve(const Request &req, Response &resp) const;

  private:
    struct Route {
        std::string method, path;
        Handler handler;
    };
    std::vector<Route> routes_; // few routes: a linear scan is the clearest index
};

} // namespace oxa::httpx
