#include "stopping.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ostream>
#include <set>
#include <sstream>
#include <thread>

#include "contain.hpp"
#include "report.hpp"
#include "state_dir.hpp"
#include "sys.hpp"
#include "text.hpp"

namespace nodefarm {
namespace {

// What an earlier daemon's spool may still hold is removed at start, so
// many entries at a time.
constexpr std::size_t spool_leftovers_per_start = 10000;

// The playbook's own way to end the experiment on its nodes and fetch what
// they had: the very command it was started with, and --tags
// nodefarm_stop (a playbook without such tasks runs nothing), as the
// operator, bounded in time; its output goes into the deployment's log.
std::optional<command_outcome> run_stop_step(const deployment_record& record,
                                             const settings& config, const containment& contain,
                                             std::ostream& err) {
  if (!record.playbook_line) return std::nullopt;
  foreground_options options;
  options.contain = &contain;
  options.cage_name = "stop-step";
  // Its own (empty) input, as every Ansible the daemon starts has.
  options.input = std::string();
  options.time_limit = config.stop_step_time_limit;
  options.kill_grace = config.kill_grace;
  std::ostringstream output;
  options.out = &output;
  options.err = &output;
  const command step = operator_command(*record.playbook_line + " --tags nodefarm_stop", config);
  const command_outcome outcome = run_foreground({step}, options, err).front();
  if (!append_to_log(config, record, "--- nodefarm stop: the stop step\n" + output.str())) {
    emit(err, escape_for_display(record.description) + ": cannot keep the stop step's output in " +
                  log_path(config, record) + ": " + std::strerror(errno) + "\n");
  }
  return outcome;
}

// SIGTERM to the playbook's own processes first, runuser spared: runuser
// sent SIGTERM waits 2 s before it kills its child ("Session terminated,
// killing shell..."), where it ends by itself the moment its child has.
// It is never signalled in the instant between its child's end and its
// own either, which would cost those 2 s and turn its exit into the
// signal. Whatever is left after 2 s, runuser among it, is sent SIGTERM
// (the playbook's children may shrug it off: the stop's grace then runs
// for all of them at once).
void terminate_playbook(cage& box) {
  const auto only_runuser = [&box] {
    const std::set<pid_t> left = box.members();
    return std::all_of(left.begin(), left.end(),
                       [](pid_t pid) { return command_name_of(pid) == "runuser"; });
  };
  box.signal_all_but_runuser(SIGTERM);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  const auto wait_until = [&until](const auto& done) {
    while (!done() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  };
  if (wait_until(only_runuser) && wait_until([&box] { return box.members().empty(); })) return;
  box.signal_all(SIGTERM);
}

// "pid 12 (ssh), pid 14 (sleep)": what a stop could not end.
std::string still_running(cage& box) {
  std::string text;
  for (const pid_t pid : box.members()) {
    const std::string comm = command_name_of(pid);
    text += (text.empty() ? "" : ", ") +
            ("pid " + std::to_string(pid) + " (" + escape_for_display(comm) + ")");
  }
  return text.empty() ? "processes" : text;
}

// What a stop could not keep in the record, said where the stop is said.
void say_unkept(bool kept, const deployment_record& record, const char* what,
                const settings& config, std::ostream& err) {
  if (kept) return;
  emit(err, escape_for_display(record.description) + ": cannot keep " + what + " in its record " +
                record_path(config, record) + ": " + std::strerror(errno) + "\n");
}

}  // namespace

stop_result stop_deployment(const deployment_record& record, const std::string& by,
                            const settings& config, const containment& contain,
                            const wall_clock& now, std::ostream& out, std::ostream& err) {
  const std::string shown = escape_for_display(record.description);
  // The playbook and everything it started, in whatever session or group
  // it put itself: its cgroup, or where it has none its sessions. The
  // recorded pid was checked to be the very playbook.
  // Without a cgroup, what it left in sessions of their own is found below
  // its waiting process, which adopts it.
  const auto playbook = static_cast<pid_t>(record.pid.value_or(0));
  const std::optional<pid_t> waiter = record.cgroup ? std::nullopt : waiting_process_of(playbook);
  cage box = waiter ? cage::below(*waiter) : cage::at(record.cgroup.value_or(""), playbook);
  // The playbook's end, which its waiting process records, is the stop's
  // only once the stop is done: until then its owner is told nothing.
  say_unkept(append_stopping(config, record, now()), record, "that a stop began", config, err);
  terminate_playbook(box);
  if (!box.wait_empty(config.kill_grace) && !box.kill_all(std::chrono::seconds(5))) {
    return {false,
            "\"" + shown + "\" is not stopped: " + still_running(box) + " still run after SIGKILL"};
  }
  if (const std::optional<command_outcome> step = run_stop_step(record, config, contain, err)) {
    say_unkept(append_stop_step(config, record, *step), record, "how the stop step went", config,
               err);
    emit(out,
         "ran the stop step of " + shown + "'s playbook (" + recorded_end_of(*step).text + ")\n");
  }
  // Said only now that nothing of it is left.
  say_unkept(append_stop(config, record, by, now()), record, "the stop", config, err);
  return {true,
          "stopped " + shown + " (playbook pid " + std::to_string(record.pid.value_or(0)) + ")"};
}

bool may_stop(uid_t uid, const std::string& name, const deployment_record& record,
              const settings& config) {
  return uid == 0 || name == config.operator_account || (record.owner && name == *record.owner);
}

std::chrono::milliseconds stop_answer_limit(const settings& config) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(config.poll_interval) * 2 +
         config.kill_grace + std::chrono::seconds(5) + config.stop_step_time_limit +
         std::chrono::seconds(10);
}

void remove_earlier_spool(const settings& config) {
  for (const state_subdir spool : {state_subdir::requests, state_subdir::stop_answers}) {
    const unique_fd dir = open_subdir(config, spool);
    if (!dir) continue;
    std::vector<std::string> names;
    for_each_regular_file(dir.get(), [&](const std::string& name) {
      names.push_back(name);
      return names.size() < spool_leftovers_per_start;
    });
    // What can't go now is tried again at the next start.
    for (const std::string& name : names) (void)::unlinkat(dir.get(), name.c_str(), 0);
    (void)remove_subdir(config, spool);
  }
}

}  // namespace nodefarm
