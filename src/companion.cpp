/*
 * Turns the arguments of one command line into an invocation, then runs one command on it and
 * returns the exit status. Commands that take a description go through read_as, which yields a
 * read_result with both the parsed record and the raw text. From there check prints a verdict,
 * while submit and retry meet in submit_read, which judges the text, places it in the drop
 * directory with place_description and reports the start. The listing commands read the drop
 * directory or the records afresh on each run. Settings, clock and output streams all come in
 * through the runtime.
 */
#include "companion.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iomanip>
#include <ostream>

#include "booking.hpp"
#include "clock.hpp"
#include "companion_output.hpp"
#include "companion_status.hpp"
#include "companion_testbed.hpp"
#include "deploy.hpp"
#include "doctor.hpp"
#include "drop_dir.hpp"
#include "lint.hpp"
#include "node_check.hpp"
#include "record.hpp"
#include "retention.hpp"
#include "retry.hpp"
#include "sys.hpp"
#include "text.hpp"

#ifndef NODEFARM_VERSION
#define NODEFARM_VERSION "unknown"
#endif

namespace nodefarm {
namespace {

// The order of these values matters. cancel takes the std::max of its results, so a worse outcome
// needs a greater number, and check lets usage_error outlast refused.
constexpr int ok = 0;
constexpr int refused = 1;
constexpr int usage_error = 2;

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
    "                       submits it despite booking conflicts\n"
    "  queue [--json]       list the pending descriptions by start time, then the started\n"
    "  cancel NAME...       remove the pending descriptions NAME...\n"
    "  status [--json] [NAME...]\n"
    "                       every experiment the testbed knows, newest first: its state,\n"
    "                       its nodes' pushes and its outcome; one NAME: its whole record\n"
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
    "  results NAME         the files the playbook brought back from each node of NAME's\n"
    "                       deployment, and the nodes that returned nothing\n"
    "  prune [--dry-run] [--older-than DURATION]\n"
    "                       remove the logs of ended deployments older than DURATION\n"
    "                       (default 30d) and records older than a year, keeping each\n"
    "                       description's latest and every running one (root only)\n"
    "  doctor [--json]      check the operator's setup, one line per check, and say how\n"
    "                       to mend what is wrong (some checks need root)\n"
    "  nodes [--json] [--from DATE] [--hours N | --days N] [NODE...]\n"
    "                       who holds which node when: a chart of the next 24 hours\n"
    "                       (or N), then the bookings and nodes out of service\n"
    "  when [--time H:MM] [--after DATE] NODE... | --nodes-of FILE\n"
    "                       the earliest start at which every NODE is free for the\n"
    "                       whole time (default 1:00; FILE's nodes and time)\n"
    "  drain NODE [--until DATE] --reason TEXT\n"
    "                       mark NODE out of service (root or the operator account)\n"
    "  undrain NODE         put NODE back in service\n"
    "\n"
    "Options:\n"
    "  --drop-dir DIR       the drop directory (default /home/benchop/NODEFARM/toflash/)\n"
    "  --help               show this help\n"
    "  --version            show the version\n"
    "\n"
    "Exit status: 0 done, 1 refused or problems found, 2 usage or read error.\n";

// Holds the options of all commands together, filled by run_companion before it knows whether they
// suit the command. An empty string stands for an option that was not given, so the handlers test
// empty() and need no separate flags.
struct invocation {
  std::string name;
  std::vector<std::string> operands;
  bool json = false;
  bool log = false;
  bool raw = false;
  bool force = false;
  std::string at;          // retry --at DATE
  std::string timeout;     // wait --timeout DURATION
  std::string older_than;  // prune --older-than DURATION
  bool dry_run = false;
  testbed_request testbed;  // nodes, when, drain
};

// Trailing slashes are skipped before the last part is cut out. For "a/b/" the last other
// character is at 2 and the slash before it at 1, so one character from 2 is taken: "b". A path
// that is empty or only slashes comes back unchanged, and one without a slash is returned whole.
std::string base_name(const std::string& path) {
  const auto end = path.find_last_not_of('/');
  if (end == std::string::npos) return path;
  const auto slash = path.rfind('/', end);
  return path.substr(slash == std::string::npos ? 0 : slash + 1,
                     end - (slash == std::string::npos ? 0 : slash + 1) + 1);
}

// Adds a slash only where the last character is not one already, so that a file name can be
// appended directly. An empty string becomes "/".
std::string with_slash(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

// Cuts the text at its newlines and escapes each piece by itself, so the line structure stays
// while other characters are made displayable. A final newline adds no extra line: "a\nb\n" gives
// two lines. An empty line in the middle is still written, as the bare indent.
void write_indented(std::ostream& out, std::string_view text, const char* indent) {
  while (!text.empty()) {
    const auto newline = text.find('\n');
    out << indent << escape_for_display(text.substr(0, newline)) << '\n';
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
  }
}

// Either exp is set and text holds the exact bytes it was parsed from, or exp is empty and reason
// says why. The text is kept because submit writes those bytes and not a form rebuilt from the
// record.
struct read_result {
  std::optional<experiment> exp;
  std::string text;
  std::string reason;
};

// Standard input, as "-": at most `limit` bytes, and one more to tell a
// description too large to be real.
std::optional<std::string> read_standard_input(std::string& reason, std::size_t limit) {
  std::string text;
  char buffer[65536];
  ssize_t got;
  // A read of 0 bytes is the end of input, and so the only way out of the loop that gives a text.
  // Short reads from a pipe are simply appended, and a read interrupted by a signal is repeated
  // because it has taken nothing.
  while ((got = ::read(STDIN_FILENO, buffer, sizeof buffer)) != 0) {
    if (got < 0) {
      if (errno == EINTR) continue;
      reason = std::strerror(errno);
      return std::nullopt;
    }
    text.append(buffer, static_cast<std::size_t>(got));
    // Tested after every chunk, so an endless input is given up once it passes the limit, with at
    // most one buffer held beyond it. A text of exactly `limit` bytes is accepted.
    if (text.size() > limit) {
      reason = "more than the " + std::to_string(limit) + " bytes a description may hold";
      return std::nullopt;
    }
  }
  return text;
}

// The name is given apart from the path because they can differ: submit may store FILE under
// another NAME, and standard input has no name of its own. Both ways of reading fill in
// result.reason when they fail, and then exp stays empty.
read_result read_as(const std::string& path, const std::string& description_name,
                    const settings& config) {
  read_result result;
  if (std::optional<std::string> text =
          path == "-" ? read_standard_input(result.reason, config.description_size_limit)
                      : read_description_text(path, result.reason, config.description_size_limit)) {
    result.text = std::move(*text);
    result.exp = parse_description(result.text);
    // The parser is given only the text, so the name has to be set here. The later name checks and
    // problem messages read it from the record.
    result.exp->exp_name = description_name;
  }
  return result;
}

// The quotes keep an empty value apart from a missing one: the first shows as "" and the second as
// (none).
std::string shown_value(const std::optional<std::string>& value) {
  return value ? "\"" + escape_for_display(*value) + "\"" : "(none)";
}

// The description as the daemon reads it, every value escaped so that it
// stays on its line.
void show_header(const experiment& exp, std::ostream& out) {
  out << "description: " << escape_for_display(exp.exp_name) << '\n'
      << "title: " << shown_value(exp.name) << '\n'
      << "exp_id: " << (exp.exp_id ? std::to_string(*exp.exp_id) : "(none)") << '\n'
      << "date: " << shown_value(exp.date) << ", time: " << shown_value(exp.time) << '\n'
      << "arch: " << shown_value(exp.arch) << ", dir: " << shown_value(exp.dir)
      << ", file: " << shown_value(exp.file) << '\n'
      << exp.nodes.size() << (exp.nodes.size() == 1 ? " node" : " nodes")
      << (exp.nodes.empty() ? "\n" : ":\n");
  for (const node_entry& node : exp.nodes) {
    out << "  * " << escape_for_display(node.address) << '\n';
    for (const std::string& line : node.config_lines) {
      out << "      - " << escape_for_display(line) << '\n';
    }
  }
}

// Reads exp_id without testing it, so the description must have no deployment problems. show_check
// keeps to this by returning before the call when there are some.
void show_plan(const experiment& exp, const settings& config, std::ostream& out) {
  const deployment_plan plan = plan_deployment(exp, config);
  out << "plan:\n";
  if (plan.compile) {
    out << "  compile: " << shell_line(*plan.compile) << '\n';
  } else {
    // An empty plan.compile does not say why there is nothing to compile, so the reason is worked
    // out from the arch: if the description asks for arm, the binary must be there already,
    // otherwise the arch is not arm.
    out << "  compile: none (" << (asks_for_arm(exp) ? "out.bin is there" : "arch is not arm")
        << ")\n";
  }
  for (const node_push& push : plan.pushes) {
    out << "  node " << push.address << " receives " << node_dir(*exp.exp_id)
        << "/config_experimentation.txt:\n";
    write_indented(out, push.file_content, "      ");
    out << "    by: " << shell_line(push.cmd) << '\n';
  }
  out << "  inventory " << plan.inventory_path << ":\n";
  write_indented(out, plan.inventory_text, "      ");
  out << "  playbook, in the background: " << shell_line(plan.playbook) << '\n';
}

// What check and submit say beyond the problems: warnings (they never
// block) and booking conflicts (check fails, submit refuses unless forced).
struct advice {
  std::vector<finding> warnings;
  std::vector<finding> mistakes;  // block like conflicts
  std::vector<finding> conflicts;
  bool blocks() const { return !mistakes.empty() || !conflicts.empty(); }
};

// Merges two sources, the findings on the text itself and those on the bookings, into one set of
// lists for check and submit. read.exp must be set, since it is read without a test. The bookings
// come in from the caller, so that check can use one reading of them for many files.
advice advise(const read_result& read, const booking_index& bookings, runtime& ctx) {
  advice result;
  // Taken once, so that the text and the bookings are judged against the same moment.
  const std::time_t now = ctx.now();
  // Only the exact kind "mistake" goes to the list that blocks. A finding of any other kind counts
  // as a warning, so a new kind that should block needs a case here.
  for (finding& found : description_findings(read.text, *read.exp, now, ctx.config)) {
    (found.kind == "mistake" ? result.mistakes : result.warnings).push_back(std::move(found));
  }
  const conflicts found = booking_conflicts(*read.exp, bookings, ctx.config, now);
  result.conflicts = found.conflicts;
  // The booking side brings warnings and mistakes of its own. They are added after those from the
  // text, so the text's findings are printed first.
  result.warnings.insert(result.warnings.end(), found.warnings.begin(), found.warnings.end());
  result.mistakes.insert(result.mistakes.end(), found.mistakes.begin(), found.mistakes.end());
  return result;
}

// What check says of a file whose name the daemon never takes up.
std::string skipped_name(const experiment& exp, const settings& config) {
  return escape_for_display(exp.exp_name) + ": its name holds " + config.started_suffix +
         ", so the daemon skips it";
}

// The record, the start, the warnings, the problems, the conflicts and the
// plan; true when it would be deployed as it is, without a conflict.
bool show_check(const read_result& read, const booking_index& bookings, runtime& ctx) {
  // The steps run from what ends the check to what refines it. A name that is never taken up ends
  // it at once, problems end it before the plan, and the plan is worked out only for a description
  // that has no problems.
  const experiment& exp = *read.exp;
  std::ostream& out = *ctx.out;
  show_header(exp, out);
  if (!is_pending_name(exp.exp_name, ctx.config)) {
    out << "problems (the daemon would never take it up):\n  " << skipped_name(exp, ctx.config)
        << '\n';
    return false;
  }
  if (exp.date && !date_reads(*exp.date)) {
    // Never as the year it happens to parse as.
    out << "start: unreadable (the daemon starts it at once)\n";
  } else if (exp.date) {
    const std::time_t start = start_time(*exp.date);
    std::string when = time_text(start);
    // time_text ends in a newline, which would break the line that goes on with the local time
    // note.
    when.pop_back();
    out << "start: " << when << " (local time), " << due_in(start, ctx.now()) << '\n';
    // The node checks are read only on this branch, because whether a node is unreachable is
    // judged against a start time that could be read.
    const check_index checks = index_checks(read_node_checks(ctx.config));
    for (const std::string& line : unreachable_lines(exp.nodes, checks, start, ctx.config)) {
      out << line << '\n';
    }
  } else {
    out << "start: none\n";
  }
  // Warnings and mistakes are printed before the problems, so they appear even when the problems
  // end the check. Conflicts are printed only once the description is known to have no problems.
  const advice said = advise(read, bookings, ctx);
  for (const finding& warning : said.warnings) out << warning.text() << '\n';
  for (const finding& mistake : said.mistakes) out << mistake.text() << '\n';
  const std::vector<problem> problems = deployment_problems(exp, ctx.config);
  if (!problems.empty()) {
    out << "problems (the daemon would refuse it at every pass):\n";
    for (const problem& p : problems) out << "  " << format_problem(exp.exp_name, p) << '\n';
    return false;
  }
  out << "problems: none\n";
  for (const finding& conflict : said.conflicts) out << conflict.text() << '\n';
  show_plan(exp, ctx.config, out);
  // Mistakes and conflicts are no problems in the sense of the list above. The output can
  // therefore say "problems: none" and show a whole plan while the result is still false.
  return !said.blocks();
}

// Each finding with every key, null where it has none.
std::string findings_json(const std::vector<finding>& found) {
  // Findings mark a missing key, node or partner with an empty string, which becomes null here so
  // that a reader of the JSON need not know that convention.
  const auto text_or_null = [](const std::string& text) {
    return text.empty() ? std::string("null") : json_string(text);
  };
  // Takes its argument as auto so that one lambda serves the line as well as the two times,
  // whatever number type each of them holds.
  const auto number_or_null = [](const auto& value) {
    return value ? std::to_string(*value) : std::string("null");
  };
  std::string json = "[";
  for (std::size_t i = 0; i < found.size(); ++i) {
    const finding& f = found[i];
    // The std::string around the separator is needed: both operands would otherwise be character
    // pointers, which can't be added. The same form is used in the other JSON loops that build a
    // string.
    json += std::string(i ? "," : "") + "{\"kind\":" + json_string(f.kind) +
            ",\"line\":" + number_or_null(f.line) + ",\"key\":" + text_or_null(f.key) +
            ",\"node\":" + text_or_null(f.node) + ",\"with\":" + text_or_null(f.with) +
            ",\"from\":" + number_or_null(f.from) + ",\"to\":" + number_or_null(f.to) +
            ",\"message\":" + json_string(f.message) + "}";
  }
  return json + "]";
}

// Gives the program and its arguments as one array with the program first. The words stay separate
// and unquoted for a shell, unlike the line that shell_line makes for show_plan.
std::string json_command(const command& cmd) {
  std::vector<std::string> words{cmd.program};
  words.insert(words.end(), cmd.args.begin(), cmd.args.end());
  return json_strings(words);
}

// The same plan as show_plan prints, as one JSON object. It too is meant for a description without
// problems, and check_json writes null in its place otherwise. "compile" is null when nothing has
// to be compiled.
std::string plan_json(const experiment& exp, const settings& config) {
  const deployment_plan plan = plan_deployment(exp, config);
  std::string json =
      "{\"compile\":" + (plan.compile ? json_command(*plan.compile) : "null") + ",\"pushes\":[";
  for (std::size_t i = 0; i < plan.pushes.size(); ++i) {
    const node_push& push = plan.pushes[i];
    json += std::string(i ? "," : "") + "{\"address\":" + json_string(push.address) +
            ",\"file\":" + json_string(push.file_content) +
            ",\"command\":" + json_command(push.cmd) + "}";
  }
  return json + "],\"inventory\":{\"path\":" + json_string(plan.inventory_path) +
         ",\"text\":" + json_string(plan.inventory_text) +
         "},\"playbook\":" + json_command(plan.playbook) + "}";
}

// One object for one file: the record, the problems, the warnings, the
// conflicts and (when it can be deployed) the plan.
bool check_json(const read_result& read, const booking_index& bookings, runtime& ctx) {
  // Unlike show_check, this does not stop early: the record, the advice and the start are written
  // even when there are problems, so each object has the same keys. Only the plan depends on the
  // problems and becomes null.
  const experiment& exp = *read.exp;
  std::vector<std::string> problems;
  if (!is_pending_name(exp.exp_name, ctx.config)) {
    // For a name that the daemon skips, this is the one entry in the list. The deployment problems
    // are not looked for, as the description would never get that far.
    problems.push_back(skipped_name(exp, ctx.config));
  } else {
    for (const problem& p : deployment_problems(exp, ctx.config)) {
      problems.push_back(format_problem(exp.exp_name, p));
    }
  }
  const advice said = advise(read, bookings, ctx);
  std::string nodes = "[";
  for (std::size_t i = 0; i < exp.nodes.size(); ++i) {
    nodes += std::string(i ? "," : "") + "{\"address\":" + json_string(exp.nodes[i].address) +
             ",\"lines\":" + json_strings(exp.nodes[i].config_lines) + "}";
  }
  nodes += "]";
  *ctx.out << "{\"description\":" << json_string(exp.exp_name)
           << ",\"record\":{\"exp_id\":" << (exp.exp_id ? std::to_string(*exp.exp_id) : "null")
           << ",\"name\":" << json_optional(exp.name) << ",\"date\":" << json_optional(exp.date)
           << ",\"time\":" << json_optional(exp.time) << ",\"arch\":" << json_optional(exp.arch)
           << ",\"dir\":" << json_optional(exp.dir) << ",\"file\":" << json_optional(exp.file)
           << ",\"nodes\":" << nodes
           << "},\"start\":" << (exp.date ? std::to_string(start_time(*exp.date)) : "null")
           << ",\"problems\":" << json_strings(problems)
           << ",\"warnings\":" << findings_json(said.warnings)
           << ",\"mistakes\":" << findings_json(said.mistakes)
           << ",\"conflicts\":" << findings_json(said.conflicts)
           << ",\"plan\":" << (problems.empty() ? plan_json(exp, ctx.config) : "null") << "}\n";
  // The same rule as in show_check, so that --json changes the form of the output and not the exit
  // status.
  return problems.empty() && !said.blocks();
}

// Goes through all files even after a failure, and the exit status tells the worst of them.
// Findings go to standard output as the result asked for, while a file that can't be read is
// reported on the error stream.
int check(const invocation& call, runtime& ctx) {
  if (call.operands.empty()) {
    *ctx.err << "nodefarm: check needs at least one FILE\n";
    return usage_error;
  }
  int status = ok;
  bool first = true;
  // Read once, whatever the number of files checked against them.
  const booking_index bookings = read_testbed(ctx.config, ctx.now());
  for (const std::string& path : call.operands) {
    // For standard input the base name of "-" is "-" itself, so that is the name the description
    // is shown under.
    const read_result read = read_as(path, base_name(path), ctx.config);
    if (!read.exp) {
      *ctx.err << "nodefarm: cannot read " << path << ": " << read.reason << '\n';
      status = usage_error;
      continue;
    }
    // The blank line separates the reports for people. With --json it is left out, so the output
    // stays one object to a line. A file that can't be read does not count as the first one.
    if (!first && !call.json) *ctx.out << '\n';
    first = false;
    const bool deployable =
        call.json ? check_json(read, bookings, ctx) : show_check(read, bookings, ctx);
    // refused only replaces ok. With one unreadable file and one with problems the status is 2 in
    // either order, because the unreadable file sets it without a condition.
    if (!deployable && status == ok) status = refused;
  }
  return status;
}

// For exists and failed, errno still holds the cause when place_description returns, and
// submit_read prints it for failed.
enum class placed { done, exists, failed };

// Writes `text` whole and synced in the drop directory, then gives it its
// name in one step: the daemon sees the whole description or none of it,
// and only the drop directory needs to be writable. The file is made
// unnamed where the file system can (O_TMPFILE); elsewhere under a hidden
// name that holds the started suffix, which the daemon never takes up.
placed place_description(int dir, const std::string& name, const std::string& text) {
  // Stays empty when the file could be made without a name. The code below uses that to choose how
  // to link the file and whether there is a name to remove.
  std::string temporary;
  unique_fd fd(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
  if (!fd) {
    // Only EEXIST is worth another try with the next number, since another error would meet every
    // name alike. O_EXCL makes sure that the file is a new one and never a leftover from a process
    // that had the same number.
    for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
      temporary =
          ".nodefarm-submit.started-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
      fd = unique_fd(::openat(dir, temporary.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
      if (!fd && errno != EEXIST) break;
    }
    if (!fd) return placed::failed;
  }
  const auto give_up = [&](placed how) {
    // Removing the temporary name can change errno, which the caller needs for its message, so it
    // is saved and put back. An unnamed file needs no removal: it is gone once its descriptor is
    // closed.
    const int error = errno;
    if (!temporary.empty()) ::unlinkat(dir, temporary.c_str(), 0);
    errno = error;
    return how;
  };
  // The mode is set again with fchmod because the umask may have taken bits from the one given to
  // openat. The sync comes before the link, so that the final name does not lead to text that has
  // yet to reach the disk.
  if (!write_all(fd.get(), text) || ::fchmod(fd.get(), 0644) != 0 || ::fsync(fd.get()) != 0) {
    return give_up(placed::failed);
  }
  // An unnamed file can be linked only through its descriptor. The entry in /proc/self/fd is a
  // link to it, so AT_SYMLINK_FOLLOW is needed to reach the file and not the entry. linkat is used
  // rather than a plain rename because it fails with EEXIST when the name is in use, where a
  // rename would replace a pending description.
  const int linked = temporary.empty()
                         ? ::linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd.get())).c_str(),
                                    dir, name.c_str(), AT_SYMLINK_FOLLOW)
                         : ::linkat(dir, temporary.c_str(), dir, name.c_str(), 0);
  if (linked != 0) return give_up(errno == EEXIST ? placed::exists : placed::failed);
  // Called for its cleanup alone: the file now has its final name, and the temporary one, if there
  // was one, is dropped. The sync after it is for the new entry in the directory, and its result
  // does not change the answer, as the description is already in place.
  give_up(placed::done);
  ::fsync(dir);
  return placed::done;
}

// "1 conflict", "2 mistakes and 1 conflict".
std::string overridden(const advice& said) {
  const auto counted = [](std::size_t n, const char* what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
  };
  // At least one of the two lists must have entries, because front() needs a part to return.
  // submit_read asks for this text only when blocks() is true.
  std::vector<std::string> parts;
  if (!said.mistakes.empty()) parts.push_back(counted(said.mistakes.size(), "mistake"));
  if (!said.conflicts.empty()) parts.push_back(counted(said.conflicts.size(), "conflict"));
  return parts.size() == 2 ? parts[0] + " and " + parts[1] : parts.front();
}

// Checks `read` as submit does and puts it into the drop directory as
// `name`; what it prints and gives is submit's.
int submit_read(const std::string& name, const read_result& read, bool force, runtime& ctx) {
  // The end of the road for both submit and retry. The name, the advice, the problems and the
  // blocking findings are all dealt with before the drop directory is opened, so a refusal leaves
  // nothing behind. A failure to open or write gives usage_error, a refusal of the description
  // itself gives refused.
  if (!is_pending_name(name, ctx.config)) {
    *ctx.err << "nodefarm: " << escape_for_display(name) << " holds " << ctx.config.started_suffix
             << ", so the daemon would never take it up\n";
    return refused;
  }
  // The warnings and mistakes first, as check gives them: a key one edit
  // from exp_id says "did you mean" beside the problem that it is missing.
  const advice said = advise(read, read_testbed(ctx.config, ctx.now()), ctx);
  for (const finding& warning : said.warnings) *ctx.err << warning.text() << '\n';
  for (const finding& mistake : said.mistakes) *ctx.err << mistake.text() << '\n';
  const std::vector<problem> problems = deployment_problems(*read.exp, ctx.config);
  if (!problems.empty()) {
    for (const problem& p : problems) *ctx.err << format_problem(name, p) << '\n';
    *ctx.err << "nodefarm: " << escape_for_display(name) << " not submitted\n";
    return refused;
  }
  for (const finding& conflict : said.conflicts) *ctx.err << conflict.text() << '\n';
  // --force gets past mistakes and conflicts only. A name that is never taken up and deployment
  // problems have already returned above, whatever the flag says.
  if (said.blocks() && !force) {
    *ctx.err << "nodefarm: " << escape_for_display(name)
             << " not submitted (--force submits it all the same)\n";
    return refused;
  }

  const std::string drop = with_slash(ctx.config.drop_dir);
  const unique_fd dir = open_drop_dir(ctx.config);
  if (!dir) {
    *ctx.err << "nodefarm: cannot open the drop directory " << drop << ": " << std::strerror(errno)
             << '\n';
    return usage_error;
  }
  // Writes the text as it was read, so the bytes that were checked are the bytes that the daemon
  // gets.
  switch (place_description(dir.get(), name, read.text)) {
    case placed::done:
      break;
    case placed::exists:
      *ctx.err << "nodefarm: " << escape_for_display(name)
               << " is already pending; cancel it first\n";
      return refused;
    case placed::failed:
      *ctx.err << "nodefarm: cannot put " << escape_for_display(name) << " into " << drop << ": "
               << std::strerror(errno) << '\n';
      return usage_error;
  }
  // blocks() can be true here only with --force, since the test above has returned otherwise.
  if (said.blocks()) *ctx.out << "overrode " << overridden(said) << " (--force)\n";
  // When, as the clock on the wall says it, beside how far away.
  const std::time_t start = planned_start(*read.exp, ctx.now());
  *ctx.out << "submitted " << escape_for_display(name) << ": starts " << local_time(start) << ", "
           << due_in(start, ctx.now()) << '\n';
  return ok;
}

int submit(const invocation& call, runtime& ctx) {
  if (call.operands.empty() || call.operands.size() > 2) {
    *ctx.err << "nodefarm: submit needs FILE and at most one NAME\n";
    return usage_error;
  }
  const std::string& path = call.operands[0];
  if (path == "-" && call.operands.size() != 2) {
    *ctx.err << "nodefarm: submit - (standard input) needs a NAME\n";
    return usage_error;
  }
  // The name is settled before the file is read, so that the findings and problems are reported
  // under the name the description will have in the drop directory.
  const std::string name = call.operands.size() == 2 ? call.operands[1] : base_name(path);
  const read_result read = read_as(path, name, ctx.config);
  if (!read.exp) {
    *ctx.err << "nodefarm: cannot read " << path << ": " << read.reason << '\n';
    return usage_error;
  }
  return submit_read(name, read, call.force, ctx);
}

// A name that a retry must not take: pending, started or deployed before.
bool name_taken(const std::string& name, int dir, const std::vector<deployment_record>& records,
                const settings& config) {
  struct stat status {};
  // Looks for the pending form and the started form of the name. Any failure other than ENOENT
  // counts as taken, because it does not show that the name is free, and a link counts as an entry
  // without being followed.
  for (const std::string& file : {name, name + config.started_suffix}) {
    if (::fstatat(dir, file.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
      return true;
    }
  }
  // The records are searched as well, so a name stays taken after its file has left the drop
  // directory.
  return std::any_of(records.begin(), records.end(),
                     [&name](const deployment_record& r) { return r.description == name; });
}

// Device and inode of a record's "description file": a rename changes the
// rest.
std::string same_inode(const std::string& identity) {
  // Keeps the text before the second space. For "8 42 1700 5" the first space is at 1 and the
  // second at 4, so "8 42" is left. With fewer than two spaces nothing is cut off.
  const auto second = identity.find(' ', identity.find(' ') + 1);
  return identity.substr(0, second);
}

// The nodes to retry: those named, each a node of the deployment, or else
// those that did not go well. Empty (after saying why) when there are none.
std::vector<std::string> nodes_to_retry(const invocation& call, const deployment_record& record,
                                        runtime& ctx) {
  // The first operand is the experiment's own name and must be there, since the node list starts
  // right after it. retry tests for this before calling.
  const std::string shown = escape_for_display(record.description);
  std::vector<std::string> nodes(call.operands.begin() + 1, call.operands.end());
  // One name that is not among the recorded nodes ends the whole request, so that a typing error
  // does not lead to a retry on only some of the nodes meant.
  for (const std::string& node : nodes) {
    if (std::none_of(record.nodes.begin(), record.nodes.end(),
                     [&node](const node_record& n) { return n.address == node; })) {
      *ctx.err << "nodefarm: " << escape_for_display(node) << " is no node of " << shown << '\n';
      return {};
    }
  }
  // Nodes named by hand are taken whatever the state of the deployment. Only the choice of the
  // failed ones has to wait for its end, because until then the list could still grow.
  if (!nodes.empty()) return nodes;
  if (state_of(record) == deployment_state::running ||
      state_of(record) == deployment_state::deploying) {
    *ctx.err << "nodefarm: " << shown
             << " still runs: which nodes failed is known once it ended (or name the nodes)\n";
    return {};
  }
  nodes = failed_nodes(record);
  if (nodes.empty()) {
    *ctx.err << "nodefarm: nothing of " << shown
             << " failed: every node's push and playbook went well\n";
  }
  return nodes;
}

int retry(const invocation& call, runtime& ctx) {
  if (call.operands.empty()) {
    *ctx.err << "nodefarm: retry needs a NAME\n";
    return usage_error;
  }
  const std::string& name = call.operands.front();
  // The whole list is needed later to find a free name, while the one record of this name tells
  // which nodes took part and how they fared.
  const std::vector<deployment_record> records = read_records(ctx.config);
  const std::optional<deployment_record> record = deployment_named(ctx.config, name);
  if (!record) {
    *ctx.err << "nodefarm: no deployment of \"" << escape_for_display(name) << "\" is recorded\n";
    return usage_error;
  }
  const std::vector<std::string> nodes = nodes_to_retry(call, *record, ctx);
  if (nodes.empty()) return refused;
  const unique_fd dir = open_drop_dir(ctx.config);
  if (!dir) {
    *ctx.err << "nodefarm: cannot open the drop directory " << ctx.config.drop_dir << ": "
             << std::strerror(errno) << '\n';
    return usage_error;
  }
  // A deployed description is found under its name with the started suffix, so that is the file
  // whose text is read again.
  const std::string started = name + ctx.config.started_suffix;
  description_read deployed =
      read_description(dir.get(), started, ctx.config.description_size_limit);
  if (!deployed.text) {
    *ctx.err << "nodefarm: cannot read " << escape_for_display(started) << ": " << deployed.reason
             << '\n';
    return refused;
  }
  // The name alone does not prove that this is the file which the record speaks of: another may
  // have been submitted and started under it since. Device and inode are compared, on both sides
  // cut by same_inode. A record that has no file identity passes without this test.
  if (record->description_file &&
      same_inode(*record->description_file) != same_inode(file_identity(deployed.identity))) {
    *ctx.err << "nodefarm: " << escape_for_display(started)
             << " is no longer the text that deployment " << record->file << " deployed\n";
    return refused;
  }
  // Without --at the current minute is written as the date, which makes the retry due as soon as
  // it is placed.
  const std::string date = call.at.empty() ? description_date(ctx.now()) : call.at;
  const std::optional<std::string> text = retry_text(*deployed.text, nodes, date, record->file);
  if (!text) {
    *ctx.err << "nodefarm: the node list of " << escape_for_display(started)
             << " can't be written again as it was read\n";
    return refused;
  }
  // retry_name gets the test as a function and asks it about its candidates. If someone takes the
  // chosen name between this and the placing, the link fails and submit_read reports it as
  // pending, so nothing is overwritten.
  const std::string retry_as = retry_name(
      name, [&](const std::string& n) { return name_taken(n, dir.get(), records, ctx.config); });
  // The new text is parsed afresh rather than the old record being changed. The checks in
  // submit_read then judge exactly what will be written, with its new date and its shorter node
  // list.
  read_result read{parse_description(*text), *text, ""};
  read.exp->exp_name = retry_as;
  std::string list;
  for (const std::string& node : nodes) list += (list.empty() ? "" : ", ") + node;
  *ctx.out << "retrying " << escape_for_display(name) << " on " << list << '\n';
  return submit_read(retry_as, read, call.force, ctx);
}

// "90", "90s", "15m", "2h", "1d": a duration for --timeout.
std::optional<std::chrono::seconds> parse_duration(const std::string& text) {
  std::size_t used = 0;
  long long value = 0;
  // stoll throws both for text without a leading number, such as an empty one, and for a number
  // too large for its type. Either way the text is no duration.
  try {
    value = std::stoll(text, &used);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // stoll would accept a sign or a leading space, so these are turned down by their first
  // character. That also catches "-0", whose value is not negative. front() may be read because
  // stoll has thrown on an empty text.
  if (value < 0 || text.front() == '-' || text.front() == '+' || text.front() == ' ') {
    return std::nullopt;
  }
  // What follows the number must be exactly one of the known units or nothing. "1.5h" stops at the
  // point, which leaves ".5h" and is refused.
  const std::string unit = text.substr(used);
  // The longest duration accepted is 366 days, or 31622400 seconds.
  constexpr long long most = 366LL * 24 * 3600;
  long long seconds = 0;
  if (unit.empty() || unit == "s") {
    seconds = value;
  } else if (unit == "m") {
    // The value is compared with the limit divided by the unit before it is multiplied, so the
    // product can't overflow. Anything larger becomes most + 1, which the test at the end refuses.
    // With days, 366 gives exactly the limit and passes, while 367 does not.
    seconds = value > most / 60 ? most + 1 : value * 60;
  } else if (unit == "h") {
    seconds = value > most / 3600 ? most + 1 : value * 3600;
  } else if (unit == "d") {
    seconds = value > most / 86400 ? most + 1 : value * 86400;
  } else {
    return std::nullopt;
  }
  if (seconds > most) return std::nullopt;
  return std::chrono::seconds(seconds);
}

int wait_command(const invocation& call, runtime& ctx, bool terminal) {
  if (call.operands.size() != 1) {
    *ctx.err << "nodefarm: wait needs exactly one NAME\n";
    return usage_error;
  }
  // Stays unset without --timeout, which is not the same as a timeout of zero: "0" is a valid
  // duration and is passed on as such.
  std::optional<std::chrono::milliseconds> timeout;
  if (!call.timeout.empty()) {
    const std::optional<std::chrono::seconds> parsed = parse_duration(call.timeout);
    if (!parsed) {
      *ctx.err << "nodefarm: --timeout " << escape_for_display(call.timeout)
               << " is no duration (such as 90s, 15m, 2h or 1d)\n";
      return usage_error;
    }
    timeout = *parsed;
  }
  return wait_for(call.operands.front(), timeout, std::chrono::seconds(1), ctx, terminal);
}

struct result_file {
  std::string path;  // under the node's directory
  std::uint64_t size = 0;
  std::time_t modified = 0;
};

// The regular files under `dir`, never through a link, at most `room` of
// them and 8 directories deep.
void list_results(int dir, const std::string& prefix, int depth, std::size_t room,
                  std::vector<result_file>& found) {
  // fdopendir takes over the descriptor it is given and closes it with the listing. It gets a
  // duplicate because `dir` is still needed below to look at the entries and belongs to the
  // caller.
  DIR* listing = ::fdopendir(::dup(dir));
  if (listing == nullptr) return;
  const unique_dir owner(listing);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  // readdir returns entries in no fixed order. The names are collected and sorted first, so that
  // the output is the same each time and the limit cuts off at the same place.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // `found` is shared by all levels of the recursion, so `room` limits the files of the whole
    // tree and not those of one directory.
    if (found.size() >= room) return;
    struct stat status {};
    // An entry that has gone since the listing is passed over and the rest are still listed. Links
    // are looked at as such, so they are neither regular files nor directories here and are left
    // out.
    if (::fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(status.st_mode)) {
      found.push_back(
          {prefix + name, static_cast<std::uint64_t>(status.st_size), status.st_mtim.tv_sec});
    } else if (S_ISDIR(status.st_mode) && depth < 8) {
      // O_NOFOLLOW is needed although the entry was just seen to be a directory, because it could
      // be replaced by a link between the two calls.
      const unique_fd sub(
          ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub) list_results(sub.get(), prefix + name + "/", depth + 1, room, found);
    }
  }
}

// What the playbook brought back from each node of NAME's deployment.
int results(const invocation& call, runtime& ctx) {
  if (call.operands.size() != 1) {
    *ctx.err << "nodefarm: results needs exactly one NAME\n";
    return usage_error;
  }
  const std::string& name = call.operands.front();
  const std::optional<deployment_record> record = deployment_named(ctx.config, name);
  // The results directory is named after the experiment number, so a record without one leads
  // nowhere and is answered as if there were no record.
  if (!record || !record->exp_id) {
    *ctx.err << "nodefarm: no deployment of \"" << escape_for_display(name) << "\" is recorded\n";
    return usage_error;
  }
  const std::string dir = ctx.config.results_dir + group_name(*record->exp_id) + "/";
  std::vector<std::string> empty;
  for (const node_record& node : record->nodes) {
    std::vector<result_file> found;
    const unique_fd node_dir(
        ::open((dir + node.address).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Each node has a list of its own, so the limit of 1000 files holds for each node. A directory
    // that can't be opened leaves the list empty and is treated like one without files.
    if (node_dir) list_results(node_dir.get(), "", 0, 1000, found);
    if (found.empty()) {
      empty.push_back(node.address);
      continue;
    }
    *ctx.out << node.address << ": " << dir << node.address << "/\n";
    for (const result_file& file : found) {
      *ctx.out << "  " << escape_for_display(file.path) << "  " << file.size << " bytes  "
               << local_time(file.modified) << '\n';
    }
  }
  // The nodes without files come last, together, so that they are not lost between long listings.
  // A single one of them makes the exit status refused, which lets a script notice incomplete
  // results.
  for (const std::string& node : empty) *ctx.out << node << ": nothing returned\n";
  return empty.empty() ? ok : refused;
}

// Root's pruning on demand: the daemon's own rule, logs older than
// --older-than (30 days by default); --dry-run only says what would go.
int prune_command(const invocation& call, runtime& ctx) {
  if (!call.operands.empty()) {
    *ctx.err << "nodefarm: prune takes no operand\n";
    return usage_error;
  }
  // --older-than changes only the age for logs. The age for records and the limit on the total
  // size of the logs still come from the settings.
  std::chrono::seconds log_age = ctx.config.log_retention;
  if (!call.older_than.empty()) {
    const std::optional<std::chrono::seconds> parsed = parse_duration(call.older_than);
    if (!parsed) {
      *ctx.err << "nodefarm: --older-than " << escape_for_display(call.older_than)
               << " is no duration (such as 12h, 7d)\n";
      return usage_error;
    }
    log_age = *parsed;
  }
  // Only the real removal asks for root. A dry run changes nothing, so anyone may see the plan.
  if (!call.dry_run && ::geteuid() != 0) {
    *ctx.err << "nodefarm: only root may prune (--dry-run shows what would go)\n";
    return refused;
  }
  const std::time_t now = ctx.now();
  // The plan is made in the same way for a dry run and for the real one, and only the last step
  // differs. What a dry run prints is thus what a real run at that moment would set out to remove.
  const pruning plan =
      plan_pruning(deployments_to_prune(ctx.config), now, log_age.count(),
                   ctx.config.record_retention.count(), ctx.config.logs_total_limit);
  for (const std::string& record : plan.logs) {
    *ctx.out << (call.dry_run ? "would remove the log of " : "removing the log of ") << record
             << '\n';
  }
  for (const std::string& record : plan.records) {
    *ctx.out << (call.dry_run ? "would remove " : "removing ") << record << " and its log\n";
  }
  if (plan.logs.empty() && plan.records.empty()) *ctx.out << "nothing to prune\n";
  if (!call.dry_run) prune(ctx.config, plan, now, *ctx.out);
  return ok;
}

// One row of either list. exp is empty for started descriptions, which are not read here, and for
// pending ones that could not be read, so it must be tested before use.
struct queue_row {
  std::string name;
  std::optional<std::time_t> start;  // pending: from date; started: time of the rename
  std::optional<experiment> exp;
  std::string status;
  std::string owner;  // the file's
};

std::string node_list(const experiment& exp) {
  std::string nodes;
  for (const node_entry& node : exp.nodes) nodes += (nodes.empty() ? "" : ",") + node.address;
  return nodes;
}

queue_row pending_row(listed_description listed, const settings& config,
                      const std::vector<verdict>& verdicts, const check_index& checks) {
  // Must come before the lines below, which move the name and later the record out of `listed`:
  // the lookup needs the entry whole.
  const verdict* judged = verdict_on(verdicts, listed);
  queue_row row{std::move(listed.name), std::nullopt, std::nullopt, "",
                account_name(listed.identity.st_uid)};
  if (!listed.exp) {
    row.status = "unreadable: " + listed.reason;
    return row;
  }
  const std::vector<problem> problems = deployment_problems(*listed.exp, config);
  // Only the first problem is shown, to keep the status to one cell. It is a stand for the
  // daemon's verdict, which replaces it when there is one for this file.
  if (!problems.empty())
    row.status = "refused: " + problems.front().key + ": " + problems.front().reason;
  // The daemon's own word, where it has one on this very file.
  if (judged) row.status = verdict_state(*judged);
  if (listed.exp->date) row.start = start_time(*listed.exp->date);
  // The reachability of the nodes is worth a note only when nothing weightier fills the status,
  // and it can't be judged without a start.
  if (row.status.empty() && row.start) {
    row.status =
        unreachable_summary(unreachable_lines(listed.exp->nodes, checks, *row.start, config));
  }
  row.exp = std::move(listed.exp);
  return row;
}

struct queue_rows {
  std::vector<queue_row> pending;  // by start, then name; those without a start last
  std::vector<queue_row> started;  // newest first
};

// Gives nothing only when the directory can't be listed, after saying so on `err`. A single
// description that can't be read does not stop the listing: it becomes a row with the reason as
// its status.
std::optional<queue_rows> list_queue(const settings& config, std::ostream& err) {
  std::optional<std::vector<listed_description>> listed = list_descriptions(config, true);
  if (!listed) {
    err << "nodefarm: cannot list " << config.drop_dir << ": " << std::strerror(errno) << '\n';
    return std::nullopt;
  }
  queue_rows rows;
  // The verdicts and node checks are read once and shared by all the rows, so that one listing is
  // drawn from one state of them.
  const std::vector<verdict> verdicts = read_verdicts(config);
  const check_index checks = index_checks(read_node_checks(config));
  for (listed_description& description : *listed) {
    if (description.started) {
      // A rename changes the entry's status time: it is when it started.
      rows.started.push_back(queue_row{std::move(description.name), description.identity.st_ctime,
                                       std::nullopt, "",
                                       account_name(description.identity.st_uid)});
    } else {
      rows.pending.push_back(pending_row(std::move(description), config, verdicts, checks));
    }
  }
  std::stable_sort(rows.pending.begin(), rows.pending.end(),
                   [](const queue_row& a, const queue_row& b) {
                     // Settles the case in which just one of the two has a start, since an empty
                     // optional would otherwise compare as less and come first. Two rows that both
                     // lack a start compare as equal on the next line and are ordered by name.
                     if (a.start.has_value() != b.start.has_value()) return a.start.has_value();
                     return a.start < b.start || (a.start == b.start && a.name < b.name);
                   });
  std::stable_sort(rows.started.begin(), rows.started.end(),
                   [](const queue_row& a, const queue_row& b) {
                     return a.start > b.start || (a.start == b.start && a.name < b.name);
                   });
  return rows;
}

// Every key in every object, null where it is not known.
void print_queue_json(const queue_rows& rows, std::time_t now, std::ostream& out) {
  const auto number = [](const std::optional<std::int64_t>& value) {
    return value ? std::to_string(*value) : std::string("null");
  };
  for (const queue_row& row : rows.pending) {
    const experiment* exp = row.exp ? &*row.exp : nullptr;
    // The end needs both a start and a readable record for its length, while the time left needs
    // only the start. That time never goes below 0: a start at 100 seen at 160 gives 0 and not
    // -60.
    std::optional<std::int64_t> end, due;
    if (row.start && exp) end = *row.start + process_time(*exp);
    if (row.start) due = std::max<std::time_t>(0, *row.start - now);
    out << "{\"name\":" << json_string(row.name) << ",\"state\":\"pending\""
        << ",\"exp_id\":" << (exp && exp->exp_id ? std::to_string(*exp->exp_id) : "null")
        << ",\"title\":" << (exp && exp->name ? json_string(*exp->name) : "null") << ",\"nodes\":";
    // A description that can't be read gives null, as its nodes are unknown. One that was read but
    // names no node gives an empty array.
    if (exp) {
      out << "[";
      for (std::size_t i = 0; i < exp->nodes.size(); ++i) {
        out << (i ? "," : "") << json_string(exp->nodes[i].address);
      }
      out << "]";
    } else {
      out << "null";
    }
    out << ",\"start\":" << number(row.start) << ",\"end\":" << number(end)
        << ",\"due_in_seconds\":" << number(due) << ",\"owner\":" << json_string(row.owner)
        << ",\"status\":" << (row.status.empty() ? "null" : json_string(row.status)) << "}\n";
  }
  for (const queue_row& row : rows.started) {
    // The start is read without a test because list_queue sets it on every started row. The object
    // is shorter than a pending one, as there is no record to fill the other keys from.
    out << "{\"name\":" << json_string(row.name)
        << ",\"state\":\"started\",\"started_at\":" << *row.start
        << ",\"owner\":" << json_string(row.owner) << "}\n";
  }
}

void print_queue_table(const queue_rows& rows, std::time_t now, std::ostream& out, bool terminal) {
  std::vector<std::vector<std::string>> table = {
      {"PENDING", "EXP", "TITLE", "NODES", "START", "END", "DUE", "OWNER", "STATUS"}};
  for (const queue_row& row : rows.pending) {
    const experiment* exp = row.exp ? &*row.exp : nullptr;
    // An unreadable date still has a start in the row, long past, which is what sorts it to the
    // front. The table must not print that time, so the start shows as "unreadable", the end is
    // left out and the row is due "at once".
    const bool unreadable = exp && exp->date && !date_reads(*exp->date);
    table.push_back(
        {escape_for_display(row.name), exp && exp->exp_id ? std::to_string(*exp->exp_id) : "-",
         exp && exp->name ? escape_for_display(*exp->name) : "-",
         exp && !exp->nodes.empty() ? escape_for_display(node_list(*exp)) : "-",
         unreadable  ? "unreadable"
         : row.start ? local_time(*row.start)
                     : "-",
         !unreadable && row.start && exp ? local_time(*row.start + process_time(*exp)) : "-",
         unreadable  ? "at once"
         : row.start ? due_in(*row.start, now)
                     : "-",
         escape_for_display(row.owner), escape_for_display(row.status)});
  }
  print_table(out, table, terminal);
  table = {{"STARTED", "AT", "OWNER"}};
  for (const queue_row& row : rows.started) {
    table.push_back(
        {escape_for_display(row.name), local_time(*row.start), escape_for_display(row.owner)});
  }
  out << '\n';
  print_table(out, table, terminal);
}

int queue(const invocation& call, runtime& ctx, bool terminal) {
  if (!call.operands.empty()) {
    *ctx.err << "nodefarm: queue takes no operand\n";
    return usage_error;
  }
  const std::optional<queue_rows> rows = list_queue(ctx.config, *ctx.err);
  if (!rows) return usage_error;
  if (call.json) {
    print_queue_json(*rows, ctx.now(), *ctx.out);
  } else {
    print_queue_table(*rows, ctx.now(), *ctx.out, terminal);
  }
  return ok;
}

// One name: 0 cancelled, else what stood in the way, said on `err`.
int cancel_one(const std::string& name, int dir, runtime& ctx) {
  const std::string drop = with_slash(ctx.config.drop_dir);
  // The name must be a single entry of the drop directory. With a slash in it, unlinkat could
  // reach a file outside the directory that `dir` stands for.
  if (name == "." || name == ".." || name.find('/') != std::string::npos) {
    *ctx.err << "nodefarm: " << escape_for_display(name)
             << " is not a description name (a name in the drop directory)\n";
    return usage_error;
  }
  struct stat status {};
  // Fills the one `status` that the tests below share, so after a successful call it describes the
  // entry looked at last.
  const auto look = [&](const std::string& entry) {
    return ::fstatat(dir, entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
  };
  // The started form counts only when the plain name is absent. If both are there, a new
  // description waits under the name of an older started one, and it is the waiting one that gets
  // cancelled.
  if (!is_pending_name(name, ctx.config) ||
      (!look(name) && look(name + ctx.config.started_suffix))) {
    *ctx.err << "nodefarm: " << escape_for_display(name)
             << " has started already; only pending descriptions can be cancelled (use nodefarm "
                "stop to stop a running one)\n";
    return refused;
  }
  // The name is looked at again so that `status` surely belongs to it before the type is read. A
  // directory or a link under this name is not taken for a description and is left alone.
  if (!look(name) || !S_ISREG(status.st_mode)) {
    *ctx.err << "nodefarm: no pending description named \"" << escape_for_display(name) << "\" in "
             << drop << '\n';
    return refused;
  }
  // The daemon may rename the file after it was looked at. The name is then gone, the removal
  // fails and the user is told so, rather than being told that it was cancelled.
  if (::unlinkat(dir, name.c_str(), 0) != 0) {
    *ctx.err << "nodefarm: cannot cancel " << escape_for_display(name) << ": "
             << std::strerror(errno) << '\n';
    return refused;
  }
  *ctx.out << "cancelled " << escape_for_display(name) << '\n';
  return ok;
}

// As atrm: every name given, each answered on its own line; the worst
// status of them.
int cancel(const invocation& call, runtime& ctx) {
  if (call.operands.empty()) {
    *ctx.err << "nodefarm: cancel needs at least one NAME\n";
    return usage_error;
  }
  // Reached as the daemon reaches it, through one descriptor and never
  // through a link: root cancelling in a drop directory swapped for a link
  // to /etc must not remove what is there.
  const unique_fd dir = open_drop_dir(ctx.config);
  if (!dir) {
    *ctx.err << "nodefarm: cannot open the drop directory " << with_slash(ctx.config.drop_dir)
             << ": " << std::strerror(errno) << '\n';
    return usage_error;
  }
  int status = ok;
  for (const std::string& name : call.operands) {
    status = std::max(status, cancel_one(name, dir.get(), ctx));
  }
  return status;
}

}  // namespace

// Works in two passes: the loop sorts the arguments into `call`, then the tests below match
// options to the command and hand over. Options may stand before or after the command and its
// operands. --drop-dir is the exception to the collecting, as it is written straight into the
// settings in ctx.
int run_companion(const std::vector<std::string>& args, runtime& ctx, bool terminal) {
  invocation call;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Acted on as soon as it is met, so whatever follows on the command line is not looked at. A
    // mistake earlier on the line has already ended the run.
    if (arg == "--help" || arg == "-h") {
      *ctx.out << usage_text;
      return ok;
    }
    if (arg == "--version") {
      *ctx.out << "nodefarm " << NODEFARM_VERSION << '\n';
      return ok;
    }
    if (arg == "--drop-dir" || arg.starts_with("--drop-dir=")) {
      if (arg == "--drop-dir" && i + 1 == args.size()) {
        *ctx.err << "nodefarm: --drop-dir needs a directory\n";
        return usage_error;
      }
      // Both spellings are taken here: the separate one moves on to the next argument, the joined
      // one drops the 11 characters of "--drop-dir=". The other options with a value know only the
      // separate spelling.
      ctx.config.drop_dir = with_slash(arg == "--drop-dir" ? args[++i] : arg.substr(11));
    } else if (arg == "--json") {
      call.json = true;
    } else if (arg == "--log") {
      call.log = true;
    } else if (arg == "--raw") {
      call.raw = true;
    } else if (arg == "--force") {
      call.force = true;
    } else if (arg == "--dry-run") {
      call.dry_run = true;
    } else if (arg == "--from" || arg == "--hours" || arg == "--days" || arg == "--time" ||
               arg == "--after" || arg == "--nodes-of" || arg == "--until" || arg == "--reason") {
      if (i + 1 == args.size()) {
        *ctx.err << "nodefarm: " << arg << " needs a value\n";
        return usage_error;
      }
      testbed_request& t = call.testbed;
      // Picks the field to fill by reference. --nodes-of is what remains at the end of the chain,
      // so an option added to the condition above needs a branch of its own here, or its value
      // would land in nodes_of.
      std::string& value = arg == "--from"     ? t.from
                           : arg == "--hours"  ? t.hours
                           : arg == "--days"   ? t.days
                           : arg == "--time"   ? t.time
                           : arg == "--after"  ? t.after
                           : arg == "--until"  ? t.until
                           : arg == "--reason" ? t.reason
                                               : t.nodes_of;
      // The next argument is taken as the value whatever it looks like, even if it begins with a
      // dash.
      value = args[++i];
    } else if (arg == "--at" || arg == "--timeout" || arg == "--older-than") {
      if (i + 1 == args.size()) {
        *ctx.err << "nodefarm: " << arg << " needs a value\n";
        return usage_error;
      }
      (arg == "--at" ? call.at : arg == "--timeout" ? call.timeout : call.older_than) = args[++i];
    } else if (arg.starts_with("-") && arg != "-") {
      *ctx.err << "nodefarm: unknown option " << escape_for_display(arg)
               << " (see nodefarm --help)\n";
      return usage_error;
    } else if (call.name.empty()) {
      // The first argument that is no option is the command and the later ones are its operands. A
      // lone "-" passes the option test above because it stands for standard input.
      call.name = arg;
    } else {
      call.operands.push_back(arg);
    }
  }
  if (call.json && call.name != "queue" && call.name != "status" && call.name != "check" &&
      call.name != "doctor" && call.name != "nodes") {
    *ctx.err << "nodefarm: --json is for check, queue, status, doctor and nodes only\n";
    return usage_error;
  }
  const testbed_request& t = call.testbed;
  // Pairs each command with the values that belong to it alone. The loop refuses the call if a
  // value is set for a command other than the one given, so a new option of this kind only needs
  // to be added to its row.
  const std::pair<const char*, std::vector<std::string>> testbed_options[] = {
      {"nodes", {t.from, t.hours, t.days}},
      {"when", {t.time, t.after, t.nodes_of}},
      {"drain", {t.until, t.reason}},
  };
  for (const auto& [command_name, values] : testbed_options) {
    if (call.name != command_name && std::any_of(values.begin(), values.end(),
                                                 [](const std::string& v) { return !v.empty(); })) {
      *ctx.err << "nodefarm: an option given is for " << command_name << " only\n";
      return usage_error;
    }
  }
  if (call.name == "nodes" || call.name == "when" || call.name == "drain" ||
      call.name == "undrain") {
    // These commands take their whole request in one testbed_request, so the operands and the
    // --json flag are copied into it before it is handed on.
    call.testbed.nodes = call.operands;
    call.testbed.json = call.json;
    if (call.name == "nodes") return nodes_command(call.testbed, ctx, terminal);
    if (call.name == "when") return when_command(call.testbed, ctx);
    if (call.name == "drain") return drain_command(call.testbed, ctx);
    return undrain_command(call.testbed, ctx);
  }
  if (call.log && call.name != "status") {
    *ctx.err << "nodefarm: --log is for status only\n";
    return usage_error;
  }
  // --log has just been held to status, so requiring it here ties --raw to status as well.
  if (call.raw && !call.log) {
    *ctx.err << "nodefarm: --raw is for status --log only\n";
    return usage_error;
  }
  if (!call.at.empty() && call.name != "retry") {
    *ctx.err << "nodefarm: --at is for retry only\n";
    return usage_error;
  }
  if (!call.timeout.empty() && call.name != "wait") {
    *ctx.err << "nodefarm: --timeout is for wait only\n";
    return usage_error;
  }
  if (call.name == "check") return check(call, ctx);
  if ((call.dry_run || !call.older_than.empty()) && call.name != "prune") {
    *ctx.err << "nodefarm: --dry-run and --older-than are for prune only\n";
    return usage_error;
  }
  if (call.name == "prune") return prune_command(call, ctx);
  if (call.name == "results") return results(call, ctx);
  if (call.name == "retry") return retry(call, ctx);
  if (call.name == "wait") return wait_command(call, ctx, terminal);
  if (call.name == "submit") return submit(call, ctx);
  if (call.name == "queue") return queue(call, ctx, terminal);
  if (call.name == "cancel") return cancel(call, ctx);
  if (call.name == "status") {
    return show_status(status_request{call.operands, call.json, call.log, call.raw}, ctx, terminal);
  }
  if (call.name == "doctor") {
    if (!call.operands.empty()) {
      *ctx.err << "nodefarm: doctor takes no operand\n";
      return usage_error;
    }
    return doctor(ctx, call.json);
  }
  if (call.name == "stop") {
    if (call.operands.size() != 1) {
      *ctx.err << "nodefarm: stop needs exactly one NAME\n";
      return usage_error;
    }
    return stop_experiment(call.operands.front(), ctx);
  }
  // Reached only when no command above matched. An empty name means that there were options at
  // most, which deserves another message than a command that is not known.
  if (call.name.empty()) {
    *ctx.err << "nodefarm: a command is needed (see nodefarm --help)\n";
  } else {
    *ctx.err << "nodefarm: unknown command " << escape_for_display(call.name)
             << " (see nodefarm --help)\n";
  }
  return usage_error;
}

}  // namespace nodefarm
