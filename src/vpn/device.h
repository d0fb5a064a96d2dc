#pragma once
// The VPN device: owner of the WireGuard engine runs and of the linker table. A run is a
// TUN, a fresh engine on it with the bind as its packet transport, the node's
// configuration text and the TUN's addresses, kept until the run's context ends. The bind
// and the linker table outlive runs: linkers may serve while no run is up.
#include "base/context.h"
#include "base/shared_cell.h"
#include "base/task.h"
#include "httpx/conn_handler.h"
#include "vpn/config/device.h"
#include "vpn/linker/linker.h"
#include "vpn/route.h"
#include "wireguard/conn.h"
#include "wireguard/device.h"
#include "wireguard/logger.h"
#include "wireguard/tun.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace oxa::vpn {

// Both kinds of TUN carry this MTU: room for a full 1500-byte inner packet behind the
// encapsulation of a data channel on a path that itself runs through another tunnel.
constexpr int kTunMTU = 2320;
// How long a new run waits for the previous run's close to release the TUN name, the
// user-space stack's NIC and the UDP port; the close takes well under a second.
constexpr auto kPreviousRunRelease = std::chrono::seconds(5);

// What the device needs of its configuration; the live configuration provides it.
class Config : public RouteConfig {
  public:
    virtual std::vector<std::string> Linkers() const = 0; // the configured link addresses
    virtual std::string TunName() const = 0;              // "oxa-vpn" when none is set
    virtual bool VTun() const = 0;                        // true: the virtual TUN
    virtual std::string IpcConfig() const = 0;            // the engine's configuration text
};

// The linker of a link address by its scheme: "ws" and "wss" link to a relay, "http"
// serves h on a local listener; none for any other scheme.
std::shared_ptr<linker::Linker> NewLinker(std::string_view scheme, const std::string &link,
                                          const std::string &endpoint,
                                          std::shared_ptr<httpx::ConnHandler> h);

class Device : public config::Device, public config::LinkerManager {
  public:
    // Makes the linker of a link address whose URL has this (lower-case) scheme and
    // fragment, serving `h`; nullptr for a scheme without a linker kind.
    using LinkerFactory = std::function<std::shared_ptr<linker::Linker>(
        std::string_view scheme, const std::string &link, const std::string &endpoint,
        std::shared_ptr<httpx::ConnHandler> h)>;

    // `bind` carries every run's packets; `handler` serves the signalling requests that
    // the linkers receive (the same object in production).
    Device(std::shared_ptr<vpn::Config> cfg, std::shared_ptr<wireguard::Bind> bind,
           std::shared_ptr<httpx::ConnHandler> handler, LinkerFactory newLinker);
    // Ends every run and waits for their watchers.
    ~Device() override;
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    // One run, lasting until ctx ends. On failure nothing of the run is left: its engine
    // is closed, running stays false and the previous run's engine stays the current one.
    base::Error Start(const base::Context &ctx);
    // Waits, up to `limit`, until the latest run has closed; for after stopping it.
    void WaitStopped(std::chrono::steady_clock::duration limit);
    // The TUN descriptor a host handed over, for the next Start; 0: none.
    void SetFd(int fd);
    bool Running() const override { return running.load(); }

    // Connects every configured linker at once and waits for all; the first error.
    base::Error Connect();
    // Disconnects every linker in the table at once and waits for all; the first error.
    base::Error Disconnect();
    // A copy of the table, first brought up to date with the configured addresses when
    // their number differs from the table's.
    config::LinkerTable Linkers() override;
    base::Error Add(std::string_view link) override;
    base::Error Remove(std::string_view link) override;

    // Forwards to the engine of the latest successful run; callers check Running() first.
    base::Result<std::string> IpcGet() override;
    base::Error IpcSet(std::string_view text) override;
    // The latest successful run's engine, or null; callers check Running() first.
    std::shared_ptr<wireguard::Device> Engine() const { return current(); }
    void Close();
    int BatchSize();

    // The engine logger of a run on the TUN `name`: verbose lines at DEBUG, errors at ERROR,
    // with the attribute "device".
    static wireguard::Logger NewLogger(const std::string &name);

  private:
    struct Run;

    base::Error add(std::string_view link); // locker held
    base::Result<std::shared_ptr<wireguard::TunDevice>>
    openTUN(const std::string &name); // locker held
    void watch(std::shared_ptr<Run> run);
    std::shared_ptr<wireguard::Device> current() const;

    const std::shared_ptr<vpn::Config> Config;
    const std::shared_ptr<wireguard::Bind> bind;
    const std::shared_ptr<httpx::ConnHandler> handler;
    const LinkerFactory newLinker;

    std::atomic<bool> running{false};
    // Guards fd, linkers, tun, last, runs and the start sequence; taken before the
    // configuration lock, never after it.
    std::mutex locker;
    int fd = 0;
    config::LinkerTable linkers;
    std::shared_ptr<wireguard::TunDevice> tun;
    std::shared_ptr<Run> last;                      // the latest successful run
    std::map<std::uint64_t, base::CancelFunc> runs; // of runs whose watcher still waits
    std::uint64_t nextRun = 0;
    // The latest successful run's engine, read without locker by the forwards.
    base::SharedCell<wireguard::Device> engine;
    base::TaskGroup watchers;
};

} // namespace oxa::vpn
