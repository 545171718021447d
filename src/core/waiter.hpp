// The process between the daemon and a background command (a playbook):
// it starts the command in its cage, writes what the daemon asked it to keep
// (the record's lines), follows the command's log with its head and tail
// caps, and ends as the command ended. It outlives the daemon.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "contain.hpp"
#include "runner.hpp"
#include "spawn.hpp"
#include "sys.hpp"

namespace nodefarm {

// What the process that waits for a background command keeps of it. It is
// called there, in a process the daemon no longer reaches: `started` once
// the command runs, with its pid and its cage (the cgroup it was born in,
// empty when it is kept by its session), before the daemon hears that it
// started, or with nullopt when it could not be started; `ended` with its
// wait status. The command writes its output into `log_fd` itself, and the
// waiting process copies it on to where the daemon's output goes.
// `keep_fds` are what the calls write to: every other descriptor of the
// daemon is closed there.
struct background_keeping {
  int log_fd = -1;
  std::vector<int> keep_fds;
  std::function<void(std::optional<pid_t> pid, const std::string& cage)> started;
  // With the bytes cut out of the middle of its log, and how many processes
  // it left behind that had to be ended.
  std::function<void(int wait_status, std::uint64_t cut, std::size_t left)> ended;
  // What of its output the log and the copy keep: the first and the last
  // bytes, so many.
  std::size_t log_head = std::numeric_limits<std::size_t>::max() / 8;
  std::size_t log_tail = std::numeric_limits<std::size_t>::max() / 8;
  containment contain;
  std::string cage_name = "background";
  std::string label;  // whose it is, for a line of the waiting process
  // The command starts once this reads its end (every other copy of the
  // pipe's writing end closed), or after 10 s: the starter forks a batch of
  // waiting processes before any command of it takes the CPU.
  int gate_fd = -1;
  // Run once the command and what it left have ended, before its end is
  // written (so that what they undo is the deployment's while it still
  // reads as running): each in the command's own cage, side by side,
  // `after_fanout` at once, all ended at `after_limit` for each round; each
  // outcome, in order, to `after_ended`.
  // Started in the command's cage just before it, each in a session of
  // its own, output nowhere but where its own line sends it; ended with it
  // (SIGTERM, then SIGKILL after `beside_grace`), never counted as what it
  // left behind: the nodes' consoles, kept while the playbook runs.
  std::vector<command> beside;
  std::chrono::milliseconds beside_grace = std::chrono::seconds(2);
  std::vector<command> after;
  std::size_t after_fanout = 16;
  std::chrono::milliseconds after_limit = std::chrono::minutes(2);
  std::function<void(std::size_t index, const command_outcome& outcome)> after_ended;
};

// Starts a process of its own that starts `cmd` in a process group of its
// own, waits for it, keeps what `keeping` asks and ends as the command
// ended; it outlives the daemon. Returns 1 at once. The waiting process is
// remembered in `jobs` under `label` so that `reap_background` can collect
// and report it; a command that can't be started is reported on `err`.
int exec_prog_background(const command& cmd, const std::string& label, background_jobs& jobs,
                         std::ostream& err, const background_keeping& keeping);
// The same in two steps, so that several commands can be started before
// any start is waited for: the waiting process forked (and the command on
// its way), then its word that the command started, awaited at most 10 s.
struct background_start {
  pid_t waiter = -1;  // none: it could not be forked, and that was said
  unique_fd told;
  std::string program;
  std::string label;
  // Set by finish_background: the waiting process ended (killed) before it
  // said whether the command started, and wrote nothing of it.
  bool ended_untold = false;
};
[[nodiscard]] background_start begin_background(const command& cmd, const std::string& label,
                                                std::ostream& err,
                                                const background_keeping& keeping);
int finish_background(background_start& started, background_jobs& jobs, std::ostream& err);
// The same, keeping nothing but the command's end.
int exec_prog_background(const command& cmd, const std::string& label, background_jobs& jobs,
                         std::ostream& err);

}  // namespace nodefarm
