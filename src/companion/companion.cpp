/*
 * Runs one nodefarm command from its arguments to its exit status. The command line is read into
 * an invocation, whose name is looked up in a table of functions that share one signature; small
 * adapters check operands or reshape the invocation for the functions that do the work. Messages
 * about wrong use go to the error stream of the runtime, which is handed through to each command
 * along with the settings it carries. The flag `terminal` is passed on only to the commands that
 * take it.
 */
#include "companion.hpp"

#include <ostream>
#include <string_view>

#include "companion_options.hpp"
#include "companion_queue.hpp"
#include "companion_runs.hpp"
#include "companion_status.hpp"
#include "companion_submit.hpp"
#include "companion_testbed.hpp"
#include "control.hpp"
#include "doctor.hpp"
#include "text.hpp"
#include "usage_report.hpp"
#include "web_server.hpp"

namespace nodefarm {

using namespace companion_exit;

namespace {

// Handed to read_command_line as the help text. Nothing ties it to the command table below, so a
// command added, renamed or removed there has to be changed here by hand. The defaults it quotes
// are plain text too: web_of, for one, takes its default from the settings, and a new value there
// would not show up here.
const char* const usage_text =
    "Usage: nodefarm [--drop-dir DIR] COMMAND [ARG...]\n"
    "\n"
    "Commands:\n"
    "  check [--json] FILE...  (- for standard input)\n"
    "                       show how the daemon would read, refuse or deploy each file,\n"
    "                       with warnings and booking conflicts\n"
    "  submit [--force] FILE [NAME]   (- NAME for standard input)\n"
    "                       check FILE and put it into the drop directory as NAME\n"
    "                       (default: the file's base name), all at once; --force\n"
    "                       submits it despite mistakes and booking conflicts\n"
    "  queue [--json]       list the pending descriptions by start time, then the started\n"
    "  cancel NAME...       remove the pending descriptions NAME...\n"
    "  status [--json] [--owner ACCOUNT] [--since DATE] [NAME...]\n"
    "                       every experiment the testbed knows, newest first: its state,\n"
    "                       its nodes' pushes and its outcome; one NAME: its whole record;\n"
    "                       only ACCOUNT's, only those that start at DATE or later\n"
    "  status --log [--raw] NAME\n"
    "                       the kept output of NAME's latest playbook, its control\n"
    "                       characters escaped on a terminal unless --raw\n"
    "  retry [--at DATE] [--force] NAME [NODE...]\n"
    "                       submit NAME's deployed description again as NAME.retryN, for\n"
    "                       the nodes that failed (or the NODEs named), due now or at DATE\n"
    "  wait [--timeout DURATION] NAME\n"
    "                       wait until NAME's deployment ends: 0 ok, 1 failed, stopped or\n"
    "                       unknown, 3 on timeout (DURATION: 90s, 15m, 2h, 1d)\n"
    "  stop NAME            stop the running experiment NAME (its owner, the operator\n"
    "                       account or root)\n"
    "  results [--json] NAME\n"
    "                       the files the playbook brought back from each node of NAME's\n"
    "                       deployment, and the nodes that returned nothing\n"
    "  prune [--dry-run] [--older-than DURATION]\n"
    "                       remove the logs of ended deployments older than DURATION\n"
    "                       (default 30d) and records older than a year, keeping each\n"
    "                       description's latest and every running one (root only)\n"
    "  doctor [--json]      check the operator's setup, one line per check, and say how\n"
    "                       to mend what is wrong (some checks need root)\n"
    "  nodes [--json | --ics [--owner ACCOUNT]] [--from DATE] [--hours N | --days N] [NODE...]\n"
    "                       who holds which node when: a chart of the next 24 hours\n"
    "                       (or N), then the bookings and nodes out of service; with\n"
    "                       --ics the bookings as a calendar (from a day ago, 14 days)\n"
    "  when [--json] [--time H:MM] [--after DATE] NODE... | --nodes-of FILE\n"
    "                       the earliest start at which every NODE is free for the\n"
    "                       whole time (default 1:00; FILE's nodes and time)\n"
    "  usage [--json] [--since DATE] [--until DATE] [--by account|node|group]\n"
    "                       what the testbed was used for (default: the last 30 days):\n"
    "                       deployments by outcome, node-hours booked and used, each\n"
    "                       node's failed pushes and playbooks, nodes to drain\n"
    "  drain NODE [--until DATE] --reason TEXT\n"
    "                       mark NODE out of service (root or the operator account)\n"
    "  undrain NODE         put NODE back in service\n"
    "  power NODE... on|off|cycle\n"
    "                       run the nodes' power commands from the inventory (root, the\n"
    "                       operator account, or the owner of the running deployment\n"
    "                       that holds them)\n"
    "  web [--listen ADDRESS:PORT]\n"
    "                       serve the testbed, the deployments and the free-slot finder\n"
    "                       as read-only web pages (default 127.0.0.1:8470), until stopped\n"
    "\n"
    "Options:\n"
    "  --drop-dir DIR       the drop directory (default /home/benchop/NODEFARM/toflash/)\n"
    "  --help               show this help\n"
    "  --version            show the version\n"
    "\n"
    "Exit status: 0 done, 1 refused or problems found, 2 usage or read error, 3 wait timed out.\n";

// The braces fill status_request by position: operands, json, log, raw, owner, since. The order
// must match that type's members, as json, log and raw are neighbouring flags that could be
// swapped without an error from the compiler.
int status_of(const invocation& call, runtime& ctx, bool terminal) {
  return show_status(
      status_request{call.operands, call.json, call.log, call.raw, call.owner, call.since}, ctx,
      terminal);
}

// Refuses operands before any check starts, so that a stray word is reported and not silently
// ignored. The unnamed bool is the terminal flag, which the table's signature requires and this
// command has no use for.
int doctor_of(const invocation& call, runtime& ctx, bool) {
  if (!call.operands.empty()) {
    *ctx.err << "nodefarm: doctor takes no operand\n";
    return usage_error;
  }
  return doctor(ctx, call.json);
}

// An address given on the command line wins over the one in the settings. An empty `listen` stands
// for none given, so the settings' web_listen is used then. The result of serve_web becomes the
// exit status.
int web_of(const invocation& call, runtime& ctx, bool) {
  if (!call.operands.empty()) {
    *ctx.err << "nodefarm: web takes no operand\n";
    return usage_error;
  }
  return serve_web(call.listen.empty() ? ctx.config.web_listen : call.listen, ctx);
}

// With no name or with several, nothing is stopped: "stop a b" is a usage error and touches
// neither a nor b. The count check also guarantees that front() has an element to return.
int stop_of(const invocation& call, runtime& ctx, bool) {
  if (call.operands.size() != 1) {
    *ctx.err << "nodefarm: stop needs exactly one NAME\n";
    return usage_error;
  }
  return stop_experiment(call.operands.front(), ctx);
}

using command_fn = int (*)(const invocation& call, runtime& ctx, bool terminal);

// Every command, by its name.
const std::pair<std::string_view, command_fn> commands[] = {
    {"check", [](const invocation& c, runtime& x, bool) { return check_command(c, x); }},
    {"submit", [](const invocation& c, runtime& x, bool) { return submit_command(c, x); }},
    {"queue", queue_command},
    {"cancel", [](const invocation& c, runtime& x, bool) { return cancel_command(c, x); }},
    {"status", status_of},
    {"stop", stop_of},
    {"retry", [](const invocation& c, runtime& x, bool) { return retry_command(c, x); }},
    {"wait", wait_command},
    {"results", [](const invocation& c, runtime& x, bool) { return results_command(c, x); }},
    {"prune", [](const invocation& c, runtime& x, bool) { return prune_command(c, x); }},
    {"doctor", doctor_of},
    {"nodes",
     [](const invocation& c, runtime& x, bool t) { return nodes_command(c.testbed, x, t); }},
    {"when", [](const invocation& c, runtime& x, bool) { return when_command(c.testbed, x); }},
    {"usage", usage_command},
    {"drain", [](const invocation& c, runtime& x, bool) { return drain_command(c.testbed, x); }},
    {"power", [](const invocation& c, runtime& x, bool) { return power_command(c.testbed, x); }},
    {"undrain",
     [](const invocation& c, runtime& x, bool) { return undrain_command(c.testbed, x); }},
    {"web", web_of},
};

// What the experimenter is about to rely on: a queue, a submission or a
// state that nothing will act on is said first, in one line.
bool relies_on_the_daemon(const invocation& call) {
  // Compares whole names, and is asked only after the name has matched a row of the table. A new
  // command that depends on the daemon has to be added here to get the notice.
  return call.name == "status" || call.name == "queue" || call.name == "submit";
}

}  // namespace

// Returns the status the program should exit with. The table is searched from the top and the
// first row with exactly the typed name runs, so a second row of the same name would never be
// reached.
int run_companion(const std::vector<std::string>& args, runtime& ctx, bool terminal) {
  invocation call;
  if (const std::optional<int> done = read_command_line(args, call, ctx, usage_text)) return *done;
  for (const auto& [name, run] : commands) {
    if (name != call.name) continue;
    // daemon_alive may fill this with a line of its own, which is then printed in place of the
    // general one from daemon_down_line. Either way it is only a notice on the error stream: the
    // command still runs afterwards, and its own result decides the exit status.
    std::string busy;
    if (relies_on_the_daemon(call) && !daemon_alive(ctx.config, &busy)) {
      *ctx.err << "nodefarm: " << (busy.empty() ? daemon_down_line() : busy) << '\n';
    }
    // Returning here is what keeps a command that ran from reaching the messages for a missing or
    // unknown name below.
    return run(call, ctx, terminal);
  }
  // A missing command gets its own message, so the search for a similar name never runs on an
  // empty string.
  if (call.name.empty()) {
    *ctx.err << "nodefarm: a command is needed (see nodefarm --help)\n";
  } else {
    // Stays empty when no command is close, and the message then leaves out its "did you mean"
    // part.
    std::string meant;
    for (const auto& [name, run] : commands) {
      // The loop goes on after a match, so the last close row wins and just one name is suggested.
      // Were both "when" and "web" close to what was typed, "web" would be named, since its row
      // comes later. The suggestion is only printed, never run.
      if (one_edit_apart(call.name, name)) meant = std::string(name);
    }
    *ctx.err << "nodefarm: unknown command " << escape_for_display(call.name)
             << (meant.empty() ? "" : "; did you mean " + meant + "?")
             << " (see nodefarm --help)\n";
  }
  // Both the missing and the unknown command end here, with the same status as the operand errors
  // above.
  return usage_error;
}

}  // namespace nodefarm
