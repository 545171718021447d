#include "waiter.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <utility>

#include "report.hpp"
#include "sys.hpp"

namespace nodefarm {
namespace {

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
    trim(size, slack);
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
    compact(size);
    return cut_to_ > head_ ? cut_to_ - head_ : 0;
  }

  // A descriptor that wakes the wait whenever the log grows (-1: none).
  int growth() const { return growth_.get(); }
  void drain_growth() const {
    char events[4096];
    while (growth_ && ::read(growth_.get(), events, sizeof events) > 0) {
    }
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

  // Once nothing writes any more, the hole goes too: the head, the line
  // that says what was cut (the one status --log shows for a hole), and
  // the tail, so that the file's length is its size on disk and no reader
  // of the raw file meets a run of NUL bytes.
  void compact(off_t size) {
    if (cut_to_ <= head_ || cut_failed_) return;
    const off_t from = (head_ + block - 1) / block * block;
    const unique_fd writer(
        ::open(("/proc/self/fd/" + std::to_string(write_fd_)).c_str(), O_WRONLY | O_CLOEXEC));
    if (!writer) return;
    char last = '\n';
    if (from > 0 && ::pread(read_.get(), &last, 1, from - 1) != 1) return;
    std::string rest = std::string(last == '\n' ? "" : "\n") +
                       "--- nodefarm: " + std::to_string(cut_to_ - from) +
                       " bytes of the playbook's output were cut here ---\n";
    const std::size_t marker = rest.size();
    rest.resize(marker + static_cast<std::size_t>(size - cut_to_));
    for (off_t at = cut_to_; at < size;) {
      const ssize_t got = ::pread(read_.get(), rest.data() + marker + (at - cut_to_),
                                  static_cast<std::size_t>(size - at), at);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      at += got;
    }
    for (std::size_t done = 0; done < rest.size();) {
      const ssize_t put = ::pwrite(writer.get(), rest.data() + done, rest.size() - done,
                                   from + static_cast<off_t>(done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return;
      done += static_cast<std::size_t>(put);
    }
    if (::ftruncate(writer.get(), from + static_cast<off_t>(rest.size())) != 0) {
      // Left longer than it holds: what lies past the tail is the tail
      // again, which a reader of status --log may see twice.
      return;
    }
  }

  int write_fd_;
  unique_fd read_;
  unique_fd growth_{read_ ? ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC) : -1};
  int growth_watch_ =
      growth_
          ? ::inotify_add_watch(growth_.get(),
                                ("/proc/self/fd/" + std::to_string(read_.get())).c_str(), IN_MODIFY)
          : -1;
  off_t head_, tail_;
  std::string label_;
  off_t offset_ = 0;
  off_t cut_to_ = 0;
  bool cut_failed_ = false;
  bool ends_line_ = true;  // what was copied last ends a line
};

// The status a wait would give, read while the command is still a zombie.
int wait_status_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return W_EXITCODE(info.si_status, 0);
  return W_EXITCODE(0, info.si_status) | (info.si_code == CLD_DUMPED ? WCOREFLAG : 0);
}

// Collects the command and every orphan it left, once its end is written.
void collect(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// How long what a playbook left behind may go on after it, before it is
// ended.
constexpr auto leftovers_grace = std::chrono::seconds(2);

// Waits for the command, following its log (when it has one); its wait
// status, what was cut out of its log in `cut`, and in `ended_left` how
// many processes it left behind had to be ended. The command is left a
// zombie, to be collected after its end is written (its deployment reads
// as running until then), and the log is followed and capped until
// nothing it left runs.
// Everything that runs beside the playbook now: each of `beside` and all
// below it (the operator's login shell runs in a session of its own).
std::set<pid_t> beside_now(const std::set<pid_t>& beside) {
  std::set<pid_t> all;
  for (const pid_t pid : beside) {
    if (::kill(pid, 0) == 0) all.insert(pid);
    for (const pid_t member : cage::below(pid).members()) all.insert(member);
  }
  return all;
}

int follow_until_end(pid_t pid, int log_fd, const background_keeping& keeping, const cage& box,
                     const std::set<pid_t>& beside, off_t& cut, std::size_t& ended_left) {
  const unique_fd pidfd = open_pidfd(pid);
  log_follower log(log_fd, keeping);
  const auto wait_a_while = [&](int limit_ms, bool for_pid) {
    // Woken as the log grows, not only now and then: a playbook writing as
    // fast as it can must not fill the disk between two looks.
    pollfd ready[2] = {{for_pid ? pidfd.get() : -1, POLLIN, 0},
                       {log ? log.growth() : -1, POLLIN, 0}};
    ::poll(ready, 2, limit_ms);
    if (log) {
      log.drain_growth();
      log.follow();
    }
  };
  siginfo_t info{};
  while (true) {
    wait_a_while(log ? 200 : (pidfd ? -1 : 50), true);
    info = siginfo_t{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      if (info.si_pid == pid) break;
    } else if (errno != EINTR) {
      return -1;
    }
  }
  // What it left: its cgroup's members, or everything below this process,
  // which adopts its orphans.
  cage left = box.path().empty() ? cage::below(::getpid()) : box;
  // Ended ones are gone from it (the zombies of orphans are collected
  // below, once the playbook's own end is).
  const auto remaining = [&] {
    std::set<pid_t> now = left.members();
    now.erase(pid);
    // What runs beside it is ended after it, on its own.
    for (const pid_t member : beside_now(beside)) now.erase(member);
    return now;
  };
  const auto deadline = std::chrono::steady_clock::now() + leftovers_grace;
  std::set<pid_t> still = remaining();
  while (!still.empty() && std::chrono::steady_clock::now() < deadline) {
    wait_a_while(100, false);
    still = remaining();
  }
  ended_left = still.size();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!still.empty() && std::chrono::steady_clock::now() < give_up) {
    for (const pid_t member : still) ::kill(member, SIGKILL);
    wait_a_while(20, false);
    still = remaining();
  }
  if (log) cut = log.finish();
  return wait_status_of(info);
}

// The commands beside the playbook, each in a session of its own in its
// cage, their input and output /dev/null: their pids (their sessions).
std::set<pid_t> start_beside(const background_keeping& keeping, cage& box,
                             const containment& where) {
  std::set<pid_t> started;
  const unique_fd nowhere(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  spawn_setup setup;
  if (!setup.own_null_input() || !nowhere || !setup.redirect(nowhere.get(), STDOUT_FILENO) ||
      !setup.redirect(nowhere.get(), STDERR_FILENO)) {
    return started;
  }
  std::vector<char*> env = command_environment();
  for (const command& cmd : keeping.beside) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(cmd.program.c_str()));
    for (const std::string& arg : cmd.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = box.start_inside(where, [&]() -> pid_t {
      pid_t spawned = -1;
      return ::posix_spawnp(&spawned, cmd.program.c_str(), setup.actions(), setup.attr(),
                            argv.data(), env.data()) == 0
                 ? spawned
                 : -1;
    });
    if (pid > 0) started.insert(pid);
  }
  return started;
}

// What runs beside the playbook ended: SIGTERM to all of it, SIGKILL to
// what is left after the grace, each of `beside` collected. Each process
// is followed from when it was first seen, by its start: one that outlives
// its parent (adopted by the waiting process) is ended all the same.
void end_beside(const std::set<pid_t>& beside, std::chrono::milliseconds grace) {
  if (beside.empty()) return;
  std::map<pid_t, unsigned long long> seen;
  const auto look = [&] {
    std::set<pid_t> now = beside_now(beside);
    for (const auto& [pid, start] : seen) {
      for (const pid_t member : cage::below(pid).members()) now.insert(member);
    }
    for (const pid_t pid : now) {
      if (const auto start = process_start_time(pid)) seen.emplace(pid, *start);
    }
    // Gone, or its pid another's now.
    std::erase_if(seen, [](const auto& entry) {
      return process_start_time(entry.first) != std::optional(entry.second);
    });
    for (const pid_t pid : beside) ::waitpid(pid, nullptr, WNOHANG);
    return !seen.empty();
  };
  look();
  for (const auto& [pid, start] : seen) ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (look() && std::chrono::steady_clock::now() < deadline) ::usleep(20000);
  for (int round = 0; round < 250 && look(); ++round) {
    for (const auto& [pid, start] : seen) ::kill(pid, SIGKILL);
    ::usleep(20000);
  }
}

// The commands run after the playbook, in its cage (the playbook itself,
// `playbook`, a zombie there until its end is written, is spared): their
// output nowhere, their standard input /dev/null.
void run_after(const background_keeping& keeping, cage& box, const containment& where,
               pid_t playbook) {
  const std::vector<command>& cmds = keeping.after;
  std::vector<command_outcome> outcomes(cmds.size());
  const unique_fd nowhere(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  spawn_setup setup;
  if (!setup.own_null_input() || !nowhere || !setup.redirect(nowhere.get(), STDOUT_FILENO) ||
      !setup.redirect(nowhere.get(), STDERR_FILENO)) {
    for (std::size_t i = 0; i < cmds.size(); ++i) keeping.after_ended(i, outcomes[i]);
    return;
  }
  std::vector<char*> env = command_environment();
  const std::size_t fanout = std::max<std::size_t>(keeping.after_fanout, 1);
  for (std::size_t from = 0; from < cmds.size(); from += fanout) {
    std::map<pid_t, std::size_t> running;
    for (std::size_t i = from; i < std::min(cmds.size(), from + fanout); ++i) {
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(cmds[i].program.c_str()));
      for (const std::string& arg : cmds[i].args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      const pid_t pid = box.start_inside(where, [&]() -> pid_t {
        pid_t started = -1;
        return ::posix_spawnp(&started, cmds[i].program.c_str(), setup.actions(), setup.attr(),
                              argv.data(), env.data()) == 0
                   ? started
                   : -1;
      });
      outcomes[i].started = pid > 0;
      if (pid > 0) running.emplace(pid, i);
    }
    const auto deadline = std::chrono::steady_clock::now() + keeping.after_limit;
    while (!running.empty()) {
      for (auto it = running.begin(); it != running.end();) {
        int status = 0;
        if (::waitpid(it->first, &status, WNOHANG) == it->first) {
          outcomes[it->second].wait_status = status;
          it = running.erase(it);
        } else {
          ++it;
        }
      }
      if (running.empty()) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        // At the limit, everything of them in the cage goes.
        for (const pid_t member : box.members()) {
          if (member != playbook) ::kill(member, SIGKILL);
        }
        for (const auto& [pid, index] : running) {
          int status = 0;
          ::waitpid(pid, &status, 0);
          outcomes[index].wait_status = status;
          outcomes[index].timed_out = true;
        }
        break;
      }
      ::usleep(20000);
    }
  }
  for (std::size_t i = 0; i < cmds.size(); ++i) keeping.after_ended(i, outcomes[i]);
}

// Whether the log can take the playbook's output: on a full disk the
// playbook would fail at its first line, so it then writes where the
// daemon's own output goes instead.
bool log_has_room(int log_fd) {
  constexpr off_t reserved = 1024 * 1024;
  return log_fd >= 0 && ::fallocate(log_fd, FALLOC_FL_KEEP_SIZE, 0, reserved) == 0;
}

// Until every copy of the gate's writing end is closed: the starter's once
// its batch is forked, the daemon's own if it dies meanwhile.
void wait_for_gate(int gate_fd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd gate{gate_fd, POLLIN, 0};
    const int ready = ::poll(&gate, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    char ignored[64];
    const ssize_t got = ::read(gate_fd, ignored, sizeof ignored);
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return;
  }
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
    ::prctl(PR_SET_NAME, waiting_process_name, 0, 0, 0);
    // What the playbook leaves behind (a double fork, a daemonising
    // helper) becomes this process's own, where it is found and ended
    // after the playbook, cgroups or not.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    std::vector<int> keep = keeping.keep_fds;
    keep.push_back(keeping.log_fd);
    keep.push_back(tell);
    keep.push_back(keeping.gate_fd);
    close_all_but(keep);
    // The playbook writes into its log itself: the waiting process only
    // follows it, and its end can never end the playbook.
    const bool logged = log_has_room(keeping.log_fd);
    spawn_setup setup;
    if (!setup.own_null_input()) ::_exit(127);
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
    if (keeping.gate_fd >= 0) wait_for_gate(keeping.gate_fd);
    const std::set<pid_t> beside = start_beside(keeping, box, where);
    int error = 0;
    std::vector<char*> env = command_environment();
    const pid_t pid = box.start_inside(where, [&]() -> pid_t {
      pid_t started = -1;
      error = ::posix_spawnp(&started, cmd.program.c_str(), setup.actions(), setup.attr(),
                             argv.data(), env.data());
      return error == 0 ? started : -1;
    });
    if (error != 0) {
      end_beside(beside, keeping.beside_grace);
      box.remove();
    }
    if (keeping.started) {
      keeping.started(error == 0 ? std::optional<pid_t>(pid) : std::nullopt, box.path());
    }
    write_all(tell, std::string_view(reinterpret_cast<const char*>(&error), sizeof error));
    ::close(tell);
    if (error != 0) ::_exit(127);
    off_t cut = 0;
    std::size_t left = 0;
    const int status =
        follow_until_end(pid, logged ? keeping.log_fd : -1, keeping, box, beside, cut, left);
    end_beside(beside, keeping.beside_grace);
    if (status >= 0 && !keeping.after.empty() && keeping.after_ended) {
      run_after(keeping, box, where, pid);
    }
    // Its end is written while it is still a zombie, which reads as alive:
    // there is no moment when it is gone and has no end, which a reader
    // would take for a deployment that ended and nobody knows how.
    if (keeping.ended && status >= 0) {
      keeping.ended(status, static_cast<std::uint64_t>(cut), left);
    }
    collect(pid);
    box.remove();
    end_as(status < 0 ? 0 : status);
  } catch (...) {
    ::_exit(127);
  }
}

}  // namespace

background_start begin_background(const command& cmd, const std::string& label, std::ostream& err,
                                  const background_keeping& keeping) {
  background_start started;
  started.program = cmd.program;
  started.label = label;
  // The waiting process tells, through this pipe, whether the command
  // started: a command that can't be started is reported here, as one run
  // in the foreground is.
  unique_fd tell;
  if (!open_pipe(started.told, tell)) {
    emit(err, "Cannot start " + cmd.program + ": " + std::strerror(errno) + "\n");
    return started;
  }
  // Lines held back go out once, from the daemon, not again from the copy.
  release_held_lines();
  const pid_t waiter = ::fork();
  if (waiter < 0) {
    emit(err, "Cannot start " + cmd.program + ": " + std::strerror(errno) + "\n");
    started.told = unique_fd();
    return started;
  }
  if (waiter == 0) wait_in_background(cmd, keeping, tell.get());
  started.waiter = waiter;
  return started;
}

int finish_background(background_start& started, background_jobs& jobs, std::ostream& err) {
  if (started.waiter <= 0) return 1;
  const pid_t waiter = std::exchange(started.waiter, -1);
  // Bounded: a waiting process that never answers must not hold the pass.
  int error = 0;
  pollfd answer{started.told.get(), POLLIN, 0};
  int ready;
  while ((ready = ::poll(&answer, 1, 10000)) < 0 && errno == EINTR) {
  }
  if (ready == 0) {
    jobs.emplace(waiter, started.label);
    return 1;
  }
  ssize_t got;
  while ((got = ::read(started.told.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  started.told = unique_fd();
  if (got != static_cast<ssize_t>(sizeof error)) {
    error = ECHILD;
    started.ended_untold = true;
  }
  if (error != 0) {
    emit(err, "Cannot start " + started.program + ": " + std::strerror(error) + "\n");
    while (::waitpid(waiter, nullptr, 0) < 0 && errno == EINTR) {
    }
    return 1;
  }
  jobs.emplace(waiter, started.label);
  return 1;
}

int exec_prog_background(const command& cmd, const std::string& label, background_jobs& jobs,
                         std::ostream& err, const background_keeping& keeping) {
  background_start started = begin_background(cmd, label, err, keeping);
  return finish_background(started, jobs, err);
}

int exec_prog_background(const command& cmd, const std::string& label, background_jobs& jobs,
                         std::ostream& err) {
  return exec_prog_background(cmd, label, jobs, err, background_keeping{});
}

}  // namespace nodefarm
