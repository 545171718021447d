// The description on its way in: `nodefarm check` (how the daemon would
// read, refuse or deploy a file, with warnings and booking conflicts),
// `submit` (checked, then put into the drop directory all at once) and
// `retry` (a deployment's description again, for the nodes that failed).
#pragma once

#include "companion_side.hpp"

#include "companion_options.hpp"
#include "runtime.hpp"

namespace nodefarm {

// 0 every file would be deployed as meant, 1 a problem found, 2 a read
// error.
int check_command(const invocation& call, runtime& ctx);
// 0 submitted, 1 refused (a problem, or a conflict without --force), 2 a
// read or usage error.
int submit_command(const invocation& call, runtime& ctx);
int retry_command(const invocation& call, runtime& ctx);

}  // namespace nodefarm
