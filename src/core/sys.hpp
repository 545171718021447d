// The system at the bottom: owners for the handles the daemon opens (so
// that every path out of a function closes what it opened), whole writes,
// bounded reads of small files, /proc, and directories experimenters can
// read.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nodefarm {

class unique_fd {
 public:
  explicit unique_fd(int fd = -1) : fd_(fd) {}
  unique_fd(unique_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now and tells whether the close succeeded: a failed close can be
  // the first sign that written data never reached the disk.
  bool close() { return ::close(std::exchange(fd_, -1)) == 0; }
  // Hands the descriptor to whoever closes it from now on.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

 private:
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  int fd_;
};

class unique_dir {
 public:
  explicit unique_dir(DIR* dir) : dir_(dir) {}
  unique_dir(const unique_dir&) = delete;
  unique_dir& operator=(const unique_dir&) = delete;
  ~unique_dir() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  DIR* get() const { return dir_; }
  explicit operator bool() const { return dir_ != nullptr; }

 private:
  DIR* dir_;
};

// Writes all of `data`, however many calls it takes; false (with errno) on
// the first failure, a full disk among them.
inline bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// A new descriptor that appends to the file `fd` is open on, whatever
// `fd`'s own offset (the way to append to a memory file that several
// processes share); invalid (with errno) when /proc can't give one.
unique_fd reopen_for_append(int fd);

// The regular file `name` of the directory `dir_fd` (or a path, with
// AT_FDCWD), never through a link or blocking on a FIFO, read up to
// `limit` bytes: what is past it is not read. nullopt (with errno) when it
// can't be opened or is not a regular file.
std::optional<std::string> read_small_file(int dir_fd, const std::string& name, std::size_t limit);

// The first `limit` bytes (at most) of the open file `fd`, read by
// position, whatever its offset.
std::string read_head(int fd, std::size_t limit);

// The last `limit` bytes (at most) of the open regular file `fd`, read by
// position: what a file kept growing to is where its end is.
std::string read_tail(int fd, std::size_t limit);

// A small file of /proc, read with plain reads: a process may end while its
// file is read, and that must give what was read (or nothing), never an
// exception. At most 64 KiB.
std::string read_proc_file(const std::string& path);

// The start time of process `pid` (field 22 of /proc/PID/stat), which tells
// it from a later process given the same pid; nullopt when it is gone (or,
// unless `ended_too`, has ended and waits to be collected).
std::optional<unsigned long long> process_start_time(long pid, bool ended_too = false);

// Whether a listed entry of the directory `dir_fd` is a regular file: the
// type the listing reports, or where it reports none (DT_UNKNOWN), the entry
// itself asked without following a link.
bool listed_as_regular_file(int dir_fd, const char* name, unsigned char listed_type);

// Calls `each` with every regular file's name, in the listing's order,
// until it answers false. false (with errno) when it can't be listed.
bool for_each_regular_file(int dir_fd, const std::function<bool(const std::string&)>& each);

// The account name of `uid`, or the number where it has none.
std::string account_name(uid_t uid);

// A file as the daemon's records name it: device, inode, size, modification
// and status change times. A rewrite or a replacement changes them, and so
// does a rename: a file renamed NAME.started and back again is deployed
// again, as its owner meant, where one whose rename failed is not.
struct file_id {
  unsigned long long device = 0, inode = 0;
  long long size = 0;
  timespec modified{}, changed{};
};
[[nodiscard]] file_id identify(const struct stat& status);
// As records, verdicts and the known nodes keep it ("DEV INO SIZE S.NS S.NS"),
// and read back (nullopt: not one).
[[nodiscard]] std::string file_identity(const file_id& id);
[[nodiscard]] std::string file_identity(const struct stat& status);
[[nodiscard]] std::optional<file_id> read_file_identity(std::string_view text);
// The same inode, whatever was done to it since.
[[nodiscard]] bool same_inode(const file_id& a, const file_id& b);
// The same file with the same text, as far as its size and modification
// time tell: a rename or a chmod since does not matter.
[[nodiscard]] bool same_text(const file_id& a, const file_id& b);

// Replaces `name` in the directory `dir_fd` with `text` whole: written to a
// temporary file beside it, synced, and renamed over it, so that a reader or
// a crash sees the old text or the new, never a part; whatever lies at the
// temporary's name (a FIFO or a link someone planted) is removed, never
// opened. false (with errno) when any step fails; the old text then stays.
bool write_whole_at(int dir_fd, const std::string& name, std::string_view text, mode_t mode);

// `length` letters and digits, unpredictable: names the daemon makes in a
// directory where others may have made names before.
std::string random_word(std::size_t length);

// The directory at `path`, opened for reading, never through a link.
unique_fd open_directory(const std::string& path);

// Makes the directory (0755, whatever the umask) unless it exists; false
// with errno when it can't.
bool make_readable_dir(const std::string& path);

// The local time zone read once per call instead of at every conversion:
// the C library, with TZ unset, looks /etc/localtime up again at each
// mktime. It is read again when the link or the file changed since the last
// call. A TZ the process was given is left as it is.
void read_time_zone_once();

// The environment for the programs the daemon starts: its own, without the
// TZ that read_time_zone_once set, so that they get what they got before.
std::vector<char*> command_environment();

}  // namespace nodefarm
