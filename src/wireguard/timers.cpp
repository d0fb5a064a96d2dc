/*
 * Keeps a peer's handshake, keepalive and key-erasure deadlines and decides what is due, but sends
 * nothing itself. Calls that report events arm or clear the deadlines, NextDeadline tells the
 * timer thread when to wake, and Tick clears what has come due and returns the actions to carry
 * out. One mutex guards the state, and deadlines are armed only between Start and Stop.
 */
#include "wireguard/timers.h"

#include "crypto/random.h"

#include <array>

namespace oxa::wireguard {

// Random delay added to handshake deadlines, so that two peers do not keep retrying in step.
Duration Timers::RandomJitter() {
    const auto maxMs = std::chrono::duration_cast<milliseconds>(kRekeyTimeoutJitterMax).count();
    return milliseconds(crypto::RandomUniform(static_cast<std::uint32_t>(maxMs)));
}

Timers::Timers(Jitter jitter) : jitter_(std::move(jitter)) {}

// A new interval arms nothing here; it takes effect with the next authenticated packet in either
// direction. Zero cancels the pending keepalive.
void Timers::SetPersistentKeepalive(seconds interval, Time) {
    std::lock_guard lk(mu_);
    persistentKeepaliveInterval_ = interval;
    if (interval.count() == 0)
        persistentKeepalive_.at.reset();
}

seconds Timers::PersistentKeepalive() const {
    std::lock_guard lk(mu_);
    return persistentKeepaliveInterval_;
}

void Timers::Start() {
    std::lock_guard lk(mu_);
    running_ = true;
    handshakeAttempts_ = 0;
    needAnotherKeepalive_ = false;
    sentLastMinuteHandshake_ = false;
    // Forgetting the last handshake lets a restarted peer initiate at once.
    lastSentHandshake_.reset();
}

void Timers::Stop() {
    std::lock_guard lk(mu_);
    // Keeps events that arrive after the stop from arming the timers cleared below.
    running_ = false;
    for (Timer *t : {&retransmitHandshake_, &sendKeepalive_, &newHandshake_, &zeroKeyMaterial_,
                     &persistentKeepalive_})
        t->at.reset();
}

bool Timers::Running() const {
    std::lock_guard lk(mu_);
    return running_;
}

void Timers::onHandshakeInitiated(Time now, bool retry) {
    std::lock_guard lk(mu_);
    // Recorded even when stopped, as InitiationAllowed limits the rate by it.
    lastSentHandshake_ = now;
    if (!retry)
        handshakeAttempts_ = 0; // a new handshake starts the count afresh
    if (running_)
        retransmitHandshake_.at = now + kRekeyTimeout + jitter_();
}

void Timers::onHandshakeComplete(Time now) {
    std::lock_guard lk(mu_);
    retransmitHandshake_.at.reset();
    handshakeAttempts_ = 0;
    sentLastMinuteHandshake_ = false;
    lastHandshake_ = now;
}

void Timers::onSessionDerived(Time now) {
    std::lock_guard lk(mu_);
    // Each new session pushes the erasure back, so keys go only when no session has followed for
    // kZeroKeysAfter.
    if (running_)
        zeroKeyMaterial_.at = now + kZeroKeysAfter;
}

// A deadline already pending is not moved, so steady sending to a silent peer cannot put the new
// handshake off.
void Timers::onDataSent(Time now) {
    std::lock_guard lk(mu_);
    // Sent data should get an authenticated reply (at worst a keepalive) within
    // KeepaliveTimeout; allow RekeyTimeout more before assuming the session is dead.
    if (running_ && !newHandshake_.Pending())
        newHandshake_.at = now + kKeepaliveTimeout + kRekeyTimeout + jitter_();
}

void Timers::onDataReceived(Time now) {
    std::lock_guard lk(mu_);
    if (!running_)
        return;
    // The first data packet sets the deadline and later ones leave it alone, only noting that
    // another keepalive must follow. Moving it each time would let a steady stream delay the
    // keepalive without end.
    if (!sendKeepalive_.Pending())
        sendKeepalive_.at = now + kKeepaliveTimeout;
    else
        needAnotherKeepalive_ = true;
}

void Timers::onAnyAuthenticatedPacketSent(Time) {
    std::lock_guard lk(mu_);
    sendKeepalive_.at.reset(); // anything we send tells the peer we are alive
}

void Timers::onAnyAuthenticatedPacketReceived(Time) {
    std::lock_guard lk(mu_);
    newHandshake_.at.reset(); // the peer answered
}

// Traffic either way moves the persistent keepalive on, so it fires only after a full quiet
// interval.
void Timers::onAnyAuthenticatedPacketTraversal(Time now) {
    std::lock_guard lk(mu_);
    if (running_ && persistentKeepaliveInterval_.count() > 0)
        persistentKeepalive_.at = now + persistentKeepaliveInterval_;
}

// Brings the new handshake forward to now, or to the moment InitiationAllowed will permit one: if
// the last was sent a third of kRekeyTimeout ago, two thirds remain. An earlier deadline stands.
void Timers::onTransportLost(Time now) {
    std::lock_guard lk(mu_);
    if (!running_)
        return;
    Time at = now;
    if (lastSentHandshake_ && *lastSentHandshake_ + kRekeyTimeout > now)
        at = *lastSentHandshake_ + kRekeyTimeout;
    if (!newHandshake_.at || *newHandshake_.at > at)
        newHandshake_.at = at;
}

// Each due timer is cleared before its action is noted, so it fires once for each time it is
// armed.
TimerActions Timers::Tick(Time now) {
    std::lock_guard lk(mu_);
    TimerActions a;
    if (!running_)
        return a;

    if (zeroKeyMaterial_.Due(now)) {
        zeroKeyMaterial_.at.reset();
        a.zeroKeys = true;
    }
    if (retransmitHandshake_.Due(now)) {
        retransmitHandshake_.at.reset();
        // The counter holds retries, not the first try. With a limit of 3 the first initiation is
        // followed by tries 2 and 3, and the next expiry gives up.
        if (handshakeAttempts_ >= kMaxHandshakeAttempts - 1) {
            a.gaveUp = true;
            sendKeepalive_.at.reset();
            // Keys already scheduled for erasure keep that schedule.
            if (!zeroKeyMaterial_.Pending())
                zeroKeyMaterial_.at = now + kZeroKeysAfter;
        } else {
            ++handshakeAttempts_;
            a.clearSrc = true;
            a.sendInitiation = true;
            a.retry = true;
            a.attempt = handshakeAttempts_ + 1;
        }
    }
    if (newHandshake_.Due(now)) {
        newHandshake_.at.reset();
        a.clearSrc = true;
        // A retry due in the same tick already sends an initiation; overwriting it with retry
        // false would start the attempt count afresh.
        if (!a.sendInitiation) {
            a.sendInitiation = true;
            a.retry = false;
        }
    }
    if (sendKeepalive_.Due(now)) {
        sendKeepalive_.at.reset();
        a.sendKeepalive = true;
        // More data came while this keepalive was pending, so one more is due a full timeout
        // later.
        if (needAnotherKeepalive_) {
            needAnotherKeepalive_ = false;
            sendKeepalive_.at = now + kKeepaliveTimeout;
        }
    }
    if (persistentKeepalive_.Due(now)) {
        // Not armed again here: the keepalive passes through sequentialSender, whose traversal
        // event does that.
        persistentKeepalive_.at.reset();
        if (persistentKeepaliveInterval_.count() > 0)
            a.sendKeepalive = true;
    }
    return a;
}

// Empty when stopped or when no timer is armed, and the peer then has no say in when the timer
// thread wakes.
std::optional<Time> Timers::NextDeadline() const {
    std::lock_guard lk(mu_);
    if (!running_)
        return std::nullopt;
    std::optional<Time> next;
    for (const Timer *t : {&retransmitHandshake_, &sendKeepalive_, &newHandshake_,
                           &zeroKeyMaterial_, &persistentKeepalive_})
        if (t->at && (!next || *t->at < *next))
            next = t->at;
    return next;
}

bool Timers::InitiationAllowed(Time now) const {
    std::lock_guard lk(mu_);
    return !lastSentHandshake_ || now - *lastSentHandshake_ >= kRekeyTimeout;
}

void Timers::AllowInitiationNow() {
    std::lock_guard lk(mu_);
    lastSentHandshake_.reset();
}

// Either side renews after too many messages, but only the initiator does so by age, which keeps
// both from starting a handshake at once.
bool Timers::WantRekeyAfterSend(const Keypair *kp, Time now) const {
    if (!kp)
        return false;
    return kp->sendCounter.load(std::memory_order_relaxed) > kRekeyAfterMessages ||
           (kp->isInitiator && now - kp->created > kRekeyAfterTime);
}

// Says yes once, then not again until a handshake completes or Start runs, so a stream of received
// packets does not ask for a handshake with every batch.
bool Timers::WantRekeyAfterReceive(const Keypair *kp, Time now) {
    if (!kp || !kp->isInitiator)
        return false;
    std::lock_guard lk(mu_);
    if (sentLastMinuteHandshake_ || now - kp->created <= kRekeyAfterTimeReceiving)
        return false;
    sentLastMinuteHandshake_ = true;
    return true;
}

std::optional<Time> Timers::LastHandshake() const {
    std::lock_guard lk(mu_);
    return lastHandshake_;
}

int Timers::HandshakeAttempts() const {
    std::lock_guard lk(mu_);
    return handshakeAttempts_;
}

} // namespace oxa::wireguard
