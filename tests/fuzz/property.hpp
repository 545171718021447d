// What every fuzzer does when a property it checks does not hold: says
// which, and aborts, so that libFuzzer keeps the input.
#pragma once

#include <cstdlib>

namespace fuzzing {

[[noreturn]] inline void violated(const char* property) {
  __builtin_printf("property violated: %s\n", property);
  std::abort();
}

inline void require(bool holds, const char* property) {
  if (!holds) violated(property);
}

}  // namespace fuzzing
