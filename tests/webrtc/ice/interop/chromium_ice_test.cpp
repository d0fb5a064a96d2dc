// Our ICE agent against headless Chromium's RTCPeerConnection, inside a network namespace
// the test makes. The page and the test swap descriptions and candidates through a small
// HTTP long-poll bridge served on the namespace's loopback. Chromium needs a DTLS peer to
// get further, so this checks the ICE level: both sides connected, the pair nominated.
#include "webrtc/ice/agent.h"
#include "webrtc/ice/settings.h"

#include "crypto/random.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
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
#include <sstream>

namespace oxa::webrtc::ice {
namespace {

namespace http = boost::beast::http;
namespace json = boost::json;
using boost::asio::ip::tcp;

constexpr const char *kChromium = "/usr/bin/chromium";
constexpr auto kCaseLimit = std::chrono::seconds(45);

const char *kPage = R"HTML(<!doctype html><meta charset="utf-8"><script>
const post = m => fetch('/send', {method: 'POST', body: JSON.stringify(m)});
const pc = new RTCPeerConnection({iceServers: []});
pc.oniceconnectionstatechange = () => post({type: 'state', state: pc.iceConnectionState});
pc.onicecandidate = e => post({type: 'candidate', candidate: e.candidate ? e.candidate.candidate : ''});
async function handle(m) {
  if (m.type === 'makeOffer') {
    pc.createDataChannel('oxa-vpn', {ordered: false, maxRetransmits: 0});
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

int sh(const std::string &cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str());
}

std::string sdpValue(const std::string &sdp, const std::string &key) {
    auto at = sdp.find("a=" + key + ":");
    if (at == std::string::npos)
        return "";
    at += key.size() + 3;
    auto end = sdp.find_first_of("\r\n", at);
    return sdp.substr(at, end - at);
}

std::string ourDescription(const Credentials &c, const char *setup) {
    std::array<std::uint8_t, 32> fp;
    crypto::RandomBytes(fp);
    std::string f;
    for (auto b : fp)
        f += fmt::format("{}{:02X}", f.empty() ? "" : ":", b);
    return fmt::format("v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
                       "a=group:BUNDLE 0\r\na=msid-semantic: WMS\r\n"
                       "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
                       "a=ice-ufrag:{}\r\na=ice-pwd:{}\r\na=ice-options:trickle\r\n"
                       "a=fingerprint:sha-256 {}\r\na=setup:{}\r\na=mid:0\r\n"
                       "a=sctp-port:5000\r\na=max-message-size:262144\r\n",
                       c.ufrag, c.pwd, f, setup);
}

// The test's side of the bridge: messages to the page wait in `toPage` until it polls.
class Bridge {
  public:
    Bridge(boost::asio::io_context &io, std::function<void(const json::object &)> onMessage)
        : io_(io), acceptor_(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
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
            write(c, "text/html", kPage);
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
    tcp::acceptor acceptor_;
    std::function<void(const json::object &)> onMessage_;
    std::deque<json::object> toPage_;
    std::function<void()> waiting_;
    std::vector<std::shared_ptr<tcp::socket>> conns_;
};

class ChromiumIce : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::access(kChromium, X_OK), 0)
            << "chromium is not installed (scripts/bootstrap installs it)";
        ASSERT_EQ(::geteuid(), 0) << "needs root for a network namespace";
        auto p = std::to_string(::getpid());
        ns_ = "iceC" + p;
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
        char tmpl[] = "/tmp/oxa-ice-chromium-XXXXXX";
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

    // One connection: `weControl` makes us the offerer (controlling).
    void connect(bool weControl, bool mdns) {
        boost::asio::io_context io;
        Settings settings;
        settings.mdns = MdnsMode::queryOnly;
        AgentFactory factory(io, settings);
        auto agent = factory.NewAgent({}, TransportPolicy::all, weControl);
        ASSERT_TRUE(agent.ok()) << agent.err().Text();
        auto a = *agent;
        std::string pageState, pageError;
        std::vector<std::string> remoteCandidates;
        bool done = false;
        std::unique_ptr<Bridge> bridge;
        // The page can take our candidates once it has our description.
        bool trickle = weControl;
        std::vector<json::object> held;
        auto toPage = [&](json::object m) {
            if (trickle)
                bridge->Send(std::move(m));
            else
                held.push_back(std::move(m));
        };
        auto check = [&] {
            auto *sel = a->Checks().Selected();
            bool resolved = !mdns;
            for (auto &r : a->Checks().Remotes())
                resolved = resolved || r.type == CandidateType::host;
            if (resolved && (pageState == "connected" || pageState == "completed") &&
                a->State() == IceState::connected && sel && sel->nominated) {
                done = true;
                io.stop();
            }
        };
        bridge = std::make_unique<Bridge>(io, [&](const json::object &m) {
            auto type = std::string(m.at("type").as_string());
            if (type == "offer" || type == "answer") {
                auto sdp = std::string(m.at("sdp").as_string());
                a->SetRemoteCredentials(sdpValue(sdp, "ice-ufrag"), sdpValue(sdp, "ice-pwd"));
                if (type == "offer") {
                    bridge->Send({{"type", "answer"},
                                  {"sdp", ourDescription(a->LocalCredentials(), "active")}});
                    trickle = true;
                    for (auto &h : held)
                        bridge->Send(std::move(h));
                    held.clear();
                }
            } else if (type == "candidate") {
                auto line = std::string(m.at("candidate").as_string());
                if (line.empty()) {
                    a->EndOfRemoteCandidates();
                } else if (auto c = ParseCandidate(line); c.ok()) {
                    remoteCandidates.push_back(line);
                    a->AddRemoteCandidate(*c);
                }
            } else if (type == "state") {
                pageState = std::string(m.at("state").as_string());
            } else if (type == "error") {
                pageError = std::string(m.at("text").as_string());
            }
            check();
        });
        a->onCandidate = [&](const Candidate &c) {
            toPage({{"type", "candidate"}, {"candidate", FormatCandidate(c)}});
        };
        a->onGatheringDone = [&] { toPage({{"type", "candidate"}, {"candidate", ""}}); };
        a->onState = [&](IceState) { check(); };
        if (weControl)
            bridge->Send(
                {{"type", "offer"}, {"sdp", ourDescription(a->LocalCredentials(), "actpass")}});
        else
            bridge->Send({{"type", "makeOffer"}});
        a->Gather();
        startBrowser(bridge->Port(), mdns);
        io.run_for(kCaseLimit);
        auto *sel = a->Checks().Selected();
        std::string seen;
        for (auto &c : remoteCandidates)
            seen += "\n  " + c;
        EXPECT_TRUE(done) << "page ice state '" << pageState << "' error '" << pageError
                          << "', agent " << StateName(a->State()) << ", remote candidates:" << seen
                          << "\nbrowser log tail:\n"
                          << browserLog();
        ASSERT_NE(sel, nullptr);
        EXPECT_TRUE(sel->nominated);
        EXPECT_EQ(a->Controlling(), weControl);
        // Browsers hide their addresses behind names in the mDNS mode: the pair we use was
        // reached through our resolver.
        bool sawMdns = false;
        for (auto &c : remoteCandidates)
            sawMdns = sawMdns || c.find(".local ") != std::string::npos;
        EXPECT_EQ(sawMdns, mdns);
        // Every host candidate the agent holds came from the page; in the mDNS mode each
        // one went through our resolver (a check alone would only teach a prflx one).
        bool resolvedHost = false;
        for (auto &r : a->Checks().Remotes())
            resolvedHost = resolvedHost || r.type == CandidateType::host;
        EXPECT_TRUE(resolvedHost);
        a->Close();
        bridge->Close();
        factory.Close();
        stopBrowser();
    }

    std::string ns_, dir_;
    int home_ = -1;
    pid_t pid_ = -1;
};

TEST_F(ChromiumIce, BrowserControllingHostCandidates) {
    connect(false, false);
}
TEST_F(ChromiumIce, WeControlHostCandidates) {
    connect(true, false);
}
TEST_F(ChromiumIce, BrowserControllingMdnsCandidates) {
    connect(false, true);
}
TEST_F(ChromiumIce, WeControlMdnsCandidates) {
    connect(true, true);
}

} // namespace
} // namespace oxa::webrtc::ice
