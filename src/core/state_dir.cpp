/*
 * Turns the names of kept files, subdirectories and records into paths and open descriptors under
 * the state and runtime directories. entry_of and subdir_name hold the fixed names; dir_of opens
 * the directory a kept file is in, and the functions that read, write, append, remove and lock
 * then work relative to that descriptor. Reading and writing take no lock themselves: a caller
 * that reads, changes and writes back a kept file must hold lock_kept's descriptor over all three
 * steps.
 */
#include "state_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace nodefarm {
namespace {

struct kept_entry {
  const char* name;
  std::optional<state_subdir> under;  // none: the state directory itself
  // The most bytes read_kept asks for; write_kept and append_kept don't check it, so a writer has
  // to stay below it by itself.
  std::size_t limit;
  // The file its lock is taken on, beside it; none: its directory.
  const char* lock;
};

// The switch has no default, so that a compiler can warn when a new kept_file has no entry here.
kept_entry entry_of(kept_file which) {
  switch (which) {
    case kept_file::sequence:
      return {"sequence", std::nullopt, 64, "sequence.lock"};
    case kept_file::verdicts:
      return {"verdicts", std::nullopt, 4 * 1024 * 1024, "verdicts.lock"};
    case kept_file::verdict_notices:
      return {"verdict-notices", std::nullopt, 1024 * 1024, "verdict-notices.lock"};
    case kept_file::node_checks:
      return {"node-checks", std::nullopt, 8 * 1024 * 1024, "node-checks.lock"};
    case kept_file::known_nodes:
      return {"known-nodes", std::nullopt, 16 * 1024 * 1024, "known-nodes.lock"};
    case kept_file::metrics:
      // With no lock file, the lock is taken on the state directory itself, which pruned_usage
      // shares: writers of the two wait for each other.
      return {"nodefarmd.prom", std::nullopt, 4 * 1024 * 1024, nullptr};
    case kept_file::drain_marks:
      return {"marks", state_subdir::drains, 1024 * 1024, nullptr};
    case kept_file::pruned_usage:
      return {"pruned-usage", std::nullopt, 64 * 1024 * 1024, nullptr};
    case kept_file::power_events:
      return {"power-events", std::nullopt, 4 * 1024 * 1024, "power-events.lock"};
  }
  // Reached only by a value outside the enumeration.
  return {"", std::nullopt, 0, nullptr};
}

const char* subdir_name(state_subdir which) {
  switch (which) {
    case state_subdir::records:
      return "records";
    case state_subdir::requests:
      return "requests";
    case state_subdir::stop_answers:
      return "stop-answers";
    case state_subdir::drains:
      return "drains";
  }
  return "";
}

constexpr std::string_view record_suffix = ".record";
constexpr std::string_view draft_suffix = ".part";
constexpr std::string_view log_suffix = ".log";

// The directory a kept file is in, made when `make` (the state directory
// only).
unique_fd dir_of(const settings& config, const kept_entry& entry, bool make) {
  // `make` has no effect here: a subdirectory is only opened, so writing the drain marks fails
  // until make_subdir has made drains/.
  if (entry.under) return open_subdir(config, *entry.under);
  return make ? make_state_dir(config) : open_state_dir(config);
}

}  // namespace

std::string state_path(const settings& config) {
  return without_trailing_slash(config.state_dir);
}

std::string subdir_path(const settings& config, state_subdir which) {
  return state_path(config) + "/" + subdir_name(which);
}

std::string kept_path(const settings& config, kept_file which) {
  const kept_entry entry = entry_of(which);
  return (entry.under ? subdir_path(config, *entry.under) : state_path(config)) + "/" + entry.name;
}

unique_fd open_state_dir(const settings& config) {
  return open_directory(state_path(config));
}

unique_fd make_state_dir(const settings& config) {
  if (!make_readable_dir(state_path(config))) return unique_fd();
  return open_state_dir(config);
}

unique_fd open_subdir(const settings& config, state_subdir which) {
  return open_directory(subdir_path(config, which));
}

unique_fd make_subdir(const settings& config, state_subdir which, mode_t mode,
                      std::optional<std::pair<uid_t, gid_t>> owner) {
  // The state directory comes first, since the subdirectory is made and opened relative to its
  // descriptor.
  const unique_fd state = make_state_dir(config);
  if (!state) return unique_fd();
  const char* name = subdir_name(which);
  // Made private first and opened to its mode after, whatever the umask.
  if (::mkdirat(state.get(), name, 0700) != 0 && errno != EEXIST) return unique_fd();
  // O_NOFOLLOW refuses a link found under this name, and from here on the owner and mode are read
  // and changed through the descriptor, so they concern the very directory that is returned.
  unique_fd dir(::openat(state.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (!dir || ::fstat(dir.get(), &status) != 0) return unique_fd();
  // Changed only where it differs, so a caller with no right to give files away still succeeds
  // when the owner is already right.
  if (owner && (status.st_uid != owner->first || status.st_gid != owner->second) &&
      ::fchown(dir.get(), owner->first, owner->second) != 0) {
    return unique_fd();
  }
  // The mask drops the file type bits: a new directory's 040700 becomes 0700, which differs from a
  // wanted 0755 and is changed. An existing directory with another mode is mended the same way.
  if ((status.st_mode & 07777) != mode && ::fchmod(dir.get(), mode) != 0) return unique_fd();
  return dir;
}

bool remove_subdir(const settings& config, state_subdir which) {
  const unique_fd state = open_state_dir(config);
  // AT_REMOVEDIR removes only an empty directory; with anything left in it the call fails and
  // nothing is deleted.
  return state && ::unlinkat(state.get(), subdir_name(which), AT_REMOVEDIR) == 0;
}

std::optional<std::string> read_kept(const settings& config, kept_file which) {
  const kept_entry entry = entry_of(which);
  const unique_fd dir = dir_of(config, entry, false);
  if (!dir) return std::nullopt;
  return read_small_file(dir.get(), entry.name, entry.limit);
}

bool write_kept(const settings& config, kept_file which, std::string_view text) {
  const kept_entry entry = entry_of(which);
  const unique_fd dir = dir_of(config, entry, true);
  return dir && write_whole_at(dir.get(), entry.name, text, 0644);
}

bool append_kept(const settings& config, kept_file which, std::string_view line) {
  const kept_entry entry = entry_of(which);
  const unique_fd dir = dir_of(config, entry, true);
  if (!dir) return false;
  // O_APPEND puts each write at the file's end as it is then, so a line added meanwhile by another
  // process is not overwritten.
  unique_fd fd(::openat(dir.get(), entry.name,
                        O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
  // One write of the whole line: two appenders never interleave within it.
  return fd && write_all(fd.get(), line) && fd.close();
}

bool remove_kept(const settings& config, kept_file which) {
  const kept_entry entry = entry_of(which);
  const unique_fd dir = dir_of(config, entry, false);
  // No directory holds no file either.
  if (!dir) return errno == ENOENT || errno == ENOTDIR;
  // A file already gone counts as success, so removing twice does no harm.
  if (::unlinkat(dir.get(), entry.name, 0) == 0 || errno == ENOENT) return true;
  // A read-only file system refuses even to remove what is not there.
  const int error = errno;
  // Asks whether the name exists at all: where unlinkat said EROFS for a missing file, this says
  // ENOENT and the answer is true. The first error was saved above because this call may overwrite
  // errno, and the caller should see why the removal failed.
  struct stat status {};
  if (::fstatat(dir.get(), entry.name, &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    return true;
  }
  errno = error;
  return false;
}

// The lock is never on the kept file itself: write_kept replaces that file, and a lock on the old
// one would not hold off somebody who opens the new one. Each call opens anew, and flock sets two
// such descriptors against each other even within one process, so a caller that already holds the
// lock and asks again waits for itself forever.
unique_fd lock_kept(const settings& config, kept_file which) {
  const kept_entry entry = entry_of(which);
  unique_fd dir = dir_of(config, entry, true);
  if (!dir) return unique_fd();
  // Either the directory's descriptor is moved out and becomes the lock, or the lock file is
  // opened and the directory closes on return. The lock file is never removed here; its existence
  // says nothing about whether the lock is held.
  unique_fd lock = entry.lock == nullptr
                       ? std::move(dir)
                       : unique_fd(::openat(dir.get(), entry.lock,
                                            O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return unique_fd();
  // Waits without a time limit; a signal that interrupts the wait only starts it again, and any
  // other error gives an invalid descriptor.
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return unique_fd();
  }
  return lock;
}

std::string runtime_path(const settings& config) {
  return without_trailing_slash(config.runtime_dir);
}

const char* control_socket_name() {
  return "control";
}

std::string control_socket_path(const settings& config) {
  return runtime_path(config) + "/" + control_socket_name();
}

unique_fd make_runtime_dir(const settings& config) {
  if (!make_readable_dir(runtime_path(config))) return unique_fd();
  return open_directory(runtime_path(config));
}

namespace {
constexpr char fatal_starts_name[] = "fatal-starts";
constexpr char held_dir_name[] = "held";

// Opened relative to the runtime directory's descriptor, and not through a link; make_held_dir and
// open_held_dir both end here.
unique_fd open_held_dir_in(int runtime) {
  return unique_fd(
      ::openat(runtime, held_dir_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}
}  // namespace

unique_fd make_held_dir(const settings& config) {
  const unique_fd runtime = make_runtime_dir(config);
  if (!runtime) return unique_fd();
  // The mode is given only when the directory is made: unlike make_subdir, this leaves an existing
  // one's mode as it is.
  if (::mkdirat(runtime.get(), held_dir_name, 0700) != 0 && errno != EEXIST) return unique_fd();
  return open_held_dir_in(runtime.get());
}

unique_fd open_held_dir(const settings& config) {
  const unique_fd runtime = open_directory(runtime_path(config));
  return runtime ? open_held_dir_in(runtime.get()) : unique_fd();
}

// Any failure to read a number counts as 0, so the caller needs no error case.
int fatal_starts(const settings& config) {
  const unique_fd dir = open_directory(runtime_path(config));
  const std::string text =
      dir ? read_small_file(dir.get(), fatal_starts_name, 16).value_or("") : std::string();
  try {
    // "3\n" gives 3, "-2" gives 0 and "5000" gives 1000. Empty text, or a number too large for an
    // int, makes stoi throw and gives 0.
    return std::clamp(std::stoi(text), 0, 1000);
  } catch (const std::exception&) {
    return 0;
  }
}

void keep_fatal_starts(const settings& config, int count) {
  const unique_fd dir = make_runtime_dir(config);
  if (!dir) return;
  // No file means 0 to fatal_starts, so forgetting the count is removing it.
  if (count == 0) {
    (void)::unlinkat(dir.get(), fatal_starts_name, 0);
    return;
  }
  // A count that can't be kept only makes the next start come sooner.
  (void)write_whole_at(dir.get(), fatal_starts_name, std::to_string(count) + "\n", 0644);
}

const char* daemon_lock_name() {
  return "nodefarmd.lock";
}

std::string records_dir(const settings& config) {
  return subdir_path(config, state_subdir::records);
}

unique_fd open_records_dir(const settings& config) {
  return open_subdir(config, state_subdir::records);
}

std::string record_file_name(std::string_view stem) {
  return std::string(stem) + std::string(record_suffix);
}

// A draft is not taken for a record, since its name ends in ".part".
bool is_record_file(std::string_view name) {
  return name.ends_with(record_suffix);
}

// "T-exp_7.record" becomes ".T-exp_7.record.part"; is_record_draft must keep recognising what is
// built here.
std::string record_draft_name(std::string_view record_file) {
  return "." + std::string(record_file) + std::string(draft_suffix);
}

bool is_record_draft(std::string_view name) {
  return name.starts_with(".") &&
         name.ends_with(std::string(record_suffix) + std::string(draft_suffix));
}

std::string log_file_name(std::string_view record_file) {
  // The suffix is cut only if present, so "T-exp_7.record" and the bare stem "T-exp_7" both give
  // "T-exp_7.log".
  if (record_file.ends_with(record_suffix)) record_file.remove_suffix(record_suffix.size());
  return std::string(record_file) + std::string(log_suffix);
}

std::string records_file_path(const settings& config, std::string_view name) {
  return records_dir(config) + "/" + std::string(name);
}

}  // namespace nodefarm
