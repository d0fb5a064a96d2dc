#pragma once
// Suggestions for the next free host address in each NAT prefix of this node.
#include "config/config.h"

#include <string>
#include <vector>

namespace oxa::libvpn {

// For each NAT prefix in order: the address after the highest one taken inside it (the
// prefix's own address or any peer's allowed address), as /32 or /128, when that
// address is still inside the prefix. Raises the prefix parser's error. `snapshot` is a
// copy of the configuration (a status snapshot), so no lock is held here.
std::vector<std::string> natNextIPsTry(const config::Config &snapshot);

} // namespace oxa::libvpn
