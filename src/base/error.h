#pragma once
// Errors are values: a cheap shared handle whose text reaches the front end unchanged.
// A null handle is success. Errors may wrap a cause (followed by Is) and sentinels made
// once at start-up are compared by identity.
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace oxa::base {

class Error {
  public:
    Error() = default;
    // A new error with this text and no cause; also how sentinels are made.
    static Error New(std::string text);
    // An error whose text is `text` (usually containing the cause's text, like Go's %w)
    // and which wraps `cause` so that Is() finds it.
    static Error Wrap(std::string text, Error cause);

    explicit operator bool() const { return rep_ != nullptr; }
    // The text; empty for success.
    const std::string &Text() const;
    const Error &Cause() const;
    // Identity: two handles to the same error value.
    bool operator==(const Error &o) const { return rep_ == o.rep_; }

  private:
    struct Rep;
    std::shared_ptr<const Rep> rep_;
};

// True when err or any error it wraps is the sentinel.
bool Is(const Error &err, const Error &sentinel);

// fmt-style constructors: Errorf("lost host. ice: {}", s); Wrapf(cause, "key parse failed. {}", cause.Text()).
template <class... A> Error Errorf(fmt::format_string<A...> f, A &&...a) {
    return Error::New(fmt::format(f, std::forward<A>(a)...));
}
template <class... A> Error Wrapf(Error cause, fmt::format_string<A...> f, A &&...a) {
    return Error::Wrap(fmt::format(f, std::forward<A>(a)...), std::move(cause));
}

// What `...Try` functions throw; caught once at the operation's boundary.
struct Raised {
    Error err;
};
[[noreturn]] void Raise(Error err);
// Raises err when it is an error.
inline void Check(const Error &err) {
    if (err) Raise(err);
}

// A value or an error.
template <class T> class Result {
  public:
    Result(T v) : v_(std::move(v)) {}
    Result(Error e) : err_(std::move(e)) {}
    bool ok() const { return !err_; }
    explicit operator bool() const { return ok(); }
    const Error &err() const { return err_; }
    T &value() & { return *v_; }
    const T &value() const & { return *v_; }
    T &&value() && { return std::move(*v_); }
    T *operator->() { return &*v_; }
    const T *operator->() const { return &*v_; }
    T &operator*() & { return *v_; }
    const T &operator*() const & { return *v_; }
    // The value, or raises the error.
    T Try() && {
        Check(err_);
        return std::move(*v_);
    }

  private:
    std::optional<T> v_;
    Error err_;
};

// Runs f (which may raise) and returns its error, or success.
template <class F> Error Catch(F &&f) {
    try {
        f();
        return {};
    } catch (Raised &r) {
        return std::move(r.err);
    }
}

} // namespace oxa::base
