// Two nodes brought up the way a user does it: `oxactl up` with a file in each namespace;
// a knows b's key, b knows nothing until it joins the share code a made for it. Both
// tables are read as JSON lines, the running node through its control socket, and Ctrl-C
// stops each cleanly.
#include "netns.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace oxa::e2e;

namespace {

// JSON lines `up` prints (one a second) before a peer must be direct: setup on a veth
// takes well under one, a retried handshake 5.
constexpr int kLineLimit = 60;

std::string oxactlPath() {
    const char *dir = std::getenv("OXA_BUILD_DIR");
    return std::string(dir ? dir : ".") + "/bin/oxactl";
}

// `oxactl up FILE --json` in a namespace, its standard output read line by line.
class Up {
  public:
    Up(const std::string &ns, const std::string &file, const std::string &sock,
       const std::string &log) {
        int out[2];
        if (::pipe(out) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            int err = ::open((log + ".oxactl").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(err, 2);
            ::close(out[0]);
            ::close(out[1]);
            const std::string prog = oxactlPath();
            ::execlp("ip", "ip", "netns", "exec", ns.c_str(), prog.c_str(), "up", file.c_str(),
                     "--json", "--socket", sock.c_str(), "--log", log.c_str(),
                     static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        in_ = ::fdopen(out[0], "r");
    }
    ~Up() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            Exit();
        }
        if (in_)
            std::fclose(in_);
    }
    // The next line; empty at the end of the output.
    std::string Line() {
        std::string s;
        for (int c; in_ && (c = std::fgetc(in_)) != EOF && c != '\n';)
            s += char(c);
        return s;
    }
    // The state of peer `name` in the next line that shows it in `want`, or the last state
    // seen when the output ends or kLineLimit lines went by.
    std::string WaitState(const std::string &name, const std::string &want) {
        std::string state = "no line";
        for (int i = 0; i < kLineLimit && state != want; ++i) {
            std::string line = Line();
            if (line.empty())
                return state + ", then the output ended";
            boost::system::error_code ec;
            auto v = boost::json::parse(line, ec);
            if (ec || !v.is_array())
                return "not a JSON list: " + line;
            for (const auto &p : v.get_array())
                if (p.as_object().at("Name").as_string() == name)
                    state = std::string(p.as_object().at("State").as_string());
        }
        return state;
    }
    void Interrupt() { ::kill(pid_, SIGINT); }
    int Exit() {
        int st = 0;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }

  private:
    pid_t pid_ = -1;
    FILE *in_ = nullptr;
};

struct CtlRun {
    int status = -1;
    std::string out;
};

// Its standard error joins the output: that is where a refusal is.
CtlRun oxactl(const std::string &args, const std::string &errors = "2>&1") {
    CtlRun r;
    FILE *p = ::popen((oxactlPath() + " " + args + " " + errors).c_str(), "r");
    char buf[4096];
    for (std::size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
        r.out.append(buf, n);
    int st = p ? ::pclose(p) : -1;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::pair<std::string, std::string> keyPair() {
    CtlRun r = oxactl("--quiet get genkey", "2>/dev/null");
    auto v = boost::json::parse(r.out).as_array();
    return {std::string(v[0].as_string()), std::string(v[1].as_string())};
}

void write(const std::string &path, const std::string &text) {
    std::ofstream(path) << text;
}

bool exists(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

TEST(Up, TwoNodesFromFilesMeetThroughAShareCodeAndStopOnCtrlC) {
    NetPair net("oxu", 191);
    ASSERT_EQ(net.error, "");
    char tmpl[] = "/tmp/oxactl-up-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    struct Remove {
        std::string dir;
        ~Remove() { Sh("rm -rf " + dir); }
    } remove{dir}; // after the nodes, whichever way the test ends
    const auto [privA, pubA] = keyPair();
    const auto [privB, pubB] = keyPair();
    const int id = ::getpid() % 100000;
    write(dir + "/a.json", fmt::format(R"({{"settings": {{"Name": "a", "Key": "{}", "Tun": "oxua{}",
                           "Route": ["10.191.0.1/24"]}},
                          "linkers": ["http://{}:8080/"],
                          "peers": [{{"Name": "b", "Pubkey": "{}", "Allow": ["10.191.0.2/32"]}}]}})",
                                       privA, id, net.addrA, pubB));
    write(dir + "/b.json", fmt::format(R"({{"settings": {{"Name": "b", "Key": "{}", "Tun": "oxub{}",
                           "Route": ["10.191.0.2/24"]}}}})",
                                       privB, id));
    const std::string sockA = dir + "/a.sock", sockB = dir + "/b.sock";
    {
        Up a(net.a, dir + "/a.json", sockA, dir + "/a.log");
        Up b(net.b, dir + "/b.json", sockB, dir + "/b.log");
        // The first line comes after the node is configured and started, its socket open.
        ASSERT_NE(a.Line(), "") << ShOut("cat " + dir + "/a.log.oxactl " + dir + "/a.log");
        ASSERT_EQ(b.Line(), "[]") << ShOut("cat " + dir + "/b.log.oxactl " + dir + "/b.log");
        ASSERT_TRUE(exists(sockA));
        struct stat st {};
        ASSERT_EQ(::stat(sockA.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        CtlRun code = oxactl("share b --socket " + sockA);
        ASSERT_EQ(code.status, 0) << code.out;
        ASSERT_EQ(code.out.rfind("peer://", 0), 0u) << code.out;
        CtlRun join =
            oxactl("join " + code.out.substr(0, code.out.find('\n')) + " --socket " + sockB);
        ASSERT_EQ(join.status, 0) << join.out;
        EXPECT_NE(join.out.find(pubA), std::string::npos) << join.out;

        // b calls a at the address a's share code gave; the data channel takes the veth.
        EXPECT_EQ(b.WaitState("a", "direct"), "direct") << ShOut("cat " + dir + "/b.log");
        EXPECT_TRUE(Ping(net.b, "10.191.0.1", 30));
        CtlRun status = oxactl("status --socket " + sockA);
        EXPECT_EQ(status.status, 0) << status.out;
        EXPECT_NE(status.out.find("\nb     direct"), std::string::npos) << status.out;

        a.Interrupt();
        b.Interrupt();
        EXPECT_EQ(a.Exit(), 0);
        EXPECT_EQ(b.Exit(), 0);
        EXPECT_FALSE(exists(sockA));
        EXPECT_FALSE(exists(sockB));
        // Gone with its socket: nothing answers any more.
        EXPECT_EQ(oxactl("status --socket " + sockA).status, 1);
    }
}
