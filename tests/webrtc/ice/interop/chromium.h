#pragma once
// Headless Chromium in a network namespace of the test's own, and the HTTP long-poll bridge
// through which a page and the test swap messages (descriptions, candidates, events). The
// namespace has loopback and a veth pair with a default route, so the browser gathers and
// sends mDNS there and nowhere else; the test thread (and every thread it starts after
// SetUp) lives in it until TearDown.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace oxa::webrtc::test {

namespace http = boost::beast::http;
namespace json = boost::json;
using boost::asio::ip::tcp;

inline constexpr const char *kChromium = "/usr/bin/chromium";

inline int sh(const std::string &cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str());
}

// A page running one RTCPeerConnection that the test drives through the bridge: it makes
// an offer on request (with the tunnel's channel), answers offers, and trades candidates.
// `setup` is script that reports the state the test watches and defines onChannel(ch),
// called with the channel the page makes for its offer.
inline std::string SignallingPage(const std::string &setup) {
    return R"HTML(<!doctype html><meta charset="utf-8"><script>
// A post the browser failed to deliver (a busy machine resets the odd connection) is sent
// again: a lost candidate would leave the test waiting for a host it was never told of.
const post = async m => {
  for (let i = 0; ; i++) {
    try { await fetch('/send', {method: 'POST', body: JSON.stringify(m)}); return; }
    catch (e) { if (i === 20) throw e; await new Promise(r => setTimeout(r, 100)); }
  }
};
const pc = new RTCPeerConnection({iceServers: []});
pc.onicecandidate = e => post({type: 'candidate', candidate: e.candidate ? e.candidate.candidate : ''});
)HTML" + setup +
           R"HTML(
async function handle(m) {
  if (m.type === 'makeOffer') {
    onChannel(pc.createDataChannel('oxa-vpn', {ordered: false, maxRetransmits: 0}));
    await pc.setLocalDescription(await pc.createOffer());
    post({type: 'offer', sdp: pc.localDescription.sdp});
  } else if (m.type === 'offer') {
    await pc.setRemoteDescription({type: 'offer', sdp: m.sdp});
    await pc.setLocalDescription(await pc.createAnswer());
    post({type: 'answer', sdp: pc.localDescription.sdp});
  } else if (m.type === 'answer') {
    await pc.setRemoteDescription({type: 'answer', sdp: m.sdp});
  } else if (m.type === 'candidate') {
    await pc.addIceCandidate(m.candidate ? {candidate: m.candidate, sdpMid: '0', sdpMLineIndex: 0} : null);
  }
}
(async () => {
  for (;;) {
    try {
      const msgs = await (await fetch('/poll')).json();
      for (const m of msgs) await handle(m);
    } catch (e) { await post({type: 'error', text: String(e)}); }
  }
})();
</script>)HTML";
}

// The test's side of the bridge: messages to the page wait in `toPage` until it polls.
class Bridge {
  public:
    Bridge(boost::asio::io_context &io, const char *page,
           std::function<void(const json::object &)> onMessage)
        : io_(io), page_(page),
          acceptor_(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
          onMessage_(std::move(onMessage)) {
        accept();
    }
    std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
    void Send(json::object m) {
        toPage_.push_back(std::move(m));
        if (waiting_)
            std::exchange(waiting_, nullptr)();
    }
    void Close() {
        boost::system::error_code ec;
        acceptor_.close(ec);
        for (auto &s : conns_)
            s->close(ec);
    }

  private:
    struct Conn {
        tcp::socket sock;
        boost::beast::flat_buffer buf;
        http::request<http::string_body> req;
        http::response<http::string_body> res;
    };
    void accept() {
        acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
            if (ec)
                return;
            auto c = std::make_shared<Conn>(Conn{std::move(s), {}, {}, {}});
            conns_.push_back(std::shared_ptr<tcp::socket>(c, &c->sock));
            read(c);
            accept();
        });
    }
    void read(std::shared_ptr<Conn> c) {
        c->req = {};
        http::async_read(c->sock, c->buf, c->req, [this, c](boost::system::error_code ec, auto) {
            if (ec)
                return;
            auto target = std::string(c->req.target());
            if (target == "/poll") {
                // Long poll: answer once something is queued for the page.
                auto reply = [this, c] {
                    json::array a;
                    for (auto &m : toPage_)
                        a.push_back(m);
                    toPage_.clear();
                    write(c, "application/json", json::serialize(a));
                };
                if (!toPage_.empty())
                    return reply();
                if (waiting_)
                    std::exchange(waiting_, nullptr)(); // a stale poll: flush it empty
                waiting_ = reply;
                return;
            }
            if (target == "/send") {
                boost::system::error_code jec;
                auto v = json::parse(c->req.body(), jec);
                write(c, "text/plain", "ok");
                if (!jec && v.is_object())
                    onMessage_(v.as_object());
                return;
            }
            write(c, "text/html", page_);
        });
    }
    void write(std::shared_ptr<Conn> c, const char *type, std::string body) {
        c->res = {http::status::ok, 11};
        c->res.set(http::field::content_type, type);
        c->res.set(http::field::cache_control, "no-store");
        c->res.body() = std::move(body);
        c->res.prepare_payload();
        http::async_write(c->sock, c->res, [this, c](boost::system::error_code ec, auto) {
            if (!ec)
                read(c);
        });
    }
    boost::asio::io_context &io_;
    const char *page_;
    tcp::acceptor acceptor_;
    std::function<void(const json::object &)> onMessage_;
    std::deque<json::object> toPage_;
    std::function<void()> waiting_;
    std::vector<std::shared_ptr<tcp::socket>> conns_;
};

class ChromiumNamespace : public ::testing::Test {
  public:
    explicit ChromiumNamespace(std::string prefix) : prefix_(std::move(prefix)) {}

  protected:
    // Sets up the namespace and moves this thread into it; returns after a fatal failure.
    void SetUp() override {
        ASSERT_EQ(::access(kChromium, X_OK), 0)
            << "chromium is not installed (scripts/bootstrap installs it)";
        ASSERT_EQ(::geteuid(), 0) << "needs root for a network namespace";
        auto p = std::to_string(::getpid());
        ns_ = prefix_ + p;
        ASSERT_EQ(sh("ip netns add " + ns_), 0);
        // Two addresses on a veth pair inside the namespace: an interface that carries
        // multicast (mDNS) besides loopback, and nothing that leaves the namespace.
        ASSERT_EQ(sh("ip -n " + ns_ + " link add vc" + p + "a type veth peer name vc" + p + "b"),
                  0);
        ASSERT_EQ(sh("ip -n " + ns_ + " addr add 10.214.0.1/24 dev vc" + p + "a"), 0);
        ASSERT_EQ(sh("ip -n " + ns_ + " addr add 10.214.0.2/24 dev vc" + p + "b"), 0);
        ASSERT_EQ(sh("ip -n " + ns_ + " link set lo up"), 0);
        ASSERT_EQ(sh("ip -n " + ns_ + " link set vc" + p + "a up"), 0);
        ASSERT_EQ(sh("ip -n " + ns_ + " link set vc" + p + "b up"), 0);
        // A default route makes the browser treat the namespace as online.
        ASSERT_EQ(sh("ip -n " + ns_ + " route add default dev vc" + p + "a"), 0);
        // This thread's sockets live in the namespace from here on.
        home_ = ::open("/proc/self/ns/net", O_RDONLY);
        int fd = ::open(("/var/run/netns/" + ns_).c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
        ::close(fd);
        char tmpl[] = "/tmp/oxa-webrtc-chromium-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        stopBrowser();
        if (home_ >= 0) {
            ::setns(home_, CLONE_NEWNET);
            ::close(home_);
        }
        if (!ns_.empty())
            sh("ip netns del " + ns_);
        if (!dir_.empty())
            sh("rm -rf " + dir_);
    }
    void startBrowser(std::uint16_t port, bool mdns) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            int log = ::open((dir_ + "/chromium.log").c_str(), O_WRONLY | O_CREAT, 0600);
            ::dup2(log, 1);
            ::dup2(log, 2);
            std::string udd = "--user-data-dir=" + dir_ + "/profile";
            std::string url = fmt::format("http://127.0.0.1:{}/", port);
            std::vector<const char *> argv = {"ip",
                                              "netns",
                                              "exec",
                                              ns_.c_str(),
                                              kChromium,
                                              "--headless",
                                              "--no-sandbox",
                                              "--disable-gpu",
                                              "--disable-background-networking",
                                              "--disable-component-update",
                                              "--disable-sync",
                                              "--no-first-run",
                                              udd.c_str()};
            if (!mdns)
                argv.push_back("--disable-features=WebRtcHideLocalIpsWithMdns");
            argv.push_back(url.c_str());
            argv.push_back(nullptr);
            ::execvp("ip", const_cast<char *const *>(argv.data()));
            ::_exit(127);
        }
    }
    void stopBrowser() {
        if (pid_ <= 0)
            return;
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    std::string browserLog() {
        std::ifstream in(dir_ + "/chromium.log");
        std::stringstream s;
        s << in.rdbuf();
        auto t = s.str();
        return t.size() > 4000 ? t.substr(t.size() - 4000) : t;
    }

    std::string ns_, dir_;
    int home_ = -1;
    pid_t pid_ = -1;
    std::string prefix_;
};

} // namespace oxa::webrtc::test
