#pragma once
// One peer's protocol timers (paper §6), as a core that is told events and the time and
// answers with what to do. The device keeps one Timers per peer, calls the on… events
// where they happen, and drives it with Tick: at NextDeadline() (or whenever convenient:
// Tick fires only what is due) it calls Tick(now) and carries out the actions.
//
//   event (device calls)                         when
//   onHandshakeInitiated(retry)                  an initiation was sent (retry: a retransmission)
//   onHandshakeComplete                          a response was consumed, or a responder's
//                                                keys got their first authenticated message
//   onSessionDerived                             a keypair was derived
//   onDataSent / onDataReceived                  a transport message with payload went / came
//   onAnyAuthenticatedPacketSent / …Received     any authenticated message (keepalives too)
//   onAnyAuthenticatedPacketTraversal            either of the two above (persistent keepalive)
//   onTransportLost                              the endpoint's transport is gone for good
//
// Actions from Tick, in this order:
//   zeroKeys          erase every keypair and the handshake (no handshake for 540 s)
//   gaveUp            20 initiations unanswered: drop packets waiting for the handshake,
//                     log "%s - Handshake did not complete after %d attempts, giving up"
//                     with kMaxHandshakeAttempts
//   clearSrc          call the endpoint's ClearSrc before the next send (a retransmission,
//                     or a new handshake after sent data got no reply)
//   sendInitiation    send an initiation; retry=true means a retransmission, which skips
//                     the once-per-5-seconds rule; attempt is its number (2…20)
//   sendKeepalive     send an empty transport message
// Locked; any thread.
#include "wireguard/constants.h"
#include "wireguard/keypair.h"

#include <functional>
#include <mutex>
#include <optional>

namespace oxa::wireguard {

struct TimerActions {
    bool zeroKeys = false;
    bool gaveUp = false;
    bool clearSrc = false;
    bool sendInitiation = false;
    bool retry = false;
    int attempt = 0;
    bool sendKeepalive = false;

    bool Any() const { return zeroKeys || gaveUp || clearSrc || sendInitiation || sendKeepalive; }
};

class Timers {
  public:
    // Returns a random delay in [0, kRekeyTimeoutJitterMax); tests inject a fixed one.
    using Jitter = std::function<Duration()>;
    static Duration RandomJitter();

    explicit Timers(Jitter jitter = RandomJitter);

    // 0 turns it off. The device itself sends the keepalive that configuring or starting
    // a peer with a persistent keepalive calls for.
    void SetPersistentKeepalive(seconds interval, Time now);
    seconds PersistentKeepalive() const;

    void onHandshakeInitiated(Time now, bool retry);
    void onHandshakeComplete(Time now);
    void onSessionDerived(Time now);
    void onDataSent(Time now);
    void onDataReceived(Time now);
    void onAnyAuthenticatedPacketSent(Time now);
    void onAnyAuthenticatedPacketReceived(Time now);
    void onAnyAuthenticatedPacketTraversal(Time now);
    // Nothing sent through the endpoint can arrive any more: a new handshake is due now, or
    // as soon as the once-per-kRekeyTimeout rule lets one go out, rather than after sent
    // data has gone unanswered for kKeepaliveTimeout + kRekeyTimeout.
    void onTransportLost(Time now);

    // Fires everything due at `now`.
    TimerActions Tick(Time now);
    std::optional<Time> NextDeadline() const;

    // Whether a new (not retried) initiation may go out: at most one per kRekeyTimeout.
    bool InitiationAllowed(Time now) const;
    // Lets the next initiation go out at once (keys expired by the device).
    void AllowInitiationNow();

    // Keeping keys fresh (paper §6.2): checked after each send / each received message.
    // The initiator rekeys after kRekeyAfterTime, anyone after kRekeyAfterMessages; an
    // initiator that only receives rekeys once after kRekeyAfterTimeReceiving.
    bool WantRekeyAfterSend(const Keypair *current, Time now) const;
    bool WantRekeyAfterReceive(const Keypair *current, Time now);

    // The peer started (device up, peer configured) / stopped. Only a running peer's
    // timers are armed; stopping disarms them all.
    void Start();
    void Stop();
    bool Running() const;
    std::optional<Time> LastHandshake() const;
    int HandshakeAttempts() const;

  private:
    struct Timer {
        std::optional<Time> at;
        bool Pending() const { return at.has_value(); }
        bool Due(Time now) const { return at && *at <= now; }
    };

    mutable std::mutex mu_; // guards everything below
    Jitter jitter_;
    bool running_ = false;
    Timer retransmitHandshake_, sendKeepalive_, newHandshake_, zeroKeyMaterial_,
        persistentKeepalive_;
    bool needAnotherKeepalive_ = false;
    bool sentLastMinuteHandshake_ = false;
    int handshakeAttempts_ = 0; // retransmissions since the last initiation that was new
    seconds persistentKeepaliveInterval_{0};
    std::optional<Time> lastSentHandshake_;
    std::optional<Time> lastHandshake_;
};

} // namespace oxa::wireguard
