#pragma once
// A linker's last error and running flag, published for Status to read without a lock.
#include "base/error.h"
#include "base/shared_cell.h"

#include <atomic>
#include <memory>
#include <string>

namespace oxa::vpn::linker {

// What a linker keeps of a failure: reads as the error it holds and unwraps to it.
class Err {
  public:
    explicit Err(base::Error cause);
    const std::string &Text() const { return err_.Text(); }
    const base::Error &Unwrap() const { return err_.Cause(); }
    // The wrapper as an error value (base::Is finds the cause through it).
    const base::Error &AsError() const { return err_; }

  private:
    base::Error err_;
};

// Shown while a connection is being set up.
extern const base::Error ErrConnecting; // "connecting"

namespace detail {

// The state of one run of a linker. Each Connect makes a fresh one and publishes it, so a
// run that is ending can only ever touch its own, never its successor's.
struct RunState {
    std::atomic<bool> running{false};
    base::SharedCell<const Err> err;

    void SetErr(const base::Error &e) { err.store(e ? std::make_shared<const Err>(e) : nullptr); }
    void ClearErr() { err.store(nullptr); }
};

// The run whose state Status reports; none (idle) before the first Connect and after a
// Disconnect.
class Published {
  public:
    void Publish(std::shared_ptr<RunState> s) { cur_.store(std::move(s)); }
    bool Running() const;
    std::string ErrText() const;

  private:
    base::SharedCell<RunState> cur_;
};

} // namespace detail
} // namespace oxa::vpn::linker
