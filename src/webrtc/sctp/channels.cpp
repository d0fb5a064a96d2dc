/*
 * Maps data channels onto the streams of one association and takes each from connecting to closed.
 * Local channels are registered by CreateDataChannel and opened by openLocal, at once or when the
 * association connects; a peer's channels come in through control. Incoming bytes go through
 * message to the channel registered for their stream, and outgoing ones through send, which picks
 * the PPID and delivery options. Closing goes through resetStream and finish, and
 * CreateDataChannel gives out an id only when it is in neither channels_ nor resetting_.
 */
#include "webrtc/sctp/channels.h"

#include "base/log.h"
#include "webrtc/sctp/dcep.h"

namespace oxa::webrtc::sctp {
namespace {

// RFC 8831 §6.6: an empty message travels as one byte under the "empty" PPIDs.
const std::uint8_t kEmptyPayload[1] = {0};

// The low bits carry the reliability policy and 0x80 marks unordered delivery: an unordered
// channel with maxRetransmits gives 0x01 | 0x80 = 0x81. CreateDataChannel has already refused an
// init with both limits set, so the order of the tests decides nothing.
dcep::ChannelType channelType(const DataChannelInit &in) {
    std::uint8_t t = in.maxRetransmits ? 0x01 : in.maxPacketLifeTime ? 0x02 : 0x00;
    if (!in.ordered)
        t |= 0x80;
    return dcep::ChannelType(t);
}

} // namespace

std::shared_ptr<Channels> Channels::Make(boost::asio::io_context &io,
                                         std::shared_ptr<Association> association,
                                         bool dtlsClient) {
    std::shared_ptr<Channels> c(new Channels(io, std::move(association), dtlsClient));
    // The registry owns the association, which holds these callbacks: a shared_ptr captured in
    // them would form a cycle and neither object would ever be freed.
    std::weak_ptr<Channels> weak = c;
    auto &a = *c->assoc_;
    a.onStateChange = [weak](State s, base::Error err) {
        if (auto self = weak.lock())
            self->associationState(s, std::move(err));
    };
    a.onMessage = [weak](std::uint16_t stream, Ppid ppid, std::vector<std::uint8_t> bytes) {
        if (auto self = weak.lock())
            self->message(stream, ppid, std::move(bytes));
    };
    a.onIncomingReset = [weak](std::uint16_t stream) {
        if (auto self = weak.lock())
            self->incomingReset(stream);
    };
    a.onOutgoingReset = [weak](std::uint16_t stream) {
        if (auto self = weak.lock())
            self->resetting_.erase(stream);
    };
    a.onWritable = [weak] {
        auto self = weak.lock();
        if (!self)
            return;
        // Iterates over a copy, since a handler may close channels and so erase entries from
        // channels_; the copy also keeps each channel alive through its own callback.
        auto all = self->channels_;
        for (auto &[id, ch] : all)
            if (ch->onWritable)
                ch->onWritable();
    };
    return c;
}

Channels::~Channels() {
    // Unlike Close, this queues no onClose: later needs a live registry, and its weak pointer has
    // expired by now.
    if (assoc_)
        assoc_->Close();
}

// Runs f while the registry lives: a callback may end it, and the rest of the batch then
// finds it gone.
template <class F> void Channels::later(F f) {
    deferred_.Defer([weak = weak_from_this(), f = std::move(f)]() mutable {
        if (auto self = weak.lock())
            f();
    });
}

std::optional<std::uint16_t> Channels::freeId() const {
    // Takes the lowest free id of our parity: the DTLS client tries 0, 2, up to 1022, the server
    // 1, 3, up to 1023, so each side has 512 to choose from.
    for (std::uint16_t id = dtlsClient_ ? 0 : 1; id < kStreams; id += 2)
        if (!channels_.count(id) && !resetting_.count(id))
            return id;
    return std::nullopt;
}

base::Result<std::shared_ptr<DataChannel>> Channels::CreateDataChannel(DataChannelInit init) {
    if (init.maxRetransmits && init.maxPacketLifeTime)
        return base::Error::New("data channel: maxRetransmits and maxPacketLifeTime are exclusive");
    if (init.label.size() > 0xffff || init.protocol.size() > 0xffff)
        return base::Error::New("data channel: label or protocol too long");
    if (assoc_->state() == State::closed || assoc_->state() == State::failed)
        return base::Error::New("data channel: association is closed");
    std::uint16_t id;
    if (init.negotiated) {
        // The application picks this id, so either parity will do; only the range is checked here.
        if (!init.id || *init.id >= kStreams)
            return base::Error::New("data channel: a negotiated channel needs an id below 1024");
        id = *init.id;
    } else {
        auto free = freeId();
        if (!free)
            return base::Error::New("data channel: no free stream");
        id = *free;
    }
    // An id from freeId passes by construction; this catches a negotiated id that clashes with a
    // live channel or with a reset still in flight.
    if (channels_.count(id) || resetting_.count(id))
        return base::Errorf("data channel: stream {} is in use", id);
    init.id = id;
    std::shared_ptr<DataChannel> ch(new DataChannel(weak_from_this(), std::move(init), id));
    // Registered before opening, so that finish can take it out again if the OPEN cannot be sent.
    // The caller then gets a channel that is already closed, with its onClose still queued.
    channels_[id] = ch;
    if (assoc_->state() == State::connected)
        openLocal(ch);
    return ch;
}

void Channels::openLocal(const std::shared_ptr<DataChannel> &ch) {
    if (ch->state_ != ChannelState::connecting)
        return;
    if (!ch->init_.negotiated) {
        dcep::Open open{channelType(ch->init_), 0,
                        ch->init_.maxRetransmits      ? *ch->init_.maxRetransmits
                        : ch->init_.maxPacketLifeTime ? *ch->init_.maxPacketLifeTime
                                                      : 0u,
                        ch->init_.label, ch->init_.protocol};
        // RFC 8832 §6: the OPEN is sent reliably and ordered.
        auto err = assoc_->Send(ch->id_, Ppid::dcep, dcep::Encode(open), {});
        if (err) {
            // The send buffer is empty at this point, so this is an association failure.
            base::Log().Warn("data channel open failed", {{"err", err}});
            finish(ch);
            return;
        }
    }
    // The channel opens without waiting for the peer's ACK; acked_ stays false, which makes send
    // keep in-band messages ordered meanwhile. onOpen is deferred so that the caller of
    // CreateDataChannel can set it first, and the state is checked again because the channel may
    // have closed in between.
    ch->state_ = ChannelState::open;
    later([ch] {
        if (ch->state_ == ChannelState::open && ch->onOpen)
            ch->onOpen();
    });
}

void Channels::associationState(State s, base::Error err) {
    if (s == State::connected) {
        // A copy, because openLocal erases the channel from channels_ through finish when its OPEN
        // fails.
        auto all = channels_;
        for (auto &[id, ch] : all)
            openLocal(ch);
    } else if (s == State::closed || s == State::failed) {
        // Emptying the registry first means finish has nothing to erase while the loop runs.
        auto all = std::move(channels_);
        channels_.clear();
        for (auto &[id, ch] : all)
            finish(ch);
    }
    if (onStateChange)
        onStateChange(s, std::move(err));
}

void Channels::message(std::uint16_t stream, Ppid ppid, std::vector<std::uint8_t> bytes) {
    if (ppid == Ppid::dcep) {
        control(stream, bytes);
        return;
    }
    auto it = channels_.find(stream);
    // RFC 8831 §6.5: data on a stream with no open channel is not for anyone.
    if (it == channels_.end() || it->second->state_ == ChannelState::connecting) {
        ++stats_.inboundDropped;
        return;
    }
    // A closing channel gets here too and still receives messages until the peer resets its side.
    ChannelMessage m;
    switch (ppid) {
    case Ppid::string:
    case Ppid::stringPartial:
        m = {std::move(bytes), false};
        break;
    case Ppid::binary:
    case Ppid::binaryPartial:
        m = {std::move(bytes), true};
        break;
    // The single filler byte of an empty message is discarded, so the handler sees zero bytes.
    case Ppid::stringEmpty:
        m = {{}, false};
        break;
    case Ppid::binaryEmpty:
        m = {{}, true};
        break;
    default:
        ++stats_.inboundDropped;
        return;
    }
    auto ch = it->second;
    // A message from the peer implies it has our OPEN (it is ordered before any data).
    ch->acked_ = true;
    if (!ch->announced_) {
        // The peer may send right behind its OPEN, before onDataChannel has run and its
        // handler could set onMessage: such messages follow the announcement.
        later([ch, m = std::move(m)]() mutable {
            if (ch->onMessage)
                ch->onMessage(std::move(m));
        });
        return;
    }
    if (ch->onMessage)
        ch->onMessage(std::move(m));
}

void Channels::control(std::uint16_t stream, std::span<const std::uint8_t> bytes) {
    auto msg = dcep::Decode(bytes);
    if (!msg) {
        ++stats_.inboundDropped;
        base::Log().Debug("dcep message dropped", {{"err", msg.err()}, {"stream", stream}});
        return;
    }
    auto it = channels_.find(stream);
    if (std::holds_alternative<dcep::Ack>(*msg)) {
        // A negotiated channel never sent an OPEN, so an ACK for it answers nothing.
        if (it == channels_.end() || it->second->init_.negotiated) {
            ++stats_.inboundDropped;
            return;
        }
        it->second->acked_ = true;
        return;
    }
    auto &open = std::get<dcep::Open>(*msg);
    // The opener's ids have the other parity (RFC 8832 §6); a clash means a confused peer.
    if (it != channels_.end() || oursById(stream) || stream >= kStreams) {
        // For example, as the DTLS client we own the even ids: an OPEN on stream 4 is dropped,
        // while one on stream 5 is accepted if no channel holds it.
        ++stats_.inboundDropped;
        return;
    }
    DataChannelInit init;
    init.label = std::move(open.label);
    init.protocol = std::move(open.protocol);
    // The reverse of channelType: type 0x82 with reliability 500 becomes an unordered channel with
    // a 500 ms lifetime. The wire value has 32 bits and ours 16, so 70000 is capped at 65535
    // instead of wrapping to 4464.
    auto t = std::uint8_t(open.type);
    init.ordered = !(t & 0x80);
    if ((t & 0x7f) == 0x01)
        init.maxRetransmits = std::uint16_t(std::min<std::uint32_t>(open.reliability, 0xffff));
    if ((t & 0x7f) == 0x02)
        init.maxPacketLifeTime = std::uint16_t(std::min<std::uint32_t>(open.reliability, 0xffff));
    init.id = stream;
    std::shared_ptr<DataChannel> ch(new DataChannel(weak_from_this(), std::move(init), stream));
    ch->acked_ = true; // our own messages need not wait: the peer has opened the channel
    ch->state_ = ChannelState::open;
    channels_[stream] = ch;
    if (auto err = assoc_->Send(stream, Ppid::dcep, dcep::EncodeAck(), {})) {
        base::Log().Warn("dcep ACK not sent", {{"err", err}});
    }
    // While this is false, message queues the channel's data through later instead of delivering
    // it directly.
    ch->announced_ = false;
    // Capturing this is sound because later holds a shared_ptr to the registry while the function
    // runs.
    later([this, ch] {
        ch->announced_ = true;
        if (onDataChannel)
            onDataChannel(ch);
    });
}

base::Error Channels::send(DataChannel &ch, std::span<const std::uint8_t> data, bool binary) {
    SendOptions o;
    // RFC 8832 §6: until the ACK arrives, messages go ordered so none overtakes the OPEN.
    o.unordered = !ch.init_.ordered && (ch.init_.negotiated || ch.acked_);
    o.maxRetransmits = ch.init_.maxRetransmits;
    o.maxPacketLifeTime = ch.init_.maxPacketLifeTime;
    if (data.empty())
        return assoc_->Send(ch.id_, binary ? Ppid::binaryEmpty : Ppid::stringEmpty, kEmptyPayload,
                            o);
    return assoc_->Send(ch.id_, binary ? Ppid::binary : Ppid::string, data, o);
}

void Channels::closeChannel(DataChannel &ch) {
    auto it = channels_.find(ch.id_);
    if (it == channels_.end()) {
        ch.state_ = ChannelState::closed;
        return;
    }
    // finish erases the map entry, so it must be given a shared_ptr of its own and not a reference
    // into the map; this one also keeps ch alive until the return.
    auto keep = it->second;
    if (assoc_->state() != State::connected || ch.peerReset_) {
        // Nothing to negotiate, or the peer already reset its side.
        if (assoc_->state() == State::connected)
            resetStream(ch.id_);
        finish(keep);
        return;
    }
    // The channel stays in channels_ while closing, which keeps its id taken; incomingReset
    // finishes it once the peer resets its side.
    ch.state_ = ChannelState::closing;
    resetStream(ch.id_);
}

void Channels::incomingReset(std::uint16_t stream) {
    auto it = channels_.find(stream);
    if (it == channels_.end())
        return;
    auto ch = it->second;
    ch->peerReset_ = true;
    // RFC 8831 §6.7: answer the peer's reset with ours; the channel is closed both ways.
    if (ch->state_ != ChannelState::closing)
        resetStream(stream);
    finish(ch);
}

void Channels::resetStream(std::uint16_t stream) {
    resetting_.insert(stream);
    assoc_->ResetStream(stream);
}

void Channels::finish(const std::shared_ptr<DataChannel> &ch) {
    auto it = channels_.find(ch->id_);
    // Compares the pointer as well as the id, so that only this channel's own entry is ever
    // removed. The state check below makes a repeated call harmless: onClose is queued once.
    if (it != channels_.end() && it->second == ch)
        channels_.erase(it);
    if (ch->state_ == ChannelState::closed)
        return;
    ch->state_ = ChannelState::closed;
    later([ch] {
        if (ch->onClose)
            ch->onClose();
    });
}

void Channels::Close() {
    // The queued onClose callbacks run only if the registry still exists by then, so an owner that
    // wants them must not release it straight after Close.
    auto all = std::move(channels_);
    channels_.clear();
    for (auto &[id, ch] : all)
        finish(ch);
    assoc_->Close();
}

} // namespace oxa::webrtc::sctp
