#pragma once
// Standard input and output joined into the one byte stream the control session runs on.
#include "yamux/transport.h"

#include <memory>

namespace oxa::vpnmain {

// Reads standard input and writes to a duplicate of standard output; descriptor 1 itself
// is pointed at standard error first, so nothing a library prints can reach the session.
// Each side is served by a plain blocking thread (standard input may be a terminal or a
// file). Closing closes the input first, then the output.
std::unique_ptr<yamux::Transport> NewStdio();

} // namespace oxa::vpnmain
