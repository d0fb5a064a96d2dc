/*
 * Wires the three layers of one side together through callbacks, and builds two such sides that
 * trust each other's certificates. Starting DTLS sets everything off: its connected state starts
 * the association, and any other state it reports closes the channels. Tests then read the outcome
 * from the public fields, which the callbacks fill in while the io_context runs.
 */
#pragma once
// One side of a data-channel connection as the stack assembles it: DTLS over a datagram
// path, the association over DTLS once it is connected, and the channel registry.
#include "webrtc/dtls/transport.h"
#include "webrtc/sctp/channels.h"

#include <memory>
#include <vector>

namespace oxa::webrtc::test {

// The callbacks capture this, so a Peer must stay at one address for as long as they can run;
// MakePeers therefore hands out unique_ptrs.
struct Peer {
    std::shared_ptr<dtls::Transport> dtls;
    std::shared_ptr<sctp::Association> assoc;
    std::shared_ptr<sctp::Channels> channels;
    std::vector<std::shared_ptr<sctp::DataChannel>> remote; // from onDataChannel
    bool failed = false;
    base::Error error; // the association's, when it closed or failed

    Peer(boost::asio::io_context &io, std::shared_ptr<DatagramTransport> path,
         std::shared_ptr<dtls::Certificate> mine, dtls::Fingerprint theirs, dtls::Role role,
         std::chrono::steady_clock::duration stallLimit = std::chrono::seconds(10),
         sctp::PmtuTimers pmtuTimers = {}) {
        dtls =
            dtls::Transport::Make(io, std::move(path), {std::move(mine), role, std::move(theirs)})
                .value();
        sctp::Config cfg;
        // The DTLS transport has to exist by now, because the room for data depends on it; the
        // probe ladder starts from the same figure.
        cfg.pathMtu = dtls->DataMtu();
        cfg.pmtuLadder = sctp::PmtuLadder(cfg.pathMtu, dtls::kLinkMtu);
        cfg.pmtuTimers = pmtuTimers;
        cfg.remoteMaxMessageSize = sctp::kMaxMessageSize;
        cfg.stallLimit = stallLimit;
        assoc = sctp::Association::Make(io, dtls, cfg);
        // RFC 8832 gives even stream ids to the DTLS client and odd ones to the server, so both
        // sides must be set up with opposite roles.
        channels = sctp::Channels::Make(io, assoc, role == dtls::Role::client);
        channels->onDataChannel = [this](auto ch) { remote.push_back(ch); };
        channels->onStateChange = [this](sctp::State s, base::Error err) {
            if (s == sctp::State::failed)
                failed = true;
            // Each report overwrites the last, whatever the state, while failed stays set once
            // raised.
            error = err;
        };
        dtls->onStateChange = [this](dtls::State s, base::Error) {
            if (s == dtls::State::connected) {
                // Start returns an error that tests true on failure.
                if (assoc->Start())
                    failed = true;
            } else {
                // Keeps an earlier failure when a plain close follows it.
                failed = failed || s == dtls::State::failed;
                channels->Close();
            }
        };
    }
    ~Peer() { Close(); }
    void Close() {
        // The destructor calls this again after an explicit Close, so both calls below run twice
        // on such a peer.
        if (!channels)
            return;
        channels->Close(); // aborts the association through DTLS, then DTLS says goodbye
        dtls->Close();
    }
    bool up() const { return assoc->state() == sctp::State::connected; }
};

// Two certificates and the peers that use them, client first.
inline std::pair<std::unique_ptr<Peer>, std::unique_ptr<Peer>>
MakePeers(boost::asio::io_context &io, std::shared_ptr<DatagramTransport> a,
          std::shared_ptr<DatagramTransport> b,
          std::chrono::steady_clock::duration stallLimit = std::chrono::seconds(10),
          sctp::PmtuTimers pmtuTimers = {}) {
    // Generated on the first call and reused by every later pair in the process.
    static auto ca = dtls::Certificate::Generate().value(),
                cb = dtls::Certificate::Generate().value();
    // Each side gets its own certificate and the other's fingerprint; swapping either would make
    // the handshake fail.
    auto pa = std::make_unique<Peer>(io, std::move(a), ca, cb->Sha256(), dtls::Role::client,
                                     stallLimit, pmtuTimers);
    auto pb = std::make_unique<Peer>(io, std::move(b), cb, ca->Sha256(), dtls::Role::server,
                                     stallLimit, pmtuTimers);
    // Both sides are fully wired before either handshake begins.
    pa->dtls->Start();
    pb->dtls->Start();
    return {std::move(pa), std::move(pb)};
}

} // namespace oxa::webrtc::test
