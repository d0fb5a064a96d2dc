/*
 * Carries data channel messages from any caller's thread to the SCTP channel on the loop thread,
 * and its events back to the user's callbacks. Senders on other threads copy messages into posted_
 * under postedMu_; one pump task at a time swaps that batch into flushing_ and hands it over,
 * pausing when the association is full. Byte and message counts shared under the same lock make
 * senders wait and wake. The registry creates channels before or after the association exists:
 * Bind attaches the early ones, Adopt wraps those the remote opened, and CloseAll finishes them
 * all.
 */
#include "webrtc/channel.h"

#include "base/log.h"
#include "webrtc/ice/udp_mux.h"

#include <algorithm>

namespace oxa::webrtc {

namespace {
const base::Error ErrClosedStack = base::Error::New("webrtc: the stack is closed");
const base::Error ErrNotOpen = base::Error::New("webrtc: data channel is not open");
const base::Error ErrTooLarge =
    base::Error::New("webrtc: message exceeds the remote's max-message-size");
const base::Error ErrBacklog = base::Error::New("webrtc: send queue full, message dropped");
} // namespace

Channel::Channel(std::shared_ptr<Loop> loop, std::string label, DataChannelInit init)
    : loop_(std::move(loop)), label_(std::move(label)), init_(std::move(init)) {}

void Channel::OnOpen(std::function<void()> fn) {
    // Run returns only once the lambda has run, so capturing the parameter by reference is sound;
    // the callbacks are touched on the loop thread alone and need no lock.
    loop_->Run([&] { onOpen_ = std::move(fn); });
}
void Channel::OnClose(std::function<void()> fn) {
    loop_->Run([&] { onClose_ = std::move(fn); });
}
void Channel::OnMessage(std::function<void(Message)> fn) {
    loop_->Run([&] { onMessage_ = std::move(fn); });
}

base::Error Channel::Send(std::span<const std::uint8_t> data) {
    return send(data, true);
}
base::Error Channel::SendText(std::string_view text) {
    return send({reinterpret_cast<const std::uint8_t *>(text.data()), text.size()}, false);
}

// The caller holds postedMu_. The member pointer picks which counter of drops_ goes up.
void Channel::drop(std::uint64_t SendDrops::*reason) {
    ++(drops_.*reason);
}

SendDrops Channel::Drops() const {
    std::lock_guard lock(postedMu_);
    return drops_;
}

// Refuses early on state and size, then queues the message for pump. Success means queued, not
// delivered: a message that pump later fails to hand over shows up only in the drop counts.
base::Error Channel::send(std::span<const std::uint8_t> data, bool binary) {
    if (state_.load() != DataChannelState::Open) {
        std::lock_guard lock(postedMu_);
        drop(&SendDrops::notOpen);
        return ErrNotOpen;
    }
    if (data.size() > maxMessage_.load()) {
        std::lock_guard lock(postedMu_);
        drop(&SendDrops::tooLarge);
        return ErrTooLarge;
    }
    // The loop thread must not wait for room, since the pump that makes room runs on it; its
    // messages go straight to the association.
    if (loop_->OnThread())
        return sendNow(data, binary);
    std::unique_lock lock(postedMu_);
    auto full = [&] {
        return queuedBytes_ + data.size() > kSendHighWater || queuedMessages_ >= kMaxQueuedSends;
    };
    if (full()) {
        // An earlier sender already waited the full time in vain, so later ones fail at once until
        // pump makes progress and clears the flag.
        if (stalled_) {
            drop(&SendDrops::waitedOut);
            return ErrBacklog;
        }
        // Waiters wake at the low mark rather than as soon as one message fits. full() is not
        // asked again afterwards, so a message larger than the high mark on its own still gets
        // through once the queue has drained.
        const bool drained = drained_.wait_for(lock, kSendWait, [&] {
            return (queuedBytes_ <= kSendLowWater && queuedMessages_ < kMaxQueuedSends) ||
                   state_.load() != DataChannelState::Open;
        });
        // Closing also ends the wait, so the state is checked before the result of the wait.
        if (state_.load() != DataChannelState::Open) {
            drop(&SendDrops::notOpen);
            return ErrNotOpen;
        }
        if (!drained) {
            stalled_ = true;
            drop(&SendDrops::waitedOut);
            return ErrBacklog;
        }
    }
    append(data, binary);
    // A pump is already scheduled, running or held by a full association, and it will find this
    // message in posted_.
    if (pumping_)
        return {};
    pumping_ = true;
    lock.unlock();
    // The task holds a reference, so the channel outlives it. If the loop no longer takes tasks,
    // nothing would ever drain the queue, so it is emptied and the pump flag cleared.
    if (!loop_->Post([self = shared_from_this()] { self->pump(); })) {
        lock.lock();
        posted_ = {};
        queuedBytes_ = queuedMessages_ = 0;
        pumping_ = false;
        return ErrClosedStack;
    }
    return {};
}

// Packs messages back to back into blocks, with postedMu_ held. A new block starts when the last
// one lacks room, so a message never spans two and the insert never reallocates.
void Channel::append(std::span<const std::uint8_t> data, bool binary) {
    auto &blocks = posted_.blocks;
    if (blocks.empty() || blocks.back().capacity() - blocks.back().size() < data.size()) {
        std::vector<std::uint8_t> next;
        // Spare blocks have a capacity of exactly kPostedBlock, so a larger message needs a block
        // reserved to its own size.
        if (data.size() <= kPostedBlock && !spare_.empty()) {
            next = std::move(spare_.back());
            spare_.pop_back();
        } else {
            next.reserve(std::max(kPostedBlock, data.size()));
        }
        blocks.push_back(std::move(next));
    }
    auto &b = blocks.back();
    // Position is kept as block index and offset: messages of 100 and 50 bytes sharing a fresh
    // first block become {0, 0, 100} and {0, 100, 50}.
    posted_.messages.push_back({std::uint32_t(blocks.size() - 1), std::uint32_t(b.size()),
                                std::uint32_t(data.size()), binary});
    b.insert(b.end(), data.begin(), data.end());
    queuedBytes_ += data.size();
    ++queuedMessages_;
}

void Channel::recycle(Posted &p) {
    for (auto &b : p.blocks)
        // A block grown for one large message is not kept for the channel's life.
        if (b.capacity() == kPostedBlock && spare_.size() < kKeptBlocks) {
            b.clear();
            spare_.push_back(std::move(b));
        }
    p.blocks.clear();
    p.messages.clear();
}

// Runs on the loop thread. flushing_ is read without the lock, so senders can keep filling posted_
// while a batch is handed over.
void Channel::pump() {
    // The burst's packets leave in as few system calls as they fit.
    ice::UdpMux::Batch batch;
    for (;;) {
        std::size_t bytes = 0, messages = 0, lost = 0;
        bool refused = false;
        for (; flushNext_ < flushing_.messages.size(); ++flushNext_) {
            const auto &m = flushing_.messages[flushNext_];
            const base::Error err =
                handOver(std::span(flushing_.blocks[m.block]).subspan(m.offset, m.size), m.binary);
            if (base::Is(err, sctp::ErrSendBufferFull)) {
                // Held, not dropped: the association says when it has room again.
                refused = awaitingWritable_ = true;
                // flushNext_ is not advanced, so the refused message goes first next time. With
                // three messages and the second refused, it stays at 1 and only the first is taken
                // off the counts.
                break;
            }
            bytes += m.size;
            ++messages;
            lost += err ? 1 : 0; // the channel is closing under it
        }
        std::lock_guard lock(postedMu_);
        drops_.notOpen += lost;
        queuedBytes_ -= bytes;
        queuedMessages_ -= messages;
        // Lost messages count as progress too, since they free room in the queue.
        if (bytes || messages)
            stalled_ = false;
        if (queuedBytes_ <= kSendLowWater && queuedMessages_ < kMaxQueuedSends)
            drained_.notify_all();
        if (refused)
            return; // pumping_ stays set: resumeAfterRefusal continues
        recycle(flushing_);
        flushNext_ = 0;
        // Checked under the lock that append runs under, so a message is either seen here or its
        // sender finds pumping_ false and posts a new pump.
        if (posted_.messages.empty()) {
            pumping_ = false;
            return;
        }
        // flushing_ has just been emptied, so senders continue with an empty batch.
        std::swap(posted_, flushing_);
    }
}

// A writable event matters only after a refusal; without this check it could start a pump that no
// sender scheduled.
void Channel::resumeAfterRefusal() {
    if (!awaitingWritable_)
        return;
    awaitingWritable_ = false;
    pump();
}

base::Error Channel::handOver(std::span<const std::uint8_t> data, bool binary) {
    if (!inner_)
        return ErrNotOpen;
    return binary ? inner_->Send(data)
                  : inner_->SendText({reinterpret_cast<const char *>(data.data()), data.size()});
}

// A full association is not retried here: the error goes back to the caller and counts as refused.
base::Error Channel::sendNow(std::span<const std::uint8_t> data, bool binary) {
    base::Error err = handOver(data, binary);
    if (err) {
        std::lock_guard lock(postedMu_);
        drop(base::Is(err, ErrNotOpen) ? &SendDrops::notOpen : &SendDrops::refused);
    }
    return err;
}

// Runs as a posted task, so the state changes on the loop thread. Without an inner channel yet,
// the wish is remembered and Attach carries it out.
void Channel::Close() {
    loop_->Post([self = shared_from_this()] {
        auto s = self->state_.load();
        if (s == DataChannelState::Closed || s == DataChannelState::Closing)
            return;
        self->state_ = DataChannelState::Closing;
        if (self->inner_)
            self->inner_->Close();
        else
            self->closeWanted_ = true;
    });
}

// Joins this channel to its SCTP counterpart. The size limit is stored before Opened can run, so a
// sender that sees the open state also sees the limit.
void Channel::Attach(std::shared_ptr<sctp::DataChannel> inner, std::size_t remoteMaxMessageSize,
                     bool openNow) {
    inner_ = std::move(inner);
    maxMessage_ = remoteMaxMessageSize;
    // The inner channel's callbacks hold weak references; strong ones would form a cycle with
    // inner_ and keep both alive.
    std::weak_ptr<Channel> weak = shared_from_this();
    inner_->onOpen = [weak] {
        if (auto self = weak.lock())
            self->Opened();
    };
    inner_->onMessage = [weak](sctp::ChannelMessage m) {
        if (auto self = weak.lock(); self && self->onMessage_)
            self->onMessage_(Message{!m.binary, std::move(m.data)});
    };
    inner_->onClose = [weak] {
        if (auto self = weak.lock())
            self->Finish();
    };
    inner_->onWritable = [weak] {
        if (auto self = weak.lock())
            self->resumeAfterRefusal();
    };
    if (closeWanted_)
        inner_->Close();
    else if (openNow && inner_->state() == sctp::ChannelState::open)
        Opened();
}

// Acts only from Connecting, so a repeated open event, or one arriving after Close, does not
// reopen the channel or fire onOpen_ again.
void Channel::Opened() {
    if (state_.load() != DataChannelState::Connecting)
        return;
    state_ = DataChannelState::Open;
    if (onOpen_)
        onOpen_();
}

// The one way to the closed state, whether from the inner channel, a failed Bind or CloseAll. The
// exchange lets only the first call through, so onClose_ fires at most once.
void Channel::Finish() {
    if (state_.exchange(DataChannelState::Closed) == DataChannelState::Closed)
        return;
    auto fn = std::move(onClose_);
    // Dropping the callbacks releases whatever they captured, which may include this channel.
    onOpen_ = nullptr;
    onMessage_ = nullptr;
    onClose_ = nullptr;
    if (inner_) {
        inner_->onOpen = nullptr;
        inner_->onMessage = nullptr;
        inner_->onClose = nullptr;
        inner_->onWritable = nullptr;
    }
    SendDrops drops;
    {
        // Whatever still waits is dropped with the channel; waiting senders return.
        std::lock_guard lock(postedMu_);
        recycle(posted_);
        recycle(flushing_);
        flushNext_ = 0;
        awaitingWritable_ = false;
        queuedBytes_ = queuedMessages_ = 0;
        drained_.notify_all();
        drops = drops_;
    }
    if (drops.Total())
        base::Log().Info("webrtc: data channel closed with dropped messages",
                         {{"label", label_},
                          {"not_open", drops.notOpen},
                          {"too_large", drops.tooLarge},
                          {"waited_out", drops.waitedOut},
                          {"refused", drops.refused}});
    // Called last and outside the lock, so the handler sees a finished channel and may call Drops,
    // which takes postedMu_.
    if (fn)
        fn();
}

base::Result<std::shared_ptr<Channel>> ChannelRegistry::Create(std::string_view label,
                                                               const DataChannelInit &init) {
    if (init.maxRetransmits && init.maxPacketLifeTime)
        return base::Error::New("webrtc: maxRetransmits and maxPacketLifeTime are exclusive");
    if (init.negotiated && !init.id)
        return base::Error::New("webrtc: a negotiated data channel needs an id");
    forgetClosed();
    auto c = std::make_shared<Channel>(loop_, std::string(label), init);
    // Before Bind there is no association: the channel is kept in Connecting and attached later.
    // Afterwards it is attached at once, and a failure leaves it out of the registry.
    if (channels_)
        if (auto err = attach(*c))
            return err;
    all_.push_back(c);
    return c;
}

// Channels still closing are kept, so CloseAll can finish them.
void ChannelRegistry::forgetClosed() {
    std::erase_if(all_, [](auto &c) { return c->ReadyState() == DataChannelState::Closed; });
}

base::Error ChannelRegistry::attach(Channel &c) {
    const auto &i = c.Init();
    sctp::DataChannelInit si{c.Label(),           i.protocol,   i.ordered, i.maxRetransmits,
                             i.maxPacketLifeTime, i.negotiated, i.id};
    auto r = channels_->CreateDataChannel(std::move(si));
    if (!r)
        return r.err();
    c.Attach(r.value(), remoteMax_);
    return {};
}

// Gives the channels made before the association their SCTP counterparts. One that cannot be
// created is finished, so its owner learns of it through OnClose while the others go on.
void ChannelRegistry::Bind(std::shared_ptr<sctp::Channels> channels,
                           std::size_t remoteMaxMessageSize) {
    channels_ = std::move(channels);
    remoteMax_ = remoteMaxMessageSize;
    for (auto &c : all_)
        if (auto err = attach(*c)) {
            base::Log().Warn("webrtc: data channel could not be opened",
                             {{"label", c->Label()}, {"error", err}});
            c->Finish();
        }
}

std::shared_ptr<Channel> ChannelRegistry::Adopt(std::shared_ptr<sctp::DataChannel> inner) {
    const DataChannelInit init{inner->ordered(),           inner->maxRetransmits(),
                               inner->maxPacketLifeTime(), inner->protocol(),
                               inner->negotiated(),        inner->id()};
    auto c = std::make_shared<Channel>(loop_, inner->label(), init);
    // Passing false holds back the open event even if the inner channel is already open, so the
    // user can set OnOpen first.
    c->Attach(std::move(inner), remoteMax_, false);
    forgetClosed(); // a peer that opens and closes channels must not grow the registry
    all_.push_back(c);
    return c;
}

void ChannelRegistry::CloseAll() {
    // The list is moved out first, since a close handler may create a channel and so change all_
    // during the loop.
    auto all = std::move(all_);
    all_.clear();
    for (auto &c : all)
        c->Finish();
    channels_.reset();
}

} // namespace oxa::webrtc
