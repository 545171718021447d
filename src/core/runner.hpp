// Starting outside programs: in the foreground (bounded in time, several
// side by side if asked, several owners' in one pool), copies of the daemon
// in the background and their collection, under the operator account, and
// the quoting that keeps a value one shell word. The process that waits
// for a background command is `waiter`'s.
#pragma once

#include <poll.h>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "contain.hpp"
#include "settings.hpp"
#include "spawn.hpp"

namespace nodefarm {

// How one foreground command went.
struct command_outcome {
  bool started = false;
  int wait_status = 0;     // as waitpid gives it, once started and ended
  bool timed_out = false;  // its process group was ended at the time limit
};

struct foreground_options {
  std::size_t fanout = 1;  // how many run at once
  std::chrono::milliseconds time_limit = std::chrono::milliseconds::max();
  std::chrono::milliseconds kill_grace = std::chrono::seconds(10);
  // Where the commands' output goes: null lets them write to the daemon's
  // own descriptors; otherwise each gets pipes, read line by line, so that
  // commands running side by side never share a line.
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  // With `out` and `err`: each command's lines of both, as they came, the
  // first `keep_limit` bytes of them, by the command's index.
  std::vector<std::string>* kept = nullptr;
  std::size_t keep_limit = 64 * 1024;
  // Where each command gets its cage, named `cage_name`-INDEX; none: its
  // sessions.
  const containment* contain = nullptr;
  std::string cage_name = "command";
  // What each command reads on its standard input (at most 60 KiB); none:
  // the daemon's own.
  std::optional<std::string> input;
  // Started even once a stop has been asked for: what the stop itself runs.
  bool even_when_stopping = false;
  // Whose it is, for ending all of one owner's at once (end_group).
  std::string group;
  // Where what a command leaves running once it ended by itself goes (an
  // SSH master the operator's settings keep open for the next push), so
  // that its own cage can go (a mail server's delivery); empty: with
  // `contain`, it is ended.
  std::string leftovers_cage;
};

// Runs every command in a process group of its own and waits for all of
// them, never for another child of the daemon. A command past the time
// limit gets SIGTERM on its group, SIGKILL after the grace. One that can't
// be started is reported on `err` ("Cannot start PROGRAM: REASON") and the
// others still run. When the daemon is asked to stop, what runs is ended the
// same way and what has not started yet is not started.
std::vector<command_outcome> run_foreground(const std::vector<command>& cmds,
                                            const foreground_options& options, std::ostream& err);

// Foreground commands of several owners in one wait: those that take a
// slot run at most `slots` at once, in the order they were added; the
// others start at once. Each is run as `run_foreground` runs one, under
// its own options (their `fanout` and `kept` aside) and in the cage
// `cage_name`. Its `done` hears how it went and its first `keep_limit`
// bytes of lines, as it ends or as it is found never to start, and may add
// further commands, which run in the same wait.
class foreground_pool {
 public:
  using done_fn = std::function<void(const command_outcome& outcome, std::string& kept)>;
  explicit foreground_pool(std::size_t slots);
  ~foreground_pool();
  foreground_pool(const foreground_pool&) = delete;
  foreground_pool& operator=(const foreground_pool&) = delete;

  void add(command cmd, const foreground_options& options, std::string cage_name, bool takes_slot,
           done_fn done);
  // Called each time the wait wakes (at least once a second) while the
  // pool runs: what its owner owes meanwhile.
  void on_wake(std::function<void()> wake) { wake_ = std::move(wake); }
  // What else the wait wakes for at once (the owner's sockets), beside its
  // commands: a request there is served then, not at the next second.
  void wake_for(std::function<void(std::vector<pollfd>&)> watched) {
    watched_ = std::move(watched);
  }
  // Every command of `group` ended: those running get SIGTERM (SIGKILL
  // after their grace), those waiting never start.
  void end_group(const std::string& group) { ended_groups_.insert(group); }
  // Whether `pid` is one of the commands it runs now.
  bool runs(pid_t pid) const { return running_.count(pid) > 0; }
  // Until every command added, before and during it, has ended.
  void run(std::ostream& err);

 private:
  struct entry;
  std::size_t slots_;
  std::list<std::unique_ptr<entry>> waiting_;
  std::function<void()> wake_;
  std::function<void(std::vector<pollfd>&)> watched_;
  std::set<pid_t> running_;
  std::set<std::string> ended_groups_;
};

// Runs `cmd` with the daemon's standard streams and waits for it: 0 once it
// ran (whatever its exit status), 1 when it could not be started.
int exec_prog(const command& cmd, std::ostream& err);

// Background processes still running, by process id, with the description
// name each was started for.
using background_jobs = std::map<pid_t, std::string>;

// Runs `body` in a copy of the daemon, with no descriptor of the daemon's
// but its standard streams (its lock above all), remembered in `jobs` under
// `label` (its end is said unless the label is empty); the copy ends with
// what `body` gives. Its pid, or -1 (said on `err`) when there can be no
// copy.
pid_t run_in_background(const std::function<int()>& body, const std::string& label,
                        background_jobs& jobs, std::ostream& err);
// The same, the copy keeping `keep` open too (a connection it answers).
pid_t run_in_background(const std::function<int()>& body, const std::string& label,
                        background_jobs& jobs, std::ostream& err, const std::vector<int>& keep);

// What a daemon that adopts orphans (a child subreaper) collects beside its
// jobs: a process whose parent was gone, with its start time and its end.
using adopted_end = std::function<void(pid_t pid, unsigned long long start, int wait_status)>;

// Collects every finished background process without waiting for the others,
// writing one line on `err` for each: which description it was for and how it
// ended. With `adopted`, every other child that has ended is collected too,
// and handed to it.
void reap_background(background_jobs& jobs, std::ostream& err, const adopted_end& adopted = {});
// The same while a pool runs: the orphans are looked for one by one, and
// what `spare` names (the pool's own commands) is left to the pool.
void reap_background(background_jobs& jobs, std::ostream& err, const adopted_end& adopted,
                     const std::function<bool(pid_t)>& spare);

// "exit status 3" or "signal 15 (Terminated)".
std::string describe_end(int wait_status);
// "LABEL: the background command ended with ...", the end of a background
// command as the journal keeps it (its priority and message id).
void say_background_end(std::ostream& err, const std::string& label, int wait_status);

// Whether it started, was not cut short at its limit, and exited 0.
bool ended_well(const command_outcome& outcome);

// `line` run by a login shell of the operator account.
command operator_command(const std::string& line, const settings& config);

// `text` as exactly one word for a POSIX shell.
std::string shell_quote(std::string_view text);

// Whether a word can stand in a shell line as it is, unquoted.
bool plain_word(std::string_view word);

// The command as a shell line that runs exactly it, quoting only what needs
// it: for showing a command to a person.
std::string shell_line(const command& cmd);

// Stopping: the daemon's SIGTERM, SIGINT, SIGHUP and SIGQUIT only set a flag, which the
// foreground wait and the loop look at, so that a stop never leaves a
// foreground command running behind the daemon.
void install_stop_handlers();
bool stop_requested();
void request_stop();        // what the handlers do
void reset_stop_request();  // for tests, which ask for a stop and go on

}  // namespace nodefarm
