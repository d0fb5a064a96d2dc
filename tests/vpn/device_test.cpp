// The VPN device: its linker table, and its runs. System TUN runs happen in a network
// namespace made for the test thread (gone with the thread); virtual TUN runs carry a
// remote engine's traffic through in-memory binds.
#include "vpn/device.h"

#include "support/resources.h"

#include "base/hex.h"
#include "base/log.h"
#include "crypto/x25519.h"
#include "net/ip_packets.h"
#include "wireguard/conn_udp.h"
#include "wireguard/fake_net.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

using namespace oxa;
using namespace oxa::testing::ip;
using wireguard::testing::Bytes;
using wireguard::testing::FakeBind;
using wireguard::testing::FakeTun;
using wireguard::testing::Signal;

namespace {

struct FakeLinker : vpn::linker::Linker {
    FakeLinker(std::string s, std::string l, std::string e) : scheme(s), link(l), endpoint(e) {}
    base::Error Connect() override {
        ++connects;
        if (gate)
            gate();
        return connectErr;
    }
    base::Error Disconnect() override {
        ++disconnects;
        return base::Error::New("disconnected " + link);
    }
    vpn::linker::Status Status() const override { return {link, endpoint, false, ""}; }
    std::string scheme, link, endpoint;
    std::atomic<int> connects{0}, disconnects{0};
    base::Error connectErr;
    std::function<void()> gate; // runs inside Connect
};

struct TestConfig : vpn::Config {
    mutable std::mutex mu;
    std::vector<std::string> routes, links;
    std::string tunName = "oxa-vpn", ipc;
    bool vtun = false;

    std::vector<std::string> AllRoute() const override {
        std::lock_guard l(mu);
        return routes;
    }
    std::vector<std::string> Linkers() const override {
        std::lock_guard l(mu);
        return links;
    }
    std::string TunName() const override {
        std::lock_guard l(mu);
        return tunName;
    }
    bool VTun() const override {
        std::lock_guard l(mu);
        return vtun;
    }
    std::string IpcConfig() const override {
        std::lock_guard l(mu);
        return ipc;
    }
};

struct Fixture {
    std::shared_ptr<TestConfig> cfg = std::make_shared<TestConfig>();
    std::mutex madeMu;
    std::vector<std::shared_ptr<FakeLinker>> made;
    std::function<void(FakeLinker &)> prepare; // for each linker made
    vpn::Device dev;

    explicit Fixture(std::shared_ptr<wireguard::Bind> bind = wireguard::NewUDPBind())
        : dev(cfg, std::move(bind), nullptr,
              [this](std::string_view s, const std::string &l, const std::string &e,
                     std::shared_ptr<httpx::ConnHandler>) {
                  auto f = std::make_shared<FakeLinker>(std::string(s), l, e);
                  if (prepare)
                      prepare(*f);
                  std::lock_guard g(madeMu);
                  made.push_back(f);
                  return f;
              }) {}
};

// Log lines, kept while the capture lives; waits see each new line.
class LogCapture {
  public:
    LogCapture() {
        base::SetLevel(base::kLevelDebug);
        base::SetLogWriter([this](std::string_view line) {
            {
                std::lock_guard l(mu);
                lines.emplace_back(line);
            }
            signal.Notify();
        });
    }
    ~LogCapture() {
        base::SetLogWriter(nullptr);
        base::SetLevel(base::kLevelInfo);
    }
    // Waits until n lines hold the text.
    bool WaitFor(const std::string &text, int n = 1) {
        return signal.WaitFor([&] { return count(text) >= n; });
    }
    int count(const std::string &text) {
        std::lock_guard l(mu);
        int n = 0;
        for (auto &line : lines)
            n += line.find(text) != std::string::npos;
        return n;
    }

  private:
    std::mutex mu;
    std::vector<std::string> lines;
    Signal signal;
};

// Logged once a run's watcher is done with it: running cleared (or left to a newer run)
// and the engine closed.
std::string endedLine(const std::string &tun) {
    return " DEBUG Device run ended device=" + tun;
}

// Runs fn on a thread of its own in a new network namespace with loopback up.
void inNetns(const std::function<void()> &fn) {
    std::thread([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            ADD_FAILURE() << "unshare(CLONE_NEWNET) failed: these cases need root";
            return;
        }
        fn();
    }).join();
}

bool interfaceExists(const std::string &name) {
    return ::if_nametoindex(name.c_str()) != 0;
}

std::string hexKey(std::span<const uint8_t> k) {
    return base::EncodeHex(k);
}

} // namespace

// --- linker table -----------------------------------------------------------------------

TEST(Device, AddKeepsOneEntryPerAddress) {
    Fixture f;
    EXPECT_FALSE(f.dev.Running());
    EXPECT_FALSE(f.dev.Add("WSS://relay.test/l#ep1"));
    EXPECT_FALSE(f.dev.Add("WSS://relay.test/l#ep1"));
    EXPECT_FALSE(f.dev.Add("https://h.test/"));
    EXPECT_EQ(f.dev.Add(":bad").Text().rfind("parse", 0), 0u);
    ASSERT_EQ(f.made.size(), 1u);
    EXPECT_EQ(f.made[0]->scheme, "wss");
    EXPECT_EQ(f.made[0]->endpoint, "ep1");
    auto t = f.dev.Linkers();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t.at("https://h.test/"), nullptr); // listed without a linker
    EXPECT_FALSE(f.dev.IpcSet("x").Text().empty());
}

TEST(Device, LinkersCatchesUpOnlyWhenCountsDiffer) {
    Fixture f;
    f.cfg->links = {"http://127.0.0.1:1/", ":bad"};
    auto t = f.dev.Linkers();
    EXPECT_EQ(t.size(), 1u); // the bad address is skipped
    f.cfg->links = {"http://127.0.0.1:2/"};
    t = f.dev.Linkers(); // same count: nothing added, nothing removed
    EXPECT_EQ(t.count("http://127.0.0.1:1/"), 1u);
    EXPECT_EQ(t.count("http://127.0.0.1:2/"), 0u);
}

TEST(Device, RemoveDisconnects) {
    Fixture f;
    ASSERT_FALSE(f.dev.Add("http://127.0.0.1:1/"));
    EXPECT_FALSE(f.dev.Remove("http://127.0.0.1:404/"));
    EXPECT_EQ(f.dev.Remove("http://127.0.0.1:1/").Text(), "disconnected http://127.0.0.1:1/");
    EXPECT_EQ(f.made[0]->disconnects, 1);
    EXPECT_TRUE(f.dev.Linkers().empty());
}

TEST(Device, ConnectRunsEveryLinkerAtOnceAndReturnsTheFirstError) {
    Fixture f;
    EXPECT_FALSE(f.dev.Connect()); // nothing configured
    // Each linker's Connect waits until both have begun: only concurrent calls finish.
    std::mutex mu;
    std::condition_variable cv;
    int begun = 0;
    bool bothBegun = false;
    f.prepare = [&](FakeLinker &l) {
        if (l.scheme == "ws")
            l.connectErr = base::Error::New("refused");
        l.gate = [&] {
            std::unique_lock g(mu);
            ++begun;
            cv.notify_all();
            bothBegun = cv.wait_for(g, std::chrono::seconds(10), [&] { return begun >= 2; });
        };
    };
    f.cfg->links = {"ws://relay.test/a#e", "https://no-linker.test/", ":bad",
                    "http://127.0.0.1:1/"};
    EXPECT_EQ(f.dev.Connect().Text(), "refused");
    EXPECT_TRUE(bothBegun);
    ASSERT_EQ(f.made.size(), 2u);
    for (auto &l : f.made)
        EXPECT_EQ(l->connects, 1) << l->link;

    // An address that left the configuration without Remove stays and is disconnected.
    f.prepare = nullptr;
    f.cfg->links = {};
    EXPECT_EQ(f.dev.Disconnect().Text().rfind("disconnected ", 0), 0u);
    for (auto &l : f.made)
        EXPECT_EQ(l->disconnects, 1) << l->link;
}

TEST(Device, NewLoggerTagsLinesWithTheDevice) {
    LogCapture logs;
    auto l = vpn::Device::NewLogger("tun7");
    l.Verbosef("peer {} sent", 3);
    l.Errorf("failed: {}", "x");
    EXPECT_EQ(logs.count(" DEBUG peer 3 sent device=tun7\n"), 1);
    EXPECT_EQ(logs.count(" ERROR failed: x device=tun7\n"), 1);
}

// --- runs on a system TUN -----------------------------------------------------------------

TEST(DeviceRun, FailedStartsLeaveNothingRunningNorHalfConfigured) {
    const std::string tunName = fmt::format("oxadev{}", ::getpid() % 100000);
    const std::string goodIpc =
        "private_key=" + hexKey(crypto::GeneratePrivateKey().bytes()) + "\nlisten_port=0\n";
    const auto emptyPath =
        std::filesystem::temp_directory_path() / fmt::format("oxadev-nopath-{}", ::getpid());
    std::filesystem::create_directories(emptyPath);
    struct Case {
        std::string name, tun, ipc;
        std::vector<std::string> routes;
        bool noIP;
        std::string err;        // a prefix of the expected error
        bool portTaken = false; // ipc's listen port is one that another socket holds
    } cases[] = {
        {"tun name of 16 bytes", "oxadev-16-bytes!", goodIpc, {}, false, "interface name too long"},
        {"refused configuration", tunName, "listen_port=x\n", {}, false, "IPC error -22"},
        {"route without a length",
         tunName,
         goodIpc,
         {"10.9.0.1/24", "10.0.0.1"},
         false,
         "invalid prefix \"10.0.0.1\""},
        {"ip missing",
         tunName,
         goodIpc,
         {"10.9.0.1/24"},
         true,
         "exec: \"ip\": executable file not found in $PATH"},
        {"port in use", tunName, "", {}, false, "IPC error -98", true},
    };
    inNetns([&] {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            Fixture f;
            f.cfg->tunName = c.tun;
            f.cfg->ipc = c.ipc;
            f.cfg->routes = c.routes;
            int holder = -1;
            if (c.portTaken) {
                holder = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                sockaddr_in6 sa{};
                sa.sin6_family = AF_INET6;
                socklen_t len = sizeof sa;
                ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr *>(&sa), len), 0);
                ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr *>(&sa), &len), 0);
                f.cfg->ipc =
                    fmt::format("private_key={}\nlisten_port={}\n",
                                hexKey(crypto::GeneratePrivateKey().bytes()), ntohs(sa.sin6_port));
            }
            std::string path = std::getenv("PATH");
            if (c.noIP)
                ::setenv("PATH", emptyPath.c_str(), 1);
            base::Error err = f.dev.Start(base::Background());
            ::setenv("PATH", path.c_str(), 1);
            if (holder >= 0)
                ::close(holder);
            ASSERT_TRUE(err);
            EXPECT_EQ(err.Text().rfind(c.err, 0), 0u) << err.Text();
            EXPECT_FALSE(f.dev.Running());
            EXPECT_EQ(f.dev.IpcGet().err().Text(), "device not running"); // no engine kept
            EXPECT_FALSE(interfaceExists(c.tun)) << "the run's TUN was released";
        }
    });
    std::filesystem::remove(emptyPath);
}

TEST(DeviceRun, FailedStartKeepsThePreviousEngineAndStopsEndRuns) {
    LogCapture logs;
    const std::string tunName = fmt::format("oxadev{}", ::getpid() % 100000);
    inNetns([&] {
        Fixture f;
        f.cfg->tunName = tunName;
        f.cfg->ipc =
            "private_key=" + hexKey(crypto::GeneratePrivateKey().bytes()) + "\nlisten_port=0\n";
        f.cfg->routes = {"10.9.0.1/24", "FD00:0:0:0:0:0:0:1/64"};
        auto [ctx, stop] = base::WithCancel(base::Background());
        ASSERT_FALSE(f.dev.Start(ctx));
        EXPECT_TRUE(f.dev.Running());
        EXPECT_TRUE(interfaceExists(tunName));
        auto text = f.dev.IpcGet();
        ASSERT_TRUE(text) << text.err().Text();
        EXPECT_NE(text->find("listen_port="), std::string::npos);

        // A second start on a taken name fails; the running run's engine stays reachable.
        EXPECT_TRUE(f.dev.Start(base::Background()));
        EXPECT_FALSE(f.dev.Running());
        EXPECT_TRUE(f.dev.IpcGet()) << "forwards still reach the previous run's engine";

        // A start right after a stop waits for the stopped run to release the name.
        stop();
        auto [ctx2, stop2] = base::WithCancel(base::Background());
        ASSERT_FALSE(f.dev.Start(ctx2));
        EXPECT_TRUE(f.dev.Running());
        stop2();
        EXPECT_TRUE(logs.WaitFor(endedLine(tunName), 2));
        EXPECT_FALSE(interfaceExists(tunName));
        EXPECT_FALSE(f.dev.Running());
    });
}

TEST(DeviceRun, DescriptorNamesTheSystemTunAndIsIgnoredByTheVirtualOne) {
    LogCapture logs;
    inNetns([&] {
        const int fd = 100 + ::getpid() % 800;
        const std::string byFd = std::to_string(fd);
        for (bool vtun : {false, true}) {
            SCOPED_TRACE(vtun ? "virtual" : "system");
            Fixture f;
            f.cfg->tunName = "oxadev-named";
            f.cfg->vtun = vtun;
            f.cfg->routes = {"10.9.0.1/24"};
            f.dev.SetFd(fd);
            auto [ctx, stop] = base::WithCancel(base::Background());
            ASSERT_FALSE(f.dev.Start(ctx));
            EXPECT_EQ(interfaceExists(byFd), !vtun);
            EXPECT_FALSE(interfaceExists("oxadev-named"));
            stop();
            EXPECT_TRUE(logs.WaitFor(endedLine("oxadev-named"), vtun ? 2 : 1));
        }
    });
}

TEST(DeviceRun, LateWatcherLeavesTheNewerRunRunning) {
    LogCapture logs;
    const std::string a = fmt::format("oxadva{}", ::getpid() % 100000);
    const std::string b = fmt::format("oxadvb{}", ::getpid() % 100000);
    inNetns([&] {
        Fixture f;
        f.cfg->tunName = a;
        auto [ctxA, stopA] = base::WithCancel(base::Background());
        ASSERT_FALSE(f.dev.Start(ctxA));
        f.cfg->tunName = b;
        auto [ctxB, stopB] = base::WithCancel(base::Background());
        ASSERT_FALSE(f.dev.Start(ctxB)); // Start itself never stops a run
        stopA();
        ASSERT_TRUE(logs.WaitFor(endedLine(a)));
        EXPECT_TRUE(f.dev.Running());
        EXPECT_TRUE(interfaceExists(b));
        stopB();
        ASSERT_TRUE(logs.WaitFor(endedLine(b)));
        EXPECT_FALSE(f.dev.Running());
    });
}

// --- runs on the virtual TUN ---------------------------------------------------------------

TEST(DeviceRun, VirtualTunAnswersARemotePeerAcrossStopAndStart) {
    LogCapture logs;
    constexpr V4 kStack{10, 7, 0, 1}, kRemote{10, 7, 0, 2};
    auto stackKey = crypto::GeneratePrivateKey(), remoteKey = crypto::GeneratePrivateKey();
    Signal signal;
    auto bind = std::make_shared<FakeBind>();
    bind->signal = &signal;
    Fixture f(bind);
    f.cfg->vtun = true;
    f.cfg->routes = {"10.7.0.1/24"};
    f.cfg->ipc = fmt::format("private_key={}\npublic_key={}\nendpoint=remote\n"
                             "allowed_ip=10.7.0.2/32\n",
                             hexKey(stackKey.bytes()), hexKey(crypto::PublicKeyOf(remoteKey)));
    // A fresh remote each run, so each run begins with a handshake; all kept to the end,
    // since a stopped run may still be sending while it closes.
    std::vector<std::shared_ptr<FakeBind>> remoteBinds;
    wireguard::testing::LogSink remoteLog;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        auto remoteTun = std::make_shared<FakeTun>();
        auto remoteBind = std::make_shared<FakeBind>();
        remoteBinds.push_back(remoteBind);
        remoteTun->signal = &signal;
        remoteBind->signal = &signal;
        auto remote = wireguard::NewDevice(remoteTun, remoteBind, remoteLog.Make());
        ASSERT_FALSE(remote->IpcSetOperation(
            fmt::format("private_key={}\npublic_key={}\nendpoint=stack\nallowed_ip=10.7.0.1/32\n",
                        hexKey(remoteKey.bytes()), hexKey(crypto::PublicKeyOf(stackKey)))));
        ASSERT_FALSE(remote->Up());
        bind->peer = remoteBind.get();
        remoteBind->peer = bind.get();

        auto [ctx, stop] = base::WithCancel(base::Background());
        ASSERT_FALSE(f.dev.Start(ctx)); // waits for the previous run's NIC
        EXPECT_TRUE(f.dev.Running());
        auto id = static_cast<uint16_t>(300 + run);
        remoteTun->Inject(echoRequest(kRemote, kStack, id, 1));
        EXPECT_TRUE(signal.WaitFor([&] {
            for (auto &p : remoteTun->Written())
                if (!p.empty() && !isV6(p) && proto(p) == kICMP && payload(p)[0] == 0 &&
                    LoadBe16(payload(p), 4) == id && transportChecksumOK(p))
                    return true;
            return false;
        })) << "echo answered by the stack";
        stop();
        ASSERT_TRUE(logs.WaitFor(endedLine("oxa-vpn"), run + 1));
        remote->Close();
    }
}

// A run whose engine closes by itself (here its TUN interface was deleted under it) ends
// like a stopped one: the status no longer reports a running device that carries nothing.
TEST(DeviceRun, AnEngineThatClosesItselfEndsItsRun) {
    LogCapture logs;
    const std::string tunName = fmt::format("oxadvs{}", ::getpid() % 100000);
    inNetns([&] {
        Fixture f;
        f.cfg->tunName = tunName;
        ASSERT_FALSE(f.dev.Start(base::Background()));
        ASSERT_TRUE(f.dev.Running());
        ASSERT_EQ(std::system(("ip link del " + tunName).c_str()), 0);
        ASSERT_TRUE(logs.WaitFor(endedLine(tunName)));
        EXPECT_FALSE(f.dev.Running());
    });
}

// Runs leave nothing behind: after many starts and stops the process has the threads and
// descriptors it had after the second (the first starts what lives for the process: the
// stack's core).
TEST(DeviceRun, StoppedRunsReturnTheirThreadsAndDescriptors) {
    LogCapture logs;
    Fixture f(std::make_shared<FakeBind>());
    f.cfg->vtun = true;
    f.cfg->tunName = "oxadev-many";
    f.cfg->routes = {"10.8.0.1/24"};
    std::size_t threads = 0, fds = 0;
    for (int run = 1; run <= 12; ++run) {
        auto [ctx, stop] = base::WithCancel(base::Background());
        ASSERT_FALSE(f.dev.Start(ctx));
        stop();
        ASSERT_TRUE(logs.WaitFor(endedLine("oxadev-many"), run));
        if (run == 2) {
            threads = oxa::testing::Threads();
            fds = oxa::testing::OpenDescriptors();
        }
    }
    // The last run's watcher may still be ending its thread; a leak would be the engine's
    // workers of every run, and would stay.
    EXPECT_TRUE(oxa::testing::ReturnsTo(fds, threads))
        << "threads " << oxa::testing::Threads() << "/" << threads << ", descriptors "
        << oxa::testing::OpenDescriptors() << "/" << fds;
}
