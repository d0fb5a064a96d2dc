#pragma once
// The engine's packet transport: a Bind opens receive functions and sends messages to
// Endpoints. The engine calls Send and every ReceiveFunc from several threads at once.
#include "base/error.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace oxa::wireguard {

// The network layer's closed-connection error: what a ReceiveFunc returns once its Bind
// closed; the engine's receive task ends quietly on it.
extern const base::Error ErrNetClosed;
// Wrapped by errors that are worth retrying (a full socket buffer, an interrupted call).
extern const base::Error ErrTemporary;

inline base::Error Temporary(const base::Error &err) {
    return base::Error::Wrap(err.Text(), ErrTemporary);
}
inline bool IsTemporary(const base::Error &err) {
    return base::Is(err, ErrTemporary);
}

// An IPv4 or IPv6 address; IPv4 is held in the first 4 bytes.
struct IPAddr {
    std::array<uint8_t, 16> bytes{};
    bool v4 = false;

    std::span<const uint8_t> Bytes() const { return {bytes.data(), v4 ? 4u : 16u}; }
    bool Valid() const { return v4 || bytes != std::array<uint8_t, 16>{}; }
    std::string String() const;
    bool operator==(const IPAddr &) const = default;
};

// Rewrites one decrypted inbound IP packet in place before the engine checks its source.
class NatHook {
  public:
    virtual ~NatHook() = default;
    virtual void NAT(std::span<uint8_t> packet) = 0;
};

// The remote side of a peer as the Bind knows it.
class Endpoint {
  public:
    virtual ~Endpoint() = default;
    // Forget the local source so that the next Send picks a fresh one.
    virtual void ClearSrc() = 0;
    virtual std::string SrcToString() const = 0;
    virtual std::string DstToString() const = 0;
    // The bytes standing for the remote address in the cookie MAC2.
    virtual std::vector<uint8_t> DstToBytes() const = 0;
    // The handshake rate limiter's key.
    virtual IPAddr DstIP() const = 0;
    virtual IPAddr SrcIP() const = 0;
    // The address translation this endpoint applies to inbound packets, if any.
    virtual NatHook *AsNAT() { return nullptr; }
};
using EndpointPtr = std::shared_ptr<Endpoint>;

// Blocks until at least one message is available; message i goes into bufs[i], its length
// into sizes[i], its sender into eps[i]. Returns the count, or ErrNetClosed after Close.
using ReceiveFunc = std::function<base::Result<int>(
    std::span<std::span<uint8_t>> bufs, std::span<std::size_t> sizes, std::span<EndpointPtr> eps)>;

struct BindOpening {
    std::vector<ReceiveFunc> fns;
    uint16_t port = 0;
};

class Bind {
  public:
    virtual ~Bind() = default;
    // Opens on `port` (0: any); returns the receive functions and the actual port.
    virtual base::Result<BindOpening> Open(uint16_t port) = 0;
    // Ends the current opening: blocked receive functions return ErrNetClosed.
    virtual base::Error Close() = 0;
    virtual base::Error SetMark(uint32_t mark) = 0;
    // Sends each buffer as one message to ep, in order.
    virtual base::Error Send(std::span<const std::span<const uint8_t>> bufs,
                             const EndpointPtr &ep) = 0;
    virtual base::Result<EndpointPtr> ParseEndpoint(std::string_view s) = 0;
    // The most messages one receive or send call handles.
    virtual int BatchSize() = 0;
    // fn is told, from a task of the bind's own (never from inside Send), that the
    // transport under an endpoint it made has gone for good. A bind whose endpoints cannot
    // die keeps the default, which ignores it.
    virtual void OnEndpointLost(std::function<void(const EndpointPtr &)> fn) { (void)fn; }
};

} // namespace oxa::wireguard
