// nodefarm, the command for the people who write descriptions: check one
// before submitting it, submit it so that the daemon never reads half of it,
// list the queue, cancel a pending one. It reads, checks and plans with the
// very code the daemon uses.
#pragma once

#include <string>
#include <vector>

#include "runtime.hpp"

namespace nodefarm {

// Runs `nodefarm ARGS...` (without the program name) and gives its exit
// status: 0 done, 1 refused or problems found, 2 usage or read error.
// `terminal` tells whether standard output is a terminal (aligned columns).
int run_companion(const std::vector<std::string>& args, runtime& ctx, bool terminal);

}  // namespace nodefarm
