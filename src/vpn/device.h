#pragma once
// The VPN device: owner of the WireGuard engine runs and of the linker table. The table
// outlives runs: linkers may serve while no run is up.
#include "vpn/config/device.h"
#include "vpn/config/file/config.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace oxa::vpn {

class Device : public config::Device, public config::LinkerManager {
  public:
    // Makes the linker for a link address whose URL has this (lower-case) scheme and
    // fragment; nullptr for a scheme without a linker kind.
    using LinkerFactory = std::function<std::shared_ptr<linker::Linker>(
        std::string_view scheme, const std::string &link, const std::string &endpoint)>;

    Device(config::file::Config &cfg, LinkerFactory newLinker);

    bool Running() const override { return running.load(); }
    // A copy of the table, first brought up to date with the configured addresses when
    // their number differs from the table's.
    config::LinkerTable Linkers() override;
    base::Error Add(std::string_view link) override;
    base::Error Remove(std::string_view link) override;

    // Engine forwards; they need a run, which arrives with the engine.
    base::Result<std::string> IpcGet() override;
    base::Error IpcSet(std::string_view text) override;

  private:
    base::Error add(std::string_view link); // with locker held

    config::file::Config &Config;
    LinkerFactory newLinker;
    std::atomic<bool> running{false};
    std::mutex locker;           // guards linkers and the start sequence; taken before
                                 // the configuration lock, never after it
    config::LinkerTable linkers; // guarded by locker
};

} // namespace oxa::vpn
