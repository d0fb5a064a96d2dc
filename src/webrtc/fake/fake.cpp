/*
 * Runs pairs of in-process peer connections and their data channels on one detached thread. Public
 * calls that touch loop state hop to that thread through Loop::Call and wait for the result, while
 * user handlers run from tasks queued with Loop::Post, after the task that caused them.
 * Descriptions and candidates feed tryConnect, which looks the other side up in a registry keyed
 * by ufrag, links both and then announces their channels. Connection and channel state belongs to
 * the loop thread; an Api's faults and its list of connections sit under its own mutex.
 */
#include "webrtc/fake/fake.h"

#include "webrtc/sdp/sdp.h"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace oxa::webrtc::fake {

namespace {

// The one thread every fake lives on, like a stack's io thread.
class Loop {
  public:
    // The thread starts in the initializer list, so thread_ is declared last: the mutex, queue and
    // flags that run() touches are built by then.
    Loop() : thread_([this] { run(); }) { thread_.detach(); }

    void Post(std::function<void()> fn) {
        std::lock_guard lock(mu_);
        q_.push_back(std::move(fn));
        cv_.notify_one();
    }
    // Reads id_ without mu_: run() writes it once, before setting started_, and loop() hands the
    // object out only after WaitStarted has seen that.
    bool Here() const { return std::this_thread::get_id() == id_; }
    // Runs fn on the loop thread and returns its result. A caller already there runs it inline,
    // since waiting would block the one thread that could finish the task. Other callers block
    // until it is done, which is why they can capture their arguments by reference.
    template <class F> auto Call(F fn) -> decltype(fn()) {
        if (Here())
            return fn();
        std::packaged_task<decltype(fn())()> task(std::move(fn));
        auto done = task.get_future();
        // std::function needs a copyable target and packaged_task is move-only, so the queue gets
        // a lambda that refers to the task on this stack.
        Post([&task] { task(); });
        return done.get();
    }

  private:
    void run() {
        {
            std::lock_guard lock(mu_);
            id_ = std::this_thread::get_id();
            started_ = true;
            cv_.notify_all();
        }
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return !q_.empty(); });
                // The task is taken out and the lock released before it runs: a task may Post, and
                // mu_ is not recursive.
                fn = std::move(q_.front());
                q_.pop_front();
            }
            fn();
        }
    }

  public:
    // The running task has already left q_, so a task that calls this learns whether anything is
    // queued behind it.
    bool Idle() {
        std::lock_guard lock(mu_);
        return q_.empty();
    }
    void WaitStarted() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return started_; });
    }

  private:
    std::mutex mu_; // guards q_, id_, started_
    std::condition_variable cv_;
    std::deque<std::function<void()>> q_;
    std::thread::id id_;
    bool started_ = false;
    std::thread thread_;
};

Loop &loop() {
    // Never destroyed: fakes may outlive static destruction in a test binary.
    static Loop *l = [] {
        auto *p = new Loop;
        p->WaitStarted();
        return p;
    }();
    return *l;
}

const base::Error &refused() {
    static const base::Error e = base::Error::New(kRefused);
    return e;
}

// The fake's largest message, as a remote without max-message-size allows.
constexpr std::size_t kMaxMessage = sdp::kDefaultMaxMessageSize;

class FakePC;

// One end of a channel. The two ends refer to each other weakly; the owning references are in each
// connection's channels_, so a channel survives the user dropping its pointer but does not keep
// its peer alive.
class FakeDC : public DataChannel, public std::enable_shared_from_this<FakeDC> {
  public:
    FakeDC(std::string label, DataChannelInit init)
        : label_(std::move(label)), init_(std::move(init)) {}

    std::string Label() const override { return label_; }
    DataChannelState ReadyState() const override {
        return loop().Call([this] { return state_; });
    }
    // The handler is looked up when the queued open event runs, so one set before that gets the
    // event; one set later is not called for a past opening.
    void OnOpen(std::function<void()> fn) override {
        loop().Call([&] { onOpen_ = std::move(fn); });
    }
    void OnClose(std::function<void()> fn) override {
        loop().Call([&] { onClose_ = std::move(fn); });
    }
    void OnMessage(std::function<void(Message)> fn) override {
        loop().Call([&] { onMessage_ = std::move(fn); });
    }
    base::Error Send(std::span<const std::uint8_t> data) override {
        return send(Message{false, {data.begin(), data.end()}});
    }
    base::Error SendText(std::string_view text) override {
        return send(Message{true, {text.begin(), text.end()}});
    }
    void Close() override {
        loop().Call([self = shared_from_this()] { self->close(); });
    }

    // Loop thread only below.
    void open() {
        // A channel closed while still Connecting stays closed. The task below checks the state
        // again, because a close may come in between.
        if (state_ != DataChannelState::Connecting)
            return;
        state_ = DataChannelState::Open;
        loop().Post([self = shared_from_this()] {
            if (self->state_ == DataChannelState::Open && self->onOpen_)
                self->onOpen_();
        });
    }
    // Closes both ends within one loop task: each sets its state, queues its own close event and
    // calls the other. Setting Closed before calling the peer ends the recursion, since the call
    // back into this end returns at the first check.
    void close() {
        if (state_ == DataChannelState::Closed)
            return;
        state_ = DataChannelState::Closed;
        loop().Post([self = shared_from_this()] {
            // The close handler is moved out before it runs and the other handlers are dropped
            // after it, so captures that hold the channel itself cannot keep it alive past
            // closing.
            if (auto fn = std::exchange(self->onClose_, nullptr))
                fn();
            self->onOpen_ = nullptr;
            self->onMessage_ = nullptr;
        });
        if (auto p = peer_.lock())
            p->close();
    }

    std::string label_;
    DataChannelInit init_;
    // Set once the channel is matched with a far end; announce() skips it from then on.
    bool announced = false;
    std::weak_ptr<FakeDC> peer_;

  private:
    // Checks the size on the calling thread and the state on the loop; exactly kMaxMessage bytes
    // still passes. Delivery is a later task, so success means queued, and if the peer object is
    // gone the message is dropped without an error.
    base::Error send(Message m) {
        if (m.data.size() > kMaxMessage)
            return base::Error::New("fake: message too large");
        return loop().Call([&]() -> base::Error {
            if (state_ != DataChannelState::Open)
                return base::Error::New("fake: data channel not open");
            if (auto p = peer_.lock())
                loop().Post([p, m = std::move(m)]() mutable {
                    // Checked at delivery, as the receiver may have closed by then. For a channel
                    // the far side learns of through OnDataChannel, announce() queues that handler
                    // before a Send can find the channel open, so a message handler installed
                    // there sees the first message.
                    if (p->state_ == DataChannelState::Open && p->onMessage_)
                        p->onMessage_(std::move(m));
                });
            return {};
        });
    }

    DataChannelState state_ = DataChannelState::Connecting;
    std::function<void()> onOpen_, onClose_;
    std::function<void(Message)> onMessage_;
};

// Weak entries let a connection die without being closed; its leftover entry then locks to null.
std::map<std::string, std::weak_ptr<FakePC>> &registry() { // loop thread only
    static std::map<std::string, std::weak_ptr<FakePC>> r;
    return r;
}

// One side of a fake connection. It is ready() once it has its own description, the remote one and
// at least one remote candidate; the second side to get there does the linking for both.
class FakePC : public PeerConnection, public std::enable_shared_from_this<FakePC> {
  public:
    FakePC(int id, Configuration c, std::shared_ptr<Api::State> api)
        : id_(id), config_(std::move(c)), api_(std::move(api)) {
        // Ids come from a process-wide counter, so ufrags are unique and can key the registry: id
        // 7 gives "fake7".
        ufrag_ = fmt::format("fake{}", id);
        pwd_ = fmt::format("fakepassword{:010}", id);
    }

    base::Result<std::shared_ptr<DataChannel>>
    CreateDataChannel(std::string_view label, const DataChannelInit &init) override;
    void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn) override {
        loop().Call([&] { onDataChannel_ = std::move(fn); });
    }
    void OnICECandidate(std::function<void(std::optional<ICECandidate>)> fn) override {
        loop().Call([&] { onCandidate_ = std::move(fn); });
    }
    void OnConnectionStateChange(std::function<void(PeerConnectionState)> fn) override {
        loop().Call([&] { onState_ = std::move(fn); });
    }
    base::Result<SessionDescription> CreateOffer() override;
    base::Result<SessionDescription> CreateAnswer() override;
    base::Error SetLocalDescription(const SessionDescription &d) override;
    base::Error SetRemoteDescription(const SessionDescription &d) override;
    base::Error AddICECandidate(const ICECandidateInit &c) override;
    PeerConnectionState ConnectionState() const override {
        return loop().Call([this] { return state_; });
    }
    std::optional<CandidateAddress> SelectedRemote() const override {
        return loop().Call([this]() -> std::optional<CandidateAddress> {
            auto p = peer_.lock();
            if (state_ != PeerConnectionState::Connected || !p)
                return std::nullopt;
            return CandidateAddress{"127.0.0.1", p->port()};
        });
    }
    void Close() override {
        loop().Call([self = shared_from_this()] { self->close(); });
    }
    void InjectState(PeerConnectionState s) override {
        loop().Call([self = shared_from_this(), s] { self->setState(s); });
    }
    std::vector<std::string> RemoteCandidates() const override {
        return loop().Call([this] { return remoteCandidates_; });
    }
    Configuration Config() const override { return config_; }

    void close(); // loop thread

  private:
    // Keeps ports within 10000 to 59999: id 7 gives 10007, and id 50000 wraps to 10000.
    std::uint16_t port() const { return static_cast<std::uint16_t>(10000 + id_ % 50000); }
    // Serves offers and answers alike; the ufrag is what the other side later looks up. The
    // fingerprint is the id's low byte repeated to the 32-byte length of a SHA-256 digest, so id
    // 258 gives bytes of value 2.
    sdp::Description describe(sdp::Setup setup, const std::string &mid) const {
        sdp::Description d;
        d.sessionID = static_cast<std::uint64_t>(id_);
        d.iceUfrag = ufrag_;
        d.icePwd = pwd_;
        d.iceTrickle = true;
        d.fingerprints.push_back({"sha-256", std::vector<std::uint8_t>(32, std::uint8_t(id_))});
        d.setup = setup;
        d.mid = mid;
        d.maxMessageSize = sdp::kLocalMaxMessageSize;
        return d;
    }
    // Repeats are ignored and Closed is final. The task carries s by value, so Connecting followed
    // at once by Connected reports both, though state_ is already Connected when the first task
    // runs.
    void setState(PeerConnectionState s) {
        if (state_ == s || state_ == PeerConnectionState::Closed)
            return;
        state_ = s;
        loop().Post([self = shared_from_this(), s] {
            if (self->onState_)
                self->onState_(s);
        });
    }
    // Requiring New makes linking a one-time step: a connection moved on by linking or by
    // InjectState is not matched.
    bool ready() const {
        return !closed_ && local_ && remote_ && !remoteCandidates_.empty() &&
               state_ == PeerConnectionState::New;
    }
    void tryConnect();
    void announce(const std::shared_ptr<FakeDC> &dc);
    base::Error faulted(bool Faults::*which) const;

    const int id_;
    const Configuration config_;
    std::shared_ptr<Api::State> api_;
    std::string ufrag_, pwd_;
    // Loop thread only below.
    std::optional<sdp::Description> local_, remote_;
    // Remembering the types tells the offering side from the answering one when the next
    // description is checked.
    SdpType localType_ = SdpType::unset, remoteType_ = SdpType::unset;
    std::vector<std::string> remoteCandidates_;
    PeerConnectionState state_ = PeerConnectionState::New;
    bool closed_ = false, gathered_ = false;
    std::weak_ptr<FakePC> peer_;
    std::vector<std::shared_ptr<FakeDC>> channels_;
    std::function<void(std::shared_ptr<DataChannel>)> onDataChannel_;
    std::function<void(std::optional<ICECandidate>)> onCandidate_;
    std::function<void(PeerConnectionState)> onState_;
};

} // namespace

// Shared by the Api and its connections, so faulted() can still read the flags once the Api is
// gone. The strong references in made keep a connection alive while the Api exists, even if its
// user has dropped it.
struct Api::State {
    std::mutex mu; // guards faults, made, closed
    Faults faults;
    std::vector<std::shared_ptr<PeerConnection>> made;
    bool closed = false;
};

namespace {

// The member pointer picks one flag. Callers run this before they enter the loop, so mu is not
// held while they wait for the loop thread.
base::Error FakePC::faulted(bool Faults::*which) const {
    std::lock_guard lock(api_->mu);
    return api_->faults.*which ? refused() : base::Error();
}

base::Result<std::shared_ptr<DataChannel>> FakePC::CreateDataChannel(std::string_view label,
                                                                     const DataChannelInit &init) {
    if (base::Error e = faulted(&Faults::createDataChannel))
        return e;
    return loop().Call([&]() -> base::Result<std::shared_ptr<DataChannel>> {
        if (closed_)
            return base::Error::New("fake: peer connection closed");
        auto dc = std::make_shared<FakeDC>(std::string(label), init);
        channels_.push_back(dc);
        // A channel made earlier just waits in channels_ until tryConnect announces it.
        if (state_ == PeerConnectionState::Connected)
            announce(dc);
        return std::shared_ptr<DataChannel>(dc);
    });
}

base::Result<SessionDescription> FakePC::CreateOffer() {
    if (base::Error e = faulted(&Faults::createOffer))
        return e;
    return loop().Call([&]() -> base::Result<SessionDescription> {
        if (closed_)
            return base::Error::New("fake: peer connection closed");
        return SessionDescription{SdpType::offer, sdp::Write(describe(sdp::Setup::actpass, "0"))};
    });
}

base::Result<SessionDescription> FakePC::CreateAnswer() {
    return loop().Call([&]() -> base::Result<SessionDescription> {
        if (closed_)
            return base::Error::New("fake: peer connection closed");
        if (!remote_ || remoteType_ != SdpType::offer)
            return base::Error::New("fake: no remote offer to answer");
        // The answer's setup is derived from the offer's, taken as actpass when the offer has
        // none, and the mid repeats the offer's instead of the fixed "0" of CreateOffer.
        auto setup = sdp::AnswerSetup(remote_->setup.value_or(sdp::Setup::actpass));
        return SessionDescription{SdpType::answer, sdp::Write(describe(setup, remote_->mid))};
    });
}

base::Error FakePC::SetLocalDescription(const SessionDescription &d) {
    return loop().Call([&]() -> base::Error {
        if (closed_)
            return base::Error::New("fake: peer connection closed");
        auto parsed = sdp::Parse(d.sdp);
        if (!parsed)
            return parsed.err();
        if (parsed->iceUfrag != ufrag_)
            return base::Error::New("fake: not our description");
        // A local offer is refused once a remote description exists; a local answer needs a remote
        // offer. Other types fall into the second arm and are refused.
        if (d.type == SdpType::offer ? remote_.has_value()
                                     : d.type != SdpType::answer || remoteType_ != SdpType::offer)
            return base::Errorf("fake: cannot apply a local {} now", sdp::SdpTypeText(d.type));
        local_ = std::move(*parsed);
        localType_ = d.type;
        if (!gathered_) {
            // Gathering happens once, on the first local description accepted: one host candidate,
            // then nullopt as the end mark. One task delivers both, so no other loop task comes
            // between them.
            gathered_ = true;
            std::string cand = fmt::format("1 1 udp 2130706431 127.0.0.1 {} typ host", port());
            loop().Post([self = shared_from_this(), cand] {
                if (self->onCandidate_)
                    self->onCandidate_(ICECandidate{cand});
                if (self->onCandidate_)
                    self->onCandidate_(std::nullopt);
            });
        }
        tryConnect();
        return {};
    });
}

base::Error FakePC::SetRemoteDescription(const SessionDescription &d) {
    if (base::Error e = faulted(&Faults::setRemoteDescription))
        return e;
    return loop().Call([&]() -> base::Error {
        if (closed_)
            return base::Error::New("fake: peer connection closed");
        auto parsed = sdp::Parse(d.sdp);
        if (!parsed)
            return parsed.err();
        if (d.type == SdpType::offer) {
            // A connection takes one role: a remote offer is refused once there is a local
            // description, and a remote answer unless the local one is an offer.
            if (local_)
                return base::Error::New("fake: cannot apply a remote offer now");
        } else if (d.type == SdpType::answer) {
            if (!local_ || localType_ != SdpType::offer)
                return base::Error::New("fake: cannot apply a remote answer now");
            if (base::Error e = sdp::CheckAnswer(*local_, *parsed))
                return e;
        } else {
            return base::Errorf("fake: unsupported description type {}", sdp::SdpTypeText(d.type));
        }
        // Stored after the checks have passed, so a refused description leaves the earlier one in
        // place.
        remote_ = std::move(*parsed);
        remoteType_ = d.type;
        tryConnect();
        return {};
    });
}

base::Error FakePC::AddICECandidate(const ICECandidateInit &c) {
    return loop().Call([&]() -> base::Error {
        if (closed_)
            return base::Error::New("fake: peer connection closed");
        if (!remote_)
            return base::Error::New("fake: remote description not set");
        std::string_view attr = sdp::CandidateAttribute(c);
        // An empty attribute succeeds but is not stored, so it does not count towards ready().
        if (attr.empty())
            return {};
        // foundation component transport priority address port "typ" type
        std::size_t fields = 0, typAt = 0, pos = 0;
        while (pos < attr.size()) {
            std::size_t end = attr.find(' ', pos);
            std::string_view f = attr.substr(pos, end - pos);
            if (f == "typ")
                typAt = fields;
            ++fields;
            // The last field has no space after it: end is npos, and npos + 1 would wrap to 0 and
            // start over.
            pos = end == std::string_view::npos ? attr.size() : end + 1;
        }
        if (fields < 8 || typAt != 6)
            return base::Errorf("fake: invalid candidate: {}", attr);
        remoteCandidates_.emplace_back(attr);
        tryConnect();
        return {};
    });
}

// Runs after each description or candidate is stored, so whichever side completes last links both.
// It registers before the ready() check, so the other side can find it. Linking needs both sides
// ready and each remote description naming the other's ufrag; a one-sided match does nothing.
void FakePC::tryConnect() {
    registry()[ufrag_] = weak_from_this();
    if (!ready())
        return;
    auto it = registry().find(remote_->iceUfrag);
    auto p = it == registry().end() ? nullptr : it->second.lock();
    if (!p || !p->ready() || !p->remote_ || p->remote_->iceUfrag != ufrag_)
        return;
    peer_ = p;
    p->peer_ = weak_from_this();
    // State callbacks are only queued here, so both sides are linked and Connected before a
    // handler sees either change.
    for (FakePC *side : {this, p.get()}) {
        side->setState(PeerConnectionState::Connecting);
        side->setState(PeerConnectionState::Connected);
    }
    // announce() adds mirror channels to the other side's list. The second pass meets those made
    // in the first and skips them by their announced flag.
    for (FakePC *side : {this, p.get()})
        for (auto &dc : std::vector(side->channels_))
            side->announce(dc);
}

void FakePC::announce(const std::shared_ptr<FakeDC> &dc) {
    auto p = peer_.lock();
    if (!p || dc->announced)
        return;
    // Both users create a negotiated channel themselves, so it is matched by id and no
    // OnDataChannel fires. Without a match it stays unannounced until the far side's
    // CreateDataChannel finds it.
    if (dc->init_.negotiated) {
        for (auto &other : p->channels_) {
            if (other->init_.negotiated && other->init_.id == dc->init_.id && !other->announced) {
                dc->announced = other->announced = true;
                dc->peer_ = other;
                other->peer_ = dc;
                dc->open();
                other->open();
            }
        }
        return;
    }
    auto remote = std::make_shared<FakeDC>(dc->label_, dc->init_);
    remote->announced = dc->announced = true;
    remote->peer_ = dc;
    dc->peer_ = remote;
    p->channels_.push_back(remote);
    // The remote's handler first, then both open events (W3C: announce, then open).
    loop().Post([p, remote] {
        if (p->onDataChannel_)
            p->onDataChannel_(remote);
    });
    dc->open();
    remote->open();
}

// Closing the channels closes their far ends too, but the other connection is not told and keeps
// its own state.
void FakePC::close() {
    if (closed_)
        return;
    closed_ = true;
    for (auto &dc : channels_)
        dc->close();
    setState(PeerConnectionState::Closed);
    registry().erase(ufrag_);
    // Queued behind the Closed event from setState, so that event still finds its handler before
    // the captures are released.
    loop().Post([self = shared_from_this()] {
        self->onDataChannel_ = nullptr;
        self->onCandidate_ = nullptr;
        self->onState_ = nullptr;
    });
}

} // namespace

// With A queued and A posting B, the first marker sees B behind it and yields false; the second
// runs after B, finds the queue empty and ends the wait. Call it off the loop thread: there Call
// runs inline, so queued tasks could not advance.
void Settle() {
    // A marker that finds nothing queued behind it saw the last of the chain.
    while (!loop().Call([] { return loop().Idle(); }))
        ;
}

Api::Api() : s_(std::make_shared<State>()) {}

Api::~Api() {
    Close();
    // Each connection holds the state that lists it: let go of the list, or neither goes.
    std::lock_guard lock(s_->mu);
    s_->made.clear();
}

base::Result<std::shared_ptr<webrtc::PeerConnection>>
Api::NewPeerConnection(const Configuration &c) {
    // Process-wide, so ids and ufrags differ between Apis too; atomic because each Api locks its
    // own mutex.
    static std::atomic<int> ids{1};
    std::lock_guard lock(s_->mu);
    if (s_->closed)
        return base::Error::New("fake: api closed");
    if (s_->faults.newPeerConnection)
        return refused();
    auto pc = std::make_shared<FakePC>(ids++, c, s_);
    s_->made.push_back(pc);
    return std::shared_ptr<webrtc::PeerConnection>(pc);
}

void Api::Close() {
    std::vector<std::shared_ptr<PeerConnection>> made;
    {
        std::lock_guard lock(s_->mu);
        s_->closed = true;
        // The connections are closed from a copy, without mu: Close waits for the loop thread,
        // where a running handler may itself need mu, for instance in Made().
        made = s_->made;
    }
    for (auto &pc : made)
        pc->Close();
}

void Api::SetFaults(const Faults &f) {
    std::lock_guard lock(s_->mu);
    s_->faults = f;
}

std::vector<std::shared_ptr<PeerConnection>> Api::Made() const {
    std::lock_guard lock(s_->mu);
    return s_->made;
}

} // namespace oxa::webrtc::fake
