/*
 * Wraps the system calls for files, directories, accounts, /proc and the time zone. Reads run in
 * loops bounded by a limit, and process_start_time rests on read_proc_file, which rests on
 * read_small_file. A file's identity goes from stat through file_id to a line of text and back,
 * and two identities are compared field by field. read_time_zone_once and command_environment
 * share the zone state below: the first puts a TZ into the process's own environment, the second
 * leaves that entry out for child programs.
 */
#include "sys.hpp"

#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <sstream>
#include <vector>

namespace nodefarm {

std::optional<std::string> read_small_file(int dir_fd, const std::string& name, std::size_t limit) {
  // O_NONBLOCK lets the open of a FIFO return at once, so that the type check below can turn it
  // away; O_NOCTTY keeps a terminal opened here from becoming the controlling one.
  const unique_fd fd(
      ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return std::nullopt;
  if (!S_ISREG(status.st_mode)) {
    // fstat succeeded, so errno says nothing yet; the caller is promised a reason.
    errno = EINVAL;
    return std::nullopt;
  }
  std::string text;
  char buffer[65536];
  while (text.size() < limit) {
    // The second bound keeps the text from passing the limit: with a limit of 70000, the first
    // read asks for 65536 bytes and the next for at most 4464.
    const ssize_t got = ::read(fd.get(), buffer, std::min(sizeof buffer, limit - text.size()));
    if (got < 0 && errno == EINTR) continue;
    // The end of the file and a read error both end the loop, and what was read until then is
    // returned.
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

namespace {

// Up to `limit` bytes of `fd` from `at`, by position.
std::string read_from(int fd, off_t at, std::size_t limit) {
  std::string text;
  char buffer[65536];
  while (text.size() < limit) {
    // pread leaves the descriptor's own offset alone, which other holders of the same open file
    // may depend on, so the position is carried in `at`.
    const ssize_t got = ::pread(fd, buffer, std::min(sizeof buffer, limit - text.size()), at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    at += got;
  }
  return text;
}

}  // namespace

std::string read_head(int fd, std::size_t limit) {
  return read_from(fd, 0, limit);
}

std::string read_tail(int fd, std::size_t limit) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return {};
  const auto size = static_cast<std::size_t>(status.st_size);
  // A file of 100 bytes with a limit of 30 is read from byte 70; one no longer than the limit is
  // read from its start. The comparison comes before the subtraction because the sizes are
  // unsigned and would wrap around.
  return read_from(fd, static_cast<off_t>(size > limit ? size - limit : 0), limit);
}

std::string read_proc_file(const std::string& path) {
  // A process that is gone gives an empty string, just as an empty file does; callers find nothing
  // to parse in either.
  return read_small_file(AT_FDCWD, path, 65536).value_or("");
}

std::optional<unsigned long long> process_start_time(long pid, bool ended_too) {
  const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name may itself hold spaces and parentheses, as in "42 (a) b) S 1", so the fields
  // are counted from the last parenthesis, not the first.
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(paren + 1));
  std::string field;
  // After "pid (comm)", the state is field 3; the start time is field 22.
  for (int index = 3; fields >> field; ++index) {
    if (index == 3 && field == "Z" && !ended_too) return std::nullopt;  // ended, not collected
    if (index == 22) {
      try {
        return std::stoull(field);
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

bool make_readable_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0) {
    // Whatever the daemon's umask: experimenters read their records.
    return ::chmod(path.c_str(), 0755) == 0;
  }
  // A directory that was there before keeps the mode it has; only one made here is set to 0755.
  return errno == EEXIST;
}

bool listed_as_regular_file(int dir_fd, const char* name, unsigned char listed_type) {
  if (listed_type != DT_UNKNOWN) return listed_type == DT_REG;
  // Some file systems leave the type to be asked for.
  struct stat status {};
  return ::fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode);
}

bool for_each_regular_file(int dir_fd, const std::function<bool(const std::string&)>& each) {
  // closedir closes the descriptor its listing was made from, so the listing gets a duplicate and
  // the caller's dir_fd stays open.
  const int listing_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  const unique_dir listing(listing_fd >= 0 ? ::fdopendir(listing_fd) : nullptr);
  if (!listing) {
    // A failed fdopendir does not take the descriptor over, so it is still this function's to
    // close.
    if (listing_fd >= 0) ::close(listing_fd);
    return false;
  }
  while (const dirent* entry = ::readdir(listing.get())) {
    if (!listed_as_regular_file(dir_fd, entry->d_name, entry->d_type)) continue;
    if (!each(entry->d_name)) break;
  }
  return true;
}

std::string account_name(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A lookup that fails and an account that does not exist end alike: the uid is given as digits.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_name) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

file_id identify(const struct stat& status) {
  return {static_cast<unsigned long long>(status.st_dev),
          static_cast<unsigned long long>(status.st_ino), static_cast<long long>(status.st_size),
          status.st_mtim, status.st_ctim};
}

std::string file_identity(const file_id& id) {
  // The nanoseconds are written without leading zeros, so 5 s and 7 ns become "5.7". This is not a
  // decimal fraction: read_file_identity reads both sides of the dot as whole numbers and gets 5
  // and 7 back.
  const auto time = [](const timespec& at) {
    return std::to_string(at.tv_sec) + "." + std::to_string(at.tv_nsec);
  };
  return std::to_string(id.device) + " " + std::to_string(id.inode) + " " +
         std::to_string(id.size) + " " + time(id.modified) + " " + time(id.changed);
}

std::string file_identity(const struct stat& status) {
  return file_identity(identify(status));
}

std::optional<file_id> read_file_identity(std::string_view text) {
  file_id id;
  long long modified = 0, modified_ns = 0, changed = 0, changed_ns = 0;
  char end = 0;
  const std::string copy(text);
  // Seven conversions are the seven numbers. The closing %c matches only if something follows
  // them, which makes the count eight, so trailing text is refused as surely as a missing field.
  if (std::sscanf(copy.c_str(), "%llu %llu %lld %lld.%lld %lld.%lld%c", &id.device, &id.inode,
                  &id.size, &modified, &modified_ns, &changed, &changed_ns, &end) != 7) {
    return std::nullopt;
  }
  id.modified = {static_cast<std::time_t>(modified), static_cast<long>(modified_ns)};
  id.changed = {static_cast<std::time_t>(changed), static_cast<long>(changed_ns)};
  return id;
}

bool same_inode(const file_id& a, const file_id& b) {
  return a.device == b.device && a.inode == b.inode;
}

bool same_text(const file_id& a, const file_id& b) {
  // The status change time is left out on purpose, since a rename or a chmod moves it without
  // touching the text.
  return same_inode(a, b) && a.size == b.size && a.modified.tv_sec == b.modified.tv_sec &&
         a.modified.tv_nsec == b.modified.tv_nsec;
}

unique_fd reopen_for_append(int fd) {
  // Opening through /proc makes a new open file with its own offset and flags, where dup would
  // share both with `fd`.
  return unique_fd(
      ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
}

unique_fd open_directory(const std::string& path) {
  return unique_fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::string random_word(std::size_t length) {
  static std::mt19937_64 generator{std::random_device{}()};
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string word;
  // The array's size counts its closing NUL, so one is taken off to keep that out of the word.
  for (std::size_t i = 0; i < length; ++i) word += letters[generator() % (sizeof letters - 1)];
  return word;
}

bool write_whole_at(int dir_fd, const std::string& name, std::string_view text, mode_t mode) {
  // The temporary lies in the same directory, so the rename stays within one file system and can
  // replace the old file in one step.
  const std::string temporary = "." + name + ".new";
  // Made afresh, never opened as it is: in a directory another account may
  // write (the node exporter's), a FIFO planted there would hang the
  // daemon's open, and a link would be written through. What lies there
  // (that, or a temporary a crash left) is removed first.
  constexpr int fresh = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  unique_fd fd(::openat(dir_fd, temporary.c_str(), fresh, mode));
  // One removal and one more try: if something takes the name again in between, the call fails
  // instead of looping.
  if (!fd && errno == EEXIST && ::unlinkat(dir_fd, temporary.c_str(), 0) == 0) {
    fd = unique_fd(::openat(dir_fd, temporary.c_str(), fresh, mode));
  }
  if (!fd) return false;
  // The order matters: the mode is set again because the umask may have narrowed it at the open,
  // and text and mode are synced before the rename can make them visible. The first step to fail
  // skips the rest.
  const bool written = write_all(fd.get(), text) && ::fchmod(fd.get(), mode) == 0 &&
                       ::fsync(fd.get()) == 0 && fd.close();
  if (!written || ::renameat(dir_fd, temporary.c_str(), dir_fd, name.c_str()) != 0) {
    // The unlink may overwrite errno, and the caller is to see why the write or the rename failed.
    const int error = errno;
    ::unlinkat(dir_fd, temporary.c_str(), 0);
    errno = error;
    return false;
  }
  ::fsync(dir_fd);
  return true;
}

namespace {

// The value also serves as a mark: both functions that use it compare a TZ with this very text to
// tell their own setting from one given from outside.
constexpr char pinned_zone[] = ":/etc/localtime";
bool zone_pinned = false;  // TZ is read_time_zone_once's
std::string zone_seen;     // the link and the file as last read

std::string zone_signature() {
  struct stat link {
  }, file{};
  std::string seen;
  // lstat notices a link pointed at another zone, stat a zone file rewritten behind the same link.
  // Whatever is missing counts as "-;", so its appearing later is a change too.
  for (const auto& [status, found] : {std::pair{&link, ::lstat("/etc/localtime", &link) == 0},
                                      std::pair{&file, ::stat("/etc/localtime", &file) == 0}}) {
    seen += found ? std::to_string(status->st_dev) + ":" + std::to_string(status->st_ino) + ":" +
                        std::to_string(status->st_mtim.tv_sec) + "." +
                        std::to_string(status->st_mtim.tv_nsec) + ":" +
                        std::to_string(status->st_ctim.tv_sec) + "." +
                        std::to_string(status->st_ctim.tv_nsec) + ";"
                  : "-;";
  }
  return seen;
}

}  // namespace

void read_time_zone_once() {
  const char* given = std::getenv("TZ");
  // A TZ that differs from the pinned one, or that was there before any pinning, is someone
  // else's: it stays, and the pin is given up so that command_environment passes it on.
  if (given != nullptr && !(zone_pinned && std::strcmp(given, pinned_zone) == 0)) {
    zone_pinned = false;
    return;
  }
  // Taken before the zone is read: a change that falls between the two shows as a different
  // signature at the next call and is read then.
  const std::string seen = zone_signature();
  // Pinned and unchanged, unless someone unset it meanwhile.
  if (zone_pinned && given != nullptr && seen == zone_seen) return;
  // Unset, the zone is read from /etc/localtime again; set to that very
  // file, the C library takes it as read and looks no more.
  ::unsetenv("TZ");
  ::tzset();
  ::setenv("TZ", pinned_zone, 1);
  ::tzset();
  zone_pinned = true;
  zone_seen = seen;
}

// The pointers lead into the process's own environment, not to copies, so the list must be used
// before anything sets or unsets a variable.
std::vector<char*> command_environment() {
  std::vector<char*> env;
  const std::string own = std::string("TZ=") + pinned_zone;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (zone_pinned && own == *entry) continue;
    // What systemd gave the service is the daemon's alone: a command that
    // speaks sd_notify must not speak for the service.
    const std::string_view variable(*entry);
    if (variable.starts_with("NOTIFY_SOCKET=") || variable.starts_with("WATCHDOG_PID=") ||
        variable.starts_with("WATCHDOG_USEC=")) {
      continue;
    }
    env.push_back(*entry);
  }
  // exec and its kin find the end of the list by this null pointer.
  env.push_back(nullptr);
  return env;
}

}  // namespace nodefarm
