// What every run of the daemon or of the companion is given from outside:
// the settings, the clock and the output streams. Defaults are the
// programs' own: the built-in settings, the system clock, the standard
// streams; only the entries (main.cpp, nodefarm.cpp) keep them, and tests
// aim the same code at a scratch tree, a fixed clock and captured streams.
#pragma once

#include <ctime>
#include <functional>
#include <iostream>

#include "settings.hpp"

namespace nodefarm {

// The wall clock as every run reads it: the system's in main, a fixed one
// in tests.
using wall_clock = std::function<std::time_t()>;

struct runtime {
  settings config = builtin_settings;
  wall_clock now = [] { return std::time(nullptr); };
  std::ostream* out = &std::cout;
  std::ostream* err = &std::cerr;
};

}  // namespace nodefarm
