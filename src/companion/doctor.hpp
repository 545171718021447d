// `nodefarm doctor`: the operator's setup that the README describes, each
// part checked and reported in one line: ok, or what is wrong and the
// command that mends it. Checks that only root can make say so.
#pragma once

#include "companion_side.hpp"

#include <iosfwd>
#include <string>
#include <vector>

#include "runtime.hpp"

namespace nodefarm {

struct checkup {
  // A warning is said with its fix but fails nothing: a setup that works,
  // though not as well as it could, or not yet.
  enum class outcome { ok, problem, warning, skipped };
  std::string what;
  outcome result = outcome::ok;
  std::string detail;
  std::string fix;  // a command that mends it, for a problem
};

// Every check, in the README's order.
std::vector<checkup> check_setup(runtime& ctx);

// "ok       WHAT: DETAIL", "problem  WHAT: DETAIL (fix: FIX)",
// "warning  WHAT: DETAIL (fix: FIX)", "skipped  WHAT: DETAIL".
std::string checkup_line(const checkup& check);

// 0 when no check found a problem (warnings and skipped ones aside), 1
// otherwise.
int doctor(runtime& ctx, bool json);

}  // namespace nodefarm
