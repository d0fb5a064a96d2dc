// Interface addresses: `ip` run on a kernel TUN inside a network namespace this test makes
// (one per test thread, gone when the thread ends), and protocol addresses on the virtual
// TUN, checked by what its stack answers.
#include "vpn/route.h"

#include "net/ip_packets.h"
#include "vpn/vtun/tun.h"
#include "wireguard/tun.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

using namespace oxa;
using namespace oxa::testing::ip;

namespace {

// Tests two ways of turning a route list into interface addresses: linuxRouteUp, which runs `ip`
// once per prefix and then once for the link, and vtunRouteUp, which adds the addresses to a
// user-space stack. Routes feeds a fixed list to either. For a kernel TUN, inNamespace does the
// work on a throwaway thread and hands back an Outcome, which the test body then checks with has.
// The tests that swap PATH or standard output put them back before asserting on the result,
// because a failed ASSERT returns at once.
struct Routes : vpn::RouteConfig {
    std::vector<std::string> all;
    explicit Routes(std::vector<std::string> a) : all(std::move(a)) {}
    std::vector<std::string> AllRoute() const override { return all; }
};

// Output of a command run in the calling thread's network namespace.
std::string capture(const std::string &cmd) {
    std::string out;
    FILE *f = ::popen(cmd.c_str(), "r");
    if (!f)
        return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, f))
        out += buf;
    ::pclose(f);
    return out;
}

// Keeps a failed setup apart from err, so that a machine without the needed rights is not mistaken
// for a failure of linuxRouteUp.
struct Outcome {
    std::string setupError; // the namespace or TUN could not be made
    base::Error err;
    std::string addrs, link;
};

// Makes a network namespace for a fresh thread, a kernel TUN in it, and runs linuxRouteUp.
Outcome inNamespace(const std::vector<std::string> &routes) {
    Outcome o;
    // unshare moves just the calling thread, so a separate thread leaves the test runner in its
    // own network. The join comes before the return, which makes capturing o by reference sound.
    std::thread([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            o.setupError = "unshare(CLONE_NEWNET) failed (needs root)";
            return;
        }
        // At most five digits of the pid follow the prefix, giving ten characters at most; Linux
        // allows 15 in an interface name.
        std::string name = fmt::format("oxart{}", ::getpid() % 100000);
        auto tun = wireguard::CreateTUN(name, 1420);
        if (!tun) {
            o.setupError = tun.err().Text();
            return;
        }
        o.err = vpn::linuxRouteUp(**tun, Routes(routes));
        // Both captures run on this thread, whose namespace the child process inherits, and before
        // Close, while the interface still exists.
        o.addrs = capture("ip -o addr show dev " + name);
        o.link = capture("ip -o link show dev " + name);
        (*tun)->Close();
    }).join();
    return o;
}

bool has(const std::string &s, const std::string &needle) {
    return s.find(needle) != std::string::npos;
}

} // namespace

TEST(LinuxRouteUp, AddsEveryPrefixCanonicallyThenBringsTheLinkUp) {
    // The IPv6 entry is upper case and uncompressed; the text expected below is the short
    // lower-case form.
    auto o = inNamespace({"10.10.0.1/24", "100.64.0.1/10", "FDD9:F800:0:0:0:0:0:1/24"});
    ASSERT_EQ(o.setupError, "");
    ASSERT_FALSE(o.err) << o.err.Text();
    EXPECT_TRUE(has(o.addrs, "inet 10.10.0.1/24")) << o.addrs;
    EXPECT_TRUE(has(o.addrs, "inet 100.64.0.1/10")) << o.addrs;
    EXPECT_TRUE(has(o.addrs, "inet6 fdd9:f800::1/24")) << o.addrs;
    // The comma ties the match to the flag list, as in <NOARP,UP,LOWER_UP>; a bare "UP" would also
    // match LOWER_UP.
    EXPECT_TRUE(has(o.link, ",UP")) << o.link;
}

TEST(LinuxRouteUp, StopsAtTheFirstFailure) {
    struct Case {
        const char *name;
        std::vector<std::string> routes;
        // Text the error must contain: the entry itself when it has no prefix length, or the exit
        // status when `ip` ran and refused.
        std::string err;
    } cases[] = {
        {"not a prefix", {"10.10.0.1/24", "10.0.0.1", "10.20.0.1/24"}, "10.0.0.1"},
        {"ip refuses a duplicate",
         {"10.10.0.1/24", "10.10.0.1/24", "10.20.0.1/24"},
         "exit status 2"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto o = inNamespace(c.routes);
        ASSERT_EQ(o.setupError, "");
        ASSERT_TRUE(o.err);
        EXPECT_TRUE(has(o.err.Text(), c.err)) << o.err.Text();
        EXPECT_TRUE(has(o.addrs, "inet 10.10.0.1/24")) << "the first stays: " << o.addrs;
        EXPECT_FALSE(has(o.addrs, "10.20.0.1")) << "the third is never tried";
        EXPECT_FALSE(has(o.link, ",UP")) << "no link command: " << o.link;
    }
}

TEST(LinuxRouteUp, EmptyListOnlyBringsTheLinkUp) {
    auto o = inNamespace({});
    ASSERT_EQ(o.setupError, "");
    ASSERT_FALSE(o.err) << o.err.Text();
    // The trailing space matters: "inet " does not match "inet6 ", so a link-local IPv6 address
    // the kernel adds by itself does not fail the test.
    EXPECT_FALSE(has(o.addrs, "inet ")) << o.addrs;
    EXPECT_TRUE(has(o.link, ",UP")) << o.link;
}

// A stand-in `ip` first on the search path records its arguments one per line and writes
// to its standard output, which must not reach ours (the control channel in the product).
TEST(LinuxRouteUp, RunsIpWithArgumentVectorsInOrderAndDiscardsItsOutput) {
    namespace fs = std::filesystem;
    auto dir = fs::temp_directory_path() / fmt::format("oxa-route-ip-{}", ::getpid());
    fs::create_directories(dir);
    auto log = dir / "calls";
    {
        std::FILE *f = std::fopen((dir / "ip").c_str(), "w");
        ASSERT_NE(f, nullptr);
        // "$*" joins the arguments with spaces, so each call appends one line and the log keeps
        // the order of calls.
        std::fprintf(f, "#!/bin/sh\necho \"$*\" >> '%s'\necho stdout-of-ip\n", log.c_str());
        std::fclose(f);
        fs::permissions(dir / "ip", fs::perms::owner_all);
    }
    auto tun = vpn::vtun::CreateTUN("oxa-vpn", 2320);
    ASSERT_TRUE(tun) << tun.err().Text();
    // Copied into a string because setenv may invalidate the pointer getenv returned.
    std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir.string() + ":" + saved).c_str(), 1);
    auto ours = dir / "our-stdout";
    // Text still buffered here would otherwise be written after the switch, land in the sink file
    // and spoil the size check.
    std::fflush(stdout);
    // The swap is made on descriptor 1 itself, since that is what a child process inherits.
    int keep = ::dup(1);
    int sink = ::open(ours.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(sink, 1);
    auto err =
        vpn::linuxRouteUp(**tun, Routes({"10.10.0.1/24", "100.64.0.1/10", "fdd9:f800::1/24"}));
    ::dup2(keep, 1);
    ::close(keep);
    ::close(sink);
    ::setenv("PATH", saved.c_str(), 1);
    (*tun)->Close();
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(capture("cat " + log.string()), "addr add 10.10.0.1/24 dev oxa-vpn\n"
                                              "addr add 100.64.0.1/10 dev oxa-vpn\n"
                                              "addr add fdd9:f800::1/24 dev oxa-vpn\n"
                                              "link set oxa-vpn up\n");
    EXPECT_EQ(fs::file_size(ours), 0u);
    fs::remove_all(dir);
}

TEST(LinuxRouteUp, IpMissing) {
    auto empty = std::filesystem::temp_directory_path() / fmt::format("oxa-route-{}", ::getpid());
    std::filesystem::create_directories(empty);
    std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", empty.c_str(), 1);
    // The environment belongs to the whole process, so the changed PATH reaches the thread started
    // inside. The captures there find no `ip` either, which is why just err is checked.
    auto o = inNamespace({"10.10.0.1/24"});
    ::setenv("PATH", saved.c_str(), 1);
    std::filesystem::remove(empty);
    ASSERT_EQ(o.setupError, "");
    ASSERT_TRUE(o.err);
    EXPECT_EQ(o.err.Text(), "exec: \"ip\": executable file not found in $PATH");
}

TEST(VtunRouteUp, EveryEntryBecomesAnAddressTheStackAnswers) {
    auto tun = vpn::vtun::CreateTUN("oxa-vpn", 2320);
    ASSERT_TRUE(tun) << tun.err().Text();
    ASSERT_FALSE(
        vpn::vtunRouteUp(**tun, Routes({"10.10.0.1/24", "100.64.0.1/10", "fdd9:f800::1/24"})));
    V4 peer4{10, 10, 0, 2};
    V6 peer6{0xfd, 0xd9, 0xf8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    std::vector<Bytes> pings = {
        echoRequest(peer4, V4{10, 10, 0, 1}, 1, 1),
        echoRequest(peer4, V4{100, 64, 0, 1}, 2, 1),
        echoRequest(peer6, V6{0xfd, 0xd9, 0xf8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 3, 1),
    };
    for (auto &p : pings) {
        // Leaves 16 bytes of headroom before the packet, matching the offset passed to Write.
        Bytes buf(16);
        buf.insert(buf.end(), p.begin(), p.end());
        std::span<uint8_t> one(buf);
        ASSERT_EQ(*(*tun)->Write(std::span(&one, 1), 16), 1);
    }
    std::vector<uint16_t> answered;
    Bytes in(65535);
    while (answered.size() < pings.size()) {
        std::span<uint8_t> one(in);
        std::size_t size = 0;
        ASSERT_EQ(*(*tun)->Read(std::span(&one, 1), std::span(&size, 1), 16), 1);
        std::span<const uint8_t> r(in.data() + 16, size);
        // Byte 24 is the first of the IPv6 destination, and 0xff there marks multicast. Bytes 4
        // and 5 of the ICMP message hold the echo identifier, 1 to 3 here.
        if (!isV6(r) || r[24] != 0xff) // not the stack's multicast reports
            answered.push_back(LoadBe16(payload(r), 4));
    }
    EXPECT_EQ(answered, (std::vector<uint16_t>{1, 2, 3}));

    // The address is already on the stack from the first call, so adding it again must fail and
    // name the prefix.
    auto dup = vpn::vtunRouteUp(**tun, Routes({"10.10.0.1/24"}));
    ASSERT_TRUE(dup);
    EXPECT_TRUE(has(dup.Text(), "AddProtocolAddress(10.10.0.1/24): ")) << dup.Text();
    auto bad = vpn::vtunRouteUp(**tun, Routes({"10.10.0.1"}));
    EXPECT_TRUE(bad);
    (*tun)->Close();
}

TEST(VtunRouteUp, RefusesATunWithoutStack) {
    // Stays empty if the namespace or the TUN cannot be made, and the final check then fails.
    auto o = std::string();
    std::thread([&] {
        if (::unshare(CLONE_NEWNET) != 0)
            return;
        auto tun = wireguard::CreateTUN(fmt::format("oxarv{}", ::getpid() % 100000), 1420);
        if (!tun)
            return;
        auto err = vpn::vtunRouteUp(**tun, Routes({"10.10.0.1/24"}));
        o = err.Text();
        (*tun)->Close();
    }).join();
    EXPECT_TRUE(has(o, "cannot provide a user-space stack")) << o;
}
