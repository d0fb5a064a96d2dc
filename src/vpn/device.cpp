#include "vpn/device.h"

#include "config/url.h"

#include <algorithm>
#include <cctype>

namespace oxa::vpn {

Device::Device(config::file::Config &cfg, LinkerFactory f) : Config(cfg), newLinker(std::move(f)) {}

base::Error Device::add(std::string_view link) {
    if (linkers.find(link) != linkers.end())
        return {};
    auto u = oxa::config::ParseURL(link);
    if (!u)
        return u.err();
    std::string scheme(u->scheme());
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string endpoint = u->has_fragment() ? std::string(u->fragment()) : std::string();
    std::shared_ptr<linker::Linker> l;
    if (newLinker && (scheme == "ws" || scheme == "wss" || scheme == "http"))
        l = newLinker(scheme, std::string(link), endpoint);
    linkers.emplace(std::string(link), std::move(l));
    return {};
}

config::LinkerTable Device::Linkers() {
    std::lock_guard l(locker);
    auto links = Config.Linkers();
    if (links.size() != linkers.size())
        for (const auto &a : links)
            (void)add(a); // a bad address is skipped
    return linkers;
}

base::Error Device::Add(std::string_view link) {
    std::lock_guard l(locker);
    return add(link);
}

base::Error Device::Remove(std::string_view link) {
    std::shared_ptr<linker::Linker> gone;
    {
        std::lock_guard l(locker);
        auto it = linkers.find(link);
        if (it == linkers.end())
            return {};
        gone = std::move(it->second);
        linkers.erase(it);
        if (gone)
            return gone->Disconnect();
    }
    return {};
}

base::Result<std::string> Device::IpcGet() {
    return base::Error::New("device not running");
}

base::Error Device::IpcSet(std::string_view) {
    return base::Error::New("device not running");
}

} // namespace oxa::vpn
