#include "spawn.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include "report.hpp"

namespace nodefarm {

// A spawn, rather than a copy of the daemon followed by a program start:
// nothing the daemon has buffered can be written twice, and a program that
// can't be started is reported to us instead of vanishing in a child.
pid_t spawn(const command& cmd, const spawn_setup& setup, std::ostream& err) {
  std::vector<char*> argv;
  argv.reserve(cmd.args.size() + 2);
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const std::string& arg : cmd.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  std::vector<char*> env = command_environment();
  const int error = ::posix_spawnp(&pid, cmd.program.c_str(), setup.actions(), setup.attr(),
                                   argv.data(), env.data());
  if (error != 0) {
    emit(err, "Cannot start " + cmd.program + ": " + std::strerror(error) + "\n");
    return -1;
  }
  return pid;
}

unique_fd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return unique_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return unique_fd();
#endif
}

bool open_pipe(unique_fd& read_end, unique_fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end = unique_fd(fds[0]);
  write_end = unique_fd(fds[1]);
  return ::fcntl(fds[0], F_SETFL, O_NONBLOCK) == 0;
}

// The copy keeps none of the daemon's descriptors: above all not its lock,
// which a daemon started again must be able to take while playbooks still
// run.
void close_all_but(std::vector<int> keep) {
  std::vector<int> open_fds;
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(fds)) {
      if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9')
        open_fds.push_back(std::atoi(entry->d_name));
    }
    ::closedir(fds);
  }
  for (const int fd : open_fds) {
    if (fd > 2 && std::find(keep.begin(), keep.end(), fd) == keep.end()) ::close(fd);
  }
}

}  // namespace nodefarm
