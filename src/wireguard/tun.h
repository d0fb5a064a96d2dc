#pragma once
// The TUN device the engine reads outgoing IP packets from and writes decrypted ones to.
#include "base/error.h"
#include "wireguard/queue.h"

#include <cstddef>
#include <memory>
#include <span>
#include <string>

namespace oxa::wireguard {

// Event flags on TunDevice::Events().
enum TunEvent : int { EventUp = 1, EventDown = 2, EventMTUUpdate = 4 };

// A Read that returned fewer packets than the kernel handed over; the read is dropped.
extern const base::Error ErrTooManySegments;
// Reading or writing a TUN that was closed.
extern const base::Error ErrFileClosed;

// Events that arrive while nobody reads them; flags are idempotent, so a few suffice.
constexpr std::size_t kTunEventQueue = 16;

class TunDevice {
  public:
    virtual ~TunDevice() = default;
    virtual int File() = 0;
    // Places outgoing IP packets at bufs[i][offset...], their lengths in sizes[i].
    virtual base::Result<int> Read(std::span<std::span<uint8_t>> bufs, std::span<std::size_t> sizes,
                                   std::size_t offset) = 0;
    // Writes the packets bufs[i][offset...]; returns how many were written.
    virtual base::Result<int> Write(std::span<std::span<uint8_t>> bufs, std::size_t offset) = 0;
    virtual base::Result<int> MTU() = 0;
    virtual base::Result<std::string> Name() = 0;
    // Event flags; closed when the device closes.
    virtual BoundedQueue<int> &Events() = 0;
    virtual base::Error Close() = 0;
    virtual int BatchSize() = 0;
};

// The Linux kernel TUN: creates (or attaches to) the interface `name` with this MTU.
base::Result<std::unique_ptr<TunDevice>> CreateTUN(const std::string &name, int mtu);

} // namespace oxa::wireguard
