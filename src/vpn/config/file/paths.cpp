/*
 * Builds the path report in two stages: the configured peers first, then what a running device
 * adds to them. A stopped device therefore still yields one default path per peer. Counters from
 * the engine go through the meter to become rates, and the probe fills in the rest. A failure
 * inside the caught body discards the partly filled list.
 */
#include "pkg/wguser/parse.h"
#include "vpn/config/file/config.h"

#include <map>

namespace oxa::vpn::config::file {

base::Result<std::vector<config::PeerPath>> Config::Paths(Device &dev, const PathProbe &probe,
                                                          config::RateMeter &meter) const {
    std::vector<config::PeerPath> out;
    base::Error err = base::Catch([&] {
        const oxa::config::Config c = Snapshot();
        if (c.Peer)
            for (const auto &p : *c.Peer) {
                config::PeerPath path;
                path.Name = p.Name;
                path.Pubkey = p.Pubkey;
                out.push_back(std::move(path));
            }
        if (!dev.Running())
            return;
        const auto now = config::RateMeter::Clock::now();
        std::vector<std::string> keys;
        for (const auto &path : out)
            keys.push_back(path.Pubkey);
        // Drops the rings of removed peers before any reading is taken.
        meter.Keep(keys);
        auto d = pkg::wguser::ParseDevice(dev.IpcGet().Try()).Try();
        std::map<std::string, const pkg::wgtypes::Peer *> byKey;
        // The map points into d.Peers, so d must stay alive and unmodified until the loop below
        // ends.
        for (const auto &p : d.Peers)
            byKey.emplace(p.PublicKey.String(), &p);
        for (auto &path : out) {
            if (auto it = byKey.find(path.Pubkey); it != byKey.end()) {
                auto r = meter.Read(path.Pubkey, now, it->second->ReceiveBytes,
                                    it->second->TransmitBytes);
                path.ReceiveRate = r.receive;
                path.TransmitRate = r.transmit;
            }
            // Runs even for a peer the engine does not list, whose rates stay null.
            if (probe)
                probe(path);
        }
    });
    if (err)
        return err;
    return out;
}

} // namespace oxa::vpn::config::file
