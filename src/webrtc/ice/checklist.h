#pragma once
// The ICE agent's protocol core (RFC 8445 full agent, one component, trickle; consent
// freshness RFC 7675). It does no I/O: it takes STUN datagrams, candidates and the current
// time, and queues datagrams to send. The driver (agent.h) runs it on the stack's io thread.
//
// Every local candidate of one path shares a sender: `via` 0 is the shared UDP socket (host
// and server-reflexive candidates), `via` n > 0 is the n-th TURN relay. Pairs are therefore
// kept once per (via, remote address), the pruning of RFC 8445 §6.1.2.4.
#include "webrtc/ice/candidate.h"
#include "webrtc/ice/stun.h"

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace oxa::webrtc::ice {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;
using std::chrono::milliseconds;

// Timers and bounds, each with its reason.
constexpr milliseconds kTa{50};              // check pacing, RFC 8445 §14.2
constexpr milliseconds kCheckRto{250};       // first retransmission of a check
constexpr milliseconds kMaxCheckRto{1600};   // retransmissions back off up to this
constexpr int kMaxCheckTransmits = 7;        // Rc, RFC 8489 §6.2.1
constexpr milliseconds kNominationWait{200}; // a better pair may still succeed this soon
constexpr milliseconds kConsentMin{4000};    // consent every 4-6 s, RFC 7675 §5.1
constexpr milliseconds kConsentMax{6000};
constexpr milliseconds kDisconnectedAfter{8000}; // no consent response: disconnected
constexpr milliseconds kConsentTimeout{30000};   // RFC 7675 §5.1: consent lost after 30 s
// After an ICMP error for the selected pair, checks go at once (at 0, 250 and 750 ms): with
// none answered in this time the peer is taken as gone. Several round trips of any real
// path, and short enough that a restarted peer is called again within seconds.
constexpr milliseconds kUnreachableGrace{1500};
constexpr milliseconds kConnectTimeout{30000};   // checking this long without a pair: failed
constexpr std::size_t kMaxLocalCandidates = 16;  // host addresses, one srflx, a few relays
constexpr std::size_t kMaxRemoteCandidates = 64; // a browser sends a handful per interface
constexpr std::size_t kMaxPeerReflexive = 8;     // NAT mappings of one peer; more is a flood
constexpr std::size_t kMaxPairs = 256;           // pairs beyond this are not formed
constexpr std::size_t kMaxTransmitQueue = 512;   // datagrams the driver has not taken yet

enum class IceState { checking, connected, disconnected, failed, closed };
std::string_view StateName(IceState s);

enum class PairState { frozen, waiting, inProgress, succeeded, failed };

struct Transmit {
    int via = 0;
    boost::asio::ip::udp::endpoint to;
    std::vector<std::uint8_t> data;
    bool answer = false; // a response to the peer's check: it leaves where the check arrived
};

struct Credentials {
    std::string ufrag, pwd;
};

struct CandidatePair {
    std::size_t local = 0, remote = 0; // indexes into the candidate lists
    int via = 0;
    boost::asio::ip::udp::endpoint remoteAddr;
    std::uint64_t priority = 0;
    PairState state = PairState::frozen;
    bool nominated = false;
    bool nominating = false;        // our check carries USE-CANDIDATE (controlling)
    bool nominateOnSuccess = false; // the peer nominated it before it was valid (controlled)
    // The transaction in flight, if any.
    std::optional<stun::TransactionId> tid;
    bool consent = false;      // the transaction in flight is a consent check
    bool useCandidate = false; // the transaction in flight carries USE-CANDIDATE
    int transmits = 0;
    milliseconds rto{kCheckRto};
    Time retransmitAt{};
    Time lastResponse{}; // last authenticated response: consent
    Time sentAt{};       // first transmission of the transaction in flight
    // Smoothed round-trip time of the checks on this pair (RFC 6298 §2, from checks answered
    // at their first transmission only, RFC 6298 §3); none until one was.
    std::optional<Clock::duration> rtt;
};

class Checklist {
  public:
    struct Settings {
        Credentials local;
        bool controlling = false;
        std::uint64_t tieBreaker = 0;
        std::function<std::uint32_t(std::uint32_t)> random; // uniform in [0, n)
        AddressFilter excluded; // remote addresses never paired with (our own tunnel's)
    };
    Checklist(Settings s, Time now);

    // Local candidates with the sender they use. False when the bound is reached.
    bool AddLocal(const Candidate &c, int via);
    // A remote candidate with a resolved address; TCP candidates and excluded addresses are
    // ignored (false).
    bool AddRemote(const Candidate &c, Time now);
    void SetRemoteCredentials(Credentials c, Time now);
    void SetRemoteEndOfCandidates(Time now);
    // Our own gathering is over: no local candidate (a relay still being allocated) can add
    // pairs any more, so a check list whose pairs all failed has failed.
    void SetLocalEndOfCandidates(Time now);
    // A local relay is gone: its pairs fail.
    void FailVia(int via, Time now);
    // An ICMP error said `remote` cannot be reached through `via`. Unauthenticated, so for
    // the selected pair it only hastens consent: a check goes at once, and consent is lost
    // if no check is answered within kUnreachableGrace. Other pairs ignore it.
    void OnUnreachable(int via, const boost::asio::ip::udp::endpoint &remote, Time now);

    // A STUN datagram from `from` through `via`; returns false when it was not ours.
    bool OnStun(int via, const boost::asio::ip::udp::endpoint &from,
                std::span<const std::uint8_t> raw, Time now);
    void Tick(Time now);
    Time NextDeadline() const;
    void Close();

    // Datagrams waiting to be sent, oldest first.
    std::deque<Transmit> &Outbox() { return outbox_; }
    // Whether a response with this transaction id is still awaited.
    bool Awaits(const stun::TransactionId &id) const;
    // Moves each time an awaited transaction stops being awaited (answered, timed out,
    // failed, or replaced by a new check): while it stands still, no Awaits turned false.
    std::uint64_t TransactionsEnded() const { return transactionsEnded_; }

    IceState State() const { return state_; }
    bool Controlling() const { return controlling_; }
    // The pair data goes over: the nominated pair, else the best valid pair (RFC 8445 §12
    // lets data flow on valid pairs before nomination).
    const CandidatePair *Selected() const;
    const std::vector<CandidatePair> &Pairs() const { return pairs_; }
    const std::vector<Candidate> &Remotes() const { return remotes_; }
    const Candidate &LocalCandidate(std::size_t i) const { return locals_[i].cand; }
    // The types of every local candidate added, server-reflexive ones included (their pairs
    // are their base's, so LocalCandidate never shows them).
    std::vector<CandidateType> LocalTypes() const;
    Time Started() const { return started_; }
    // When the list first connected, and when it failed.
    std::optional<Time> ConnectedAt() const { return connectedAt_; }
    std::optional<Time> FailedAt() const { return failedAt_; }
    // When an ICMP error for the selected pair came that no check has answered since.
    std::optional<Time> UnreachableSince() const { return unreachableSince_; }

    std::function<void(IceState)> onState;
    std::function<void()> onSelected; // the selected pair changed

  private:
    struct Local {
        Candidate cand;
        int via;
    };
    void formPairs(std::size_t localIdx, std::size_t remoteIdx);
    std::uint64_t pairPriority(std::size_t l, std::size_t r) const;
    void sendCheck(CandidatePair &p, Time now, bool consent);
    void answer(int via, const boost::asio::ip::udp::endpoint &to, const stun::Message &req,
                int errorCode = 0);
    void onRequest(int via, const boost::asio::ip::udp::endpoint &from,
                   std::span<const std::uint8_t> raw, const stun::Message &m, Time now);
    void onResponse(int via, const boost::asio::ip::udp::endpoint &from,
                    std::span<const std::uint8_t> raw, const stun::Message &m, Time now);
    CandidatePair *findPair(int via, const boost::asio::ip::udp::endpoint &remote);
    void switchRole(bool controlling);
    void maybeNominate(Time now);
    void updateSelected(Time now);
    void setState(IceState s, Time now);
    void push(int via, const boost::asio::ip::udp::endpoint &to, std::vector<std::uint8_t> d,
              bool answer);
    milliseconds consentInterval();

    Settings settings_;
    bool controlling_;
    std::optional<Credentials> remoteCreds_;
    bool remoteEnded_ = false;
    bool localEnded_ = false;
    std::vector<Local> locals_;
    std::vector<Candidate> remotes_;
    std::size_t prflxCount_ = 0;
    std::vector<CandidatePair> pairs_;  // in creation order: indexes stay valid
    std::deque<std::size_t> triggered_; // pair indexes for triggered checks, RFC 8445 §7.2.5.4
    std::deque<Transmit> outbox_;
    std::uint64_t transactionsEnded_ = 0;
    IceState state_ = IceState::checking;
    Time started_;
    Time nextCheck_;
    std::optional<Time> firstValid_;
    Time nextConsent_{};
    std::optional<std::size_t> selected_;  // index of the selected pair
    std::optional<Time> unreachableSince_; // the selected pair's ICMP error, not yet answered
    unsigned localTypes_ = 0;              // bit per CandidateType added locally
    std::optional<Time> connectedAt_, failedAt_;
};

// Why the selected pair is relayed, or why there is none, in words for the user: empty while
// a direct pair carries the data or checks go on. relayOnly: our own policy gathered nothing
// but relays.
std::string ExplainPath(const Checklist &c, bool relayOnly);

} // namespace oxa::webrtc::ice
