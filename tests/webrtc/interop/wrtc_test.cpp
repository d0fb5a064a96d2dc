// Our peer connection against libwebrtc in Node (the npm package @roamhq/wrtc), inside a
// network namespace the test makes, in both roles: the tunnel's channel opens as the other
// side reads it, what we send is echoed (messages cross both ways), a close from our side
// reaches the peer.
#include "webrtc/api.h"
#include "webrtc/ice/interop/chromium.h"

#include <boost/asio/post.hpp>

#include <filesystem>
#include <thread>

namespace oxa::webrtc::test {
namespace {

// Covers the Node process's start as well as the session, since run_for begins right after the
// fork and setup.
constexpr auto kCaseLimit = std::chrono::seconds(30);

// Uses the base fixture for its network namespace and shell helper; no browser is started. The
// session's state sits in members, which handlers on the io thread change while the reader thread
// only posts to it.
class Wrtc : public ChromiumNamespace {
  protected:
    Wrtc() : ChromiumNamespace("pcW") {}

    // Starts the Node peer in the opposite role, exchanges JSON lines with it over two pipes, and
    // runs the session on this thread through onPeer and step until both sides report the close.
    void run(bool weOffer) {
        const char *src = std::getenv("OXA_SOURCE_DIR");
        ASSERT_NE(src, nullptr) << "OXA_SOURCE_DIR is set by ctest";
        const std::string js = std::string(src) + "/tests/interop/js";
        ASSERT_TRUE(std::filesystem::exists(js + "/node_modules/@roamhq/wrtc"))
            << "@roamhq/wrtc is missing: scripts/bootstrap installs it";
        ASSERT_EQ(sh("command -v node"), 0) << "node is missing: scripts/bootstrap installs it";

        // in carries our lines to the child's stdin, outp its stdout back to us. O_CLOEXEC drops
        // the child's spare copies at exec, while the descriptors made by dup2 stay open. A
        // leftover copy of a write end would keep its reader from seeing end of file.
        int in[2], outp[2];
        ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(outp, O_CLOEXEC), 0);
        pid_t pid = ::fork();
        // The child enters the namespace through ip and becomes node. If exec fails it leaves by
        // _exit, so it never runs the test's remaining code or exit handlers.
        if (pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(outp[1], 1);
            const std::string script = js + "/wrtc_peer.js";
            ::execlp("ip", "ip", "netns", "exec", ns_.c_str(), "node", script.c_str(),
                     weOffer ? "answer" : "offer", nullptr);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(outp[1]);
        // One JSON object per line. Serializing escapes the line breaks inside an SDP, so the
        // newline added here is the only one and marks the end of the message.
        auto toPeer = [fd = in[1]](const json::object &m) {
            auto line = json::serialize(m) + "\n";
            (void)!::write(fd, line.data(), line.size());
        };

        boost::asio::io_context io;
        auto here = [&](auto f) { boost::asio::post(io, std::move(f)); };
        // Without this guard run_for would return as soon as no handler was queued, for instance
        // while Node is still loading.
        auto work = boost::asio::make_work_guard(io);
        // Reads bytes until end of file, which comes when the child has gone, because our own copy
        // of the write end is closed above. It posts each message rather than handling it, and the
        // posted handler looks up onPeer only inside run_for, after it has been assigned below.
        std::thread reader([&, fd = outp[0]] {
            std::string line;
            char c;
            while (::read(fd, &c, 1) == 1) {
                if (c != '\n') {
                    line += c;
                    continue;
                }
                // Lines that are not a JSON object, such as stray output on stdout, are dropped
                // without ending the loop.
                boost::system::error_code ec;
                auto v = json::parse(line, ec);
                line.clear();
                if (!ec && v.is_object())
                    here([&, m = v.as_object()] { onPeer(m); });
            }
        });

        Settings settings;
        auto api = NewApi(settings).value();
        pc_ = api->NewPeerConnection({}).value();
        auto watch = [&](std::shared_ptr<DataChannel> c) {
            // Assigned before the handlers are registered, so step finds the channel set once a
            // posted open has run.
            ch_ = c;
            c->OnOpen([&] { here([&] { weOpen_ = true, step(); }); });
            c->OnMessage(
                [&](Message m) { here([&, n = m.data.size()] { echoed_.push_back(n), step(); }); });
            c->OnClose([&] { here([&] { weClosed_ = true, step(); }); });
        };
        pc_->OnICECandidate([&](std::optional<ICECandidate> c) {
            here([&, c] {
                toPeer({{"type", "candidate"}, {"candidate", c ? c->ToJSON().candidate : ""}});
            });
        });
        pc_->OnDataChannel([&](std::shared_ptr<DataChannel> c) { watch(c); });
        // Candidates are added at once with no early queue: the pipe keeps the order in which the
        // peer wrote its lines, so this relies on the peer writing its description first.
        onPeer = [&](const json::object &m) {
            auto type = std::string(m.at("type").as_string());
            if (type == "offer" || type == "answer") {
                auto err =
                    pc_->SetRemoteDescription({type == "offer" ? SdpType::offer : SdpType::answer,
                                               std::string(m.at("sdp").as_string())});
                EXPECT_FALSE(err) << err.Text();
                if (type == "offer") {
                    auto answer = pc_->CreateAnswer().value();
                    // Written before SetLocalDescription. Our candidates are sent by later io
                    // handlers, so they always follow the answer down the pipe.
                    toPeer({{"type", "answer"}, {"sdp", answer.sdp}});
                    EXPECT_FALSE(pc_->SetLocalDescription(answer));
                }
            } else if (type == "candidate") {
                ICECandidateInit c;
                c.candidate = std::string(m.at("candidate").as_string());
                c.sdpMid = "0";
                auto err = pc_->AddICECandidate(c);
                EXPECT_FALSE(err) << err.Text();
            } else if (type == "open") {
                peerOpen_ = m;
            } else if (type == "message") {
                peerGot_.push_back(std::size_t(m.at("size").to_number<double>()));
            } else if (type == "close") {
                peerClosed_ = true;
            } else if (type == "error") {
                peerError_ = std::string(m.at("text").as_string());
            }
            step();
        };
        // Moves the session on after each event. It sends once both ends are known to be open,
        // closes after three echoes and three peer reports, and stops io when both closes are in.
        step = [&] {
            if (weOpen_ && !peerOpen_.empty() && !sent_) {
                sent_ = true;
                EXPECT_FALSE(ch_->Send(std::vector<std::uint8_t>(1200, 1)));
                EXPECT_FALSE(ch_->Send(std::vector<std::uint8_t>(2368, 2)));
                EXPECT_FALSE(ch_->SendText("hello"));
            }
            if (echoed_.size() == 3 && peerGot_.size() == 3 && !weClosed_)
                ch_->Close();
            if (weClosed_ && peerClosed_)
                io.stop();
        };
        if (weOffer) {
            // The channel is created before the offer so that the offer describes it. When Node
            // offers, the channel comes through OnDataChannel instead.
            DataChannelInit init;
            init.ordered = false;
            init.maxRetransmits = 0;
            watch(pc_->CreateDataChannel("oxa-vpn", init).value());
            auto offer = pc_->CreateOffer().value();
            toPeer({{"type", "offer"}, {"sdp", offer.sdp}});
            EXPECT_FALSE(pc_->SetLocalDescription(offer));
        }
        io.run_for(kCaseLimit);

        EXPECT_TRUE(weClosed_ && peerClosed_)
            << "peer error '" << peerError_ << "', ours " << StateName(pc_->ConnectionState())
            << ", echoed " << echoed_.size() << ", peer got " << peerGot_.size();
        ASSERT_FALSE(peerOpen_.empty());
        EXPECT_EQ(peerOpen_.at("label").as_string(), "oxa-vpn");
        EXPECT_EQ(peerOpen_.at("ordered").as_bool(), false);
        EXPECT_EQ(peerOpen_.at("maxRetransmits").to_number<double>(), 0);
        // Compared as received, so the peer must report the sizes in sending order. The echoes are
        // sorted first, which leaves their order free.
        EXPECT_EQ(peerGot_, (std::vector<std::size_t>{1200, 2368, 5}));
        std::sort(echoed_.begin(), echoed_.end());
        EXPECT_EQ(echoed_, (std::vector<std::size_t>{5, 1200, 2368}));
        EXPECT_TRUE(pc_->SelectedRemote());

        pc_->Close();
        api->Close();
        // The peer is told to quit and its stdin is closed, which also ends its input.
        toPeer({{"type", "quit"}});
        ::close(in[1]);
        // The child is reaped before the join: its exit closes the last write end of its stdout,
        // which ends the reader's loop. The exit status is collected but not checked.
        int st = 0;
        ::waitpid(pid, &st, 0);
        reader.join();
        ::close(outp[0]);
    }

    std::shared_ptr<PeerConnection> pc_;
    std::shared_ptr<DataChannel> ch_;
    std::function<void(const json::object &)> onPeer;
    std::function<void()> step;
    // The peer's open report. An empty object means it has not arrived, which is what step and the
    // checks test.
    json::object peerOpen_;
    std::vector<std::size_t> echoed_, peerGot_;
    std::string peerError_;
    // sent_ keeps the three messages from going out again, since step runs after every later event
    // too.
    bool weOpen_ = false, weClosed_ = false, peerClosed_ = false, sent_ = false;
};

TEST_F(Wrtc, WeOffer) {
    run(true);
}
// Node is started as the offerer and creates the channel, so the parameters checked are those its
// script set.
TEST_F(Wrtc, NodeOffers) {
    run(false);
}

} // namespace
} // namespace oxa::webrtc::test
