#pragma once
// The RelayFactory the ICE agents of one stack instance use. Over UDP every agent shares
// the instance's socket, and a TURN server keys allocations by 5-tuple (RFC 8656 §2.2):
// a second Allocate from the same socket would be refused. So agents asking the same
// server over UDP share one allocation, each through a handle of its own; TCP and TLS
// give each agent its own connection and allocation.
#include "webrtc/ice/relay.h"
#include "webrtc/ice/turn_allocation.h"
#include "webrtc/ice/udp_mux.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <functional>

namespace oxa::webrtc::ice {

// A shared UDP allocation outlives its last handle by this much, so that a peer
// connection made again right after one closed finds it instead of racing its release.
constexpr std::chrono::seconds kSharedRelayLinger{30};

// tls verifies turns: servers (MakeTurnTlsContext); settings gives timings and channel use
// to every allocation. io, mux and tls must outlive the factory and every relay from it.
RelayFactory MakeRelayFactory(boost::asio::io_context &io, UdpMux &mux,
                              boost::asio::ssl::context &tls,
                              TurnAllocation::Settings settings = {});
// The same with the TLS context made on demand: called on the io thread the first time a
// TURN server over TCP or TLS is dialled, so that a stack whose peers never use one never
// loads the trust store (tens of milliseconds). What it returns must outlive the factory.
RelayFactory MakeRelayFactory(boost::asio::io_context &io, UdpMux &mux,
                              std::function<boost::asio::ssl::context &()> tls,
                              TurnAllocation::Settings settings = {});

} // namespace oxa::webrtc::ice
