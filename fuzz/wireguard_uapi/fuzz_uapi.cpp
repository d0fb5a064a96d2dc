// Configuration-set text from outside (the UAPI socket) against a device that is down,
// on a TUN and Bind that go nowhere; every input is followed by a configuration-get and a
// reset so that state stays small.
#include "wireguard/device.h"

#include <condition_variable>
#include <mutex>

using namespace oxa::wireguard;

namespace {

// Keeps the text it was made from and returns it as the destination; both addresses stay
// default-constructed and the byte form empty.
class NullEndpoint : public Endpoint {
  public:
    explicit NullEndpoint(std::string s) : s_(std::move(s)) {}
    void ClearSrc() override {}
    std::string SrcToString() const override { return ""; }
    std::string DstToString() const override { return s_; }
    std::vector<uint8_t> DstToBytes() const override { return {}; }
    IPAddr DstIP() const override { return {}; }
    IPAddr SrcIP() const override { return {}; }

  private:
    std::string s_;
};

class NullBind : public Bind {
  public:
    // Opens no socket: the requested port comes back unchanged, so a request for port 0 reports 0.
    oxa::base::Result<BindOpening> Open(uint16_t port) override { return BindOpening{{}, port}; }
    oxa::base::Error Close() override { return {}; }
    oxa::base::Error SetMark(uint32_t) override { return {}; }
    oxa::base::Error Send(std::span<const std::span<const uint8_t>>, const EndpointPtr &) override {
        return {};
    }
    // Takes 1 to 64 characters of any text, with no host or port syntax check; a length of 0 or 65
    // gives the error path.
    oxa::base::Result<EndpointPtr> ParseEndpoint(std::string_view s) override {
        if (s.empty() || s.size() > 64)
            return oxa::base::Errorf("bad endpoint");
        return EndpointPtr(std::make_shared<NullEndpoint>(std::string(s)));
    }
    int BatchSize() override { return 1; }
};

class NullTun : public TunDevice {
  public:
    int File() override { return -1; }
    oxa::base::Result<int> Read(std::span<std::span<uint8_t>>, std::span<std::size_t>,
                                std::size_t) override {
        // Parks the reader until Close, since no packet ever arrives; if closed_ is already set,
        // the predicate lets it through without waiting.
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return closed_; });
        return ErrFileClosed;
    }
    oxa::base::Result<int> Write(std::span<std::span<uint8_t>> b, std::size_t) override {
        return static_cast<int>(b.size());
    }
    oxa::base::Result<int> MTU() override { return 1420; }
    oxa::base::Result<std::string> Name() override { return std::string("fuzz"); }
    BoundedQueue<int> &Events() override { return events_; }
    oxa::base::Error Close() override {
        {
            // Set under mu_ so that a Read between testing closed_ and going to sleep cannot miss
            // the wakeup.
            std::lock_guard lk(mu_);
            closed_ = true;
        }
        cv_.notify_all();
        return {};
    }
    int BatchSize() override { return 1; }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool closed_ = false;
    BoundedQueue<int> events_{kTunEventQueue};
};

// Built on the first call and reused for every later input, so whatever an input leaves configured
// would carry over without the closing reset.
Device &device() {
    static auto dev =
        NewDevice(std::make_shared<NullTun>(), std::make_shared<NullBind>(), Logger{});
    return *dev;
}

} // namespace

// Results are discarded because refused text is an ordinary outcome; the run looks for crashes,
// not errors.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    auto &dev = device();
    (void)dev.IpcSetOperation({reinterpret_cast<const char *>(data), size});
    (void)dev.IpcGet();
    (void)dev.IpcSetOperation("private_key=" + std::string(64, '0') + "\nreplace_peers=true\n");
    return 0;
}
