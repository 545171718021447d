// The drop directory as its experimenters see it: `nodefarm queue` (the
// pending descriptions by start time, then the started) and `cancel` (a
// pending one removed).
#pragma once

#include "companion_side.hpp"

#include "companion_options.hpp"
#include "runtime.hpp"

namespace nodefarm {

int queue_command(const invocation& call, runtime& ctx, bool terminal);
int cancel_command(const invocation& call, runtime& ctx);

}  // namespace nodefarm
