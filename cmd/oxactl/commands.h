#pragma once
// oxactl's subcommands beside its request mode: `up` runs a node from a file and shows its
// table; `status`, `share` and `join` talk to a running `up` over its local socket.
#include <string>
#include <vector>

namespace oxactl {

// Each takes the words after the subcommand's name and returns the exit status.
int Up(const std::vector<std::string> &args);
int Status(const std::vector<std::string> &args);
int Share(const std::vector<std::string> &args);
int Join(const std::vector<std::string> &args);

} // namespace oxactl
