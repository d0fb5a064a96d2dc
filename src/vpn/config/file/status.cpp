/*
 * Assembles the status report from one copy of the configuration, the device's flag and engine
 * text, and the linker table. The copy is taken first, and the later steps work on it, so a
 * concurrent configuration change cannot mix two versions in one report. Engine figures are joined
 * to peers by public key text, linker states by link address. Any failed step returns its error
 * instead of a partial report.
 */
#include "config/url.h"
#include "pkg/wguser/parse.h"
#include "vpn/config/file/config.h"

#include <map>

namespace oxa::vpn::config::file {

namespace {
void orEmpty(oxa::config::StringList &l) {
    if (!l)
        l.emplace();
}
} // namespace

base::Result<config::Status> Config::Status(Device &dev) const {
    config::Status st;
    base::Error err = base::Catch([&] {
        static_cast<oxa::config::Config &>(st) = Snapshot();
        // Qualified because the report's own Pubkey string hides the configuration's method of
        // that name.
        auto pub = st.oxa::config::Config::Pubkey();
        st.Pubkey = pkg::wgtypes::Key{pub}.String();
        st.Running = dev.Running();
        if (st.Tun.empty())
            st.Tun = oxa::config::defaultTunName;
        // Turns an absent list into an empty one; the loop over *st.Link below relies on this.
        orEmpty(st.Link);
        orEmpty(st.Route);
        orEmpty(st.NAT);
        orEmpty(st.ICE);

        // The cast reaches the configuration's optional peer list, which st.Peer hides.
        const auto &peers = static_cast<const oxa::config::Config &>(st).Peer;
        if (peers)
            for (const auto &p : *peers) {
                PeerStatus ps;
                static_cast<oxa::config::Peer &>(ps) = p;
                st.Peer.push_back(std::move(ps));
            }

        if (st.Running) {
            std::string text = dev.IpcGet().Try();
            auto d = pkg::wguser::ParseDevice(text).Try();
            std::map<std::string, const pkg::wgtypes::Peer *> byKey;
            for (const auto &p : d.Peers)
                byKey.emplace(p.PublicKey.String(), &p);
            for (auto &ps : st.Peer) {
                auto it = byKey.find(ps.Pubkey);
                // A peer unknown to the engine keeps its empty endpoint and zero counters.
                if (it == byKey.end())
                    continue;
                const auto &wp = *it->second;
                ps.Endpoint = wp.Endpoint;
                ps.LastHandshakeTime = wp.LastHandshakeTime;
                ps.ReceiveBytes = wp.ReceiveBytes;
                ps.TransmitBytes = wp.TransmitBytes;
            }
        }

        st.ICETags = st.GetICETags();

        LinkerTable table = dev.Linkers();
        for (const auto &link : *st.Link) {
            auto u = oxa::config::ParseURL(link).Try();
            linker::Status ls{link, u.has_fragment() ? std::string(u.fragment()) : "", false, ""};
            // A link that is missing from the table or has a null linker keeps the entry built
            // from its address and fragment.
            if (auto it = table.find(link); it != table.end() && it->second)
                ls = it->second->Status();
            st.Linker.push_back(std::move(ls));
        }
    });
    if (err)
        return err;
    return st;
}

} // namespace oxa::vpn::config::file
