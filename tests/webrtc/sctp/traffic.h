#pragma once
// Numbered messages of one size sent as fast as the association takes them, and a
// receiver that checks every message it gets is intact and new. The end is signalled on
// a reliable ordered channel in two rounds, so that any unreliable message still in
// flight when "done" was sent has landed before the count is read.
#include "webrtc/sctp/data_channel.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace oxa::webrtc::test {

inline std::vector<std::uint8_t> Numbered(std::uint32_t n, std::size_t size) {
    std::vector<std::uint8_t> m(size);
    std::memcpy(m.data(), &n, 4);
    for (std::size_t i = 4; i < size; ++i)
        m[i] = std::uint8_t(n * 31 + i);
    return m;
}

struct Receiver {
    std::size_t size;
    std::set<std::uint32_t> seen;
    std::uint64_t corrupt = 0, duplicate = 0;
    void take(const std::vector<std::uint8_t> &m) {
        std::uint32_t n = 0;
        if (m.size() != size) {
            ++corrupt;
            return;
        }
        std::memcpy(&n, m.data(), 4);
        if (m != Numbered(n, size))
            ++corrupt;
        else if (!seen.insert(n).second)
            ++duplicate;
    }
};

// Sends `count` numbered messages on `data`, then, once the association has nothing left
// to send (drained()), "done" on `control`; the peer's Traffic answers "sync", and "fin"
// marks the end.
struct Traffic {
    std::shared_ptr<sctp::DataChannel> data, control;
    std::uint32_t count;
    std::size_t size;
    std::uint32_t next = 0;
    std::uint64_t refused = 0;
    Receiver in{size, {}, 0, 0};
    bool finished = false;     // all the peer's messages that will land here have
    bool peerFinished = false; // the same for ours at the peer

    Traffic(std::shared_ptr<sctp::DataChannel> d, std::shared_ptr<sctp::DataChannel> c,
            std::uint32_t n, std::size_t sz)
        : data(std::move(d)), control(std::move(c)), count(n), size(sz) {
        data->onMessage = [this](sctp::ChannelMessage m) { in.take(m.data); };
        data->onWritable = [this] { pump(); };
        control->onMessage = [this](sctp::ChannelMessage m) {
            std::string s(m.data.begin(), m.data.end());
            if (s == "done")
                (void)control->SendText("sync");
            if (s == "sync")
                (void)control->SendText("fin");
            if (s == "fin") {
                finished = true;
                (void)control->SendText("bye");
            }
            if (s == "bye")
                peerFinished = true;
        };
    }
    void pump() {
        while (next < count) {
            auto err = data->Send(Numbered(next, size));
            if (err) {
                ++refused; // the send buffer is full: the same message again when writable
                return;
            }
            ++next;
        }
    }
    void drained() {
        if (next == count) {
            ++next;
            (void)control->SendText("done");
        }
    }
};

} // namespace oxa::webrtc::test
