/*
 * Walks the peers' allowed addresses once per NAT prefix to find the highest one in use, then
 * steps one past it.
 */
#include "libvpn/ip.h"

#include "config/prefix.h"

namespace oxa::libvpn {

std::vector<std::string> natNextIPsTry(const config::Config &snapshot) {
    std::vector<std::string> out;
    for (const auto &n : snapshot.NATRoute()) {
        config::Prefix nat = config::ParsePrefix(n).Try();
        config::Addr c = nat.addr;
        if (snapshot.Peer)
            for (const auto &p : *snapshot.Peer)
                if (p.Allow)
                    for (const auto &a : *p.Allow) {
                        // Only the address of an allowed prefix counts, not its range.
                        config::Addr b = config::ParsePrefix(a).Try().addr;
                        if (nat.Contains(b) && c.Less(b))
                            c = b;
                    }
        auto d = c.Next();
        if (d && nat.Contains(*d))
            out.push_back(config::Prefix{*d, d->Bits()}.String());
    }
    return out;
}

} // namespace oxa::libvpn
