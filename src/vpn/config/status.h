#pragma once
// The status report: the whole configuration, the running flag, this node's public key,
// every linker's state, the ICE tags and each peer's live WireGuard figures.
#include "base/json.h"
#include "config/config.h"
#include "pkg/wgtypes/types.h"
#include "vpn/linker/linker.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// RFC 3339 in the local time zone with its offset (Z for UTC), up to nine fraction
// digits with trailing zeros dropped.
template <> struct oxa::base::json::Codec<oxa::pkg::wgtypes::Time> {
    static std::string TypeName() { return "time.Time"; }
    static void Write(Writer &w, const oxa::pkg::wgtypes::Time &t);
    static Error Read(const Node &n, oxa::pkg::wgtypes::Time &t, const Where &at);
};

namespace oxa::vpn::config {

struct PeerStatus : oxa::config::Peer {
    std::string Endpoint; // the engine's endpoint text; empty when stopped or unknown
    std::optional<pkg::wgtypes::Time> LastHandshakeTime;
    std::int64_t ReceiveBytes = 0;
    std::int64_t TransmitBytes = 0;

    static void DescribeJson(base::json::Table<PeerStatus> &t) {
        t.Name("PeerStatus")
            .Embed<oxa::config::Peer>()
            .Field("Endpoint", &PeerStatus::Endpoint)
            .Field("LastHandshakeTime", &PeerStatus::LastHandshakeTime)
            .Field("ReceiveBytes", &PeerStatus::ReceiveBytes)
            .Field("TransmitBytes", &PeerStatus::TransmitBytes);
    }
};

// The configuration members come first; its own Peer list hides the configuration's
// plain one in JSON, which still holds the copied peers for callers that want records.
struct Status : oxa::config::Config {
    bool Running = false;
    std::string Pubkey; // Base64 of the public key derived from Key
    std::vector<linker::Status> Linker;
    std::vector<std::string> ICETags;
    std::vector<PeerStatus> Peer;

    static void DescribeJson(base::json::Table<Status> &t) {
        t.Name("Status")
            .Embed<oxa::config::Config>()
            .Field("Running", &Status::Running)
            .Field("Pubkey", &Status::Pubkey)
            .Field("Linker", &Status::Linker)
            .Field("ICETags", &Status::ICETags)
            .Field("Peer", &Status::Peer);
    }
};

} // namespace oxa::vpn::config
