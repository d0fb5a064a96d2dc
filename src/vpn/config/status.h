#pragma once
// The status report: the whole configuration, the running flag, this node's public key,
// every linker's state, the ICE tags and each peer's live WireGuard figures.
#include "config/config.h"
#include "pkg/wgtypes/types.h"
#include "vpn/linker/linker.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace oxa::vpn::config {

struct PeerStatus : oxa::config::Peer {
    std::string Endpoint; // the engine's endpoint text; empty when stopped or unknown
    std::optional<pkg::wgtypes::Time> LastHandshakeTime;
    std::int64_t ReceiveBytes = 0;
    std::int64_t TransmitBytes = 0;
};

// The configuration members come first; its own Peer list hides the configuration's
// plain one in JSON, which still holds the copied peers for callers that want records.
struct Status : oxa::config::Config {
    bool Running = false;
    std::string Pubkey; // Base64 of the public key derived from Key
    std::vector<linker::Status> Linker;
    std::vector<std::string> ICETags;
    std::vector<PeerStatus> Peer;
};

} // namespace oxa::vpn::config
