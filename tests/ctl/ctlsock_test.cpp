// The local control socket: requests reach the handler and its answers come back; only
// its owner's user may use it; one node per path; the file goes with the socket.
#include "ctl/ctlsock.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct TempDir {
    std::string path;
    TempDir() {
        char t[] = "/tmp/ctlsock-test-XXXXXX";
        path = ::mkdtemp(t);
    }
    ~TempDir() { ::rmdir(path.c_str()); }
};

oxa::frontend::Reply echo(const std::string &m, const std::string &t, const std::string &b) {
    return {200, "text/plain", "", m + " " + t + " " + b};
}

bool exists(const std::string &p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

TEST(ControlSocket, ForwardsRequestsAndIsOnlyItsOwners) {
    TempDir dir;
    const std::string path = dir.path + "/n.sock";
    {
        // A socket file whose listener is gone is replaced.
        int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, path.c_str());
        ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        ::close(stale);
    }
    auto s = oxa::ctl::ControlSocket::Listen(path, echo);
    ASSERT_TRUE(s.ok()) << s.err().Text();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto r = oxa::ctl::Ask(path, "PUT", "/set?selector=peer&action=add", "{}");
    ASSERT_TRUE(r.ok()) << r.err().Text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "PUT /set?selector=peer&action=add {}");

    auto second = oxa::ctl::ControlSocket::Listen(path, echo);
    ASSERT_FALSE(second.ok());
    EXPECT_NE(second.err().Text().find("in use"), std::string::npos) << second.err().Text();

    if (::geteuid() == 0) {
        // Past the file's mode (opened here on purpose), the caller's user id still counts.
        ::chmod(dir.path.c_str(), 0755);
        ::chmod(path.c_str(), 0666);
        pid_t pid = ::fork();
        if (pid == 0) {
            if (::setuid(65534) != 0)
                ::_exit(2);
            auto denied = oxa::ctl::Ask(path, "GET", "/get?selector=status");
            ::_exit(denied.ok() && denied->status == 403 ? 0 : 1);
        }
        int wst = 0;
        ::waitpid(pid, &wst, 0);
        EXPECT_TRUE(WIFEXITED(wst) && WEXITSTATUS(wst) == 0) << "another user was served";
    }
    s->reset();
    EXPECT_FALSE(exists(path));
}

TEST(ControlSocket, TheDirectoryMustBeOursAlone) {
    TempDir dir;
    const std::string sub = dir.path + "/d";
    EXPECT_FALSE(oxa::ctl::PrepareSocketDir(sub)); // made, mode 0700
    struct stat st {};
    ASSERT_EQ(::stat(sub.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ::chmod(sub.c_str(), 0777);
    EXPECT_TRUE(oxa::ctl::PrepareSocketDir(sub)); // others may enter: refused
    ::rmdir(sub.c_str());
}

} // namespace
