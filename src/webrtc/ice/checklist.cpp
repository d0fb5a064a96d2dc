/*
 * Runs the ICE connectivity checks of one connection as a state machine: the caller passes in the
 * time and received datagrams, and outgoing ones collect in outbox_. AddLocal and AddRemote form
 * pairs, Tick sends and retransmits checks on them, and OnStun answers the peer's checks and
 * matches responses to ours by transaction. A success leads to updateSelected and maybeNominate,
 * after which Tick keeps consent fresh on the selected pair. Pairs, triggered_ and selected_ refer
 * to entries by index, so the lists are appended to or changed in place, not erased from.
 */
#include "webrtc/ice/checklist.h"

#include <fmt/format.h>

#include <algorithm>

namespace oxa::webrtc::ice {
namespace {

using boost::asio::ip::udp;

// An IPv4-mapped IPv6 address counts as IPv6 here, so the remote address is unmapped before the
// call.
bool sameFamily(const udp::endpoint &a, const udp::endpoint &b) {
    return a.address().is_v4() == b.address().is_v4();
}

} // namespace

std::string_view StateName(IceState s) {
    switch (s) {
    case IceState::checking:
        return "checking";
    case IceState::connected:
        return "connected";
    case IceState::disconnected:
        return "disconnected";
    case IceState::failed:
        return "failed";
    case IceState::closed:
        return "closed";
    }
    return "checking";
}

// controlling_ reads settings_ because s has been moved from by then; this relies on settings_
// being declared first in the class. nextCheck_ starts at now, so the first check waits for
// nothing but credentials and a pair.
Checklist::Checklist(Settings s, Time now)
    : settings_(std::move(s)), controlling_(settings_.controlling), started_(now), nextCheck_(now) {
}

bool Checklist::AddLocal(const Candidate &c, int via) {
    if (locals_.size() >= kMaxLocalCandidates || !c.Endpoint())
        return false;
    // Recorded before the early return below, so LocalTypes also reports server-reflexive
    // candidates that are not stored in locals_.
    localTypes_ |= 1u << static_cast<unsigned>(c.type);
    // A server-reflexive candidate is sent from its base: its pairs are the host's pairs.
    if (c.type == CandidateType::srflx && via == 0)
        return true;
    locals_.push_back({c, via});
    for (std::size_t r = 0; r < remotes_.size(); r++)
        formPairs(locals_.size() - 1, r);
    return true;
}

// Returns true for an address that is already known as well as for a new one; false means the
// candidate was refused by type, filter or limit.
bool Checklist::AddRemote(const Candidate &c, Time now) {
    (void)now;
    auto ep = c.Endpoint();
    if (!c.IsUdp() || !ep || c.component != kComponentRtp)
        return false;
    auto addr = stun::Unmap(*ep);
    if (settings_.excluded && settings_.excluded(addr.address()))
        return false;
    for (auto &r : remotes_) {
        if (!r.Endpoint() || stun::Unmap(*r.Endpoint()) != addr)
            continue;
        // A check taught us this address first: the signalled candidate says what it really
        // is (RFC 8445 §7.3.1.3), and its priority orders the pairs.
        if (r.type == CandidateType::prflx && c.type != CandidateType::prflx) {
            // Replaced in place so the pairs that hold this index stay valid. Their priorities
            // were computed from the old candidate and have to be redone, and the peer-reflexive
            // slot becomes free.
            r = c;
            prflxCount_--;
            for (auto &p : pairs_)
                p.priority = pairPriority(p.local, p.remote);
        }
        return true;
    }
    if (remotes_.size() >= kMaxRemoteCandidates)
        return false;
    remotes_.push_back(c);
    for (std::size_t l = 0; l < locals_.size(); l++)
        formPairs(l, remotes_.size() - 1);
    return true;
}

void Checklist::SetRemoteCredentials(Credentials c, Time now) {
    // Credentials with the same ufrag count as a repeat and are ignored, whatever their password.
    if (remoteCreds_ && remoteCreds_->ufrag == c.ufrag)
        return;
    remoteCreds_ = std::move(c);
    nextCheck_ = std::min(nextCheck_, now);
}

void Checklist::SetRemoteEndOfCandidates(Time now) {
    remoteEnded_ = true;
    // Ticks at once because this may have been the last condition for failure: Tick fails early
    // only when both sides have ended, the credentials are known and no pair is left alive.
    Tick(now);
}

void Checklist::SetLocalEndOfCandidates(Time now) {
    localEnded_ = true;
    Tick(now);
}

// Both candidates must have an endpoint, since it is dereferenced unchecked; AddLocal and
// AddRemote refuse those without one. A pair is identified by its sender and remote address, not
// by its local candidate, so two host candidates on via 0 with one remote make a single pair.
void Checklist::formPairs(std::size_t l, std::size_t r) {
    auto lep = *locals_[l].cand.Endpoint();
    auto rep = stun::Unmap(*remotes_[r].Endpoint());
    if (!sameFamily(lep, rep) || pairs_.size() >= kMaxPairs)
        return;
    // Link-local and loopback only reach their own kind.
    if (lep.address().is_loopback() != rep.address().is_loopback())
        return;
    int via = locals_[l].via;
    auto prio = pairPriority(l, r);
    if (auto *p = findPair(via, rep)) {
        // Several host candidates share the socket: keep the pair once, at its best.
        if (prio > p->priority) {
            p->local = l;
            p->remote = r;
            p->priority = prio;
        }
        return;
    }
    CandidatePair p;
    p.local = l;
    p.remote = r;
    p.via = via;
    p.remoteAddr = rep;
    p.priority = prio;
    pairs_.push_back(p);
}

std::uint64_t Checklist::pairPriority(std::size_t l, std::size_t r) const {
    // RFC 8445 §6.1.2.3
    std::uint64_t lp = locals_[l].cand.priority, rp = remotes_[r].priority;
    // Both ends must order the pairs alike, so g is the controlling side's priority and d the
    // other's. If we control with 100 against 200, both ends compute 100 * 2^32 + 400 + 0.
    std::uint64_t g = controlling_ ? lp : rp, d = controlling_ ? rp : lp;
    return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

// The pointer goes stale as soon as pairs_ grows, so look the pair up again after anything that
// may add one.
CandidatePair *Checklist::findPair(int via, const udp::endpoint &remote) {
    for (auto &p : pairs_)
        if (p.via == via && p.remoteAddr == remote)
            return &p;
    return nullptr;
}

// Minimum and maximum are the same in either role; what can change in a priority is the final tie
// bit, as g and d trade places.
void Checklist::switchRole(bool controlling) {
    controlling_ = controlling;
    for (auto &p : pairs_)
        p.priority = pairPriority(p.local, p.remote);
}

void Checklist::push(int via, const udp::endpoint &to, std::vector<std::uint8_t> d, bool answer) {
    // When the queue is full the oldest datagram goes, which the protocol sees as packet loss:
    // checks are retransmitted, and a peer without an answer repeats its request.
    if (outbox_.size() >= kMaxTransmitQueue)
        outbox_.pop_front();
    outbox_.push_back({via, to, std::move(d), answer});
}

milliseconds Checklist::consentInterval() {
    auto span = std::uint32_t((kConsentMax - kConsentMin).count());
    // Without a random source the interval is the midpoint between kConsentMin and kConsentMax.
    return kConsentMin + milliseconds(settings_.random ? settings_.random(span) : span / 2);
}

// Sends a new check or repeats the one in flight, and keeps the pair's timing fields in step.
// Changing the purpose of a check or its use-candidate flag abandons the old transaction, so a
// late response to it no longer matches. Does nothing before the remote credentials are known.
void Checklist::sendCheck(CandidatePair &p, Time now, bool consent) {
    if (!remoteCreds_)
        return;
    // The local preference sits in bits 8 to 23 of the priority: 2130706431 gives back 65535, and
    // the peer-reflexive priority sent below becomes 1862270975.
    auto &local = locals_[p.local].cand;
    bool useCandidate = controlling_ && (p.nominating || p.nominated);
    // A retransmission keeps its transaction (RFC 8489 §6.2.1); anything else starts one.
    bool retransmit = p.tid && p.consent == consent && p.useCandidate == useCandidate;
    stun::Message m(stun::method::kBinding, stun::Class::request,
                    retransmit ? *p.tid : stun::NewTransactionId());
    // The receiver's ufrag comes first; onRequest tests for the same order from the other side.
    m.AddString(stun::attr::kUsername, remoteCreds_->ufrag + ":" + settings_.local.ufrag);
    // RFC 8445 §7.1.1: the priority a peer-reflexive candidate learnt from this check would have.
    m.AddU32(stun::attr::kPriority,
             Priority(CandidateType::prflx, (local.priority >> 8) & 0xFFFF, kComponentRtp));
    m.AddU64(controlling_ ? stun::attr::kIceControlling : stun::attr::kIceControlled,
             settings_.tieBreaker);
    if (useCandidate)
        m.AddFlag(stun::attr::kUseCandidate);
    if (!retransmit) {
        // Each dropped transaction is counted, so that the agent can tell from the total when its
        // per-transaction routes need sweeping.
        if (p.tid)
            transactionsEnded_++;
        p.transmits = 0;
        p.rto = kCheckRto;
        // Set for the first transmission alone; onResponse measures the round trip from here.
        p.sentAt = now;
    }
    p.tid = m.transaction;
    p.consent = consent;
    p.useCandidate = useCandidate;
    p.transmits++;
    p.retransmitAt = now + p.rto;
    // The wait doubles with each transmission up to kMaxCheckRto, so the gaps run R, 2R, 4R and so
    // on.
    p.rto = std::min(p.rto * 2, kMaxCheckRto);
    // A pair that has succeeded stays so while its nomination check is in flight, otherwise
    // updateSelected would pass it over.
    if (!consent && p.state != PairState::succeeded)
        p.state = PairState::inProgress;
    push(p.via, p.remoteAddr, stun::Encode(m, stun::ShortTermKey(remoteCreds_->pwd)), false);
}

// An errorCode of 0 means success. The reply is keyed with our own password, the one the request
// was checked against, and a success tells the peer the address we saw it from.
void Checklist::answer(int via, const udp::endpoint &to, const stun::Message &req, int errorCode) {
    stun::Message r(req.method, errorCode ? stun::Class::error : stun::Class::success,
                    req.transaction);
    if (errorCode == stun::code::kUnknownAttribute) {
        r.AddErrorCode(errorCode, "Unknown Attribute");
        r.AddUnknownAttributes(req.unknownRequired);
    } else if (errorCode == stun::code::kRoleConflict) {
        r.AddErrorCode(errorCode, "Role Conflict");
    } else if (errorCode) {
        r.AddErrorCode(errorCode, "Bad Request");
    } else {
        r.AddXorAddress(stun::attr::kXorMappedAddress, to);
    }
    push(via, to, stun::Encode(r, stun::ShortTermKey(settings_.local.pwd)), true);
}

// True means the datagram was a binding message and has been dealt with, not that it was accepted:
// a request that fails authentication also returns true. False leaves it to the caller.
bool Checklist::OnStun(int via, const udp::endpoint &fromRaw, std::span<const std::uint8_t> raw,
                       Time now) {
    if (state_ == IceState::closed)
        return false;
    auto m = stun::Decode(raw);
    if (!m.ok() || m->method != stun::method::kBinding)
        return false;
    auto from = stun::Unmap(fromRaw);
    if (m->cls == stun::Class::request) {
        onRequest(via, from, raw, *m, now);
        return true;
    }
    if (m->cls == stun::Class::success || m->cls == stun::Class::error) {
        onResponse(via, from, raw, *m, now);
        return true;
    }
    return m->cls == stun::Class::indication; // keepalives need no answer
}

void Checklist::onRequest(int via, const udp::endpoint &from, std::span<const std::uint8_t> raw,
                          const stun::Message &m, Time now) {
    // RFC 8445 §7.3: authenticate first, and send nothing for a check that is not ours.
    auto user = m.GetString(stun::attr::kUsername);
    // The colon belongs to the test: without it a local ufrag "abcd" would also match a username
    // starting "abcdef:".
    if (!user || !user->starts_with(settings_.local.ufrag + ":"))
        return;
    if (!stun::CheckIntegrity(raw, m, stun::ShortTermKey(settings_.local.pwd)))
        return;
    if (!m.unknownRequired.empty())
        return answer(via, from, m, stun::code::kUnknownAttribute);
    auto prio = m.GetU32(stun::attr::kPriority);
    auto theirControlling = m.GetU64(stun::attr::kIceControlling);
    auto theirControlled = m.GetU64(stun::attr::kIceControlled);
    if (!prio || (!theirControlling && !theirControlled))
        return answer(via, from, m, stun::code::kBadRequest);
    // Role conflict, RFC 8445 §7.3.1.1.
    if (controlling_ && theirControlling) {
        if (settings_.tieBreaker >= *theirControlling)
            return answer(via, from, m, stun::code::kRoleConflict);
        switchRole(false);
    } else if (!controlling_ && theirControlled) {
        if (settings_.tieBreaker >= *theirControlled) {
            switchRole(true);
        } else {
            return answer(via, from, m, stun::code::kRoleConflict);
        }
    }
    // Answered before the pair is looked up, so the peer gets its success even when a limit below
    // stops us from adding a pair.
    answer(via, from, m);

    auto *p = findPair(via, from);
    if (!p) {
        // A peer-reflexive remote candidate, RFC 8445 §7.3.1.3.
        if (prflxCount_ >= kMaxPeerReflexive || locals_.empty())
            return;
        Candidate c;
        c.type = CandidateType::prflx;
        c.priority = *prio;
        c.address = from.address().to_string();
        c.port = from.port();
        c.foundation = Foundation(CandidateType::prflx, from.address());
        auto before = pairs_.size();
        // An address excluded by the settings is refused here and so gets no pair.
        if (!AddRemote(c, now))
            return;
        prflxCount_++;
        p = findPair(via, from);
        if (!p) {
            // The request came through a sender no local candidate of that family uses:
            // pair it with the first local candidate of this sender.
            for (std::size_t l = 0; l < locals_.size() && pairs_.size() == before; l++)
                if (locals_[l].via == via) {
                    CandidatePair np;
                    np.local = l;
                    np.remote = remotes_.size() - 1;
                    np.via = via;
                    np.remoteAddr = from;
                    np.priority = pairPriority(l, np.remote);
                    if (pairs_.size() < kMaxPairs)
                        pairs_.push_back(np);
                }
            p = findPair(via, from);
            if (!p)
                return;
        }
    }
    std::size_t idx = std::size_t(p - pairs_.data());
    // The controlled side's half of nomination. If our own check has already succeeded, the pair
    // is nominated now; otherwise the wish is kept and onResponse acts on it.
    if (m.Has(stun::attr::kUseCandidate) && !controlling_) {
        if (p->state == PairState::succeeded) {
            if (!p->nominated) {
                p->nominated = true;
                updateSelected(now);
            }
        } else {
            p->nominateOnSuccess = true;
        }
    }
    // Triggered check, RFC 8445 §7.3.1.4.
    if (p->state != PairState::succeeded && p->state != PairState::inProgress) {
        p->state = PairState::waiting;
        if (std::find(triggered_.begin(), triggered_.end(), idx) == triggered_.end())
            triggered_.push_back(idx);
    }
}

void Checklist::onResponse(int via, const udp::endpoint &from, std::span<const std::uint8_t> raw,
                           const stun::Message &m, Time now) {
    CandidatePair *p = nullptr;
    for (auto &q : pairs_)
        if (q.tid && *q.tid == m.transaction)
            p = &q;
    // Responses whose transaction was abandoned or already answered end here.
    if (!p || !remoteCreds_)
        return;
    // A 401 without integrity: the address no longer knows our credentials (the peer's node
    // restarted on its port). Anyone could send one, so, like an ICMP error, it only hastens
    // consent on the selected pair.
    if (m.cls == stun::Class::error && m.integrityOffset == 0) {
        if (auto ec = m.GetErrorCode(); ec && ec->code == stun::code::kUnauthorized)
            OnUnreachable(via, from, now);
        return;
    }
    // A response that fails the integrity check leaves the transaction open, so the genuine one
    // can still be matched.
    if (!stun::CheckIntegrity(raw, m, stun::ShortTermKey(remoteCreds_->pwd)))
        return;
    bool consent = p->consent;
    p->tid.reset();
    transactionsEnded_++;
    // RFC 8445 §7.2.5.2.1: the response must come back on the path of the check.
    if (via != p->via || from != p->remoteAddr) {
        if (!consent)
            p->state = PairState::failed;
        return;
    }
    if (m.cls == stun::Class::error) {
        auto ec = m.GetErrorCode();
        if (ec && ec->code == stun::code::kRoleConflict && !consent) {
            // RFC 8445 §7.2.5.1: take the other role and check again.
            switchRole(!controlling_);
            // Back to waiting with no transaction, which is what Tick requires before it takes an
            // entry from triggered_.
            p->state = PairState::waiting;
            triggered_.push_back(std::size_t(p - pairs_.data()));
        } else if (!consent) {
            p->state = PairState::failed;
        }
        return;
    }
    // Only an authenticated success on the right path gets this far, so an error response never
    // extends consent.
    p->lastResponse = now;
    unreachableSince_.reset();
    // A response to a retransmitted check could answer any of its transmissions.
    if (p->transmits == 1) {
        const Clock::duration sample = now - p->sentAt;
        // A moving average that gives a new sample one eighth of the weight: 80 ms followed by a
        // sample of 160 ms becomes (560 + 160) / 8 = 90 ms.
        p->rtt = p->rtt ? (*p->rtt * 7 + sample) / 8 : sample;
    }
    // A consent answer proves the path is alive and can end a disconnection, but it neither
    // reselects nor nominates.
    if (consent) {
        if (state_ == IceState::disconnected)
            setState(IceState::connected, now);
        return;
    }
    p->state = PairState::succeeded;
    if (!firstValid_)
        firstValid_ = now;
    if (p->nominating || p->nominateOnSuccess) {
        p->nominated = true;
        p->nominating = false;
    }
    updateSelected(now);
    maybeNominate(now);
}

// Picks the best succeeded pair, with nomination ranked above priority: a nominated pair of
// priority 5 beats another of priority 9. The selected pair may thus not be nominated yet, in
// which case the state stays checking. On a change onSelected runs before onState, and it also
// runs when the selection becomes empty.
void Checklist::updateSelected(Time now) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < pairs_.size(); i++) {
        auto &p = pairs_[i];
        if (p.state != PairState::succeeded)
            continue;
        auto rank = [&](const CandidatePair &q) { return std::pair(q.nominated, q.priority); };
        if (!best || rank(p) > rank(pairs_[*best]))
            best = i;
    }
    if (best != selected_) {
        selected_ = best;
        unreachableSince_.reset();
        // Counted from the pair's last answer and not from now, so a pair that succeeded a while
        // ago is rechecked sooner.
        if (selected_)
            nextConsent_ = pairs_[*selected_].lastResponse + consentInterval();
        if (onSelected)
            onSelected();
    }
    if (selected_ && pairs_[*selected_].nominated && state_ == IceState::checking)
        setState(IceState::connected, now);
}

bool Checklist::Awaits(const stun::TransactionId &id) const {
    for (auto &p : pairs_)
        if (p.tid && *p.tid == id)
            return true;
    return false;
}

// Points into pairs_, so it must not be kept across a call that can add pairs.
const CandidatePair *Checklist::Selected() const {
    return selected_ ? &pairs_[*selected_] : nullptr;
}

// Picks the pair to nominate when we control. One nominated or nominating pair blocks any further
// choice, so calling this on each Tick is harmless.
void Checklist::maybeNominate(Time now) {
    if (!controlling_ || !firstValid_)
        return;
    for (auto &p : pairs_)
        if (p.nominated || p.nominating)
            return;
    // RFC 8445 §8.1.1: nominate the best valid pair once no better pair is likely to succeed.
    CandidatePair *best = nullptr;
    for (auto &p : pairs_)
        if (p.state == PairState::succeeded && (!best || p.priority > best->priority))
            best = &p;
    if (!best)
        return;
    bool betterPending = false;
    for (auto &p : pairs_)
        if (p.priority > best->priority &&
            (p.state == PairState::inProgress || p.state == PairState::waiting))
            betterPending = true;
    // Waits for a better pair, but no longer than kNominationWait after the first success;
    // NextDeadline wakes Tick when that time is up.
    if (betterPending && now - *firstValid_ < kNominationWait)
        return;
    // Has to be set before sendCheck, which reads it to decide on the use-candidate flag.
    best->nominating = true;
    sendCheck(*best, now, false);
}

// Fails the pairs of one sender, for instance a relay. The selection is renewed before Tick, so
// another working pair takes over if there is one, and Tick judges failure on the new selection.
void Checklist::FailVia(int via, Time now) {
    for (auto &p : pairs_)
        if (p.via == via) {
            p.state = PairState::failed;
            if (p.tid)
                transactionsEnded_++;
            p.tid.reset();
            p.nominated = false;
        }
    updateSelected(now);
    Tick(now);
}

std::vector<CandidateType> Checklist::LocalTypes() const {
    std::vector<CandidateType> out;
    for (auto t :
         {CandidateType::host, CandidateType::srflx, CandidateType::prflx, CandidateType::relay})
        if (localTypes_ & (1u << static_cast<unsigned>(t)))
            out.push_back(t);
    return out;
}

void Checklist::setState(IceState s, Time now) {
    if (s == state_)
        return;
    // Stored before the callback, so a callback that asks for the state sees the new one.
    // connectedAt_ keeps the first connection, which lets ExplainPath tell a lost path from one
    // that never worked.
    state_ = s;
    if (s == IceState::connected && !connectedAt_)
        connectedAt_ = now;
    if (s == IceState::failed)
        failedAt_ = now;
    if (onState)
        onState(s);
}

void Checklist::Close() {
    // started_ merely fills the time argument, as closing records no time. The queue is emptied
    // last to discard anything queued up to then.
    setState(IceState::closed, started_);
    outbox_.clear();
}

// Treats an unreachable report as a hint. It starts the kUnreachableGrace period and sends one
// consent check at once; a valid answer clears the mark, and repeated reports do not restart the
// period.
void Checklist::OnUnreachable(int via, const udp::endpoint &remote, Time now) {
    if (!selected_ || unreachableSince_ ||
        (state_ != IceState::connected && state_ != IceState::disconnected))
        return;
    auto &p = pairs_[*selected_];
    if (p.via != via || p.remoteAddr != remote || !p.nominated)
        return;
    unreachableSince_ = now;
    // A fresh transaction, not the backed-off retransmission of one in flight.
    if (p.tid) {
        p.tid.reset();
        transactionsEnded_++;
    }
    sendCheck(p, now, true);
}

// Advances what depends on time: retransmissions first, then a new check, nomination, consent and
// finally failure. Calling it early does no harm, since each step compares its own deadline with
// now.
void Checklist::Tick(Time now) {
    if (state_ == IceState::closed || state_ == IceState::failed)
        return;
    // Retransmissions and timeouts of checks in flight.
    for (auto &p : pairs_) {
        if (!p.tid || now < p.retransmitAt)
            continue;
        if (p.transmits >= kMaxCheckTransmits) {
            p.tid.reset();
            transactionsEnded_++;
            // An unanswered consent check does not fail the pair by itself; kConsentTimeout,
            // counted from the last answer, decides that below.
            if (!p.consent)
                p.state = PairState::failed;
            continue;
        }
        sendCheck(p, now, p.consent);
    }
    // One new check per Ta: a triggered one first, else the best waiting or frozen pair.
    if (remoteCreds_ && now >= nextCheck_) {
        std::optional<std::size_t> next;
        while (!triggered_.empty() && !next) {
            auto i = triggered_.front();
            triggered_.pop_front();
            // An entry may be stale by now, because its pair was checked or failed after it was
            // queued; such entries are dropped.
            if (pairs_[i].state == PairState::waiting && !pairs_[i].tid)
                next = i;
        }
        if (!next) {
            for (std::size_t i = 0; i < pairs_.size(); i++) {
                auto &p = pairs_[i];
                bool ready = p.state == PairState::waiting || p.state == PairState::frozen;
                if (ready && !p.tid && (!next || p.priority > pairs_[*next].priority))
                    next = i;
            }
        }
        if (next) {
            sendCheck(pairs_[*next], now, false);
            // Moves on only when a check went out, so a pair added after an idle spell is checked
            // without waiting for kTa.
            nextCheck_ = now + kTa;
        }
    }
    maybeNominate(now);
    // Consent freshness on the selected pair, RFC 7675.
    if (selected_) {
        auto &p = pairs_[*selected_];
        if (p.state == PairState::succeeded && now >= nextConsent_ && !p.tid) {
            sendCheck(p, now, true);
            nextConsent_ = now + consentInterval();
        }
        const bool gone = unreachableSince_ && now - *unreachableSince_ >= kUnreachableGrace;
        if (p.nominated && (gone || now - p.lastResponse >= kConsentTimeout)) {
            // selected_ is left as it is on purpose of the report: ExplainPath needs a selected
            // pair to speak of lost consent.
            p.state = PairState::failed;
            setState(IceState::failed, now);
            return;
        }
        if (p.nominated && state_ == IceState::connected &&
            now - p.lastResponse >= kDisconnectedAfter)
            setState(IceState::disconnected, now);
    }
    // Failure without a pair: every pair failed after the peer said it had no more
    // candidates, or no pair worked for too long.
    bool anyAlive = false;
    for (auto &p : pairs_)
        if (p.state != PairState::failed)
            anyAlive = true;
    // With no pairs at all anyAlive is false too, so having nothing to try also counts as failure
    // once both sides have ended.
    if (!selected_ && ((remoteEnded_ && localEnded_ && !anyAlive && remoteCreds_) ||
                       now - started_ >= kConnectTimeout))
        setState(IceState::failed, now);
}

// The earliest time at which Tick has something to do, or Time::max() for nothing. It mirrors the
// conditions in Tick, so a timed rule added there needs its deadline here, or it runs late.
Time Checklist::NextDeadline() const {
    Time t = Time::max();
    if (state_ == IceState::closed || state_ == IceState::failed)
        return t;
    for (auto &p : pairs_)
        if (p.tid)
            t = std::min(t, p.retransmitAt);
    bool pending = !triggered_.empty();
    for (auto &p : pairs_)
        if (!p.tid && (p.state == PairState::waiting || p.state == PairState::frozen))
            pending = true;
    // Without remote credentials no check can be sent, and counting waiting pairs would make the
    // caller wake again and again for nothing.
    if (pending && remoteCreds_)
        t = std::min(t, nextCheck_);
    bool nominating = false;
    for (auto &p : pairs_)
        nominating = nominating || p.nominating || p.nominated;
    if (firstValid_ && controlling_ && !nominating)
        t = std::min(t, *firstValid_ + kNominationWait);
    if (selected_) {
        t = std::min(t, nextConsent_);
        auto &p = pairs_[*selected_];
        if (p.nominated && state_ == IceState::connected)
            t = std::min(t, p.lastResponse + kDisconnectedAfter);
        if (p.nominated)
            t = std::min(t, p.lastResponse + kConsentTimeout);
        if (unreachableSince_)
            t = std::min(t, *unreachableSince_ + kUnreachableGrace);
    }
    if (!selected_ && state_ == IceState::checking)
        t = std::min(t, started_ + kConnectTimeout);
    return t;
}

namespace {

// "host and srflx candidates", "host, srflx and relay candidates", "no candidates"; without
// the noun when it is already said.
std::string typesText(const std::vector<CandidateType> &types, bool noun) {
    if (types.empty())
        return noun ? "no candidates" : "none";
    std::string out;
    for (std::size_t i = 0; i < types.size(); i++) {
        if (i > 0)
            out += i + 1 == types.size() ? " and " : ", ";
        out += TypeName(types[i]);
    }
    if (!noun)
        return out;
    return out + (types.size() == 1 ? " candidate" : " candidates");
}

// The bit set removes duplicates and fixes the order: two srflx candidates and a host read as
// "host and srflx candidates".
std::string offered(const Checklist &c) {
    // What the peer signalled; peer-reflexive candidates are what its checks showed us.
    unsigned seen = 0;
    for (const Candidate &r : c.Remotes())
        if (r.type != CandidateType::prflx)
            seen |= 1u << static_cast<unsigned>(r.type);
    std::vector<CandidateType> remote;
    for (auto t : {CandidateType::host, CandidateType::srflx, CandidateType::relay})
        if (seen & (1u << static_cast<unsigned>(t)))
            remote.push_back(t);
    return fmt::format("peer offered {}, ours were {}", typesText(remote, true),
                       typesText(c.LocalTypes(), false));
}

std::string seconds(Clock::duration d) {
    return fmt::format("{:.1f} s", std::chrono::duration<double>(d).count());
}

} // namespace

// Gives the reason for a failure or for a relayed path, and an empty string when there is nothing
// to explain: no pair selected yet, or a direct one.
std::string ExplainPath(const Checklist &c, bool relayOnly) {
    const CandidatePair *sel = c.Selected();
    if (c.State() == IceState::failed) {
        // A selected pair and a past connection together mean the path worked once and was then
        // lost; otherwise no pair ever carried the connection.
        if (sel && c.ConnectedAt())
            return c.UnreachableSince()
                       ? "consent lost: the peer's address answered unreachable, and no check "
                         "was answered after that"
                       : "consent lost: the peer stopped answering checks";
        const Clock::duration took = c.FailedAt().value_or(c.Started()) - c.Started();
        return fmt::format("no pair succeeded in {}: {}", seconds(took), offered(c));
    }
    if (!sel)
        return "";
    const bool localRelay = c.LocalCandidate(sel->local).type == CandidateType::relay;
    const bool remoteRelay = c.Remotes()[sel->remote].type == CandidateType::relay;
    if (!localRelay && !remoteRelay)
        return "";
    // Tested before the general text, because under a relay-only policy direct pairs were not
    // tried and did not fail.
    if (relayOnly && localRelay)
        return "relay only: direct paths to this peer are not allowed by its ICE tags";
    const Clock::duration took = c.ConnectedAt().value_or(c.Started()) - c.Started();
    return fmt::format("no direct pair succeeded in {}: {}", seconds(took), offered(c));
}

} // namespace oxa::webrtc::ice
