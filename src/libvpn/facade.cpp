#include "libvpn/facade.h"

#include "base/json.h"
#include "base/log.h"
#include "base/strconv.h"
#include "config/keytext.h"
#include "crypto/random.h"
#include "crypto/x25519.h"

#include <thread>

namespace oxa::libvpn {
namespace {

std::string keyText(const std::uint8_t *p) { return config::encodeBase64(p, 32); }

} // namespace

Facade::Facade() {}

Facade &Instance() {
    static Facade *f = new Facade(); // never destroyed: the process ends with _Exit
    return *f;
}

base::Error Facade::Start(std::int64_t target) {
    std::lock_guard lk(locker);
    stop(target);
    if (target & kTargetDevice) {
        auto [ctx, cancel] = base::WithCancel(base::Background());
        deviceCancel = cancel;
        if (auto err = startDevice(ctx)) return err;
    }
    if (target & kTargetLinkers) {
        auto [ctx, cancel] = base::WithCancel(base::Background());
        linkerCancel = cancel;
        if (auto err = connectLinkers())
            base::Log().Error("linker connect got err", {{"err", err}});
        // Lives until this start's linkers are stopped, then takes them down.
        std::thread([this, ctx] {
            ctx.Wait();
            disconnectLinkers();
        }).detach();
    }
    return {};
}

void Facade::stop(std::int64_t target) {
    if (target & kTargetDevice) deviceCancel();
    if (target & kTargetLinkers) linkerCancel();
}

void Facade::Stop(std::int64_t target) {
    std::lock_guard lk(locker);
    stop(target);
}

base::Error Facade::startDevice(const base::Context &) {
    return base::Error::New("vpn device is not available yet");
}

base::Error Facade::connectLinkers() { return {}; }

void Facade::disconnectLinkers() {}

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
    return base::Error::New("unkown selector");
}

base::Error Facade::Set(std::string_view selector, std::string_view action, std::string_view body) {
    (void)action;
    if (selector == "fd") {
        auto fd = base::ParseInt<int>(body);
        if (!fd.ok()) return fd.err();
        std::lock_guard lk(fdLock_);
        fd_ = *fd;
        return {};
    }
    if (selector == "log_level") {
        auto level = base::ParseLevel(body);
        if (!level.ok()) return level.err();
        base::SetLevel(*level);
        return {};
    }
    if (selector == "android_release_version") return base::ParseInt<std::int64_t>(body).err();
    return {};
}

} // namespace oxa::libvpn
