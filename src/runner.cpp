#include "runner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>

#include "contain.hpp"
#include "report.hpp"
#include "sys.hpp"

namespace nodefarm {
namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

volatile std::sig_atomic_t stop_flag = 0;

void on_stop_signal(int) {
  stop_flag = 1;
}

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
    ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);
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
  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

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

// Output of one command, relayed whole lines at a time; a line without end
// is cut at this length so that a command can't make the daemon hold more.
constexpr std::size_t longest_line = 64 * 1024;

struct relayed_stream {
  unique_fd fd;
  std::ostream* to = nullptr;
  std::string partial;
  std::string* kept = nullptr;  // a copy of the first lines, up to `keep_limit`
  std::size_t keep_limit = 0;

  void pass(std::string_view line) {
    emit(*to, line);
    if (kept && kept->size() < keep_limit) kept->append(line.substr(0, keep_limit - kept->size()));
  }
  void pass_lines(bool at_end) {
    std::size_t start = 0;
    for (auto newline = partial.find('\n'); newline != std::string::npos;
         newline = partial.find('\n', start)) {
      pass(std::string_view(partial).substr(start, newline + 1 - start));
      start = newline + 1;
    }
    partial.erase(0, start);
    if (!partial.empty() && (at_end || partial.size() >= longest_line)) {
      pass(partial + "\n");
      partial.clear();
    }
  }
  // Reads what is there now; at the end, everything up to end of file is
  // not waited for (a grandchild may hold the pipe open).
  void drain(bool at_end) {
    if (!fd) return;
    char buffer[8192];
    while (true) {
      const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
      if (got > 0) {
        partial.append(buffer, static_cast<std::size_t>(got));
        if (partial.size() >= longest_line) pass_lines(false);
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got == 0) at_end = true;
      break;
    }
    pass_lines(at_end);
    if (at_end) fd = unique_fd();
  }
};

struct running_command {
  std::size_t index = 0;  // in the pool's order of adding
  pid_t pid = -1;
  cage box;  // the command and everything it starts
  unique_fd pidfd;
  relayed_stream out, err;
  clock_type::time_point deadline;
  std::optional<clock_type::time_point> kill_at;  // SIGTERM sent; SIGKILL then
};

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

// What a pipe surely holds without a reader.
constexpr std::size_t max_input = 60 * 1024;

std::unique_ptr<running_command> start_one(const command& cmd, std::size_t index,
                                           const foreground_options& options,
                                           const std::string& cage_name, std::string* kept,
                                           std::ostream& err) {
  auto run = std::make_unique<running_command>();
  run->index = index;
  spawn_setup setup;
  unique_fd out_write, err_write;
  if (options.out != nullptr && options.err != nullptr) {
    if (!open_pipe(run->out.fd, out_write) || !open_pipe(run->err.fd, err_write)) {
      emit(err, "Cannot start " + cmd.program + ": " + std::strerror(errno) + "\n");
      return nullptr;
    }
    run->out.to = options.out;
    run->err.to = options.err;
    if (kept != nullptr) {
      run->out.kept = run->err.kept = kept;
      run->out.keep_limit = run->err.keep_limit = options.keep_limit;
    }
    if (!setup.redirect(out_write.get(), STDOUT_FILENO) ||
        !setup.redirect(err_write.get(), STDERR_FILENO)) {
      emit(err, "Cannot start " + cmd.program + ": " + std::strerror(errno) + "\n");
      return nullptr;
    }
  }
  // What the command reads: written whole before it starts, so it must fit
  // into the pipe.
  unique_fd input_read, input_write;
  if (options.input) {
    if (options.input->size() > max_input || !open_pipe(input_read, input_write) ||
        ::fcntl(input_read.get(), F_SETFL, 0) != 0 ||
        !write_all(input_write.get(), *options.input) || !input_write.close() ||
        !setup.redirect(input_read.get(), STDIN_FILENO)) {
      emit(err, "Cannot start " + cmd.program + ": " +
                    (options.input->size() > max_input ? std::string("its input is too large")
                                                       : std::string(std::strerror(errno))) +
                    "\n");
      return nullptr;
    }
  }
  static const containment none;
  const containment& where = options.contain != nullptr ? *options.contain : none;
  run->box = cage::make(where, cage_name);
  run->pid = run->box.start_inside(where, [&] { return spawn(cmd, setup, err); });
  if (run->pid < 0) {
    run->box.remove();
    return nullptr;
  }
  run->pidfd = open_pidfd(run->pid);
  const auto limit = options.time_limit;
  run->deadline = limit >= milliseconds(std::chrono::hours(24 * 365 * 100))
                      ? clock_type::time_point::max()
                      : clock_type::now() + limit;
  return run;
}

void send_term(running_command& run, clock_type::time_point now, milliseconds grace) {
  if (run.kill_at) return;
  run.box.signal_all(SIGTERM);
  run.kill_at = now + grace;
}

// The poll's wait: until the next deadline, but never longer than a second
// so that a stop request is seen; without pidfds, ends are only found by
// asking, so then a short tick.
int poll_timeout(const std::vector<std::unique_ptr<running_command>>& active,
                 clock_type::time_point now) {
  milliseconds wait = std::chrono::seconds(1);
  for (const auto& run : active) {
    if (!run->pidfd) wait = std::min(wait, milliseconds(20));
    const auto next = run->kill_at.value_or(run->deadline);
    if (next != clock_type::time_point::max()) {
      wait = std::min(
          wait, std::max(milliseconds(0),
                         std::chrono::duration_cast<milliseconds>(next - now) + milliseconds(1)));
    }
  }
  return static_cast<int>(wait.count());
}

void wait_for_something(std::vector<std::unique_ptr<running_command>>& active) {
  std::vector<pollfd> fds;
  for (const auto& run : active) {
    if (run->pidfd) fds.push_back(pollfd{run->pidfd.get(), POLLIN, 0});
    if (run->out.fd) fds.push_back(pollfd{run->out.fd.get(), POLLIN, 0});
    if (run->err.fd) fds.push_back(pollfd{run->err.fd.get(), POLLIN, 0});
  }
  ::poll(fds.data(), fds.size(), poll_timeout(active, clock_type::now()));
}

// Whether the command has ended; if so its outcome is filled in.
bool collect_if_ended(running_command& run, command_outcome& outcome,
                      const foreground_options& options) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(run.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
      info.si_pid == 0) {
    return false;
  }
  // Whatever the command left after a time limit or a stop goes too, in
  // whatever session or group it put itself.
  if (run.kill_at) run.box.kill_all(std::chrono::seconds(2));
  int status = 0;
  while (::waitpid(run.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!run.kill_at && !options.leftovers_cage.empty() && options.contain != nullptr) {
    run.box.hand_over(*options.contain, options.leftovers_cage);
  }
  run.box.remove();
  outcome.wait_status = status;
  run.out.drain(true);
  run.err.drain(true);
  return true;
}

// The waiting process keeps only the standard streams, the record, the log
// and its pipe to the daemon: above all not the daemon's lock, which a
// daemon started again must be able to take while playbooks still run.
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

// A command's log as the waiting process follows it: what it gains is
// copied on to the daemon's output, its first `head` bytes as they come and
// its last `tail` at its end; in the file itself what lies between is cut
// out (its blocks given back, a hole left where it was), so that a command
// printing without end fills neither the state directory nor the journal.
class log_follower {
 public:
  log_follower(int log_fd, const background_keeping& keeping)
      : write_fd_(log_fd),
        read_(log_fd >= 0 ? ::open(("/proc/self/fd/" + std::to_string(log_fd)).c_str(),
                                   O_RDONLY | O_CLOEXEC)
                          : -1),
        head_(static_cast<off_t>(keeping.log_head)),
        tail_(static_cast<off_t>(keeping.log_tail)),
        label_(keeping.label) {}

  explicit operator bool() const { return static_cast<bool>(read_); }

  void follow() {
    const off_t size = size_now();
    if (offset_ < head_) copy(offset_, std::min(size, head_));
    // Past the head nothing is copied until the end.
    offset_ = std::max(offset_, size);
    trim(size, tail_ + slack);
  }

  // The rest, once the command ended; how many bytes were cut out.
  off_t finish() {
    follow();
    const off_t size = size_now();
    trim(size, 0);
    if (size > head_) {
      const off_t from = std::max(head_, size - tail_);
      if (from > head_) {
        write_all(STDOUT_FILENO, std::string(ends_line_ ? "" : "\n") + "--- " + label_ + ": " +
                                     std::to_string(from - head_) +
                                     " bytes of the playbook's output not copied here (nodefarm "
                                     "status --log keeps its first and last part) ---\n");
      }
      copy(from, size);
    }
    return cut_to_ > head_ ? cut_to_ - head_ : 0;
  }

 private:
  // Punched only a block apart and well past the head, so that the file
  // system has whole blocks to give back.
  static constexpr off_t block = 4096;
  static constexpr off_t slack = 1024 * 1024;

  off_t size_now() const {
    struct stat status {};
    return ::fstat(read_.get(), &status) == 0 ? status.st_size : 0;
  }

  void copy(off_t from, off_t to) {
    char buffer[8192];
    while (from < to) {
      const ssize_t got =
          ::pread(read_.get(), buffer,
                  static_cast<std::size_t>(std::min<off_t>(sizeof buffer, to - from)), from);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      from += got;
      write_all(STDOUT_FILENO, std::string_view(buffer, static_cast<std::size_t>(got)));
      ends_line_ = buffer[got - 1] == '\n';
    }
  }

  void trim(off_t size, off_t beyond) {
    if (size - head_ - tail_ <= beyond || cut_failed_) return;
    const off_t from = (head_ + block - 1) / block * block;
    const off_t to = (size - tail_) / block * block;
    if (to <= std::max(from, cut_to_)) return;
    if (::fallocate(write_fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, to - from) != 0) {
      cut_failed_ = true;
      write_all(STDERR_FILENO, label_ + ": the playbook's log can't be cut (" +
                                   std::strerror(errno) + "): it keeps all of its output\n");
      return;
    }
    cut_to_ = to;
  }

  int write_fd_;
  unique_fd read_;
  off_t head_, tail_;
  std::string label_;
  off_t offset_ = 0;
  off_t cut_to_ = 0;
  bool cut_failed_ = false;
  bool ends_line_ = true;  // what was copied last ends a line
};

// Waits for the command, following its log (when it has one); its wait
// status, and what was cut out of its log in `cut`.
int follow_until_end(pid_t pid, int log_fd, const background_keeping& keeping, off_t& cut) {
  const unique_fd pidfd = open_pidfd(pid);
  log_follower log(log_fd, keeping);
  while (true) {
    pollfd ended_fd{pidfd.get(), POLLIN, 0};
    ::poll(&ended_fd, pidfd ? 1 : 0, log ? 200 : (pidfd ? -1 : 50));
    if (log) log.follow();
    int status = 0;
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) {
      if (log) cut = log.finish();
      return status;
    }
    if (ended < 0 && errno != EINTR) return -1;
  }
}

// Whether the log can take the playbook's output: on a full disk the
// playbook would fail at its first line, so it then writes where the
// daemon's own output goes instead.
bool log_has_room(int log_fd) {
  constexpr off_t reserved = 1024 * 1024;
  return log_fd >= 0 && ::fallocate(log_fd, FALLOC_FL_KEEP_SIZE, 0, reserved) == 0;
}

[[noreturn]] void end_as(int status) {
  if (WIFSIGNALED(status)) {
    ::signal(WTERMSIG(status), SIG_DFL);
    sigset_t only;
    ::sigemptyset(&only);
    ::sigaddset(&only, WTERMSIG(status));
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(WTERMSIG(status));
    ::_exit(128 + WTERMSIG(status));
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// The process between the daemon and a background command: it never
// returns into the daemon's logic and ends without flushing anything the
// daemon had buffered.
[[noreturn]] void wait_in_background(const command& cmd, const background_keeping& keeping,
                                     int tell) noexcept {
  // Nothing of the daemon's may go on in this process: whatever goes wrong
  // here ends it, rather than unwinding into a second poller.
  try {
    // Its own session, deaf to the terminal and to a reader that went away:
    // a Ctrl-C for the daemon, or a journal restarted, must not end the
    // process that keeps the playbook's record.
    ::setsid();
    for (const int signal : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTSTP}) ::signal(signal, SIG_IGN);
    ::signal(SIGTERM, SIG_DFL);
    ::prctl(PR_SET_NAME, "nodefarmd-wait", 0, 0, 0);
    std::vector<int> keep = keeping.keep_fds;
    keep.push_back(keeping.log_fd);
    keep.push_back(tell);
    close_all_but(keep);
    // The playbook writes into its log itself: the waiting process only
    // follows it, and its end can never end the playbook.
    const bool logged = log_has_room(keeping.log_fd);
    spawn_setup setup;
    if (logged && (!setup.redirect(keeping.log_fd, STDOUT_FILENO) ||
                   !setup.redirect(keeping.log_fd, STDERR_FILENO))) {
      ::_exit(127);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(cmd.program.c_str()));
    for (const std::string& arg : cmd.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::string refused;
    const containment where = playbook_scope(keeping.contain, keeping.cage_name, refused);
    if (!refused.empty()) {
      emit(std::cerr, keeping.label + ": no systemd scope for its playbook (" + refused +
                          "): it stays in the service's cgroup\n");
    }
    cage box = cage::make(where, keeping.cage_name);
    int error = 0;
    std::vector<char*> env = command_environment();
    const pid_t pid = box.start_inside(where, [&]() -> pid_t {
      pid_t started = -1;
      error = ::posix_spawnp(&started, cmd.program.c_str(), setup.actions(), setup.attr(),
                             argv.data(), env.data());
      return error == 0 ? started : -1;
    });
    if (error != 0) box.remove();
    if (keeping.started) {
      keeping.started(error == 0 ? std::optional<pid_t>(pid) : std::nullopt, box.path());
    }
    write_all(tell, std::string_view(reinterpret_cast<const char*>(&error), sizeof error));
    ::close(tell);
    if (error != 0) ::_exit(127);
    off_t cut = 0;
    const int status = follow_until_end(pid, logged ? keeping.log_fd : -1, keeping, cut);
    if (keeping.ended && status >= 0) keeping.ended(status, static_cast<std::uint64_t>(cut));
    box.remove();
    end_as(status < 0 ? 0 : status);
  } catch (...) {
    ::_exit(127);
  }
}

}  // namespace

struct foreground_pool::entry {
  command cmd;
  foreground_options options;
  std::string cage_name;
  bool takes_slot = true;
  done_fn done;
  command_outcome outcome;
  std::string kept;
};

foreground_pool::foreground_pool(std::size_t slots) : slots_(std::max<std::size_t>(1, slots)) {}

foreground_pool::~foreground_pool() = default;

void foreground_pool::add(command cmd, const foreground_options& options, std::string cage_name,
                          bool takes_slot, done_fn done) {
  auto added = std::make_unique<entry>();
  added->cmd = std::move(cmd);
  added->options = options;
  added->cage_name = std::move(cage_name);
  added->takes_slot = takes_slot;
  added->done = std::move(done);
  waiting_.push_back(std::move(added));
}

void foreground_pool::run(std::ostream& err) {
  std::vector<std::unique_ptr<running_command>> active;
  // Kept until the pool ends: the relayed streams write into their `kept`.
  std::vector<std::unique_ptr<entry>> entries;
  std::size_t in_slots = 0;
  const auto finish = [&](entry& ended) {
    if (ended.done) ended.done(ended.outcome, ended.kept);
  };
  while (true) {
    // In the order added, but one that needs no slot never waits behind
    // one that does.
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      entry& next = **it;
      const bool may = next.options.even_when_stopping || !stop_requested();
      if (may && next.takes_slot && in_slots >= slots_) {
        ++it;
        continue;
      }
      entries.push_back(std::move(*it));
      it = waiting_.erase(it);
      const std::size_t index = entries.size() - 1;
      if (may) {
        std::string* kept = next.options.keep_limit > 0 ? &next.kept : nullptr;
        if (auto run = start_one(next.cmd, index, next.options, next.cage_name, kept, err)) {
          next.outcome.started = true;
          in_slots += next.takes_slot ? 1 : 0;
          active.push_back(std::move(run));
          continue;
        }
      }
      // Never started: its owner hears so at once, and may add what comes
      // after it.
      finish(next);
      it = waiting_.begin();
    }
    if (active.empty()) break;
    wait_for_something(active);
    const auto now = clock_type::now();
    for (auto it = active.begin(); it != active.end();) {
      running_command& run = **it;
      entry& owner = *entries[run.index];
      const foreground_options& options = owner.options;
      run.out.drain(false);
      run.err.drain(false);
      if (collect_if_ended(run, owner.outcome, options)) {
        in_slots -= owner.takes_slot ? 1 : 0;
        it = active.erase(it);
        finish(owner);
        continue;
      }
      if (stop_requested() && !options.even_when_stopping) send_term(run, now, options.kill_grace);
      if (!run.kill_at && now >= run.deadline) {
        owner.outcome.timed_out = true;
        send_term(run, now, options.kill_grace);
      }
      if (run.kill_at && now >= *run.kill_at) run.box.kill_all(milliseconds(0));
      ++it;
    }
  }
}

std::vector<command_outcome> run_foreground(const std::vector<command>& cmds,
                                            const foreground_options& options, std::ostream& err) {
  std::vector<command_outcome> outcomes(cmds.size());
  if (options.kept) options.kept->assign(cmds.size(), std::string());
  foreground_options each = options;
  if (!options.kept) each.keep_limit = 0;
  foreground_pool pool(options.fanout);
  for (std::size_t i = 0; i < cmds.size(); ++i) {
    pool.add(cmds[i], each, options.cage_name + "-" + std::to_string(i), true,
             [&outcomes, &options, i](const command_outcome& outcome, std::string& kept) {
               outcomes[i] = outcome;
               if (options.kept) (*options.kept)[i] = std::move(kept);
             });
  }
  pool.run(err);
  return outcomes;
}

int exec_prog(const command& cmd, std::ostream& err) {
  return run_foreground({cmd}, foreground_options{}, err).front().started ? 0 : 1;
}

int exec_prog_background(const command& cmd, const std::string& label, background_jobs& jobs,
                         std::ostream& err, const background_keeping& keeping) {
  // The waiting process tells, through this pipe, whether the command
  // started: a command that can't be started is reported here, as one run
  // in the foreground is.
  unique_fd told, tell;
  if (!open_pipe(told, tell)) {
    emit(err, "Cannot start " + cmd.program + ": " + std::strerror(errno) + "\n");
    return 1;
  }
  const pid_t waiter = ::fork();
  if (waiter < 0) {
    emit(err, "Cannot start " + cmd.program + ": " + std::strerror(errno) + "\n");
    return 1;
  }
  if (waiter == 0) wait_in_background(cmd, keeping, tell.get());
  tell = unique_fd();
  // Bounded: a waiting process that never answers must not hold the pass.
  int error = 0;
  pollfd answer{told.get(), POLLIN, 0};
  int ready;
  while ((ready = ::poll(&answer, 1, 10000)) < 0 && errno == EINTR) {
  }
  if (ready == 0) {
    jobs.emplace(waiter, label);
    return 1;
  }
  ssize_t got;
  while ((got = ::read(told.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (got != static_cast<ssize_t>(sizeof error)) error = ECHILD;
  if (error != 0) {
    emit(err, "Cannot start " + cmd.program + ": " + std::strerror(error) + "\n");
    while (::waitpid(waiter, nullptr, 0) < 0 && errno == EINTR) {
    }
    return 1;
  }
  jobs.emplace(waiter, label);
  return 1;
}

std::string describe_end(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    return "signal " + std::to_string(WTERMSIG(status)) + " (" + ::strsignal(WTERMSIG(status)) +
           ")";
  }
  return "status " + std::to_string(status);
}

bool ended_well(const command_outcome& outcome) {
  return outcome.started && !outcome.timed_out && WIFEXITED(outcome.wait_status) &&
         WEXITSTATUS(outcome.wait_status) == 0;
}

pid_t run_in_background(const std::function<int()>& body, const std::string& label,
                        background_jobs& jobs, std::ostream& err) {
  // What the daemon buffered is written once, by the daemon, never again by
  // the copy.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    emit(err, (label.empty() ? std::string("nodefarmd") : label) +
                  ": cannot start a process for it: " + std::strerror(errno) + "\n");
    return -1;
  }
  if (child == 0) {
    int status = 1;
    try {
      close_all_but({});
      status = body();
    } catch (...) {
    }
    ::_exit(status);
  }
  jobs.emplace(child, label);
  return child;
}

void reap_background(background_jobs& jobs, std::ostream& err, const adopted_end& adopted) {
  for (auto job = jobs.begin(); job != jobs.end();) {
    int status = 0;
    const pid_t ended = ::waitpid(job->first, &status, WNOHANG);
    if (ended == 0 || (ended < 0 && errno == EINTR)) {
      ++job;
      continue;
    }
    if (ended == job->first && !job->second.empty()) {
      emit(err, job->second + ": the background command ended with " + describe_end(status) + "\n");
    }
    job = jobs.erase(job);
  }
  if (!adopted) return;
  // Between passes the daemon's only children are its jobs and what it
  // adopted: a playbook whose waiting process was gone, or a daemon a push
  // left behind.
  while (true) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
    const pid_t pid = info.si_pid;
    const unsigned long long start = process_start_time(pid, true).value_or(0);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (const auto job = jobs.find(pid); job != jobs.end()) {
      if (!job->second.empty()) {
        emit(err,
             job->second + ": the background command ended with " + describe_end(status) + "\n");
      }
      jobs.erase(job);
    } else {
      adopted(pid, start, status);
    }
  }
}

// Whether a word can stand in a shell line as it is.
bool plain_word(std::string_view word) {
  if (word.empty()) return false;
  for (const char c : word) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
    if (!safe) return false;
  }
  return true;
}

// The command as a shell line that runs exactly it.
std::string shell_line(const command& cmd) {
  std::string line = cmd.program;
  for (const std::string& arg : cmd.args) line += " " + (plain_word(arg) ? arg : shell_quote(arg));
  return line;
}

command operator_command(const std::string& line, const settings& config) {
  return command{"runuser", {"-l", config.operator_account, "-c", line}};
}

std::string shell_quote(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

void install_stop_handlers() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  ::sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: a sleep or a wait must come back to look
  // Every signal that asks a daemon to go ends its foreground commands
  // first; a reader of its output that went away costs a line, not the
  // daemon in the middle of a fan-out.
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaction(signal, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

bool stop_requested() {
  return stop_flag != 0;
}

void request_stop() {
  stop_flag = 1;
}

void reset_stop_request() {
  stop_flag = 0;
}

}  // namespace nodefarm
