#pragma once
// The byte stream a session runs on. A session keeps at most one read and one write in
// flight and moves every completion onto its own strand, so a transport may complete on
// any thread. Kept free of Asio so that programs can build one without its headers.
#include "base/error.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <span>

namespace oxa::yamux {

// What a read returns when the input has reached its end.
extern const base::Error ErrEOF; // "EOF"

class Transport {
  public:
    using ReadDone = std::function<void(base::Error, std::size_t)>;
    using WriteDone = std::function<void(base::Error)>;

    virtual ~Transport() = default;
    // Reads at least one byte into buf (which stays valid until done runs).
    virtual void AsyncRead(std::span<std::byte> buf, ReadDone done) = 0;
    // Writes all of buf.
    virtual void AsyncWrite(std::span<const std::byte> buf, WriteDone done) = 0;
    // Idempotent. Unblocks whatever is in flight; its completion may be dropped.
    virtual void Close() = 0;
};

// A transport over two descriptors, each served by a plain blocking thread: the input may
// be a terminal or a regular file, which no event loop can wait on. With `own` set the
// descriptors are closed by Close (input first, then output).
std::unique_ptr<Transport> NewFdTransport(int readFd, int writeFd, bool own);

} // namespace oxa::yamux
