#pragma once
// Checks on the texts the front end hands in, run before anything is changed. Each
// raises base::Raised with a message that quotes the whole input as given.
#include "config/config.h"

#include <string_view>

namespace oxa::libvpn {

void checkICETry(std::string_view ice);       // stun, turn, turns with a host
void checkLinkerTry(std::string_view linker); // ws, wss, http with a host
void checkWHIPTry(std::string_view whip);     // ws, wss with a host
void checkRouteTry(std::string_view route);   // address "/" length
// Keys (PSK only when set), then every Allow as a route, then every WHIP.
void checkPeerTry(const config::Peer &p);

} // namespace oxa::libvpn
