// Two processes, each with its own stack, in two network namespaces joined by a veth pair:
// signalling crosses a socket pair, the tunnel's channel opens over the veth, 1200- and
// 2368-byte messages go out and are echoed back one at a time, and the close is seen by
// the other process.
#include "pair.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <map>
#include <regex>
#include <thread>

namespace oxa::webrtc::test {
namespace {

int Sh(const std::string &cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str());
}

// Lines over the socket pair: "offer|answer <sdp with CRLF as '|'>", "cand <candidate>".
class Wire {
  public:
    explicit Wire(int fd) : fd_(fd) {}
    void Put(const std::string &kind, std::string text) {
        for (auto &c : text)
            if (c == '\r')
                c = '|';
        text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
        std::string line = kind + " " + text + "\n";
        std::lock_guard lock(mu_);
        (void)!::write(fd_, line.data(), line.size());
    }
    // False at end of stream.
    bool Get(std::string &kind, std::string &text) {
        std::string line;
        char c;
        while (::read(fd_, &c, 1) == 1 && c != '\n')
            line += c;
        if (line.empty())
            return false;
        auto sp = line.find(' ');
        kind = line.substr(0, sp);
        text = sp == std::string::npos ? "" : line.substr(sp + 1);
        text = std::regex_replace(text, std::regex("\\|"), "\r\n");
        return true;
    }

  private:
    int fd_;
    std::mutex mu_;
};

constexpr int kEach = 500; // messages of each size, each echoed

int Sh(const std::string &cmd);

// kLossy messages of each size through a window of echoes while nftables drops this
// share of the outgoing UDP: loss costs only the messages it hits (no retransmission, and
// a lost fragment loses its message), never the association, which still carries a
// message after the rule is gone.
constexpr int kLossy = 10000;
constexpr std::size_t kWindow = 64;
bool Lossy(const std::shared_ptr<DataChannel> &ch, std::mutex &mu, std::condition_variable &cv,
           std::vector<Message> &got, int lossPercent) {
    const auto rule =
        "nft add table inet oxaloss && nft add chain inet oxaloss c '{ type filter hook "
        "output priority 0; }' && nft add rule inet oxaloss c meta l4proto udp numgen "
        "random mod 100 lt " +
        std::to_string(lossPercent) + " drop";
    if (Sh(rule) != 0)
        return false;
    std::unique_lock l(mu);
    const std::size_t base = got.size();
    std::size_t given = 0; // messages written off as lost
    std::map<std::size_t, std::size_t> arrived;
    for (int i = 0; i < 2 * kLossy; i++) {
        auto window = [&] { return i - (got.size() - base) - given <= kWindow; };
        if (!cv.wait_for(l, std::chrono::milliseconds(50), window))
            given = i - (got.size() - base);
        l.unlock();
        ch->Send(std::vector<std::uint8_t>(i % 2 ? 2368 : 1200, std::uint8_t(i)));
        l.lock();
    }
    cv.wait_for(l, std::chrono::milliseconds(500), [&] { return got.size() - base == 2 * kLossy; });
    for (auto i = base; i < got.size(); i++)
        arrived[got[i].data.size()]++;
    l.unlock();
    Sh("nft delete table inet oxaloss");
    std::fprintf(stderr, "loss %d%%: %zu of %d 1200-byte and %zu of %d 2368-byte messages echoed\n",
                 lossPercent, arrived[1200], kLossy, arrived[2368], kLossy);
    // A message is lost with its datagrams (one, or three fragments); allow twice that.
    const double p = lossPercent / 100.0;
    bool ok = arrived[1200] >= kLossy * (1 - 2 * p) && arrived[2368] >= kLossy * (1 - 6 * p);
    // The association survived: one more message makes the round trip.
    l.lock();
    const auto before = got.size();
    l.unlock();
    ch->Send(std::vector<std::uint8_t>(2368, 9));
    l.lock();
    return ok && cv.wait_for(l, std::chrono::seconds(5),
                             [&] { return got.size() > before && got.back().data.size() == 2368; });
}

// One side, in its own namespace; true when everything it should see, it saw.
bool RunSide(int fd, bool offerer, int lossPercent) {
    Wire wire(fd);
    Settings s;
    auto api = NewApi(s).value();
    auto pc = api->NewPeerConnection({}).value();
    std::mutex mu;
    std::condition_variable cv;
    std::shared_ptr<DataChannel> ch;
    std::vector<Message> got;
    bool open = false, closed = false;
    auto watch = [&](const std::shared_ptr<DataChannel> &c) {
        c->OnOpen([&] {
            std::lock_guard l(mu);
            open = true;
            cv.notify_all();
        });
        c->OnClose([&] {
            std::lock_guard l(mu);
            closed = true;
            cv.notify_all();
        });
        c->OnMessage([&](Message m) {
            std::lock_guard l(mu);
            got.push_back(std::move(m));
            cv.notify_all();
        });
    };
    pc->OnICECandidate([&](std::optional<ICECandidate> c) {
        if (c)
            wire.Put("cand", c->ToJSON().candidate);
    });
    pc->OnDataChannel([&](std::shared_ptr<DataChannel> c) {
        watch(c);
        std::lock_guard l(mu);
        ch = c;
    });
    if (offerer) {
        auto c = pc->CreateDataChannel("oxa-vpn", TunnelInit()).value();
        watch(c);
        ch = c;
        auto offer = pc->CreateOffer().value();
        wire.Put("offer", offer.sdp);
        if (pc->SetLocalDescription(offer))
            return false;
    }
    std::thread reader([&] {
        std::string kind, text;
        while (wire.Get(kind, text)) {
            if (kind == "offer") {
                (void)pc->SetRemoteDescription({SdpType::offer, text});
                auto answer = pc->CreateAnswer().value();
                wire.Put("answer", answer.sdp);
                (void)pc->SetLocalDescription(answer);
            } else if (kind == "answer") {
                (void)pc->SetRemoteDescription({SdpType::answer, text});
            } else if (kind == "cand") {
                ICECandidateInit c;
                c.candidate = text;
                c.sdpMid = "0";
                (void)pc->AddICECandidate(c);
            }
        }
    });
    bool ok = true;
    auto waitFor = [&](auto pred) {
        std::unique_lock l(mu);
        return cv.wait_for(l, std::chrono::seconds(20), pred);
    };
    ok = waitFor([&] { return open; });
    if (ok && offerer) {
        for (int i = 0; ok && i < 2 * kEach; i++) {
            std::vector<std::uint8_t> m(i % 2 ? 2368 : 1200, std::uint8_t(i));
            ch->Send(m);
            ok = waitFor([&] { return got.size() == std::size_t(i + 1); }) && got.back().data == m;
        }
        auto r = pc->SelectedRemote();
        ok = ok && r && r->address == "10.213.1.2";
        if (ok && lossPercent)
            ok = Lossy(ch, mu, cv, got, lossPercent);
        ch->Close();
        ok = ok && waitFor([&] { return closed; });
    } else if (ok) {
        // Echo each message until the offerer closes.
        std::size_t echoed = 0;
        for (;;) {
            std::unique_lock l(mu);
            cv.wait_for(l, std::chrono::seconds(20), [&] { return closed || got.size() > echoed; });
            if (closed || got.size() == echoed)
                break;
            auto m = got[echoed++].data;
            l.unlock();
            ch->Send(m);
        }
        ok = closed && echoed >= 2 * kEach; // and the lossy run's, when there is one
    }
    if (!ok)
        std::fprintf(stderr, "%s: open %d, closed %d, %zu messages, state %s\n",
                     offerer ? "offerer" : "answerer", open, closed, got.size(),
                     std::string(StateName(pc->ConnectionState())).c_str());
    pc->Close();
    api->Close();
    ::shutdown(fd, SHUT_RDWR);
    reader.join();
    return ok;
}

void TwoProcesses(int lossPercent) {
    ASSERT_EQ(::geteuid(), 0) << "network namespaces need root";
    auto p = std::to_string(::getpid());
    const std::string na = "pcA" + p, nb = "pcB" + p;
    struct Cleanup {
        std::string a, b;
        ~Cleanup() {
            Sh("ip netns del " + a);
            Sh("ip netns del " + b);
        }
    } cleanup{na, nb};
    ASSERT_EQ(Sh("ip netns add " + na), 0);
    ASSERT_EQ(Sh("ip netns add " + nb), 0);
    ASSERT_EQ(
        Sh("ip link add pa" + p + " netns " + na + " type veth peer name pb" + p + " netns " + nb),
        0);
    ASSERT_EQ(Sh("ip -n " + na + " addr add 10.213.1.1/24 dev pa" + p), 0);
    ASSERT_EQ(Sh("ip -n " + nb + " addr add 10.213.1.2/24 dev pb" + p), 0);
    ASSERT_EQ(Sh("ip -n " + na + " link set pa" + p + " up"), 0);
    ASSERT_EQ(Sh("ip -n " + nb + " link set pb" + p + " up"), 0);

    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    auto spawn = [&](const std::string &ns, int fd, int other, bool offerer) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(other);
            int nsfd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY);
            if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0)
                ::_exit(10);
            ::_exit(RunSide(fd, offerer, lossPercent) ? 0 : 1);
        }
        return pid;
    };
    auto pa = spawn(na, sv[0], sv[1], true);
    auto pb = spawn(nb, sv[1], sv[0], false);
    ::close(sv[0]);
    ::close(sv[1]);
    for (auto [pid, name] : {std::pair{pa, "offerer"}, std::pair{pb, "answerer"}}) {
        int st = 0;
        ::waitpid(pid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << name << " status " << st;
    }
}

TEST(Namespaces, TwoProcessesOpenTheTunnelChannelAcrossAVeth) {
    TwoProcesses(0);
}
TEST(Namespaces, TheChannelLosesOnlyWhatTheNetworkDropsAtOnePercent) {
    TwoProcesses(1);
}
TEST(Namespaces, TheChannelLosesOnlyWhatTheNetworkDropsAtFivePercent) {
    TwoProcesses(5);
}

} // namespace
} // namespace oxa::webrtc::test
