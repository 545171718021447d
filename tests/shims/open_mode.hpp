// What a preloaded open or openat was given as its third argument: the
// mode, present only when the call may make a file.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdarg>

namespace nodefarm::shims {

inline mode_t mode_argument(int flags, va_list args) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

}  // namespace nodefarm::shims
