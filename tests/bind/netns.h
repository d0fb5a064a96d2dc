#pragma once
// The bind's tests run in a network namespace of their own: host candidates are gathered
// from its loopback only, and no datagram reaches the machine's real interfaces.
#include <string>

namespace oxa::bind::testing {

// Empty when this process entered its own network namespace at start; the reason otherwise.
const std::string &NetnsProblem();

} // namespace oxa::bind::testing
