#pragma once
// The message-connection view the signalling sides work against: whole messages with
// their type, read and written under a cancellation context, and a close with a status.
// A test can stand in for the network with its own implementation.
#include "base/context.h"
#include "base/error.h"

#include <string>
#include <string_view>

namespace oxa::websocket {

enum class MessageType { Text = 1, Binary = 2 };

struct Message {
    MessageType type = MessageType::Binary;
    std::string data; // the message's bytes
};

class MessageConn {
  public:
    virtual ~MessageConn() = default;
    // The next whole message. The peer's close reads as ErrEOF (1000, 1001) or as an
    // error carrying its status (CloseStatusOf).
    virtual base::Result<Message> Read(const base::Context &ctx) = 0;
    // Sends one message; writers are served one at a time, a read may run meanwhile.
    virtual base::Error Write(const base::Context &ctx, MessageType type,
                              std::string_view data) = 0;
    // Starts the closing handshake with this status and waits for it to end (bounded).
    // A close after the first has no further effect: it fails once the first has ended.
    virtual base::Error Close(int code, std::string_view reason) = 0;
};

} // namespace oxa::websocket
