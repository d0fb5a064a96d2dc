#pragma once
// How the live configuration's managers and the status report reach the VPN device.
// Callers never hold the configuration lock while they call these: the device takes
// its own lock and then the configuration lock, never the other way round.
#include "base/error.h"
#include "vpn/linker/linker.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace oxa::vpn::config {

// Link address -> linker; an entry may hold no linker (a scheme without a linker kind).
using LinkerTable = std::map<std::string, std::shared_ptr<linker::Linker>, std::less<>>;

class Device {
  public:
    virtual ~Device() = default;
    // Engine configuration-get text; needs a running device.
    virtual base::Result<std::string> IpcGet() = 0;
    // Applies engine configuration-set text; needs a running device.
    virtual base::Error IpcSet(std::string_view text) = 0;
    virtual LinkerTable Linkers() = 0;
    virtual bool Running() const = 0;
};

class LinkerManager {
  public:
    virtual ~LinkerManager() = default;
    virtual base::Error Add(std::string_view link) = 0;
    virtual base::Error Remove(std::string_view link) = 0;
};

} // namespace oxa::vpn::config
