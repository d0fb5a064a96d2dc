/*
 * Guards the live configuration record and applies changes to it, passing peer and link changes on
 * to the running VPN. Readers copy their answer out under locker, and changes go through
 * UpdateConfig. The managers edit the record first and call the device or the linkers only once
 * UpdateConfig has returned and released the lock, since the device takes its own lock before this
 * one. The WebRTC API sits apart, under apiMux.
 */
#include "vpn/config/file/config.h"

#include "config/keytext.h"
#include "config/peer_ident.h"

#include <algorithm>

namespace oxa::vpn::config::file {

using Record = oxa::config::Config;

Config::Config(Record initial) : rec(std::move(initial)) {}

std::vector<std::string> Config::AllRoute() const {
    std::lock_guard l(locker);
    return rec.AllRoute();
}

std::vector<std::string> Config::NATRoute() const {
    std::lock_guard l(locker);
    return rec.NATRoute();
}

std::vector<std::string> Config::Linkers() const {
    std::lock_guard l(locker);
    // An unset list reads as an empty one.
    return rec.Link.value_or(std::vector<std::string>{});
}

std::string Config::TunName() const {
    std::lock_guard l(locker);
    return rec.TunName();
}

bool Config::VTun() const {
    std::lock_guard l(locker);
    return rec.VTun;
}

std::string Config::IpcConfig() const {
    std::lock_guard l(locker);
    return rec.IpcConfig();
}

std::vector<oxa::config::ICEServer> Config::GetICEs(const oxa::config::Peer *p) const {
    std::lock_guard l(locker);
    return rec.GetICEs(p);
}

std::vector<std::string> Config::GetICETags() const {
    std::lock_guard l(locker);
    return rec.GetICETags();
}

std::optional<oxa::config::Peer> Config::GetPeer(std::span<const std::uint8_t> initiation) const {
    std::lock_guard l(locker);
    return oxa::config::GetPeer(rec, initiation);
}

Record Config::Snapshot() const {
    std::lock_guard l(locker);
    // The copy is complete before the guard lets go, so the caller can read it without the lock.
    return rec;
}

// change runs with locker held: it should only edit the record, and must not call the device,
// which would reverse the lock order.
void Config::UpdateConfig(const std::function<void(Record &)> &change) {
    std::lock_guard l(locker);
    change(rec);
}

void Config::SetWebrtc(std::shared_ptr<WebrtcAPI> a) {
    std::lock_guard l(apiMux);
    api = std::move(a);
}

base::Result<std::shared_ptr<webrtc::PeerConnection>>
Config::NewPeerConnection(const PeerConnectionConfig &c) {
    // Held through the call, so SetWebrtc cannot swap the API midway; readers of the record are
    // not held up, as they use the other lock.
    std::lock_guard l(apiMux);
    if (!api)
        return base::Error::New(kErrAPINotReady);
    return api->NewPeerConnection(c);
}

ICEManager Config::mICE() {
    return ICEManager(*this);
}
PeerManager Config::mPeer(Device &dev) {
    return PeerManager(*this, dev);
}
LinkManager Config::mLinker(LinkerManager &lks) {
    return LinkManager(*this, lks);
}

// --- managers -------------------------------------------------------------------------

namespace {
// Turns an unset list into an empty one so that it can be appended to. Removal does not use it and
// leaves an unset list unset.
std::vector<std::string> &list(oxa::config::StringList &l) {
    if (!l)
        l.emplace();
    return *l;
}
} // namespace

base::Error ICEManager::Add(std::string_view ice) {
    c_.UpdateConfig([&](Record &r) { list(r.ICE).emplace_back(ice); });
    return {};
}

base::Error ICEManager::Remove(std::string_view ice) {
    c_.UpdateConfig([&](Record &r) {
        if (r.ICE)
            std::erase(*r.ICE, ice);
    });
    return {};
}

base::Error ICEManager::Set(std::int64_t index, std::string_view ice) {
    c_.UpdateConfig([&](Record &r) {
        // With two entries, 0 and 1 are replaced, while -1, 2 or an unset list change nothing, and
        // the caller still gets no error. The sign is checked before the cast to unsigned.
        if (r.ICE && index >= 0 && static_cast<std::uint64_t>(index) < r.ICE->size())
            (*r.ICE)[static_cast<std::size_t>(index)] = std::string(ice);
    });
    return {};
}

base::Error ICEManager::Reset(std::vector<std::string> l) {
    c_.UpdateConfig([&](Record &r) { r.ICE = std::move(l); });
    return {};
}

std::string PeerManager::addText(const oxa::config::Peer &p) {
    return p.String();
}

std::string PeerManager::removeText(const oxa::config::Peer &p) {
    // The record keeps the key in base64, while the engine's text wants it in hex.
    return "public_key=" + oxa::config::Base64ToHex(p.Pubkey) + "\nremove=true\n";
}

base::Error PeerManager::Add(const oxa::config::Peer &p) {
    c_.UpdateConfig([&](Record &r) {
        if (!r.Peer)
            r.Peer.emplace();
        auto it = std::find_if(r.Peer->begin(), r.Peer->end(),
                               [&](const oxa::config::Peer &q) { return q.Pubkey == p.Pubkey; });
        // The public key identifies a peer: adding B again to A, B, C replaces B whole, in its
        // place, and merges nothing from the old entry.
        if (it != r.Peer->end())
            *it = p;
        else
            r.Peer->push_back(p);
    });
    // The configuration lock is released before the device is touched.
    if (!device.Running())
        return {};
    return device.IpcSet(addText(p));
}

base::Error PeerManager::Remove(const oxa::config::Peer &p) {
    c_.UpdateConfig([&](Record &r) {
        if (r.Peer)
            std::erase_if(*r.Peer,
                          [&](const oxa::config::Peer &q) { return q.Pubkey == p.Pubkey; });
    });
    // With the device stopped, changing the record is all there is to do.
    if (!device.Running())
        return {};
    return device.IpcSet(removeText(p));
}

base::Error LinkManager::Add(std::string_view link) {
    bool dup = false;
    c_.UpdateConfig([&](Record &r) {
        auto &l = list(r.Link);
        // Search and insertion share one hold of the lock, so of two simultaneous calls with the
        // same link only one goes on to lks.
        dup = std::find(l.begin(), l.end(), link) != l.end();
        if (!dup)
            l.emplace_back(link);
    });
    if (dup)
        return base::Error::New("重复了");
    return lks.Add(link);
}

base::Error LinkManager::Remove(std::string_view link) {
    c_.UpdateConfig([&](Record &r) {
        if (r.Link)
            std::erase(*r.Link, link);
    });
    // Called even when the record did not list the link, so the result is the linker manager's
    // own.
    return lks.Remove(link);
}

} // namespace oxa::vpn::config::file
