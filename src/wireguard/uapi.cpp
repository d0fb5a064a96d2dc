// The configuration protocol's text: key=value lines, device keys first, then one section
// per peer opened by its public key. Keys travel as 64 hexadecimal digits.
#include "wireguard/uapi.h"
#include "wireguard/device.h"

#include <arpa/inet.h>

#include <charconv>

namespace oxa::wireguard {

namespace {

// Accepts exactly 64 digits, upper or lower case. When it returns false, `out` may already be
// partly overwritten, so callers must not use it.
bool parseKey(std::string_view hex, std::array<uint8_t, 32> &out) {
    if (hex.size() != 64)
        return false;
    for (std::size_t i = 0; i < 32; ++i) {
        unsigned v;
        auto [p, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, v, 16);
        // from_chars stops without an error at the first character that is not a digit, so the end
        // pointer is checked too: "1g" gives v = 1 but leaves p one short of the pair, and is
        // refused.
        if (ec != std::errc{} || p != hex.data() + 2 * i + 2)
            return false;
        out[i] = static_cast<uint8_t>(v);
    }
    return true;
}

// Meant for a string parseKey has just refused: testing the length again tells the two causes
// apart.
base::Error keyError(std::string_view hex) {
    return hex.size() != 64 ? base::Errorf("hex string does not fit the slice")
                            : base::Errorf("invalid hex in key");
}

std::string hexOf(std::span<const uint8_t> b) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(b.size() * 2);
    for (auto v : b) {
        // The high nibble goes first, so 0xa7 becomes "a7", the order parseKey reads.
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s;
}

// The whole string must be one decimal number that fits T. "80x" leaves p short of the end, "0x50"
// stops after its 0, and 65536 is out of range for a uint16_t; each returns false. `out` may be
// set even then, as "80x" stores 80.
template <class T> bool parseUint(std::string_view s, T &out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && ec == std::errc{} && p == s.data() + s.size();
}

base::Result<IPPrefix> parsePrefix(std::string_view s) {
    auto slash = s.find('/');
    if (slash == std::string_view::npos)
        return base::Errorf("netip.ParsePrefix(\"{}\"): no '/'", s);
    // inet_pton wants a terminated string, and the view runs on into the "/24", so the address
    // part is copied.
    std::string addr(s.substr(0, slash));
    IPPrefix p;
    unsigned bits;
    if (!parseUint(s.substr(slash + 1), bits))
        return base::Errorf("netip.ParsePrefix(\"{}\"): bad bits after slash", s);
    if (inet_pton(AF_INET, addr.c_str(), p.addr.data()) == 1) {
        p.v4 = true;
    } else if (inet_pton(AF_INET6, addr.c_str(), p.addr.data()) != 1) {
        return base::Errorf("netip.ParsePrefix(\"{}\"): ParseAddr(\"{}\"): unable to parse IP", s,
                            addr);
    }
    if (bits > (p.v4 ? 32u : 128u))
        return base::Errorf("netip.ParsePrefix(\"{}\"): prefix length out of range", s);
    p.bits = static_cast<uint8_t>(bits);
    return p;
}

base::Error invalid(const base::Error &cause) {
    return IpcError(kIpcErrorInvalid, cause);
}

} // namespace

base::Error Device::IpcSetOperation(std::string_view text) {
    // Locks are taken in the order ipcMu_, stateMu_, peersMu_, here and in IpcGet. Holding ipcMu_
    // for the whole text keeps a get from seeing it half applied.
    std::lock_guard lk(ipcMu_);
    return ipcSet(text);
}

// Applies the lines one by one as they are read. An error returns at once, and the lines before it
// stay in effect.
base::Error Device::ipcSet(std::string_view text) {
    std::lock_guard slk(stateMu_);
    if (state_ == State::closed)
        return IpcError(kIpcErrorIO, base::Errorf("device closed"));

    // The peer section being applied; `dummy` ignores lines for a peer that was removed or
    // that is ourselves.
    std::shared_ptr<Peer> peer;
    bool dummy = false, created = false;
    // Closes the current section, and does nothing without one. The peer is started only here,
    // after its keys, endpoint and allowed addresses have been read, and only while the device is
    // up. A peer that existed before the request goes through the same calls.
    auto endPeer = [&] {
        if (peer && !dummy && state_ == State::up) {
            peer->start();
            if (peer->persistentKeepalive().count() > 0)
                peer->sendKeepalive();
            peer->sendStagedPackets();
        }
        peer.reset();
        dummy = created = false;
    };
    bool inPeer = false;

    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // The npos case needs its own branch: npos + 1 wraps to 0, so substr would return the same
        // text again and the loop would not end.
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        // An empty line ends the configuration; whatever follows it is not read.
        if (line.empty())
            break;
        // Only the first '=' separates, so a value may contain more of them.
        auto eq = line.find('=');
        if (eq == std::string_view::npos)
            return IpcError(kIpcErrorProtocol, base::Errorf("failed to parse line \"{}\"", line));
        auto key = line.substr(0, eq);
        auto value = line.substr(eq + 1);

        // Tested ahead of the device and peer keys because it may follow either. After the first
        // one inPeer stays true, so a later listen_port is refused as an unknown peer key.
        if (key == "public_key") {
            endPeer();
            inPeer = true;
            crypto::PublicKey pk;
            if (!parseKey(value, pk))
                return invalid(
                    base::Errorf("failed to get peer by public key: {}", keyError(value).Text()));
            {
                // The shared lock must end with this block: newPeerLocked takes peersMu_
                // exclusively, and the same thread would deadlock. It covers identity_ as well,
                // which setPrivateKeyLocked writes under this mutex.
                std::shared_lock plk(peersMu_);
                if (identity_.set && identity_.publicKey == pk) {
                    dummy = true;
                    continue;
                }
                // A known key reopens the existing peer, so the lines that follow change only the
                // settings they name.
                auto it = peers_.find(pk);
                if (it != peers_.end())
                    peer = it->second;
            }
            if (!peer) {
                peer = newPeerLocked(pk);
                // Remembered for update_only, which has to undo the creation.
                created = true;
                log_.Verbosef("{} - UAPI: Created", peer->String());
            }
            continue;
        }

        if (!inPeer) {
            if (key == "private_key") {
                PrivateKey k;
                if (!parseKey(value, k.bytes()))
                    return invalid(
                        base::Errorf("failed to set private_key: {}", keyError(value).Text()));
                log_.Verbosef("UAPI: Updating private key");
                setPrivateKeyLocked(k);
            } else if (key == "listen_port") {
                uint16_t port;
                // The uint16_t sets the range: 65535 is accepted, 65536 is not.
                if (!parseUint(value, port))
                    return invalid(
                        base::Errorf("failed to parse listen_port: invalid syntax \"{}\"", value));
                log_.Verbosef("UAPI: Updating listen port");
                port_ = port;
                // Whatever the cause of the failure, the client is told -98.
                if (auto err = bindUpdateLocked())
                    return IpcError(kIpcErrorPortInUse,
                                    base::Errorf("failed to set listen_port: {}", err.Text()));
            } else if (key == "fwmark") {
                uint32_t mark;
                if (!parseUint(value, mark))
                    return invalid(base::Errorf("invalid fwmark: invalid syntax \"{}\"", value));
                log_.Verbosef("UAPI: Updating fwmark");
                // While the device is not up the mark is only stored; the bind is told only in the
                // up state.
                fwmark_ = mark;
                if (state_ == State::up) {
                    if (auto err = bind_->SetMark(mark))
                        return IpcError(kIpcErrorPortInUse,
                                        base::Errorf("failed to update fwmark: {}", err.Text()));
                    std::shared_lock plk(peersMu_);
                    for (auto &[k, p] : peers_)
                        p->clearSrcOnNextSend();
                }
            } else if (key == "replace_peers") {
                if (value != "true")
                    return invalid(
                        base::Errorf("failed to set replace_peers, invalid value: {}", value));
                log_.Verbosef("UAPI: Removing all peers");
                // removePeerLocked erases from peers_ under the exclusive lock, so the peers are
                // copied out first. Removing inside the loop would deadlock on peersMu_ and
                // invalidate the iterator. The copies also keep each peer alive during its
                // removal.
                std::vector<std::shared_ptr<Peer>> all;
                {
                    std::shared_lock plk(peersMu_);
                    for (auto &[k, p] : peers_)
                        all.push_back(p);
                }
                for (auto &p : all)
                    removePeerLocked(p);
            } else {
                return invalid(base::Errorf("invalid UAPI device key: {}", key));
            }
            continue;
        }

        // This key and update_only come before the dummy test, so their values are checked even in
        // a section that is otherwise ignored.
        if (key == "protocol_version") {
            if (value != "1")
                return invalid(base::Errorf("invalid protocol version: {}", value));
            continue;
        }
        if (key == "update_only") {
            if (value != "true")
                return invalid(base::Errorf("failed to set update only, invalid value: {}", value));
            // For an unknown key, public_key has already made the peer, so it is taken out again
            // and the rest of its section ignored. A peer that existed before is left alone and
            // keeps being updated.
            if (created && !dummy) {
                removePeerLocked(peer);
                peer.reset();
                dummy = true;
            }
            continue;
        }
        // Guards every use of `peer` below, which is null in an ignored section. Lines skipped
        // here are not checked, not even for an unknown key.
        if (dummy)
            continue;
        if (key == "remove") {
            if (value != "true")
                return invalid(base::Errorf("failed to set remove, invalid value: {}", value));
            log_.Verbosef("{} - UAPI: Removing", peer->String());
            removePeerLocked(peer);
            peer.reset();
            // Ignores the rest of the section, and keeps endPeer from starting the peer again.
            dummy = true;
        } else if (key == "preshared_key") {
            PresharedKey psk;
            if (!parseKey(value, psk.bytes()))
                return invalid(
                    base::Errorf("failed to set preshared key: {}", keyError(value).Text()));
            log_.Verbosef("{} - UAPI: Updating preshared key", peer->String());
            peer->setPresharedKey(psk);
        } else if (key == "endpoint") {
            log_.Verbosef("{} - UAPI: Updating endpoint", peer->String());
            auto ep = bind_->ParseEndpoint(value);
            if (!ep)
                return invalid(
                    base::Errorf("failed to set endpoint {}: {}", value, ep.err().Text()));
            peer->setEndpoint(*ep);
        } else if (key == "persistent_keepalive_interval") {
            uint16_t secs;
            if (!parseUint(value, secs))
                return invalid(base::Errorf(
                    "failed to set persistent keepalive interval: invalid syntax \"{}\"", value));
            log_.Verbosef("{} - UAPI: Updating persistent keepalive interval", peer->String());
            peer->setPersistentKeepalive(seconds(secs));
        } else if (key == "replace_allowed_ips") {
            if (value != "true")
                return invalid(
                    base::Errorf("failed to replace allowedips, invalid value: {}", value));
            log_.Verbosef("{} - UAPI: Removing all allowedips", peer->String());
            // Also drops entries added by earlier allowed_ip lines of this section, so a client
            // has to send this key before them.
            allowedIPs_.RemoveByPeer(peer);
        } else if (key == "allowed_ip") {
            auto p = parsePrefix(value);
            if (!p)
                return invalid(base::Errorf("failed to set allowed ip: {}", p.err().Text()));
            log_.Verbosef("{} - UAPI: Adding allowedip", peer->String());
            allowedIPs_.Insert({p->addr.data(), p->AddrLen()}, p->bits, peer);
        } else {
            return invalid(base::Errorf("invalid UAPI peer key: {}", key));
        }
    }
    // The last section has no following public_key line to close it.
    endPeer();
    return {};
}

// Runs with stateMu_ held and peersMu_ free. The new peer is not started; endPeer does that once
// its section is complete.
std::shared_ptr<Peer> Device::newPeerLocked(const crypto::PublicKey &key) {
    auto peer = std::make_shared<Peer>(*this, key);
    std::unique_lock plk(peersMu_);
    // identity_ is read under the same lock that publishes the peer. A key change therefore comes
    // either before, and is seen here, or after, and finds the peer in peers_.
    peer->initHandshake(identity_);
    peers_[key] = peer;
    return peer;
}

// `peer` must be the caller's own pointer, not a reference to the entry in peers_: the erase would
// destroy it while it is still needed. The peer leaves both lookup tables before it is stopped and
// its keys are wiped.
void Device::removePeerLocked(const std::shared_ptr<Peer> &peer) {
    {
        std::unique_lock plk(peersMu_);
        peers_.erase(peer->PublicKey());
    }
    allowedIPs_.RemoveByPeer(peer);
    peer->stop();
    peer->zeroKeys();
    peer->dropStaged();
}

void Device::setPrivateKeyLocked(const PrivateKey &key) {
    // Peers to remove are only collected under the lock, since removePeerLocked takes peersMu_
    // itself.
    std::vector<std::shared_ptr<Peer>> own;
    {
        std::unique_lock plk(peersMu_);
        if (key.IsZero()) {
            identity_ = StaticIdentity{};
        } else {
            // Setting the same key again changes nothing, so the current sessions are not expired.
            if (identity_.set && identity_.privateKey == key)
                return;
            identity_ = StaticIdentity::FromPrivate(key);
        }
        cookieChecker_.Init(identity_.publicKey);
        for (auto &[k, p] : peers_) {
            if (identity_.set && k == identity_.publicKey) {
                own.push_back(p);
                continue;
            }
            p->setLocalIdentity(identity_);
        }
    }
    // A peer with our own key cannot be talked to.
    for (auto &p : own)
        removePeerLocked(p);
    // Reached only when the identity changed: keypairs agreed under the old one are expired for
    // all remaining peers.
    std::shared_lock plk(peersMu_);
    for (auto &[k, p] : peers_)
        p->ExpireCurrentKeypairs();
}

// Writes keys that ipcSet reads back, except for the handshake times and byte counters, which are
// report only. The closing errno line is added by the socket server.
base::Result<std::string> Device::IpcGet() {
    std::lock_guard lk(ipcMu_);
    std::string out;
    auto line = [&](std::string_view k, const auto &v) { out += fmt::format("{}={}\n", k, v); };
    std::lock_guard slk(stateMu_);
    std::shared_lock plk(peersMu_);
    if (identity_.set)
        line("private_key", hexOf(identity_.privateKey.bytes()));
    // A zero port or mark counts as unset and is left out.
    if (port_ != 0)
        line("listen_port", port_);
    if (fwmark_ != 0)
        line("fwmark", fwmark_);
    for (auto &[k, p] : peers_) {
        line("public_key", hexOf(k));
        line("preshared_key", hexOf(p->presharedKey().bytes()));
        line("protocol_version", 1);
        if (auto ep = p->endpointText())
            line("endpoint", *ep);
        int64_t ns = p->lastHandshakeNanos();
        // One nanosecond count is split over two lines: 1500000000 gives 1 second and 500000000
        // nanoseconds.
        line("last_handshake_time_sec", ns / 1000000000);
        line("last_handshake_time_nsec", ns % 1000000000);
        line("tx_bytes", p->txBytes());
        line("rx_bytes", p->rxBytes());
        line("persistent_keepalive_interval", p->persistentKeepalive().count());
        for (auto &pre : allowedIPs_.EntriesForPeer(p)) {
            // Large enough for either family, as IPv6 text is the longer.
            char s[INET6_ADDRSTRLEN];
            inet_ntop(pre.v4 ? AF_INET : AF_INET6, pre.addr.data(), s, sizeof s);
            out += fmt::format("allowed_ip={}/{}\n", s, pre.bits);
        }
    }
    return out;
}

} // namespace oxa::wireguard
