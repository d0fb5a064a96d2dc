#pragma once
// The node file `oxactl up` reads: one JSON document holding the bodies the control API
// takes, so a node comes up from one file. Everything is checked before a back end starts,
// and each refusal is one line naming the member at fault and why.
#include "base/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oxa::ctl {

struct NodeFile {
    std::string logLevel;                // Set "log_level"; empty: leave the default
    std::optional<std::string> settings; // Set "settings": the member's JSON text
    std::optional<std::string> ice;      // Set "ice"/"set": a JSON list of ICE server texts
    std::vector<std::string> linkers;    // Set "linker"/"add", each in order
    struct Peer {
        std::string name, pubkey, json; // json: the Set "peer"/"add" body
    };
    std::vector<Peer> peers;
    std::int64_t start = 3; // the Start target: 2 device, 1 linkers
    std::string name;       // settings' Name, empty when absent
};

// The file's text checked and split into control bodies. An error's text is one line:
// "line 3, column 7: ..." for JSON that does not parse, else the member path ("peers[1].
// Allow[0]: parse route failed. 10.0.0.1/33").
base::Result<NodeFile> ParseNodeFile(std::string_view text);

// text on one line: control characters (a newline inside a quoted member name, say) are
// written as escapes, so an error message stays the single line it claims to be.
std::string OneLine(std::string_view text);

} // namespace oxa::ctl
