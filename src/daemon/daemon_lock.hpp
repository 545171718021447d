// One daemon per drop directory: two would both deploy every due
// description.
#pragma once

#include "daemon_side.hpp"

#include <iosfwd>
#include <optional>

#include "settings.hpp"
#include "sys.hpp"

namespace nodefarm {

// An exclusive flock on the daemon's lock file in the state directory (made, 0755,
// if missing), held for as long as the descriptor stays open. When another
// process holds it, or it can't be taken, says so in one line on `err` and
// gives an empty descriptor.
unique_fd take_daemon_lock(const settings& config, std::ostream& err);

// The process that holds the flock on the file open at `fd`: the pid it
// wrote there, or where it could not write, as the kernel's lock table tells.
std::optional<long> lock_holder(int fd);

}  // namespace nodefarm
