// Preloaded into the daemon to stand for a crash or a failing disk at one
// chosen instant: at the Nth call of openat, mkdirat, renameat or linkat
// whose path holds a chosen text, the process is killed outright (SIGKILL,
// as the kernel's OOM killer or a power cut would) or the call fails with
// EIO or ENOSPC; every other call goes through unchanged. The programs the
// daemon starts inherit the preload and are left alone: only nodefarmd is
// struck. Set by the test, never by the daemon:
//   NODEFARM_FAULT_PATH   the text the path must hold
//   NODEFARM_FAULT_AT     which such call (1 for the first)
//   NODEFARM_FAULT        kill, eio or enospc
//   NODEFARM_FAULT_MARK   a file made once the fault was dealt, so that the
//                         test knows it came
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "open_mode.hpp"

extern "C" char* program_invocation_short_name;

namespace {

std::atomic<long> calls{0};

// Whether this call is the one to strike, and then how: 0 to go on.
int strike(const char* path) {
  const char* wanted = std::getenv("NODEFARM_FAULT_PATH");
  if (wanted == nullptr || path == nullptr || std::strstr(path, wanted) == nullptr) return 0;
  if (std::strcmp(program_invocation_short_name, "nodefarmd") != 0) return 0;
  const char* at = std::getenv("NODEFARM_FAULT_AT");
  if (calls.fetch_add(1) + 1 != (at != nullptr ? std::atol(at) : 1)) return 0;
  if (const char* mark = std::getenv("NODEFARM_FAULT_MARK")) {
    // Which process was struck, by its name (the daemon, or a copy of it
    // that renamed itself), and where.
    const int fd = static_cast<int>(
        ::syscall(SYS_openat, AT_FDCWD, mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (fd >= 0) {
      char name[32] = {};
      const int comm = static_cast<int>(
          ::syscall(SYS_openat, AT_FDCWD, "/proc/self/comm", O_RDONLY | O_CLOEXEC, 0));
      const ssize_t got = comm >= 0 ? ::read(comm, name, sizeof name - 1) : 0;
      if (comm >= 0) ::close(comm);
      if (got > 0 && ::write(fd, name, static_cast<std::size_t>(got)) < 0) {
        // The mark itself is what the test waits for; its words are a help.
      }
      if (::write(fd, path, std::strlen(path)) < 0) {
      }
      ::close(fd);
    }
  }
  const char* kind = std::getenv("NODEFARM_FAULT");
  if (kind == nullptr || std::strcmp(kind, "kill") == 0) ::kill(::getpid(), SIGKILL);
  return std::strcmp(kind, "enospc") == 0 ? ENOSPC : EIO;
}

int open_unless_struck(int dir, const char* path, int flags, mode_t mode) {
  if (const int error = strike(path)) {
    errno = error;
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
  return open_unless_struck(dir, path, flags, mode);
}
extern "C" int openat64(int dir, const char* path, int flags, ...) __attribute__((alias("openat")));

extern "C" int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = nodefarm::shims::mode_argument(flags, args);
  va_end(args);
  return open_unless_struck(AT_FDCWD, path, flags, mode);
}
extern "C" int open64(const char* path, int flags, ...) __attribute__((alias("open")));

extern "C" int mkdirat(int dir, const char* path, mode_t mode) {
  if (const int error = strike(path)) {
    errno = error;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_mkdirat, dir, path, mode));
}

extern "C" int mkdir(const char* path, mode_t mode) {
  return mkdirat(AT_FDCWD, path, mode);
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  if (const int error = strike(to)) {
    errno = error;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, 0));
}

extern "C" int rename(const char* from, const char* to) {
  return renameat(AT_FDCWD, from, AT_FDCWD, to);
}

extern "C" int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  if (const int error = strike(to)) {
    errno = error;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_linkat, from_dir, from, to_dir, to, flags));
}
