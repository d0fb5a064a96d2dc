#pragma once
// Errors of the configuration protocol (key=value text): each carries a negative errno
// code that the UAPI socket answers as "errno=<code>".
#include "base/error.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace oxa::wireguard {

constexpr int kIpcErrorIO = -5;         // -EIO
constexpr int kIpcErrorInvalid = -22;   // -EINVAL
constexpr int kIpcErrorProtocol = -71;  // -EPROTO
constexpr int kIpcErrorPortInUse = -98; // -EADDRINUSE

// "IPC error <code>: <cause>".
base::Error IpcError(int code, const base::Error &cause);
// The code of an error made by IpcError, else kIpcErrorIO.
int IpcErrorCode(const base::Error &err);

// What the UAPI socket serves.
struct IpcHandler {
    std::function<base::Error(std::string_view)> set; // configuration-set text
    std::function<base::Result<std::string>()> get;   // configuration-get text
};

// Connections served at once; further ones wait in the listen backlog.
constexpr int kMaxIpcConnections = 8;
// A configuration text longer than this is refused: it cannot be one device's setting.
constexpr std::size_t kMaxIpcRequest = 8 << 20;

// Serves the configuration protocol on the unix socket /var/run/wireguard/<name>.sock
// (the directory given in `dir`), one operation ("get=1" or "set=1") after another per
// connection. Close stops accepting, ends every connection and removes the socket file.
class UAPIServer {
  public:
    static base::Result<std::unique_ptr<UAPIServer>>
    Listen(const std::string &dir, const std::string &name, IpcHandler handler);
    virtual ~UAPIServer() = default;
    virtual void Close() = 0;
    virtual const std::string &Path() const = 0;
};

} // namespace oxa::wireguard
