#pragma once
// A Bind over plain UDP sockets, one IPv4 and one IPv6 on the same port; endpoints are
// socket addresses. Close wakes the receive functions; the sockets themselves close when
// the last receive function of that opening is released, so a receiver never reads from
// a descriptor that was reused.
#include "wireguard/conn.h"

#include <memory>

namespace oxa::wireguard {

// Messages moved by one recvmmsg or sendmmsg call.
constexpr int kUDPBatchSize = 64;

std::unique_ptr<Bind> NewUDPBind();

} // namespace oxa::wireguard
