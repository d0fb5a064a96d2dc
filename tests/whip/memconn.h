#pragma once
// Two connected in-memory message connections, standing in for a WebSocket: what one
// writes the other reads, and a close by either ends both, remembering the first status.
#include "base/chan.h"
#include "whip/conn.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace oxa::whip::test {

struct CloseRecord {
    int code;
    std::string reason;
};

class MemConn : public MessageConn {
  public:
    struct Shared {
        std::mutex mu; // guards closed
        std::optional<CloseRecord> closed;
        base::Chan<bool> done; // closed (never sent on) when the pair closes
    };

    MemConn(base::Chan<Message> in, base::Chan<Message> out, std::shared_ptr<Shared> s)
        : in_(std::move(in)), out_(std::move(out)), s_(std::move(s)) {}

    base::Result<Message> Read(const base::Context &ctx) override {
        std::optional<Message> m;
        std::optional<bool> d;
        int i = base::Select(ctx, base::OnRecv(in_, m), base::OnRecv(s_->done, d));
        if (i < 0)
            return ctx.Err();
        if (i == 1 || !m)
            return base::Error::New("memconn: closed");
        return std::move(*m);
    }
    base::Error Write(const base::Context &ctx, MessageType type, std::string_view data) override {
        bool delivered = false;
        std::optional<bool> d;
        int i = base::Select(ctx, base::OnSend(out_, Message{type, std::string(data)}, &delivered),
                             base::OnRecv(s_->done, d));
        if (i < 0)
            return ctx.Err();
        return i == 0 && delivered ? base::Error() : base::Error::New("memconn: closed");
    }
    base::Error Close(int code, std::string_view reason) override {
        std::lock_guard lock(s_->mu);
        if (!s_->closed) {
            s_->closed = CloseRecord{code, std::string(reason)};
            s_->done.Close();
        }
        return {};
    }

    std::optional<CloseRecord> Closed() const {
        std::lock_guard lock(s_->mu);
        return s_->closed;
    }
    // Waits until either side closed the pair.
    void WaitClosed() const { (void)s_->done.Recv(base::Background()); }

  private:
    base::Chan<Message> in_, out_;
    std::shared_ptr<Shared> s_;
};

// Unbuffered both ways, like a WebSocket whose peer reads one message at a time.
inline std::pair<std::shared_ptr<MemConn>, std::shared_ptr<MemConn>> MemPair() {
    base::Chan<Message> ab, ba;
    auto s = std::make_shared<MemConn::Shared>();
    return {std::make_shared<MemConn>(ba, ab, s), std::make_shared<MemConn>(ab, ba, s)};
}

inline std::string Text(const Message &m) {
    return m.data;
}
inline Bytes B(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

} // namespace oxa::whip::test
