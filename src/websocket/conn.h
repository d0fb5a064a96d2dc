#pragma once
// A WebSocket connection made by Dial or Accept. Its blocking operations are for tasks,
// never io threads. When the context of a read or write ends before the operation does,
// the connection is dropped (there is no way to take back half a frame), the operation
// returns an error wrapping the context's, and it returns only after the underlying
// operation has finished with the caller's buffers.
#include "websocket/message_conn.h"
#include "websocket/status.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace oxa::websocket {

namespace detail {
class Impl;
}

// How long Close waits for the peer's close frame before dropping the connection: an
// unresponsive peer must not hold the closing task (which may hold a session lock).
inline constexpr std::chrono::seconds kCloseTimeout{5};

class Conn final : public MessageConn {
  public:
    Conn(std::shared_ptr<detail::Impl> impl, std::string subprotocol);
    // Drops the connection (no closing handshake) if it is still open; the descriptor is
    // released when this returns on a task (on an io thread, shortly after).
    ~Conn() override;
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;

    base::Result<Message> Read(const base::Context &ctx) override;
    base::Error Write(const base::Context &ctx, MessageType type, std::string_view data) override;
    base::Error Close(int code, std::string_view reason) override;

    // The subprotocol both sides agreed on; empty when none.
    const std::string &Subprotocol() const { return subprotocol_; }
    // The close frame the peer sent, once one has been read.
    std::optional<CloseStatus> PeerClose() const;

  private:
    friend class NetConn;
    std::shared_ptr<detail::Impl> impl_;
    const std::string subprotocol_;
};

} // namespace oxa::websocket
