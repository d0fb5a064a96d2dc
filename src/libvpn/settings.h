#pragma once
// The configuration rows of the control API that need more than one step: merging a
// settings body, peer share codes, status-derived answers. Each raises its error.
#include "base/json.h"
#include "config/config.h"
#include "vpn/config/device.h"
#include "vpn/config/file/config.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oxa::libvpn {

// A settings body: a member that is absent or null leaves the field as it is; a present
// one replaces it whole. Socks5 cannot be set.
struct Settings {
    std::optional<std::vector<std::string>> Link;
    std::optional<std::string> Name;
    std::optional<std::string> Key;
    std::optional<std::uint16_t> Port;
    std::optional<std::string> Tun;
    std::optional<bool> VTun;
    std::optional<std::vector<std::string>> Route;
    std::optional<std::vector<std::string>> NAT;
    std::optional<std::vector<std::string>> ICE;
    std::optional<std::vector<config::Peer>> Peer;
    OXA_JSON_FIELDS(Settings, Link, Name, Key, Port, Tun, VTun, Route, NAT, ICE, Peer)
};

using vpn::config::Device;
using Manager = vpn::config::file::Config;

// Set "settings": every refusal comes before the first change.
void setSettingsTry(Manager &m, Device &dev, std::string_view body);
// Set "peer"/"share": the share code for the body's peer, sealed for the body's Pubkey
// and carrying this node's public key instead.
std::string sharePeerTry(Manager &m, Device &dev, std::string_view body);
// Set "peer.share": the JSON of the peer a code carries.
std::string readShareTry(Manager &m, Device &dev, std::string_view code);
// Get "Route": Route then NAT of a status snapshot, "null" when both are empty.
std::string routeJSONTry(Manager &m, Device &dev);
// Get "nat_next_ips": always a JSON list.
std::string natNextIPsJSONTry(Manager &m, Device &dev);
// Set "peer" with any action: the decoded, checked peer.
config::Peer decodePeerTry(std::string_view body);

} // namespace oxa::libvpn
