// Preloaded into a program to stand for a file system without O_TMPFILE
// (as some network and FUSE file systems are): every open that asks for an
// unnamed file fails with EOPNOTSUPP, as the kernel answers there, and every
// other open goes through unchanged.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>

#include "open_mode.hpp"

namespace {

int open_unless_unnamed(int dir, const char* path, int flags, mode_t mode) {
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_openat, dir, path, flags, mode));
}

}  // namespace

extern "C" int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = nodefarm::shims::mode_argument(flags, args);
  va_end(args);
  return open_unless_unnamed(dir, path, flags, mode);
}

// The same function under its large-file name, which glibc's headers may
// pick instead.
extern "C" int openat64(int dir, const char* path, int flags, ...) __attribute__((alias("openat")));
