/*
 * Builds immutable, shared error values and searches their chains of causes.
 */
#include "base/error.h"

namespace oxa::base {

struct Error::Rep {
    std::string text;
    Error cause;
};

Error Error::New(std::string text) {
    Error e;
    e.rep_ = std::make_shared<const Rep>(Rep{std::move(text), {}});
    return e;
}

Error Error::Wrap(std::string text, Error cause) {
    Error e;
    e.rep_ = std::make_shared<const Rep>(Rep{std::move(text), std::move(cause)});
    return e;
}

const std::string &Error::Text() const {
    // A static, because the caller gets a reference even for a null handle.
    static const std::string empty;
    return rep_ ? rep_->text : empty;
}

const Error &Error::Cause() const {
    static const Error none;
    return rep_ ? rep_->cause : none;
}

bool Is(const Error &err, const Error &sentinel) {
    // Stops at the first null cause, so a null sentinel matches nothing, not even a null err.
    for (const Error *e = &err; *e; e = &e->Cause())
        if (*e == sentinel) return true;
    return false;
}

void Raise(Error err) { throw Raised{std::move(err)}; }

} // namespace oxa::base
