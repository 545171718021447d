// Starting one program: the one spawn every command of the daemon goes
// through, in a session of its own with the default signals, and the
// descriptors it is handed or kept from.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <iosfwd>
#include <string>
#include <vector>

#include "sys.hpp"

namespace nodefarm {

// A program looked up in the search path, and its arguments, each handed to
// it unaltered: no shell stands in between.
struct command {
  std::string program;
  std::vector<std::string> args;

  bool operator==(const command&) const = default;
};

// How a program is spawned: a session (and so a group) of its own, the
// signals the daemon ignores back to their defaults, and the descriptors
// it is given in place of the daemon's.
class spawn_setup {
 public:
  spawn_setup() {
    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_init(&actions_);
    // A session (and so a group) of its own: the daemon's terminal, when it
    // has one, sends it nothing, and where there are no cgroups its session
    // is how what it started is found again. The signals the daemon's
    // processes ignore are the defaults again in the command.
    sigset_t defaults;
    ::sigemptyset(&defaults);
    for (const int signal : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP}) {
      ::sigaddset(&defaults, signal);
    }
    ::posix_spawnattr_setsigdefault(&attr_, &defaults);
    // Nor is a signal blocked in it that the spawning thread blocks (the
    // web view's page builder blocks all).
    sigset_t none;
    ::sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    ::posix_spawnattr_setflags(&attr_,
                               POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~spawn_setup() {
    ::posix_spawnattr_destroy(&attr_);
    ::posix_spawn_file_actions_destroy(&actions_);
  }
  spawn_setup(const spawn_setup&) = delete;
  spawn_setup& operator=(const spawn_setup&) = delete;
  // false when it can't be arranged: the command must then not run on the
  // daemon's own streams.
  bool redirect(int from, int to) {
    const int error = ::posix_spawn_file_actions_adddup2(&actions_, from, to);
    if (error != 0) errno = error;
    return error == 0;
  }
  // Standard input of its own, /dev/null, not the daemon's: one shared with
  // the daemon's other commands is one open file, whose flags each of them
  // changes for all. ssh makes it non-blocking while it runs, and Ansible
  // then refuses to start ("Ansible requires blocking IO on stdin").
  [[nodiscard]] bool own_null_input() {
    const int error =
        ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (error != 0) errno = error;
    return error == 0;
  }
  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// `cmd` started as `setup` says, with the environment the daemon gives its
// commands; -1 when it can't be, said on `err` ("Cannot start PROGRAM:
// REASON").
pid_t spawn(const command& cmd, const spawn_setup& setup, std::ostream& err);

// A descriptor that becomes readable when process `pid` ends; invalid on a
// kernel without pidfds, whose callers then ask by polling.
unique_fd open_pidfd(pid_t pid);

// A pipe, both ends closed on exec and the reading end non-blocking.
bool open_pipe(unique_fd& read_end, unique_fd& write_end);

// Closes every descriptor of this process but the standard streams and
// `keep`: for a copy of the daemon, which must hold none of its files.
void close_all_but(std::vector<int> keep);

}  // namespace nodefarm
