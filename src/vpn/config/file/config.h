#pragma once
// The one live configuration of the process: a Config record behind `locker`, read by
// every part through its accessors (each call sees the latest values), and the WebRTC
// stack instance of the open bind behind `apiMux`.
#include "base/error.h"
#include "config/config.h"
#include "vpn/config/device.h"
#include "vpn/config/paths.h"
#include "vpn/config/status.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace oxa::webrtc {
class PeerConnection;
} // namespace oxa::webrtc

namespace oxa::vpn::config::file {

// The options a peer connection is made with.
struct PeerConnectionConfig {
    std::vector<oxa::config::ICEServer> ICEServers;
    oxa::config::ICETransportPolicy ICETransportPolicy = oxa::config::ICETransportPolicy::All;
};

// What the live configuration needs of a WebRTC stack instance.
class WebrtcAPI {
  public:
    virtual ~WebrtcAPI() = default;
    virtual base::Result<std::shared_ptr<webrtc::PeerConnection>>
    NewPeerConnection(const PeerConnectionConfig &c) = 0;
};

inline const char *const kErrAPINotReady = "webrtc api not ready";

class ICEManager;
class PeerManager;
class LinkManager;

class Config {
  public:
    explicit Config(oxa::config::Config initial);
    Config(const Config &) = delete;
    Config &operator=(const Config &) = delete;

    std::vector<std::string> AllRoute() const;
    std::vector<std::string> NATRoute() const;
    std::vector<std::string> Linkers() const; // the Link list
    std::string TunName() const;
    bool VTun() const;
    std::string IpcConfig() const;
    std::vector<oxa::config::ICEServer> GetICEs(const oxa::config::Peer *p) const;
    std::vector<std::string> GetICETags() const;
    // The configured peer that sent this handshake initiation, or none.
    std::optional<oxa::config::Peer> GetPeer(std::span<const std::uint8_t> initiation) const;
    // A copy of the record, taken under the lock.
    oxa::config::Config Snapshot() const;

    // Runs `change` on the record under the lock. It must not call back into this object.
    void UpdateConfig(const std::function<void(oxa::config::Config &)> &change);

    // Replaces the stored WebRTC stack instance; nullptr withdraws it.
    void SetWebrtc(std::shared_ptr<WebrtcAPI> api);
    base::Result<std::shared_ptr<webrtc::PeerConnection>>
    NewPeerConnection(const PeerConnectionConfig &c);

    // The status report for `dev`. The lock is held only while the record is copied,
    // never while the device or a linker is asked.
    base::Result<config::Status> Status(Device &dev) const;
    // Fills the live side of one peer's path (its state, pair, drops, setup) from the
    // running device; the peer's Pubkey says which.
    using PathProbe = std::function<void(config::PeerPath &)>;
    // One path per configured peer, in the configuration's order; rates from meter.
    base::Result<std::vector<config::PeerPath>> Paths(Device &dev, const PathProbe &probe,
                                                      config::RateMeter &meter) const;

    ICEManager mICE();
    PeerManager mPeer(Device &dev);
    LinkManager mLinker(LinkerManager &lks);

  private:
    mutable std::mutex locker;      // the configuration lock
    oxa::config::Config rec;        // guarded by locker
    std::mutex apiMux;              // guards api alone, so peer connections never wait on locker
    std::shared_ptr<WebrtcAPI> api; // guarded by apiMux
};

// The ICE server list. Every operation succeeds.
class ICEManager {
  public:
    explicit ICEManager(Config &c) : c_(c) {}
    base::Error Add(std::string_view ice);
    base::Error Remove(std::string_view ice);                  // every equal entry
    base::Error Set(std::int64_t index, std::string_view ice); // out of range: no change
    base::Error Reset(std::vector<std::string> list);

  private:
    Config &c_;
};

// The peer list, kept in step with a running device.
class PeerManager {
  public:
    PeerManager(Config &c, Device &dev) : c_(c), device(dev) {}
    // Adds the peer or replaces the one with the same Pubkey in place.
    base::Error Add(const oxa::config::Peer &p);
    // Removes every peer with the same Pubkey; other fields are ignored.
    base::Error Remove(const oxa::config::Peer &p);

    // The engine texts sent to a running device.
    static std::string addText(const oxa::config::Peer &p);
    static std::string removeText(const oxa::config::Peer &p);

  private:
    Config &c_;
    Device &device;
};

// The Link list and the device's linkers.
class LinkManager {
  public:
    LinkManager(Config &c, LinkerManager &lks) : c_(c), lks(lks) {}
    base::Error Add(std::string_view link); // "重复了" when already listed
    base::Error Remove(std::string_view link);

  private:
    Config &c_;
    LinkerManager &lks;
};

} // namespace oxa::vpn::config::file
