/*
 * Answers status queries from the currently published run, reading as idle when there is none.
 */
#include "vpn/linker/err.h"

namespace oxa::vpn::linker {

const base::Error ErrConnecting = base::Error::New("connecting");

// Reusing the cause's text as the message keeps the wrapper reading exactly like it.
Err::Err(base::Error cause) : err_(base::Error::Wrap(cause.Text(), cause)) {}

namespace detail {

bool Published::Running() const {
    auto s = cur_.load();
    return s && s->running.load();
}

std::string Published::ErrText() const {
    // This local copy keeps the run alive if Disconnect unpublishes it meanwhile.
    auto s = cur_.load();
    if (!s)
        return {};
    auto e = s->err.load();
    return e ? e->Text() : std::string();
}

} // namespace detail
} // namespace oxa::vpn::linker
