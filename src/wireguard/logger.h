#pragma once
// The engine's logger: routine messages go to Verbosef, failures to Errorf. Either sink may
// be empty, and then nothing is formatted.
#include <fmt/format.h>

#include <functional>
#include <string>
#include <utility>

namespace oxa::wireguard {

struct Logger {
    std::function<void(const std::string &)> verbose;
    std::function<void(const std::string &)> error;

    template <class... A> void Verbosef(fmt::format_string<A...> f, A &&...a) const {
        if (verbose)
            verbose(fmt::format(f, std::forward<A>(a)...));
    }
    template <class... A> void Errorf(fmt::format_string<A...> f, A &&...a) const {
        if (error)
            error(fmt::format(f, std::forward<A>(a)...));
    }
};

// Writes "prefix: message" lines to stderr; verbose lines only when asked for.
Logger NewStderrLogger(std::string prefix, bool verbose);

} // namespace oxa::wireguard
