/*
 * Decodes and checks JSON bodies, and reads the configuration through the snapshot from m.Status.
 * Only setSettingsTry changes it, in a single UpdateConfig call. The share functions take this
 * node's private key from the snapshot and leave the sealing to shareEncode and shareDecode.
 */
#include "libvpn/settings.h"

#include "libvpn/check.h"
#include "libvpn/ip.h"
#include "libvpn/share.h"
#include "pkg/wgtypes/types.h"

namespace oxa::libvpn {

namespace {
template <class T> T decodeTry(std::string_view body) {
    return base::json::DecodeAs<T>(body).Try();
}
} // namespace

void setSettingsTry(Manager &m, Device &dev, std::string_view body) {
    auto s = decodeTry<Settings>(body);
    auto st = m.Status(dev).Try();
    // The tests are for presence, not for a difference: while running, even a Link equal to the
    // current one is refused. A body with just Name goes through.
    if (st.Running) {
        if (s.Link)
            base::Raise(base::Error::New("不允许在运行时设置 Link"));
        if (s.ICE)
            base::Raise(base::Error::New("不允许在运行时设置 ICE"));
        if (s.Peer)
            base::Raise(base::Error::New("不允许在运行时设置 Peer"));
    }
    // Parsed only as a test; the text as given is what gets stored.
    if (s.Key)
        if (auto k = pkg::wgtypes::ParseKey(*s.Key); !k)
            base::Raise(base::Wrapf(k.err(), "key parse failed. {}", k.err().Text()));
    if (s.NAT)
        for (const auto &r : *s.NAT)
            checkRouteTry(r);
    if (s.Route)
        for (const auto &r : *s.Route)
            checkRouteTry(r);
    // Members are moved out of s, so nothing after this may read them. An empty list counts as
    // present: an empty NAT list clears NAT, while leaving NAT out keeps it.
    m.UpdateConfig([&](config::Config &c) {
        if (s.Name)
            c.Name = std::move(*s.Name);
        if (s.Key)
            c.Key = std::move(*s.Key);
        if (s.Port)
            c.Port = *s.Port;
        if (s.Tun)
            c.Tun = std::move(*s.Tun);
        if (s.VTun)
            c.VTun = *s.VTun;
        if (s.NAT)
            c.NAT = std::move(*s.NAT);
        if (s.Route)
            c.Route = std::move(*s.Route);
        if (s.Link)
            c.Link = std::move(*s.Link);
        if (s.ICE)
            c.ICE = std::move(*s.ICE);
        if (s.Peer)
            c.Peer = std::move(*s.Peer);
    });
}

config::Peer decodePeerTry(std::string_view body) {
    auto p = decodeTry<config::Peer>(body);
    checkPeerTry(p);
    return p;
}

std::string sharePeerTry(Manager &m, Device &dev, std::string_view body) {
    config::Peer p = decodePeerTry(body);
    // Saved first, because Pubkey names the recipient in the body but is overwritten below with
    // this node's key, the peer the recipient will read.
    std::string recipient = p.Pubkey;
    auto st = m.Status(dev).Try();
    p.Pubkey = st.Pubkey;
    return shareEncode(st.Key, recipient, p).Try();
}

std::string readShareTry(Manager &m, Device &dev, std::string_view code) {
    auto st = m.Status(dev).Try();
    return base::json::Encode(shareDecode(st.Key, code).Try());
}

std::string routeJSONTry(Manager &m, Device &dev) {
    auto st = m.Status(dev).Try();
    auto all = st.AllRoute();
    if (all.empty())
        return "null";
    return base::json::EncodeStrings(all);
}

std::string natNextIPsJSONTry(Manager &m, Device &dev) {
    auto st = m.Status(dev).Try();
    return base::json::EncodeStrings(natNextIPsTry(st));
}

} // namespace oxa::libvpn
