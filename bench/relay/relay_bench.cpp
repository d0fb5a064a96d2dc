// A real caller's way through the relay to a node while strangers hold connections open to
// it that say nothing: 200 WebSocket callers upgrade and stay silent, then a caller dials,
// sends one message and waits for the node's echo. Prints how many silent callers got in,
// and the real caller's time (median and 90th percentile over the runs) and refusals, with
// no silent callers and with 200; and the rate of one caller's echo through the link.
#include "base/log.h"
#include "bench/support/stats.h"
#include "bench/support/usage.h"
#include "relay/server/node.h"
#include "relay/server/relay.h"

#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSilent = 200;
constexpr int kRuns = 20;

// Upgrades from an address of 127.0.0.0/8 of its own and says nothing; true when let in.
bool silentCaller(tcp::socket &s, std::uint16_t port, int i) {
    s.open(tcp::v4());
    s.bind(tcp::endpoint(net::ip::make_address(fmt::format("127.0.0.{}", 2 + i % 8)), 0));
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    net::write(s, net::buffer(std::string(
                      "GET /n/whip HTTP/1.1\r\nHost: relay.bench\r\nConnection: Upgrade\r\n"
                      "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")));
    std::string got;
    char buf[1024];
    boost::system::error_code ec;
    while (got.find("\r\n\r\n") == std::string::npos && !ec)
        got.append(buf, s.read_some(net::buffer(buf), ec));
    return got.rfind("HTTP/1.1 101", 0) == 0;
}

// Milliseconds from dialling to the echo of a first message; negative when refused.
double realCaller(std::uint16_t port) {
    const auto start = Clock::now();
    oxa::websocket::DialOptions d;
    d.subprotocols = {"oxa-vpn"};
    auto c = oxa::websocket::Dial(oxa::base::Background(),
                                  fmt::format("ws://127.0.0.1:{}/n/whip", port), d);
    if (!c.ok())
        return -1;
    auto conn = *c;
    if (!conn->Read(oxa::base::Background()).ok() ||
        conn->Write(oxa::base::Background(), oxa::websocket::MessageType::Binary, "initiation") ||
        !conn->Read(oxa::base::Background()).ok())
        return -1;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    conn->Close(oxa::websocket::kStatusNormalClosure, "");
    return ms;
}

void measure(const char *label, std::uint16_t port) {
    std::vector<double> ms;
    int refused = 0;
    for (int i = 0; i < kRuns; ++i) {
        const double t = realCaller(port);
        if (t < 0)
            ++refused;
        else
            ms.push_back(t);
    }
    if (ms.empty())
        std::printf("%-22s real caller: refused %d/%d\n", label, refused, kRuns);
    else
        std::printf("%-22s real caller: median %.2f ms, p90 %.2f ms, refused %d/%d\n", label,
                    oxa::bench::Median(ms), oxa::bench::Percentile(ms, 0.9), refused, kRuns);
}

// MB/s each way of one caller's WebSocket echoed by the node: what the link carries.
double echoRate(std::uint16_t port) {
    oxa::websocket::DialOptions d;
    d.subprotocols = {"oxa-vpn"};
    auto c = oxa::websocket::Dial(oxa::base::Background(),
                                  fmt::format("ws://127.0.0.1:{}/n/whip", port), d);
    if (!c.ok() || !(*c)->Read(oxa::base::Background()).ok())
        return 0;
    const std::string m(30000, 'm');
    constexpr int kMessages = 2000, kAhead = 8; // a few in flight, within the windows
    const auto start = Clock::now();
    for (int sent = 0, got = 0; got < kMessages;) {
        if (sent < kMessages && sent - got < kAhead) {
            if ((*c)->Write(oxa::base::Background(), oxa::websocket::MessageType::Binary, m))
                return 0;
            ++sent;
        } else if ((*c)->Read(oxa::base::Background()).ok()) {
            ++got;
        } else {
            return 0;
        }
    }
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    (*c)->Close(oxa::websocket::kStatusNormalClosure, "");
    return double(m.size()) * kMessages / 1e6 / s;
}

} // namespace

int main(int argc, char **argv) {
    if (auto rc = oxa::bench::Usage(
            argc, argv,
            "A real caller reaching a node through oxa-relay with and without 200 silent\n"
            "WebSocket callers holding connections to it; prints its dial-to-echo time and\n"
            "how many of its attempts were refused."))
        return *rc;
    oxa::base::SetLevel(oxa::base::kLevelWarn);
    auto relay = oxa::relay::server::Relay::Start({});
    if (!relay.ok()) {
        std::fprintf(stderr, "relay: %s\n", relay.err().Text().c_str());
        return 1;
    }
    const std::uint16_t port = (*relay)->Port();
    oxa::relay::server::testing::Node node(
        {fmt::format("ws://127.0.0.1:{}/link/n", port), {}, nullptr});
    if (!node.linked) {
        std::fprintf(stderr, "link: %s\n", node.dialErr.Text().c_str());
        return 1;
    }
    measure("no silent callers:", port);
    std::vector<double> rates;
    for (int i = 0; i < 5; ++i)
        rates.push_back(echoRate(port));
    std::printf("echo through the link:  median %.0f MB/s each way (5 runs of 60 MB)\n",
                oxa::bench::Median(rates));
    std::vector<std::unique_ptr<tcp::socket>> silent;
    int admitted = 0;
    for (int i = 0; i < kSilent; ++i) {
        silent.push_back(std::make_unique<tcp::socket>(oxa::asio::Io()));
        admitted += silentCaller(*silent.back(), port, i);
    }
    std::printf("silent callers let in: %d/%d\n", admitted, kSilent);
    measure("200 silent callers:", port);
    silent.clear();
    return 0;
}
