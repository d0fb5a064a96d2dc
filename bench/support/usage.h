#pragma once
// Every benchmark answers --help with what it measures; it takes no other argument.
#include <cstdio>
#include <optional>
#include <string_view>

namespace oxa::bench {

// nullopt: run the benchmark. Otherwise the exit code: 0 after --help, 2 for anything else.
inline std::optional<int> Usage(int argc, char **argv, const char *what) {
    if (argc < 2)
        return std::nullopt;
    bool help = std::string_view(argv[1]) == "--help";
    std::fprintf(help ? stdout : stderr, "usage: %s\n%s\n", argv[0], what);
    return help ? 0 : 2;
}

} // namespace oxa::bench
