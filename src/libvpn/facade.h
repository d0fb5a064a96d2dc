#pragma once
// The control facade: the whole back end as the front end sees it. Four operations over
// one set of process-wide objects built once at start.
#include "base/context.h"
#include "base/error.h"
#include "libvpn/live.h"
#include "vpn/config/file/config.h"
#include "vpn/device.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace oxa::libvpn {

// Target bits of Start and Stop; other bits are ignored.
inline constexpr std::int64_t kTargetLinkers = 1;
inline constexpr std::int64_t kTargetDevice = 2;

class Facade {
  public:
    // Builds the process-wide objects. A failing random source ends the process.
    Facade();
    Facade(const Facade &) = delete;
    Facade &operator=(const Facade &) = delete;

    base::Error Start(std::int64_t target);
    void Stop(std::int64_t target);
    // Stops everything and waits, up to `limit`, until the device's run has closed: its peers
    // have been told, its TUN and port let go. For a process about to exit.
    void Shutdown(std::chrono::steady_clock::duration limit);
    base::Result<std::string> Get(std::string_view selector);
    base::Error Set(std::string_view selector, std::string_view action, std::string_view body);

  private:
    void stop(std::int64_t target); // with locker held

    void setTry(std::string_view selector, std::string_view action, std::string_view body);
    // The live side of one peer's path, from the session its engine peer sends through.
    void probePath(vpn::config::PeerPath &path);

    vpn::config::file::Config manager; // the live configuration every part reads
    std::shared_ptr<LiveConfig> live;  // manager as the device and the bind read it
    std::shared_ptr<bind::Bind> bind_; // every run's packet transport and signalling handler
    vpn::Device dev;                   // made after manager and bind, which it uses

    std::mutex locker;             // serialises Start and Stop
    base::CancelFunc deviceCancel; // of the latest device start; guarded by locker
    base::CancelFunc linkerCancel; // of the latest linker start; guarded by locker

    vpn::config::RateMeter rates_; // the path report's byte counter readings

    std::mutex shareLock_; // guards the two share texts
    std::string peer_share_encoded;
    std::string peer_share_decoded;
};

// The process's facade, built on first use (before the control channel serves).
Facade &Instance();

} // namespace oxa::libvpn
