#include "vpn/device.h"

#include "base/log.h"
#include "config/url.h"
#include "vpn/expiry.h"
#include "vpn/vtun/tun.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>

namespace oxa::vpn {

// One successful run: its engine, and whether the engine has finished closing, which the
// next run waits for before it opens the same TUN name, NIC and port.
struct Device::Run {
    std::uint64_t id = 0;
    base::Context ctx;
    base::CancelFunc cancel;
    std::shared_ptr<wireguard::Device> engine;
    wireguard::Logger log;

    std::mutex closedMu; // guards closed
    std::condition_variable closedCv;
    bool closed = false;

    void markClosed() {
        {
            std::lock_guard l(closedMu);
            closed = true;
        }
        closedCv.notify_all();
    }
    void waitClosed(std::chrono::steady_clock::duration limit) {
        std::unique_lock l(closedMu);
        closedCv.wait_for(l, limit, [&] { return closed; });
    }
};

Device::Device(std::shared_ptr<vpn::Config> cfg, std::shared_ptr<wireguard::Bind> b,
               std::shared_ptr<httpx::ConnHandler> h, LinkerFactory f)
    : Config(std::move(cfg)), bind(std::move(b)), handler(std::move(h)), newLinker(std::move(f)) {}

Device::~Device() {
    {
        std::lock_guard l(locker);
        for (auto &[id, cancel] : runs)
            cancel();
    }
    watchers.Wait();
}

wireguard::Logger Device::NewLogger(const std::string &name) {
    auto log = base::Log().With("device", name);
    wireguard::Logger l;
    l.verbose = [log](const std::string &m) { log.Debug(m); };
    l.error = [log](const std::string &m) { log.Error(m); };
    return l;
}

void Device::SetFd(int descriptor) {
    std::lock_guard l(locker);
    fd = descriptor;
}

base::Result<std::shared_ptr<wireguard::TunDevice>> Device::openTUN(const std::string &name) {
    if (Config->VTun())
        return vtun::CreateTUN(name, kTunMTU); // a handed-over descriptor does not apply
    // On Linux a handed-over descriptor only names the interface to attach to.
    auto r = wireguard::CreateTUN(fd != 0 ? std::to_string(fd) : name, kTunMTU);
    if (!r)
        return r.err();
    return std::shared_ptr<wireguard::TunDevice>(std::move(r).value());
}

base::Error Device::Start(const base::Context &ctx) {
    // A stopped run closes in its own task; until it has, its TUN name, NIC and port are
    // taken. Waiting for it under locker would stall its watcher, which takes locker too.
    std::shared_ptr<Run> prev;
    {
        std::lock_guard l(locker);
        prev = last;
    }
    if (prev && prev->ctx.Done())
        prev->waitClosed(kPreviousRunRelease);

    std::lock_guard l(locker);
    running = false;
    const std::string name = Config->TunName();
    wireguard::Logger log = NewLogger(name);

    auto t = openTUN(name);
    if (!t)
        return t.err();
    auto run = std::make_shared<Run>();
    std::tie(run->ctx, run->cancel) = base::WithCancel(ctx);
    auto wrapper = std::make_shared<ExpiryBind>(bind, log);
    auto dev = wireguard::NewDevice(*t, wrapper, log);
    wrapper->Init(dev);
    // An engine that closes by itself (its TUN went away, its bind failed for good) ends
    // its run like a stop does; set before Up, so no such close goes unseen. On a failed
    // start it merely ends the run's unused context.
    dev->OnClosed([cancel = run->cancel] { cancel(); });
    if (auto err = dev->Up()) {
        dev->Close(); // releases the TUN it was given
        return err;
    }
    if (auto err = dev->IpcSetOperation(Config->IpcConfig())) {
        dev->Close();
        return err;
    }
    base::Error routeErr;
    if (dynamic_cast<vtun::StackProvider *>(t->get()))
        routeErr = vtunRouteUp(**t, *Config);
    else if (RouteUp)
        routeErr = RouteUp(**t, *Config);
    if (routeErr) {
        dev->Close();
        return routeErr;
    }

    run->id = ++nextRun;
    run->engine = dev;
    run->log = log;
    engine.store(dev);
    tun = *t;
    last = run;
    runs.emplace(run->id, run->cancel);
    running = true;
    watchers.Go([this, run] { watch(run); });
    return {};
}

void Device::WaitStopped(std::chrono::steady_clock::duration limit) {
    std::shared_ptr<Run> run;
    {
        std::lock_guard l(locker);
        run = last;
    }
    if (run)
        run->waitClosed(limit);
}

void Device::watch(std::shared_ptr<Run> run) {
    run->ctx.Wait();
    {
        std::lock_guard l(locker);
        if (last == run)
            running = false; // a newer run keeps its own flag
        runs.erase(run->id);
    }
    run->engine->Close(); // closes the TUN and the bind
    // Everything of the run is released by now: its TUN name and port are free again.
    run->log.Verbosef("Device run ended");
    run->markClosed();
}

std::shared_ptr<wireguard::Device> Device::current() const {
    return engine.load();
}

base::Result<std::string> Device::IpcGet() {
    auto e = current();
    if (!e)
        return base::Error::New("device not running");
    return e->IpcGet();
}

base::Error Device::IpcSet(std::string_view text) {
    auto e = current();
    if (!e)
        return base::Error::New("device not running");
    return e->IpcSetOperation(text);
}

void Device::Close() {
    if (auto e = current())
        e->Close();
}

int Device::BatchSize() {
    auto e = current();
    return e ? e->BatchSize() : 1;
}

// --- linkers --------------------------------------------------------------------------

std::shared_ptr<linker::Linker> NewLinker(std::string_view scheme, const std::string &link,
                                          const std::string &endpoint,
                                          std::shared_ptr<httpx::ConnHandler> h) {
    if (scheme == "ws" || scheme == "wss")
        return linker::NewWS(link, endpoint, std::move(h));
    if (scheme == "http")
        return linker::NewHTTP(link, endpoint, std::move(h));
    return nullptr;
}

base::Error Device::add(std::string_view link) {
    if (linkers.find(link) != linkers.end())
        return {};
    auto u = oxa::config::ParseURL(link);
    if (!u)
        return u.err();
    std::string scheme(u->scheme());
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string endpoint = u->has_fragment() ? std::string(u->fragment()) : std::string();
    std::shared_ptr<linker::Linker> l;
    if (newLinker && (scheme == "ws" || scheme == "wss" || scheme == "http"))
        l = newLinker(scheme, std::string(link), endpoint, handler);
    linkers.emplace(std::string(link), std::move(l));
    return {};
}

namespace {

// Runs op on every linker at once and returns the first error to arrive.
base::Error forEachLinker(const std::vector<std::shared_ptr<linker::Linker>> &ls,
                          base::Error (linker::Linker::*op)()) {
    std::mutex mu;
    base::Error first; // guarded by mu
    {
        base::TaskGroup g;
        for (const auto &lk : ls)
            g.Go([&, lk] {
                auto err = ((*lk).*op)();
                std::lock_guard l(mu);
                if (err && !first)
                    first = err;
            });
        g.Wait();
    }
    return first;
}

} // namespace

base::Error Device::Connect() {
    std::lock_guard l(locker);
    std::vector<std::shared_ptr<linker::Linker>> ls;
    for (const auto &a : Config->Linkers()) {
        (void)add(a); // an address that is not a URL is skipped
        if (auto it = linkers.find(a); it != linkers.end() && it->second)
            ls.push_back(it->second);
    }
    return forEachLinker(ls, &linker::Linker::Connect);
}

base::Error Device::Disconnect() {
    std::lock_guard l(locker);
    std::vector<std::shared_ptr<linker::Linker>> ls;
    for (const auto &[a, lk] : linkers)
        if (lk)
            ls.push_back(lk);
    return forEachLinker(ls, &linker::Linker::Disconnect);
}

config::LinkerTable Device::Linkers() {
    std::lock_guard l(locker);
    auto links = Config->Linkers();
    if (links.size() != linkers.size())
        for (const auto &a : links)
            (void)add(a); // a bad address is skipped
    return linkers;
}

base::Error Device::Add(std::string_view link) {
    std::lock_guard l(locker);
    return add(link);
}

base::Error Device::Remove(std::string_view link) {
    std::lock_guard l(locker);
    auto it = linkers.find(link);
    if (it == linkers.end())
        return {};
    auto gone = std::move(it->second);
    linkers.erase(it);
    return gone ? gone->Disconnect() : base::Error{};
}

} // namespace oxa::vpn
