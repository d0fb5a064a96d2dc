/*
 * Tests an HTTP router and server at two levels. The Router tests hand a request straight to the
 * routes and check the filled-in response, with no socket involved. The Server tests run a server
 * on a loopback listener in its own thread and speak raw HTTP bytes to it, covering keep-alive,
 * refusals, connection limits, shutdown and upgrades. Both levels share one small set of routes.
 * Where the order of events matters, a test waits for the server's count of active connections or
 * for a complete reply before its next step.
 */
#include "httpx/router.h"
#include "httpx/tcp_listener.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include <future>
#include <thread>

using namespace oxa::httpx;

namespace {

Router testRouter() {
    Router r;
    r.Handle("POST", "/start", [](const Request &q, Response &s) {
        s.status = 204;
        s.headers.emplace_back("X-Target", q.Query("target"));
    });
    r.Handle("GET", "/get", [](const Request &q, Response &s) {
        if (q.Query("selector").empty())
            return WriteError(q, s, 500, "unkown selector <&>");
        s.contentType = "text/plain; charset=UTF-8";
        s.body = q.Query("selector");
    });
    r.Handle("PUT", "/set", [](const Request &q, Response &s) {
        s.status = 200;
        // Answering with the size shows how many body bytes reached the handler: a chunked "hello"
        // must give 5, without its chunk framing.
        s.body = std::to_string(q.body.size());
    });
    return r;
}

Response serve(const Router &r, std::string method, std::string path,
               std::vector<std::pair<std::string, std::string>> query = {}) {
    Request q{std::move(method), std::move(path), std::move(query), {}};
    Response s;
    r.Serve(q, s);
    return s;
}

std::string header(const Response &s, std::string_view name) {
    for (auto &[k, v] : s.headers)
        if (k == name)
            return v;
    return "<none>";
}

} // namespace

// Each case gives the method and path, then the expected status, Allow header and body. HEAD on
// /get gets a 405 although GET is registered there, and OPTIONS is answered without a handler of
// its own.
TEST(Router, DispatchAndRefusals) {
    Router r = testRouter();
    struct Case {
        std::string method, path;
        int status;
        std::string allow, body;
    } cases[] = {
        {"POST", "/start", 204, "<none>", ""},
        {"GET", "/start", 405, "OPTIONS, POST", "{\"message\":\"Method Not Allowed\"}\n"},
        {"OPTIONS", "/set", 204, "OPTIONS, PUT", ""},
        {"POST", "/nowhere", 404, "<none>", "{\"message\":\"Not Found\"}\n"},
        {"HEAD", "/get", 405, "OPTIONS, GET", ""}, // a failing HEAD: status alone
        {"GET", "/get", 500, "<none>", "{\"message\":\"unkown selector \\u003c\\u0026\\u003e\"}\n"},
    };
    for (const auto &c : cases) {
        Response s = serve(r, c.method, c.path);
        EXPECT_EQ(s.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(header(s, "Allow"), c.allow) << c.method << " " << c.path;
        EXPECT_EQ(s.body, c.body) << c.method << " " << c.path;
        if (c.status >= 400) {
            EXPECT_EQ(s.contentType, "application/json; charset=UTF-8");
        }
    }
}

TEST(Router, PrettyIndentsTheErrorBody) {
    // The pretty parameter has an empty value here: being present is enough to turn indenting on.
    Response s = serve(testRouter(), "DELETE", "/get", {{"pretty", ""}});
    EXPECT_EQ(s.body, "{\n  \"message\": \"Method Not Allowed\"\n}\n");
}

// A server on a loopback TCP listener, and raw sockets to talk to it.
struct TestServer {
    explicit TestServer(ConnLimits limits = kTcpLimits, Router r = testRouter(),
                        Server<TcpListener::Socket>::UpgradeHandler up = nullptr) {
        // Port 0 lets the system pick a free port, which connect() later reads back from the
        // listener.
        auto l = TcpListener::Listen("127.0.0.1", 0, limits);
        if (!l.ok())
            throw std::runtime_error(l.err().Text());
        listener = std::move(l).value();
        server = std::make_unique<Server<TcpListener::Socket>>(std::move(r));
        if (up)
            server->OnUpgrade(std::move(up));
        // Started last, once the listener, the server and any upgrade handler are in place,
        // because the thread uses them at once. It also writes serveErr, which may be read only
        // after the join.
        serving = std::thread([this] { serveErr = server->Serve(*listener); });
    }
    ~TestServer() {
        // Closing the listener makes Serve return, so the join can finish. Joining first would
        // wait forever.
        listener->Close();
        serving.join();
        EXPECT_TRUE(serveErr); // Serve ends only by failing
        server->Close();
    }

    int connect() const {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(listener->Port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        return fd;
    }
    // Waits until the server has taken n connections in.
    void awaitActive(std::size_t n) const {
        // Has no time limit: if the count never becomes exactly n, the test hangs here.
        while (server->Active() != n)
            std::this_thread::yield();
    }

    std::unique_ptr<TcpListener> listener;
    std::unique_ptr<Server<TcpListener::Socket>> server;
    std::thread serving;
    oxa::base::Error serveErr;
};

void sendAll(int fd, const std::string &raw) {
    // send may take only part of the data, so the loop goes on from the offset reached.
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would kill the test program.
    for (size_t off = 0; off < raw.size();) {
        ssize_t n = ::send(fd, raw.data() + off, raw.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            break; // the server may refuse before reading everything
        off += size_t(n);
    }
}

// Reads until the server closes the connection.
std::string readAll(int fd) {
    // Blocks for as long as the server keeps the connection open, so it suits only exchanges that
    // end in a close. A receive error ends it just like a close.
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        out.append(buf, size_t(n));
    return out;
}

// Reads one response with a Content-Length body (or none).
std::string readResponse(int fd) {
    // Reads byte by byte so that nothing past this response is taken from the socket; the next
    // call on the same connection then starts at a clean boundary.
    std::string out;
    char c;
    while (out.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1)
        out += c;
    auto at = out.find("Content-Length: ");
    // 16 is the length of "Content-Length: ", and stoul stops at the line end after the digits.
    // Without the header the length is 0 and only the head is returned.
    std::size_t len = at == std::string::npos ? 0 : std::stoul(out.substr(at + 16));
    for (; len > 0 && ::recv(fd, &c, 1, 0) == 1; --len)
        out += c;
    return out;
}

class ServerTest : public ::testing::Test {
  protected:
    // Sends raw bytes on a new connection and reads until the server closes it.
    std::string exchange(const std::string &raw) {
        int fd = ts.connect();
        sendAll(fd, raw);
        std::string out = readAll(fd);
        ::close(fd);
        return out;
    }

    TestServer ts;
};

TEST_F(ServerTest, KeepAliveServesRequestsInOrder) {
    // Empty lines before a request line are skipped, also the stray one after a body.
    std::string out =
        exchange("\r\nPOST /start?target=%2D1 HTTP/1.1\r\nHost: x\r\n\r\n"
                 "\r\n\nGET /get?selector=a+b%26c HTTP/1.1\r\nHost: x\r\n\r\n"
                 "PUT /set HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
                 "5\r\nhello\r\n0\r\n\r\n\r\n"
                 "PUT /set HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
                 "Connection: close\r\n\r\nabc");
    auto first = out.find("HTTP/1.1 204 No Content\r\n");
    auto second = out.find("HTTP/1.1 200 OK\r\n");
    ASSERT_NE(first, std::string::npos) << out;
    ASSERT_NE(second, std::string::npos) << out;
    EXPECT_LT(first, second);
    EXPECT_NE(out.find("X-Target: -1\r\n"), std::string::npos) << out;
    // Each search starts at the previous match, so the three bodies must come in request order: "a
    // b&c" decoded from a+b%26c, then 5 for the chunked body, then 3 for "abc".
    auto bodies = out.find("\r\n\r\na b&c");
    EXPECT_NE(bodies, std::string::npos) << out;
    bodies = out.find("\r\n\r\n5", bodies);
    EXPECT_NE(bodies, std::string::npos) << out;
    EXPECT_NE(out.find("\r\n\r\n3", bodies), std::string::npos) << out;
}

TEST_F(ServerTest, MalformedRequestsGetAnAnswerAndAClose) {
    struct Case {
        std::string raw, statusLine;
    } cases[] = {
        {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /get HTTP/1.1\r\nHost: x\r\nX: " + std::string(kMaxHeader, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"PUT /set HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kMaxBody + 1) +
             "\r\n\r\n",
         "HTTP/1.1 413 Request Entity Too Large"},
        // A final coding other than chunked leaves the length unknown.
        {"PUT /set HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nhello",
         "HTTP/1.1 400 Bad Request"},
        {"PUT /set HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\nhello",
         "HTTP/1.1 400 Bad Request"},
    };
    for (const auto &c : cases) {
        // exchange returns only once the server has closed the connection, so each case checks the
        // close as well as the answer. The 413 case sends no body at all: the declared length is
        // enough to be refused.
        std::string out = exchange(c.raw);
        EXPECT_EQ(out.substr(0, c.statusLine.size()), c.statusLine) << out.substr(0, 200);
        EXPECT_NE(out.find("application/json"), std::string::npos);
    }
    // The server still serves after refusing.
    EXPECT_NE(exchange("GET /get?selector=x HTTP/1.1\r\nConnection: close\r\n\r\n").find("200 OK"),
              std::string::npos);
}

TEST_F(ServerTest, CloseEndsConnectionsInProgress) {
    int fd = ts.connect();
    std::string half = "GET /get HTTP/1.1\r\n"; // never finished
    ASSERT_GT(::send(fd, half.data(), half.size(), 0), 0);
    // Without this wait, Close could run before the server has taken the connection in, and the
    // test would not cover a request in progress.
    ts.awaitActive(1);
    ts.server->Close();
    char c;
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0); // closed by the server
    ::close(fd);
}

TEST(Server, ASlowHandlerDelaysNoOtherConnection) {
    std::promise<void> release;
    // A shared future lets all the blocked handlers wait on the same release.
    std::shared_future<void> released = release.get_future().share();
    Router r = testRouter();
    r.Handle("GET", "/block", [released](const Request &, Response &s) {
        released.wait();
        s.status = 204;
    });
    TestServer ts(kTcpLimits, std::move(r));
    // More blocked handlers than there are io threads.
    std::vector<int> slow;
    for (int i = 0; i < oxa::asio::kIoThreads + 1; ++i) {
        slow.push_back(ts.connect());
        sendAll(slow.back(), "GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    int fast = ts.connect();
    sendAll(fast, "GET /get?selector=y HTTP/1.1\r\nHost: x\r\n\r\n");
    // The fast answer must arrive while every slow handler is still held, as the release comes
    // only afterwards.
    EXPECT_NE(readResponse(fast).find("200 OK"), std::string::npos);
    release.set_value();
    for (int fd : slow) {
        EXPECT_NE(readResponse(fd).find("204 No Content"), std::string::npos);
        ::close(fd);
    }
    ::close(fast);
}

TEST(Server, PastTheBoundTheLongestIdleConnectionGoes) {
    TestServer ts(ConnLimits{3, {}});
    int a = ts.connect();
    // Waiting after each connect makes the server take in a, b and c in that order, which fixes
    // which one has been idle longest.
    ts.awaitActive(1);
    int b = ts.connect();
    ts.awaitActive(2);
    int c = ts.connect();
    ts.awaitActive(3);
    const std::string get = "GET /get?selector=z HTTP/1.1\r\nHost: x\r\n\r\n";
    sendAll(a, get); // a is active again: b has been idle longest
    // The full reply must be read before d connects, so that a's activity counts by the time the
    // server picks a connection to drop.
    ASSERT_NE(readResponse(a).find("200 OK"), std::string::npos);
    int d = ts.connect();
    char ch;
    EXPECT_EQ(::recv(b, &ch, 1, 0), 0); // closed by the server
    for (int fd : {a, c, d}) {
        sendAll(fd, get);
        EXPECT_NE(readResponse(fd).find("200 OK"), std::string::npos) << fd;
    }
    EXPECT_EQ(ts.server->Active(), 3u);
    for (int fd : {a, b, c, d})
        ::close(fd);
}

TEST(Server, AHeaderMustArriveInTimeABodyNeedNot) {
    TestServer ts(ConnLimits{0, std::chrono::milliseconds(300)});
    int body = ts.connect();
    sendAll(body, "PUT /set HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n");
    ts.awaitActive(1);
    int header = ts.connect();
    sendAll(header, "GET /get HTTP/1.1\r\nHost: x\r\n");
    // The half header is dropped without an answer; the connection that started first
    // finished its header in time and waits for its body without limit.
    EXPECT_EQ(readAll(header), "");
    sendAll(body, "hello");
    EXPECT_NE(readResponse(body).find("\r\n\r\n5"), std::string::npos);
    ::close(header);
    ::close(body);
}

TEST(Server, AnUpgradeHandsTheStreamOver) {
    auto up = [](std::shared_ptr<TcpListener::Socket> s, RawRequest req,
                 boost::beast::flat_buffer rest) {
        // Echoes the request target and the bytes that were read beyond the header, so "/ws early"
        // shows that data sent along with the upgrade request is not lost.
        std::string reply = "HTTP/1.1 101 Switching Protocols\r\n\r\n" + std::string(req.target()) +
                            " " + boost::beast::buffers_to_string(rest.data());
        boost::asio::write(*s, boost::asio::buffer(reply));
    };
    TestServer ts(kTcpLimits, testRouter(), up);
    int fd = ts.connect();
    sendAll(fd, "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                "\r\nearly");
    // The handler's own bytes, then the end: the server forgot the stream when it returned.
    EXPECT_EQ(readAll(fd), "HTTP/1.1 101 Switching Protocols\r\n\r\n/ws early");
    ::close(fd);
}
