#pragma once
// The live configuration as the device sees it: every value read at the moment it is
// needed, so a run and its address setup take the configuration as it is at Start.
#include "vpn/config/file/config.h"
#include "vpn/device.h"

namespace oxa::libvpn {

class LiveConfig : public vpn::Config {
  public:
    explicit LiveConfig(vpn::config::file::Config &m) : m(m) {}

    std::vector<std::string> AllRoute() const override { return m.AllRoute(); }
    std::vector<std::string> Linkers() const override { return m.Linkers(); }
    std::string TunName() const override { return m.TunName(); }
    bool VTun() const override { return m.VTun(); }
    std::string IpcConfig() const override { return m.IpcConfig(); }

  private:
    vpn::config::file::Config &m; // the process's live configuration, which outlives this
};

} // namespace oxa::libvpn
