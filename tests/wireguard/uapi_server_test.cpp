// The UAPI socket's framing: operations, errno answers, several operations per
// connection, and the socket file's lifetime.
#include "wireguard/uapi.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

using namespace oxa::wireguard;

namespace {

// Sends `req` and reads until the peer has answered `answers` times ("errno=...\n\n").
std::string exchange(const std::string &path, const std::string &req, int answers) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    EXPECT_EQ(::send(fd, req.data(), req.size(), 0), ssize_t(req.size()));
    std::string out;
    char buf[1024];
    // An answer counts once a blank line follows its errno, so one that arrives in two pieces is
    // not taken as complete. Each call scans the whole text again, which spares any state between
    // reads.
    auto count = [&] {
        int n = 0;
        for (std::size_t p = 0; (p = out.find("errno=", p)) != std::string::npos; ++p)
            if (out.find("\n\n", p) != std::string::npos)
                ++n;
        return n;
    };
    // Waits for a number of answers rather than for the end of the stream, because one connection
    // carries several operations. If the peer closes early, the partial text is returned and the
    // caller's comparison fails.
    while (count() < answers) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        out.append(buf, n);
    }
    ::close(fd);
    return out;
}

} // namespace

TEST(UAPIServer, AnswersGetAndSetWithErrno) {
    char tmpl[] = "/tmp/oxa-uapi-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    std::vector<std::string> sets;
    // The handler refers to `sets`, which is declared before the server and so outlives it. It
    // records the text before judging it, so a refused set shows up as well.
    IpcHandler h{[&](std::string_view t) -> oxa::base::Error {
                     sets.emplace_back(t);
                     if (t.find("bad") != std::string_view::npos)
                         return IpcError(kIpcErrorInvalid, oxa::base::Errorf("bad key"));
                     return {};
                 },
                 [] { return oxa::base::Result<std::string>(std::string("listen_port=1\n")); }};
    auto srv = UAPIServer::Listen(dir, "wgt0", h);
    ASSERT_TRUE(srv.ok()) << srv.err().Text();
    const std::string path = dir + "/wgt0.sock";
    EXPECT_EQ((*srv)->Path(), path);
    // A second server on the same name is refused while the first answers.
    EXPECT_FALSE(UAPIServer::Listen(dir, "wgt0", h).ok());

    EXPECT_EQ(exchange(path, "get=1\n\n", 1), "listen_port=1\nerrno=0\n\n");
    // All three operations go out in one send. The failed set in the middle gets its errno and the
    // get after it is still served.
    EXPECT_EQ(
        exchange(path, "set=1\nprivate_key=ab\nlisten_port=2\n\nset=1\nbad=1\n\nget=1\n\n", 3),
        "errno=0\n\nerrno=-22\n\nlisten_port=1\nerrno=0\n\n");
    // The handler sees neither the "set=1" line nor the blank line that ends the operation.
    EXPECT_EQ(sets, (std::vector<std::string>{"private_key=ab\nlisten_port=2\n", "bad=1\n"}));
    EXPECT_EQ(exchange(path, "frobnicate=1\n\n", 1), "errno=-22\n\n");

    (*srv)->Close();
    EXPECT_FALSE(std::filesystem::exists(path));
    std::filesystem::remove_all(dir);
}
