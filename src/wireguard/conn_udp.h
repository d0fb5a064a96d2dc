#pragma once
// A Bind over plain UDP sockets, one IPv4 and one IPv6 on the same port; endpoints are
// socket addresses.
#include "wireguard/conn.h"

#include <memory>

namespace oxa::wireguard {

// Messages moved by one recvmmsg or sendmmsg call.
constexpr int kUDPBatchSize = 64;

std::unique_ptr<Bind> NewUDPBind();

} // namespace oxa::wireguard
