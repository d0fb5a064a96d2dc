#include "httpx/router.h"
#include "httpx/tcp_listener.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
        if (q.Query("selector").empty()) return WriteError(q, s, 500, "unkown selector <&>");
        s.contentType = "text/plain; charset=UTF-8";
        s.body = q.Query("selector");
    });
    r.Handle("PUT", "/set", [](const Request &q, Response &s) {
        s.status = 200;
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
        if (k == name) return v;
    return "<none>";
}

} // namespace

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
        if (c.status >= 400) EXPECT_EQ(s.contentType, "application/json; charset=UTF-8");
    }
}

TEST(Router, PrettyIndentsTheErrorBody) {
    Response s = serve(testRouter(), "DELETE", "/get", {{"pretty", ""}});
    EXPECT_EQ(s.body, "{\n  \"message\": \"Method Not Allowed\"\n}\n");
}

class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto l = TcpListener::Listen("127.0.0.1", 0);
        ASSERT_TRUE(l.ok()) << l.err().Text();
        listener = std::move(l).value();
        server = std::make_unique<Server<TcpListener::Socket>>(testRouter());
        serving = std::thread([this] { serveErr = server->Serve(*listener); });
    }
    void TearDown() override {
        listener->Close();
        serving.join();
        EXPECT_TRUE(serveErr); // Serve ends only by failing
        server->Close();
    }

    // Sends raw bytes on a new connection and reads until the server closes it.
    std::string exchange(const std::string &raw) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(listener->Port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        for (size_t off = 0; off < raw.size();) {
            ssize_t n = ::send(fd, raw.data() + off, raw.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break; // the server may refuse before reading everything
            off += size_t(n);
        }
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, size_t(n));
        ::close(fd);
        return out;
    }

    std::unique_ptr<TcpListener> listener;
    std::unique_ptr<Server<TcpListener::Socket>> server;
    std::thread serving;
    oxa::base::Error serveErr;
};

TEST_F(ServerTest, KeepAliveServesRequestsInOrder) {
    std::string out = exchange("POST /start?target=%2D1 HTTP/1.1\r\nHost: x\r\n\r\n"
                               "GET /get?selector=a+b%26c HTTP/1.1\r\nHost: x\r\n\r\n"
                               "PUT /set HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                               "Connection: close\r\n\r\nhello");
    auto first = out.find("HTTP/1.1 204 No Content\r\n");
    auto second = out.find("HTTP/1.1 200 OK\r\n");
    ASSERT_NE(first, std::string::npos) << out;
    ASSERT_NE(second, std::string::npos) << out;
    EXPECT_LT(first, second);
    EXPECT_NE(out.find("X-Target: -1\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\r\n\r\na b&c"), std::string::npos) << out;
    EXPECT_NE(out.find("\r\n\r\n5"), std::string::npos) << out;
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
    };
    for (const auto &c : cases) {
        std::string out = exchange(c.raw);
        EXPECT_EQ(out.substr(0, c.statusLine.size()), c.statusLine) << out.substr(0, 200);
        EXPECT_NE(out.find("application/json"), std::string::npos);
    }
    // The server still serves after refusing.
    EXPECT_NE(exchange("GET /get?selector=x HTTP/1.1\r\nConnection: close\r\n\r\n").find("200 OK"),
              std::string::npos);
}

TEST_F(ServerTest, CloseEndsConnectionsInProgress) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(listener->Port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    std::string half = "GET /get HTTP/1.1\r\n"; // never finished
    ASSERT_GT(::send(fd, half.data(), half.size(), 0), 0);
    while (server->Active() == 0) std::this_thread::yield();
    server->Close();
    char c;
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0); // closed by the server
    ::close(fd);
}
