#pragma once
// The four control routes over the facade.
#include "httpx/router.h"
#include "libvpn/facade.h"

namespace oxa::vpnmain {

// Registers /start, /stop, /get and /set, in that order.
httpx::Router NewControlRouter(libvpn::Facade &f);

} // namespace oxa::vpnmain
