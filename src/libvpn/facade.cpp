/*
 * Turns text selectors from the front end into calls on the configuration, the device and the
 * bind. Get and Set handle simple rows directly and run the rest inside base::Catch, so an error
 * raised deep in a helper comes back as a returned base::Error. Start and Stop hold locker and
 * control the device and its linkers through cancel functions; Get and Set do not take it. Set
 * leaves the last share code made and the last one read as text under shareLock_, for a later Get
 * to pick up.
 */
#include "libvpn/facade.h"

#include "base/b64.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strconv.h"
#include "base/task.h"
#include "config/keytext.h"
#include "crypto/random.h"
#include "crypto/x25519.h"
#include "libvpn/check.h"
#include "libvpn/settings.h"
#include "whip/path.h"
#include "wireguard/peer.h"

#include <algorithm>

namespace oxa::libvpn {
namespace {

// p must point at 32 readable bytes; the length is fixed here and cannot be checked.
std::string keyText(const std::uint8_t *p) {
    return config::encodeBase64(p, 32);
}

// Every field empty except a fresh private key (random bytes as they come) and the
// default NAT prefixes.
config::Config initialConfig() {
    std::uint8_t key[32];
    crypto::RandomBytes(key);
    config::Config c;
    c.Key = keyText(key);
    c.NAT = {{"100.64.0.1/10", "fdd9:f800::1/24"}};
    return c;
}

} // namespace

// Members are built in the order the class declares them: live refers to manager, bind_ needs
// live, and dev needs both live and bind_. bind_ is passed twice because it is both the packet
// transport and the signalling handler.
Facade::Facade()
    : manager(initialConfig()), live(std::make_shared<LiveConfig>(manager)),
      bind_(bind::Bind::New(live)), dev(live, bind_, bind_, vpn::NewLinker) {}

Facade &Instance() {
    static Facade *f = new Facade(); // never destroyed: the process ends with _Exit
    return *f;
}

// Cancels the earlier run of the chosen parts before making new contexts. The bits are tested
// separately, so 3 (1 + 2) starts the device and then the linkers. A device that fails to start
// returns its error before the linkers are reached.
base::Error Facade::Start(std::int64_t target) {
    std::lock_guard lk(locker);
    stop(target);
    if (target & kTargetDevice) {
        auto [ctx, cancel] = base::WithCancel(base::Background());
        // Stored before dev.Start, so stop can cancel this context even when the start fails.
        deviceCancel = cancel;
        if (auto err = dev.Start(ctx))
            return err;
    }
    if (target & kTargetLinkers) {
        // Not a structured binding: clang 14 cannot capture those in a lambda.
        std::pair<base::Context, base::CancelFunc> started = base::WithCancel(base::Background());
        base::Context ctx = started.first;
        linkerCancel = started.second;
        // A connect error is logged and does not fail Start. The task below is started all the
        // same, so a later stop leads to Disconnect in this case too.
        if (auto err = dev.Connect())
            base::Log().Error("linker connect got err", {{"err", err}});
        // Lives until this start's linkers are stopped, then takes them down.
        base::Go([this, ctx] {
            // stop only cancels the context; Disconnect runs on this task, without locker, and may
            // finish after Stop has returned.
            ctx.Wait();
            (void)dev.Disconnect();
        });
    }
    return {};
}

// Cancels without waiting for anything to end. It must not lock by itself: Start and Stop already
// hold locker, and a std::mutex cannot be taken twice by one thread.
void Facade::stop(std::int64_t target) {
    if (target & kTargetDevice)
        deviceCancel();
    if (target & kTargetLinkers)
        linkerCancel();
}

void Facade::Stop(std::int64_t target) {
    std::lock_guard lk(locker);
    stop(target);
}

void Facade::Shutdown(std::chrono::steady_clock::duration limit) {
    // Stop releases locker before the wait begins, so waiting up to limit does not hold up another
    // Start or Stop.
    Stop(kTargetDevice | kTargetLinkers);
    dev.WaitStopped(limit);
}

// The answers differ in form: genkey gives a JSON list, private key first, while genpsk, VTun and
// the two share rows give bare text.
base::Result<std::string> Facade::Get(std::string_view selector) {
    if (selector == "genkey") {
        auto priv = crypto::GeneratePrivateKey();
        auto pub = crypto::PublicKeyOf(priv);
        return base::json::EncodeStrings({keyText(priv.data()), keyText(pub.data())});
    }
    if (selector == "genpsk") {
        std::uint8_t psk[32];
        crypto::RandomBytes(psk);
        return keyText(psk);
    }
    if (selector == "VTun")
        return std::string(manager.VTun() ? "VTun" : "");
    if (selector == "peer.share" || selector == "peer.share.decoded") {
        std::lock_guard lk(shareLock_);
        return selector == "peer.share" ? peer_share_encoded : peer_share_decoded;
    }
    std::string out;
    // The helpers below raise their errors. Catch turns a raise into err, and out is returned only
    // when there was none.
    base::Error err = base::Catch([&] {
        if (selector == "Route")
            out = routeJSONTry(manager, dev);
        else if (selector == "status")
            out = base::json::Encode(manager.Status(dev).Try());
        else if (selector == "paths")
            out = base::json::Encode(
                manager
                    .Paths(
                        dev, [this](vpn::config::PeerPath &p) { probePath(p); }, rates_)
                    .Try());
        else if (selector == "nat_next_ips")
            out = natNextIPsJSONTry(manager, dev);
        else
            base::Raise(base::Error::New("unkown selector"));
    });
    if (err)
        return err;
    return out;
}

// Fills the live fields of path in place. With no session, or a session without shared state, they
// stay as they came in and the report as a whole still succeeds.
void Facade::probePath(vpn::config::PeerPath &path) {
    // The engine's current endpoint is the session its packets take; before the engine
    // has one (nothing sent yet), the outbound session filed for the peer.
    std::shared_ptr<whip::Session> sess;
    const std::vector<std::uint8_t> key = config::decodeBase64(path.Pubkey);
    // The size test keeps a key of another length out of pk. Such a path skips the engine and goes
    // on to the bind_ lookup, which takes the key as text.
    if (auto engine = dev.Engine(); engine && key.size() == 32) {
        crypto::PublicKey pk;
        std::copy(key.begin(), key.end(), pk.begin());
        if (auto peer = engine->LookupPeer(pk))
            if (auto ep = std::dynamic_pointer_cast<bind::WebrtcEndpoint>(peer->CurrentEndpoint()))
                sess = ep->Sess();
    }
    if (!sess)
        if (auto ep = bind_->Outbound(path.Pubkey))
            sess = ep->Sess();
    auto state = sess ? sess->SharedState() : nullptr;
    if (!state)
        return;
    const whip::PathReport r = whip::DescribePath(*state);
    path.State = std::string(whip::PathStateName(r.state));
    auto end =
        [](const std::optional<webrtc::PathEnd> &e) -> std::optional<vpn::config::PathCandidate> {
        if (!e)
            return std::nullopt;
        return vpn::config::PathCandidate{e->type, e->address, e->relayTransport, e->relayURL};
    };
    // A pair is the path only while the channel rides it.
    if (r.state == whip::PathState::direct || r.state == whip::PathState::relayed) {
        path.Local = end(r.path.local);
        path.Remote = end(r.path.remote);
        if (r.path.rtt) {
            // Divided as a double so the fraction survives: a count of 1500 becomes 1.5, where
            // integer division would give 1.
            path.RTT = vpn::config::Millis{static_cast<double>(r.path.rtt->count()) / 1000};
            path.RTTSource = r.path.rttSource;
        }
    }
    path.Why = r.why;
    // Filled by position, so this order must follow the order of the target's members, or counts
    // would appear under the wrong cause.
    path.Drops = {r.sendDrops.notOpen, r.sendDrops.tooLarge, r.sendDrops.waitedOut,
                  r.sendDrops.refused, r.receiveDrops};
    for (const auto &[step, ms] : r.setup)
        path.Setup.push_back({std::string(step), {ms}});
}

// Rows that do not touch the configuration are handled here with plain result checks. The others
// go to setTry, whose raised errors Catch turns into the return value.
base::Error Facade::Set(std::string_view selector, std::string_view action, std::string_view body) {
    if (selector == "fd") {
        auto fd = base::ParseInt<int>(body);
        if (!fd.ok())
            return fd.err();
        dev.SetFd(*fd);
        return {};
    }
    if (selector == "log_level") {
        auto level = base::ParseLevel(body);
        if (!level.ok())
            return level.err();
        base::SetLevel(*level);
        return {};
    }
    if (selector == "android_release_version")
        return base::ParseInt<std::int64_t>(body).err();
    return base::Catch([&] { setTry(selector, action, body); });
}

// The configuration rows: every check runs before the first change.
void Facade::setTry(std::string_view selector, std::string_view action, std::string_view body) {
    if (selector == "ice") {
        // For "set" the body is a JSON list of URLs; for "add" and "remove" it is one bare URL.
        if (action == "set") {
            auto list = base::json::DecodeAs<std::vector<std::string>>(body).Try();
            for (const auto &ice : list)
                checkICETry(ice);
            base::Check(manager.mICE().Reset(std::move(list)));
            return;
        }
        checkICETry(body);
        if (action == "add")
            base::Check(manager.mICE().Add(body));
        if (action == "remove")
            base::Check(manager.mICE().Remove(body));
        return;
    }
    if (selector == "ice.set") {
        checkICETry(body);
        // Here action carries the list index, not a verb. The URL is checked first, so when both
        // are bad the error is about the URL.
        auto index = base::ParseInt<std::int64_t>(action).Try();
        base::Check(manager.mICE().Set(index, body));
        return;
    }
    if (selector == "peer") {
        // Decoded and checked before the action is looked at, so "remove" needs a body that passes
        // the same checks as "add".
        config::Peer p = decodePeerTry(body);
        if (action == "add")
            base::Check(manager.mPeer(dev).Add(p));
        if (action == "remove")
            base::Check(manager.mPeer(dev).Remove(p));
        if (action == "share") {
            // Made before shareLock_ is taken, so the lock covers just the move, and a raise
            // leaves the earlier code in place.
            std::string code = sharePeerTry(manager, dev, body);
            std::lock_guard lk(shareLock_);
            peer_share_encoded = std::move(code);
        }
        return;
    }
    if (selector == "linker") {
        checkLinkerTry(body);
        if (action == "add")
            return base::Check(manager.mLinker(dev).Add(body));
        if (action == "remove")
            return base::Check(manager.mLinker(dev).Remove(body));
        // From here on the linker must already be known to the device. The table is held in a
        // local, which keeps the iterator valid while Connect or Disconnect runs; a null entry
        // counts as not found.
        auto table = dev.Linkers();
        auto it = table.find(body);
        if (it == table.end() || !it->second)
            base::Raise(base::Error::New("linker not found"));
        if (action == "connect")
            base::Check(it->second->Connect());
        if (action == "disconnect")
            base::Check(it->second->Disconnect());
        return;
    }
    if (selector == "settings")
        return setSettingsTry(manager, dev, body);
    if (selector == "peer.share") {
        std::string json = readShareTry(manager, dev, body);
        std::lock_guard lk(shareLock_);
        peer_share_decoded = std::move(json);
    }
}

} // namespace oxa::libvpn
