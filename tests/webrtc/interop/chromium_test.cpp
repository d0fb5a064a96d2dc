// Our peer connection against headless Chromium's, inside a network namespace the test
// makes: as offerer and as answerer, with plain and with mDNS-hidden host candidates. The
// tunnel's channel opens with its parameters as the browser reads them, the page echoes
// what we send (so messages cross both ways), and a close from our side reaches the page.
#include "webrtc/api.h"
#include "webrtc/ice/interop/chromium.h"

#include <boost/asio/post.hpp>

namespace oxa::webrtc::test {
namespace {

// Upper bound on one whole case, browser start included. A passing case ends sooner, because step
// stops the io_context once both closes are seen.
constexpr auto kCaseLimit = std::chrono::seconds(45);

// The page echoes every message and reports its channel's parameters, open and close.
const std::string kPage = SignallingPage(R"JS(
pc.onconnectionstatechange = () => post({type: 'state', state: pc.connectionState});
const wire = (ch, announce) => {
  ch.binaryType = 'arraybuffer';
  const open = () => post({type: 'open', label: ch.label, ordered: ch.ordered, maxRetransmits: ch.maxRetransmits});
  ch.onopen = open;
  if (announce) open();
  ch.onmessage = e => {
    ch.send(e.data);
    post({type: 'message', size: typeof e.data === 'string' ? e.data.length : e.data.byteLength});
  };
  ch.onclose = () => post({type: 'close'});
};
pc.ondatachannel = e => wire(e.channel, e.channel.readyState === 'open');
const onChannel = ch => wire(ch, false);
)JS");

// Fixture behind the four cases below. They differ only in who offers and whether the browser
// hides its host addresses, so the whole exchange lives in run.
class Chromium : public ChromiumNamespace {
  protected:
    Chromium() : ChromiumNamespace("pcC") {}

    // Drives one full session on this thread: signalling over the bridge, channel open, three
    // messages each way, close, then the checks. Stack callbacks and page messages only change
    // locals from handlers run by io, so those flags and vectors need no lock. After each channel
    // event or page message, step decides whether the session can move on.
    void run(bool weOffer, bool mdns) {
        boost::asio::io_context io; // the bridge's, run by this thread
        Settings settings;
        // Lets our side look up the .local names that stand in for the browser's addresses in the
        // mDNS cases. It is set in the plain cases too, where no such name should turn up.
        settings.multicastDNS = MulticastDNSMode::QueryOnly;
        auto api = NewApi(settings).value();
        auto pc = api->NewPeerConnection({}).value();
        std::unique_ptr<Bridge> bridge;
        std::shared_ptr<DataChannel> ch;
        std::vector<std::string> remoteCandidates;
        json::object pageOpen;
        std::vector<std::size_t> echoed, pageGot;
        std::string pageError, pageState;
        bool pageClosed = false, weClosed = false, weOpen = false, sentAll = false;
        // The page's fetches may overtake each other: its candidates wait for its description.
        bool remoteSet = false;
        // Remote candidates that arrived before SetRemoteDescription, kept in arrival order. An
        // empty one, the end-of-candidates mark, waits here like the others.
        std::vector<ICECandidateInit> early;
        auto add = [&](const ICECandidateInit &c) {
            auto err = pc->AddICECandidate(c);
            EXPECT_FALSE(err) << err.Text();
        };
        std::vector<PeerConnectionState> states;
        bool described = weOffer; // the page takes candidates once it has our description
        std::vector<json::object> held;
        // Stack callbacks hand over to this thread's io, as signalling code would.
        auto here = [&](auto f) { boost::asio::post(io, std::move(f)); };
        // Sends to the page, or holds the message while the page still lacks our answer. When we
        // offer, described starts out true: the offer goes to the bridge before io runs, and these
        // calls come from io handlers, so no candidate can get ahead of it.
        auto toPage = [&](json::object m) {
            if (described)
                bridge->Send(std::move(m));
            else
                held.push_back(std::move(m));
        };
        // The 1200-byte message fits in one datagram, while 2368 bytes exceed a 1500-byte Ethernet
        // MTU and have to be split and reassembled. The text message sent after them covers the
        // string kind, so the expected sizes are 1200, 2368 and 5.
        const std::vector<std::vector<std::uint8_t>> sent = {std::vector<std::uint8_t>(1200, 1),
                                                             std::vector<std::uint8_t>(2368, 2)};
        // The session's state machine, safe to call after any event because each stage tests its
        // own flags. Sending waits for both our open and the page's report of its own, which
        // travel separately and may come in either order.
        auto step = [&] {
            if (weOpen && !pageOpen.empty() && !sentAll) {
                sentAll = true;
                for (auto &m : sent)
                    EXPECT_FALSE(ch->Send(m));
                EXPECT_FALSE(ch->SendText("hello"));
            }
            // Echoes come back over the channel and size reports over the bridge, so one set can
            // be complete before the other. Closing on three echoes alone could leave a page
            // report uncounted.
            if (echoed.size() == 3 && pageGot.size() == 3 && !weClosed)
                ch->Close();
            if (weClosed && pageClosed)
                io.stop();
        };
        // Serves both roles: the channel we create, or the one the browser announces. ch is set
        // before the handlers are registered, so by the time a posted open lets step use ch, it is
        // already assigned.
        auto watch = [&](std::shared_ptr<DataChannel> c) {
            ch = c;
            c->OnOpen([&] { here([&] { weOpen = true, step(); }); });
            // Only the size is carried to io, taken while the message is still at hand, since the
            // handler runs after this callback has returned.
            c->OnMessage(
                [&](Message m) { here([&, n = m.data.size()] { echoed.push_back(n), step(); }); });
            c->OnClose([&] { here([&] { weClosed = true, step(); }); });
        };
        // A null candidate means gathering has finished, and it is passed to the page as an empty
        // candidate string.
        pc->OnICECandidate([&](std::optional<ICECandidate> c) {
            here([&, c] {
                toPage({{"type", "candidate"}, {"candidate", c ? c->ToJSON().candidate : ""}});
            });
        });
        pc->OnConnectionStateChange(
            [&](PeerConnectionState s) { here([&, s] { states.push_back(s); }); });
        pc->OnDataChannel([&](std::shared_ptr<DataChannel> c) { watch(c); });
        // Handles what the page posts, on this thread. The callbacks above may refer to bridge
        // before this assignment because whatever they post waits until run_for.
        bridge = std::make_unique<Bridge>(io, kPage.c_str(), [&](const json::object &m) {
            auto type = std::string(m.at("type").as_string());
            if (type == "offer" || type == "answer") {
                auto err =
                    pc->SetRemoteDescription({type == "offer" ? SdpType::offer : SdpType::answer,
                                              std::string(m.at("sdp").as_string())});
                EXPECT_FALSE(err) << err.Text();
                // From here candidates go straight in. Those that overtook the description are
                // added now, before the answer is made.
                remoteSet = true;
                for (auto &c : early)
                    add(c);
                early.clear();
                if (type == "offer") {
                    auto answer = pc->CreateAnswer().value();
                    // The answer is queued for the page before it is applied locally, and held
                    // candidates follow it, so the page gets the description first.
                    bridge->Send({{"type", "answer"}, {"sdp", answer.sdp}});
                    EXPECT_FALSE(pc->SetLocalDescription(answer));
                    described = true;
                    for (auto &h : held)
                        bridge->Send(std::move(h));
                    held.clear();
                }
            } else if (type == "candidate") {
                ICECandidateInit c;
                c.candidate = std::string(m.at("candidate").as_string());
                c.sdpMid = "0";
                // The empty end mark is still handed to the connection but kept out of this list,
                // which feeds the failure text and the mDNS check.
                if (!c.candidate.empty())
                    remoteCandidates.push_back(c.candidate);
                if (remoteSet)
                    add(c);
                else
                    early.push_back(c);
            } else if (type == "open") {
                pageOpen = m;
            } else if (type == "message") {
                // The page sends a JSON number, which the parser may store as an integer or a
                // double; to_number accepts either.
                pageGot.push_back(std::size_t(m.at("size").to_number<double>()));
            } else if (type == "close") {
                pageClosed = true;
            } else if (type == "state") {
                pageState = std::string(m.at("state").as_string());
            } else if (type == "error") {
                pageError = std::string(m.at("text").as_string());
            }
            step();
        });
        if (weOffer) {
            // The channel must exist before CreateOffer, or the offer would have no data section
            // to negotiate. Its handlers are also in place before any connection can start.
            watch(pc->CreateDataChannel("oxa-vpn", {.ordered = false,
                                                    .maxRetransmits = 0,
                                                    .maxPacketLifeTime = {},
                                                    .protocol = {},
                                                    .negotiated = false,
                                                    .id = {}})
                      .value());
            auto offer = pc->CreateOffer().value();
            bridge->Send({{"type", "offer"}, {"sdp", offer.sdp}});
            EXPECT_FALSE(pc->SetLocalDescription(offer));
        } else {
            bridge->Send({{"type", "makeOffer"}});
        }
        // The browser needs the bridge's port, so it starts last, with our first message already
        // handed to the bridge.
        startBrowser(bridge->Port(), mdns);
        // Returns when step calls stop or when the limit passes. The checks below tell the two
        // apart by the close flags.
        io.run_for(kCaseLimit);

        std::string seen;
        for (auto &c : remoteCandidates)
            seen += "\n  " + c;
        EXPECT_TRUE(weClosed && pageClosed)
            << "page state '" << pageState << "' error '" << pageError << "', ours "
            << StateName(pc->ConnectionState()) << ", echoed " << echoed.size() << ", page got "
            << pageGot.size() << ", remote candidates:" << seen << "\nbrowser log tail:\n"
            << browserLog();
        // The browser's reading of the channel: our open message when we made it.
        ASSERT_FALSE(pageOpen.empty());
        EXPECT_EQ(pageOpen.at("label").as_string(), "oxa-vpn");
        EXPECT_EQ(pageOpen.at("ordered").as_bool(), false);
        EXPECT_EQ(pageOpen.at("maxRetransmits").to_number<double>(), 0);
        // The channel is unordered: the browser may get the messages in any order.
        std::sort(pageGot.begin(), pageGot.end());
        EXPECT_EQ(pageGot, (std::vector<std::size_t>{5, 1200, 2368}));
        std::sort(echoed.begin(), echoed.end());
        EXPECT_EQ(echoed, (std::vector<std::size_t>{5, 1200, 2368}));
        // Looks through the recorded history rather than the current state, which may have moved
        // on since the close.
        EXPECT_NE(std::find(states.begin(), states.end(), PeerConnectionState::Connected),
                  states.end());
        bool sawMdns = false;
        // The trailing space matches a whole address field: in "candidate:1 1 udp 1 abc.local 5000
        // typ host" the name is followed by the port. The check works both ways, so a hidden name
        // in a plain case fails as well.
        for (auto &c : remoteCandidates)
            sawMdns = sawMdns || c.find(".local ") != std::string::npos;
        EXPECT_EQ(sawMdns, mdns);
        auto sel = pc->SelectedRemote();
        ASSERT_TRUE(sel);
        EXPECT_NE(sel->port, 0);
        // The callbacks hold references to this function's locals, io among them, so the
        // connection and its api are closed before those go out of scope.
        pc->Close();
        api->Close();
        bridge->Close();
        stopBrowser();
    }
};

TEST_F(Chromium, WeOfferHostCandidates) {
    run(true, false);
}
// Here the page creates the channel and we receive it through OnDataChannel, so pageOpen shows the
// parameters the browser chose itself.
TEST_F(Chromium, BrowserOffersHostCandidates) {
    run(false, false);
}
TEST_F(Chromium, WeOfferMdnsCandidates) {
    run(true, true);
}
TEST_F(Chromium, BrowserOffersMdnsCandidates) {
    run(false, true);
}

} // namespace
} // namespace oxa::webrtc::test
