// nodefarm, the command for the people who write descriptions and run
// experiments, and for the operator: every command of `nodefarm --help`,
// each handed to the room of its family (companion_submit, companion_queue,
// companion_status, companion_runs, companion_testbed, doctor). It reads,
// checks and plans with the very code the daemon uses.
#pragma once

#include "companion_side.hpp"

#include <string>
#include <vector>

#include "runtime.hpp"

namespace nodefarm {

// Runs `nodefarm ARGS...` (without the program name) and gives its exit
// status: 0 done, 1 refused or problems found, 2 usage or read error, 3
// (wait) its timeout passed first.
// `terminal` tells whether standard output is a terminal (aligned columns).
int run_companion(const std::vector<std::string>& args, runtime& ctx, bool terminal);

}  // namespace nodefarm
