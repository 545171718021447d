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
  // runuser ends as its child does; signalled, it would first wait 2 s.
  run.box.signal_all_but_runuser(SIGTERM);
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

// `fds` is the wait's own, kept from one wait to the next.
void wait_for_something(std::vector<std::unique_ptr<running_command>>& active,
                        const std::function<void(std::vector<pollfd>&)>& watched,
                        std::vector<pollfd>& fds) {
  fds.clear();
  if (watched) watched(fds);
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
  if (!run.kill_at && options.contain != nullptr) {
    if (!options.leftovers_cage.empty()) {
      run.box.hand_over(*options.contain, options.leftovers_cage);
    } else if (!run.box.members().empty()) {
      // Nothing a command starts outlives it: what it left goes with it.
      run.box.kill_all(std::chrono::seconds(2));
    }
  }
  run.box.remove();
  outcome.wait_status = status;
  run.out.drain(true);
  run.err.drain(true);
  return true;
}

// The adopted children that have ended, found one by one under /proc:
// waiting for any child would take an end that `spare` (a pool's own
// command) is waiting for.
void collect_adopted_sparing(const background_jobs& jobs, const adopted_end& adopted,
                             const std::function<bool(pid_t)>& spare) {
  const std::string own = std::to_string(::getpid());
  std::istringstream children(read_proc_file("/proc/" + own + "/task/" + own + "/children"));
  for (long pid = 0; children >> pid;) {
    const auto child = static_cast<pid_t>(pid);
    if (jobs.count(child) > 0 || spare(child)) continue;
    const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos || stat.compare(paren, 3, ") Z") != 0) continue;
    const unsigned long long start = process_start_time(child, true).value_or(0);
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) adopted(child, start, status);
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
  std::vector<pollfd> wait_fds;
  const auto finish = [&](entry& ended) {
    if (ended.done) ended.done(ended.outcome, ended.kept);
  };
  while (true) {
    // In the order added, but one that needs no slot never waits behind
    // one that does.
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      entry& next = **it;
      const bool ended_group =
          !next.options.group.empty() && ended_groups_.count(next.options.group) > 0;
      const bool may = (next.options.even_when_stopping || !stop_requested()) && !ended_group;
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
          running_.insert(run->pid);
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
    wait_for_something(active, watched_, wait_fds);
    if (wake_) wake_();
    const auto now = clock_type::now();
    for (auto it = active.begin(); it != active.end();) {
      running_command& run = **it;
      entry& owner = *entries[run.index];
      const foreground_options& options = owner.options;
      run.out.drain(false);
      run.err.drain(false);
      if (collect_if_ended(run, owner.outcome, options)) {
        running_.erase(run.pid);
        in_slots -= owner.takes_slot ? 1 : 0;
        it = active.erase(it);
        finish(owner);
        continue;
      }
      const bool ended_group = !options.group.empty() && ended_groups_.count(options.group) > 0;
      if ((stop_requested() && !options.even_when_stopping) || (ended_group && !run.kill_at)) {
        send_term(run, now, options.kill_grace);
      }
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
  return run_in_background(body, label, jobs, err, {});
}

pid_t run_in_background(const std::function<int()>& body, const std::string& label,
                        background_jobs& jobs, std::ostream& err, const std::vector<int>& keep) {
  // What the daemon buffered or held is written once, by the daemon, never
  // again by the copy.
  release_held_lines();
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
      close_all_but(keep);
      status = body();
    } catch (...) {
    }
    ::_exit(status);
  }
  jobs.emplace(child, label);
  return child;
}

namespace {

// A labelled background command is a deployment's playbook: its end is
// the deployment's, in the journal.
line_fields end_fields(int status) {
  const bool well = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return {well ? LOG_NOTICE : LOG_ERR, "", std::nullopt, "", deployment_ended_id};
}

}  // namespace

void say_background_end(std::ostream& err, const std::string& label, int wait_status) {
  emit(err, label + ": the background command ended with " + describe_end(wait_status) + "\n",
       end_fields(wait_status));
}

void reap_background(background_jobs& jobs, std::ostream& err, const adopted_end& adopted) {
  reap_background(jobs, err, adopted, {});
}

void reap_background(background_jobs& jobs, std::ostream& err, const adopted_end& adopted,
                     const std::function<bool(pid_t)>& spare) {
  for (auto job = jobs.begin(); job != jobs.end();) {
    int status = 0;
    const pid_t ended = ::waitpid(job->first, &status, WNOHANG);
    if (ended == 0 || (ended < 0 && errno == EINTR)) {
      ++job;
      continue;
    }
    if (ended == job->first && !job->second.empty()) say_background_end(err, job->second, status);
    job = jobs.erase(job);
  }
  if (!adopted) return;
  if (spare) {
    collect_adopted_sparing(jobs, adopted, spare);
    return;
  }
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
      if (!job->second.empty()) say_background_end(err, job->second, status);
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
