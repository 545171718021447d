/*
 * Keeps a second daemon from running by holding a non-blocking flock on one file in the state
 * directory. The directory is made and opened first, the lock file is opened relative to it, and
 * the pid is written only once the flock is held. A loser asks lock_holder for the winner's pid,
 * first from the file's text, then from /proc/locks, and uses it only in its message.
 */
#include "daemon_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "report.hpp"
#include "state_dir.hpp"
#include "sys.hpp"

namespace nodefarm {
namespace {

// "MAJ:MIN:INODE", majors and minors in hex, as /proc/locks writes them.
bool names_file(const std::string& word, const struct stat& status) {
  unsigned major_number = 0, minor_number = 0;
  unsigned long long inode = 0;
  // For "00:2d:5678" this gives major 0, minor 45 and inode 5678, as the inode is in decimal.
  if (std::sscanf(word.c_str(), "%x:%x:%llu", &major_number, &minor_number, &inode) != 3) {
    return false;
  }
  return major_number == major(status.st_dev) && minor_number == minor(status.st_dev) &&
         inode == status.st_ino;
}

}  // namespace

std::optional<long> lock_holder(int fd) {
  char text[32] = {};
  const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
  // An empty file, or one that doesn't start with 1 to 9, falls through to the kernel's table.
  if (got > 0 && text[0] >= '1' && text[0] <= '9') return std::strtol(text, nullptr, 10);
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::nullopt;
  std::istringstream locks(read_proc_file("/proc/locks"));
  std::string line;
  while (std::getline(locks, line)) {
    // "1: FLOCK  ADVISORY  WRITE 1234 00:2d:5678 0 EOF"; waiters have "->".
    std::istringstream words(line);
    std::string id, kind, mode, access, pid, file;
    if (!(words >> id >> kind >> mode >> access >> pid >> file)) continue;
    // A waiter's "->" comes before FLOCK, so it lands in kind and the line is passed over.
    if (kind == "FLOCK" && names_file(file, status)) {
      try {
        return std::stol(pid);
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

unique_fd take_daemon_lock(const settings& config, std::ostream& err) {
  const std::string dir = state_path(config);
  const char* const lock_name = daemon_lock_name();
  const auto fail = [&](const std::string& what) {
    emit(err, "nodefarmd: cannot " + what + ": " + std::strerror(errno) + "\n");
    return unique_fd();
  };
  if (!make_readable_dir(dir)) {
    return fail("make the state directory " + dir);
  }
  const unique_fd dir_fd = open_state_dir(config);
  if (!dir_fd) return fail("open the state directory " + dir);
  // The holder's pid is written in it for the next one to name; a lock
  // file that can only be read (a state directory that has become
  // read-only) still takes the flock.
  unique_fd fd(::openat(dir_fd.get(), lock_name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  // The second try has no O_CREAT, so it succeeds only on a lock file that already exists.
  if (!fd && (errno == EROFS || errno == EACCES)) {
    fd = unique_fd(::openat(dir_fd.get(), lock_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!fd) return fail("open the lock " + dir + "/" + lock_name);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return fail("lock " + dir + "/" + lock_name);
    const std::optional<long> holder = lock_holder(fd.get());
    emit(err, "nodefarmd: another nodefarmd (" +
                  (holder ? "pid " + std::to_string(*holder) : std::string("pid unknown")) +
                  ") holds the drop directory " + config.drop_dir + "; this one stops\n");
    return unique_fd();
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // On a read-only descriptor ftruncate fails and the pid is not written, but the lock is still
  // held and returned.
  if (::ftruncate(fd.get(), 0) == 0) write_all(fd.get(), pid);
  return fd;
}

}  // namespace nodefarm
