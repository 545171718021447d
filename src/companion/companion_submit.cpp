/*
 * Checks experiment descriptions and puts them into the drop directory, as new submissions or as
 * retries of a recorded deployment. Text from a file or standard input is parsed into a
 * read_result, make_choice may replace its text and record with chosen nodes and start, and advise
 * then collects warnings, mistakes, booking conflicts and limits. The check path prints all that,
 * with the plan, as words or JSON and writes nothing to the drop directory. Submit and retry both
 * end in submit_read, which refuses or hands the text to place_description. The testbed is read
 * once per command and passed down, so the choice and the verdict rest on the same bookings. Text
 * and record in a read_result must stay in step, because the record is checked but the text is
 * written.
 */
#include "companion_submit.hpp"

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
#include <set>

#include "booking.hpp"
#include "choosing.hpp"
#include "clock.hpp"
#include "companion_options.hpp"
#include "companion_output.hpp"
#include "companion_status.hpp"
#include "companion_testbed.hpp"
#include "deploy.hpp"
#include "doctor.hpp"
#include "drop_dir.hpp"
#include "limits.hpp"
#include "lint.hpp"
#include "node_check.hpp"
#include "record.hpp"
#include "retention.hpp"
#include "retry.hpp"
#include "sys.hpp"
#include "text.hpp"

namespace nodefarm {

using namespace companion_exit;

namespace {

// The last component of a path, trailing slashes ignored. For "runs/exp1/" the last other
// character is at 8 and the slash before it at 4, so four characters from 5 give "exp1". A path of
// slashes only, or an empty one, comes back unchanged.
std::string base_name(const std::string& path) {
  const auto end = path.find_last_not_of('/');
  if (end == std::string::npos) return path;
  const auto slash = path.rfind('/', end);
  return path.substr(slash == std::string::npos ? 0 : slash + 1,
                     end - (slash == std::string::npos ? 0 : slash + 1) + 1);
}

// Escapes line by line, so that the text's own newlines still break lines while other characters
// are escaped. "a" and "a\n" both print one line, and an empty text prints nothing.
void write_indented(std::ostream& out, std::string_view text, const char* indent) {
  while (!text.empty()) {
    const auto newline = text.find('\n');
    out << indent << escape_for_display(text.substr(0, newline)) << '\n';
    // Without a last newline the rest is dropped by its size: npos + 1 wraps to 0, which would
    // remove nothing and loop forever.
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
  }
}

// What reading one description gave. `exp` is set exactly when a text was read, and `reason` says
// why when it was not, so callers test `exp` before they use the rest. retry_command fills the
// members by position, so their order matters.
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
  // Read returns 0 at the end of the input. An empty input therefore gives an empty text, not a
  // failure.
  while ((got = ::read(STDIN_FILENO, buffer, sizeof buffer)) != 0) {
    if (got < 0) {
      // A signal that interrupts the read is no error; the same read is tried again.
      if (errno == EINTR) continue;
      reason = std::strerror(errno);
      return std::nullopt;
    }
    text.append(buffer, static_cast<std::size_t>(got));
    // Tested after each append, so an endless input is given up within one buffer of the limit
    // instead of filling memory. A text of exactly `limit` bytes still passes.
    if (text.size() > limit) {
      reason = "more than the " + std::to_string(limit) + " bytes a description may hold";
      return std::nullopt;
    }
  }
  return text;
}

// Reads and parses one description under the name the caller gives it: the name is never taken
// from the text, and the name checks and the drop directory use it later. Both readers are held to
// the same size limit and write their failure into `reason`.
read_result read_as(const std::string& path, const std::string& description_name,
                    const settings& config) {
  read_result result;
  if (std::optional<std::string> text =
          path == "-" ? read_standard_input(result.reason, config.description_size_limit)
                      : read_description_text(path, result.reason, config.description_size_limit)) {
    result.text = std::move(*text);
    // Parsing is not where a description is turned down. What is wrong in it is found later, by
    // deployment_problems and advise.
    result.exp = parse_description(result.text);
    result.exp->exp_name = description_name;
  }
  return result;
}

// Quotes tell a key that is there but empty, shown as "", from one that is absent, shown as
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

// Prints the commands and file contents of the plan without running any of them. It reads exp_id
// without a test, so it may only be called once deployment_problems has found nothing, as
// show_check does.
void show_plan(const experiment& exp, const settings& config, std::ostream& out) {
  const deployment_plan plan = plan_deployment(exp, config);
  out << "plan:\n";
  // There are two reasons for having nothing to compile. If the experiment does ask for arm, the
  // binary is already there; otherwise its architecture needs no compile step.
  if (plan.compile) {
    out << "  compile: " << shell_line(*plan.compile) << '\n';
  } else {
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
  std::vector<finding> limits;  // block too; only root forces past them
  // Warnings are left out on purpose. The three other lists make check fail and submit refuse,
  // though submit_read lets --force past mistakes and conflicts for everyone and past limits for
  // root only.
  bool blocks() const { return !mistakes.empty() || !conflicts.empty() || !limits.empty(); }
};

// What the operator's limits say of `exp` as its submitter's booking (the
// account that runs this): each rule it breaks, or why the limits could
// not be read, which is never taken for no limits.
std::vector<finding> limit_findings(const experiment& exp, const booking_index& bookings,
                                    runtime& ctx) {
  const limits_read policy = read_limits(ctx.config);
  // Returned as a finding like any breach, so an unreadable policy blocks too. Only the kind and
  // the message are filled; findings_json shows the empty members between them as null.
  if (!policy.usable()) return {{"limit", {}, "", "", "", {}, {}, policy.problem(ctx.config)}};
  // A missing exp_id gives no limit finding here, since deployment_problems already reports it and
  // that alone stops the submission.
  if (policy.policy.empty() || !exp.exp_id) return {};
  // The real user id names the account whose limits count, whereas submit_read asks the effective
  // id when it decides who may go past them.
  const std::string account = account_name(::getuid());
  const std::optional<limit_rules> rules = rules_for(policy.policy, account, groups_of(account));
  if (!rules) return {};
  std::vector<finding> found;
  // One reading of the clock serves both calls below, so what is asked for and the rules are
  // measured from the same moment.
  const std::time_t now = ctx.now();
  for (std::string& breach :
       limit_breaches(*rules, limit_ask_of(exp, account, bookings, now), now)) {
    found.push_back({"limit", {}, "", "", "", {}, {}, std::move(breach)});
  }
  return found;
}

// The one judgement shared by show_check, check_json and submit_read, so that check and submit
// can't disagree on what blocks. `read.exp` must be set. Findings from the text itself come first
// in each list, those from the bookings after them.
advice advise(const read_result& read, const booking_index& bookings, runtime& ctx) {
  advice result;
  const std::time_t now = ctx.now();
  for (finding& found : description_findings(read.text, *read.exp, now, ctx.config)) {
    (found.kind == "mistake" ? result.mistakes : result.warnings).push_back(std::move(found));
  }
  const conflicts found = booking_conflicts(*read.exp, bookings, ctx.config, now);
  result.conflicts = found.conflicts;
  result.warnings.insert(result.warnings.end(), found.warnings.begin(), found.warnings.end());
  result.mistakes.insert(result.mistakes.end(), found.mistakes.begin(), found.mistakes.end());
  result.limits = limit_findings(*read.exp, bookings, ctx);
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
  const experiment& exp = *read.exp;
  std::ostream& out = *ctx.out;
  show_header(exp, out);
  // The name is tested first and ends the check: for a file the daemon skips, its start, conflicts
  // and plan would mean nothing.
  if (!is_pending_name(exp.exp_name, ctx.config)) {
    out << "problems (the daemon would never take it up):\n  " << skipped_name(exp, ctx.config)
        << '\n';
    return false;
  }
  if (exp.date && starts_at_once_unread(*exp.date, ctx.now())) {
    // Never as the year it happens to parse as.
    out << "start: unreadable (the daemon starts it at once)\n";
  } else if (exp.date) {
    const std::time_t start = start_time(*exp.date);
    std::string when = time_text(start);
    // Drops the last character of the time text, which would otherwise stand between the time and
    // the words that follow on the same line.
    when.pop_back();
    out << "start: " << when << " (local time), " << due_in(start, ctx.now()) << '\n';
    // Past node checks are set against the planned start, so this is done only when the date could
    // be read.
    const check_index checks = index_checks(read_node_checks(ctx.config));
    for (const std::string& line : unreachable_lines(exp.nodes, checks, start, ctx.config)) {
      out << line << '\n';
    }
  } else {
    out << "start: none\n";
  }
  // Worked out before the problems, because a warning or mistake about a key often explains the
  // problem printed below it.
  const advice said = advise(read, bookings, ctx);
  for (const finding& warning : said.warnings) out << warning.text() << '\n';
  for (const finding& mistake : said.mistakes) out << mistake.text() << '\n';
  const std::vector<problem> problems = deployment_problems(exp, ctx.config);
  // Returns before the plan, which needs a complete record. The conflicts and limits already found
  // are not printed in this case.
  if (!problems.empty()) {
    out << "problems (the daemon would refuse it at every pass):\n";
    for (const problem& p : problems) out << "  " << format_problem(exp.exp_name, p) << '\n';
    return false;
  }
  out << "problems: none\n";
  for (const finding& conflict : said.conflicts) out << conflict.text() << '\n';
  for (const finding& limit : said.limits) out << limit.text() << '\n';
  show_plan(exp, ctx.config, out);
  // The plan is shown even with conflicts or limits in the way, but the result is then false.
  // Warnings alone leave it true.
  return !said.blocks();
}

// Each finding with every key, null where it has none.
std::string findings_json(const std::vector<finding>& found) {
  // An empty string counts as no value, so the JSON has null there and not "".
  const auto text_or_null = [](const std::string& text) {
    return text.empty() ? std::string("null") : json_string(text);
  };
  // Tests whether a value is there, not what it is: a 0 that is present prints as 0, and only an
  // absent number as null.
  const auto number_or_null = [](const auto& value) {
    return value ? std::to_string(*value) : std::string("null");
  };
  std::string json = "[";
  for (std::size_t i = 0; i < found.size(); ++i) {
    const finding& f = found[i];
    json += std::string(i ? "," : "") + "{\"kind\":" + json_string(f.kind) +
            ",\"line\":" + number_or_null(f.line) + ",\"key\":" + text_or_null(f.key) +
            ",\"node\":" + text_or_null(f.node) + ",\"with\":" + text_or_null(f.with) +
            ",\"from\":" + number_or_null(f.from) + ",\"to\":" + number_or_null(f.to) +
            ",\"message\":" + json_string(f.message) + "}";
  }
  return json + "]";
}

// The program and its arguments as one array of separate words, so that a reader of the JSON needs
// no shell rules to split them, unlike the shell_line that show_plan prints.
std::string json_command(const command& cmd) {
  std::vector<std::string> words{cmd.program};
  words.insert(words.end(), cmd.args.begin(), cmd.args.end());
  return json_strings(words);
}

// The same plan as show_plan prints, but with file contents and inventory whole, neither split
// into lines nor indented. check_json calls it only when there are no problems.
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
bool check_json(const read_result& read, const booking_index& bookings, runtime& ctx,
                const std::vector<std::string>& chose) {
  const experiment& exp = *read.exp;
  std::vector<std::string> problems;
  // A name that the daemon skips becomes the single problem, and the others aren't looked for.
  // Unlike show_check, the object is still written in full, so its keys are the same for every
  // description that gets this far.
  if (!is_pending_name(exp.exp_name, ctx.config)) {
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
           << ",\"limits\":" << findings_json(said.limits) << ",\"chose\":" << json_strings(chose)
           << ",\"plan\":" << (problems.empty() ? plan_json(exp, ctx.config) : "null") << "}\n";
  // The same verdict as show_check gives: problems or a blocking finding make it false, warnings
  // do not.
  return problems.empty() && !said.blocks();
}

// How placing a description ended. `exists` is told apart from `failed` because it is the user's
// to solve, by cancelling the pending one; after `failed`, errno holds the reason, which
// submit_read prints.
enum class placed { done, exists, failed };

// Writes `text` whole and synced in the drop directory, then gives it its
// name in one step: the daemon sees the whole description or none of it,
// and only the drop directory needs to be writable. The file is made
// unnamed where the file system can (O_TMPFILE); elsewhere under a hidden
// name that holds the started suffix, which the daemon never takes up.
placed place_description(int dir, const std::string& name, const std::string& text) {
  // Stays empty while the file has no name; the clean-up and the choice of link call below both go
  // by that.
  std::string temporary;
  unique_fd fd(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
  // Any failure of the unnamed open leads to the named way, not just a file system without
  // O_TMPFILE. If the cause is a lack of permission, the open below fails as well and its errno is
  // the one reported.
  if (!fd) {
    for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
      temporary =
          ".nodefarm-submit.started-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
      // O_EXCL and O_NOFOLLOW make sure that the file is a new one, never an existing file or the
      // target of a link.
      fd = unique_fd(::openat(dir, temporary.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
      // Only a name already in use is worth another attempt with the next number; any other error
      // would come again a hundred times.
      if (!fd && errno != EEXIST) break;
    }
    if (!fd) return placed::failed;
  }
  // Unlinking may change errno, which the caller still needs, so it is kept and put back. An
  // unnamed file needs no removal: it vanishes when its descriptor is closed.
  const auto give_up = [&](placed how) {
    const int error = errno;
    if (!temporary.empty()) ::unlinkat(dir, temporary.c_str(), 0);
    errno = error;
    return how;
  };
  // The umask cuts the mode given to open: with 077, 0644 becomes 0600 and other accounts could
  // not read the file. fchmod isn't subject to it. The sync comes before the link, so that the
  // name never stands for content that is not yet on disk.
  if (!write_all(fd.get(), text) || ::fchmod(fd.get(), 0644) != 0 || ::fsync(fd.get()) != 0) {
    return give_up(placed::failed);
  }
  // A link and not a rename, since linkat fails with EEXIST where rename would silently replace a
  // pending description. An unnamed file is reached through its entry in /proc/self/fd, and
  // AT_SYMLINK_FOLLOW makes the link to the file itself and not to that entry.
  const int linked = temporary.empty()
                         ? ::linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd.get())).c_str(),
                                    dir, name.c_str(), AT_SYMLINK_FOLLOW)
                         : ::linkat(dir, temporary.c_str(), dir, name.c_str(), 0);
  if (linked != 0) return give_up(errno == EEXIST ? placed::exists : placed::failed);
  // Used here only to remove the temporary name; the file lives on under its new one. The
  // directory is synced after that, so the sync covers both changes.
  give_up(placed::done);
  ::fsync(dir);
  return placed::done;
}

// "1 conflict", "2 mistakes and 1 conflict".
std::string overridden(const advice& said) {
  const auto counted = [](std::size_t n, const char* what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
  };
  std::vector<std::string> parts;
  if (!said.mistakes.empty()) parts.push_back(counted(said.mistakes.size(), "mistake"));
  if (!said.conflicts.empty()) parts.push_back(counted(said.conflicts.size(), "conflict"));
  if (!said.limits.empty()) parts.push_back(counted(said.limits.size(), "limit"));
  // There must be at least one part, so this may only be called when `said.blocks()` holds.
  std::string text = parts.back();
  // Built from the back. With 2 mistakes, 1 conflict and 1 limit, "1 limit" becomes "1 conflict
  // and 1 limit"; the loop then runs once, with i at 0, and gives "2 mistakes, 1 conflict and 1
  // limit". With two parts the loop does not run.
  if (parts.size() > 1) {
    text = parts[parts.size() - 2] + " and " + text;
    for (std::size_t i = parts.size() - 2; i-- > 0;) text = parts[i] + ", " + text;
  }
  return text;
}

// A node that did not answer its latest check is likely to fail again: a
// retry is the moment to say so, before it is booked.
void warn_of_nodes_down(const std::vector<std::string>& nodes, runtime& ctx) {
  const std::vector<node_check> checks = read_node_checks(ctx.config);
  for (const std::string& node : nodes) {
    for (const node_check& check : checks) {
      // `unreachable` holds the reason for the silence and is empty for a node that answered. The
      // warning is only printed: it doesn't stop the retry.
      if (check.node != node || !check.unreachable) continue;
      *ctx.err << "warning: node " << escape_for_display(node) << " did not answer its check at "
               << local_time(check.checked) << " (" << escape_for_display(*check.unreachable)
               << "): the retry may fail there again\n";
    }
  }
}

// Checks `read` as submit does and puts it into the drop directory as
// `name`, against the testbed as `bookings` has it; what it prints and
// gives is submit's. `path`, the file it was read from, if any, is what a
// refusal points `when` to.
int submit_read(const std::string& name, const read_result& read, bool force, runtime& ctx,
                const std::string& path, const booking_index& bookings) {
  // This can't be forced: under such a name the file would lie in the drop directory and never
  // start.
  if (!is_pending_name(name, ctx.config)) {
    *ctx.err << "nodefarm: " << escape_for_display(name) << " holds " << ctx.config.started_suffix
             << ", so the daemon would never take it up\n";
    return refused;
  }
  // The warnings and mistakes first, as check gives them: a key one edit
  // from exp_id says "did you mean" beside the problem that it is missing.
  const advice said = advise(read, bookings, ctx);
  for (const finding& warning : said.warnings) *ctx.err << warning.text() << '\n';
  for (const finding& mistake : said.mistakes) *ctx.err << mistake.text() << '\n';
  const std::vector<problem> problems = deployment_problems(*read.exp, ctx.config);
  // Problems come before any look at `force`, so --force never gets an undeployable description
  // in.
  if (!problems.empty()) {
    for (const problem& p : problems) *ctx.err << format_problem(name, p) << '\n';
    *ctx.err << "nodefarm: " << escape_for_display(name) << " not submitted\n";
    return refused;
  }
  for (const finding& conflict : said.conflicts) *ctx.err << conflict.text() << '\n';
  for (const finding& limit : said.limits) *ctx.err << limit.text() << '\n';
  // Asked whether or not --force was given. Root passes this test but still meets the next one, as
  // limits count as blocking, so root needs --force too.
  if (!said.limits.empty() && ::geteuid() != 0) {
    *ctx.err << "nodefarm: " << escape_for_display(name)
             << " not submitted (only root submits past the operator's limits)\n";
    return refused;
  }
  if (said.blocks() && !force) {
    *ctx.err << "nodefarm: " << escape_for_display(name)
             << " not submitted (--force submits it all the same)\n";
    // Only a conflict can be solved by another time, and the hint needs a file that can be read
    // again. Standard input and a retry have none and pass an empty path.
    if (!said.conflicts.empty() && !path.empty()) {
      *ctx.err << "nodefarm: when its nodes are free: nodefarm when --nodes-of "
               << shell_quote(path) << '\n';
    }
    return refused;
  }

  const std::string drop = with_slash(ctx.config.drop_dir);
  const unique_fd dir = open_drop_dir(ctx.config);
  if (!dir) {
    *ctx.err << "nodefarm: cannot open the drop directory " << drop << ": " << std::strerror(errno)
             << '\n';
    return usage_error;
  }
  // The text is written just as it was read or chosen, not rebuilt from the record, so comments
  // and unknown keys in it are kept.
  switch (place_description(dir.get(), name, read.text)) {
    case placed::done:
      break;
    case placed::exists:
      *ctx.err << "nodefarm: " << escape_for_display(name)
               << " is already pending; cancel it first\n";
      return refused;
    case placed::failed: {
      // Kept before anything is printed, since writing to a stream may change errno.
      const int error = errno;
      *ctx.err << "nodefarm: cannot put " << escape_for_display(name) << " into " << drop << ": "
               << std::strerror(error)
               << (error == EACCES || error == EPERM
                       ? " (experimenters submit as members of the group " +
                             ctx.config.submit_group + ": ask the operator, " +
                             ctx.config.operator_account + ", to add you to it)"
                       : std::string())
               << '\n';
      return usage_error;
    }
  }
  // Getting here with blocking findings means that --force was given; otherwise the function has
  // already returned.
  if (said.blocks()) *ctx.out << "overrode " << overridden(said) << " (--force)\n";
  // When, as the clock on the wall says it, beside how far away.
  const std::time_t start = planned_start(*read.exp, ctx.now());
  *ctx.out << "submitted " << escape_for_display(name) << ": starts " << local_time(start) << ", "
           << due_in(start, ctx.now()) << '\n';
  return ok;
}

// A name that a retry must not take: pending, started or deployed before.
bool name_taken(const std::string& name, int dir, const std::set<std::string>& deployed,
                const settings& config) {
  struct stat status {};
  for (const std::string& file : {name, name + config.started_suffix}) {
    // Only ENOENT proves that a name is free; any other error counts as taken. Links are not
    // followed, so even a dangling one takes its name.
    if (::fstatat(dir, file.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
      return true;
    }
  }
  // Catches a name whose files have left the drop directory but which a record still uses.
  return deployed.contains(name);
}

// The nodes to retry: those named, each a node of the deployment, or else
// those that did not go well. Empty (after saying why) when there are none.
std::vector<std::string> nodes_to_retry(const invocation& call, const deployment_record& record,
                                        runtime& ctx) {
  const std::string shown = escape_for_display(record.description);
  // The first operand is the deployment's name and the nodes follow it. retry_command has made
  // sure that there is a first one; without it, begin() + 1 would be past the end.
  std::vector<std::string> nodes(call.operands.begin() + 1, call.operands.end());
  for (const std::string& node : nodes) {
    if (std::none_of(record.nodes.begin(), record.nodes.end(),
                     [&node](const node_record& n) { return n.address == node; })) {
      *ctx.err << "nodefarm: " << escape_for_display(node) << " is no node of " << shown << '\n';
      // One wrong node refuses the whole retry, so that a typing error doesn't lead to a retry of
      // only some of the nodes meant.
      return {};
    }
  }
  // Nodes given by name are taken even while the deployment runs; only working out the failed ones
  // has to wait for its end.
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

// A description that asks for nodes by count or a start asap, made into
// the booking it is to be, what was chosen said on `out`; false (said on
// `err`) when nothing could be chosen.
bool make_choice(read_result& read, const booking_index& bookings, runtime& ctx, std::ostream& out,
                 std::ostream& err, std::vector<std::string>* said = nullptr) {
  const choice made =
      choose_nodes_and_start(read.text, *read.exp, bookings, inventory_groups(ctx.config),
                             read_node_checks(ctx.config), ctx.now());
  // A description that names its nodes and start itself passes through untouched, so callers need
  // not ask first whether there is anything to choose.
  if (!made.asked) return true;
  if (!made.problem.empty()) {
    err << "cannot choose: " << made.problem << '\n';
    return false;
  }
  for (const std::string& line : made.said) out << line << '\n';
  if (said) *said = made.said;
  // The new record is parsed from text, which doesn't hold the name, so the name is carried over
  // by hand. Text and record are replaced together: with only one of them changed, submit would
  // check one booking and write another.
  const std::string name = read.exp->exp_name;
  read.text = made.text;
  read.exp = parse_description(read.text);
  read.exp->exp_name = name;
  return true;
}

}  // namespace

int check_command(const invocation& call, runtime& ctx) {
  if (call.operands.empty()) {
    *ctx.err << "nodefarm: check needs at least one FILE\n";
    return usage_error;
  }
  int status = ok;
  bool first = true;
  // Read once, whatever the number of files checked against them.
  const booking_index bookings = read_testbed(ctx.config, ctx.now());
  for (const std::string& path : call.operands) {
    read_result read = read_as(path, base_name(path), ctx.config);
    if (!read.exp) {
      *ctx.err << "nodefarm: cannot read " << path << ": " << read.reason << '\n';
      status = usage_error;
      continue;
    }
    // A blank line parts the reports for a reader. JSON output has one object per line and gets
    // none.
    if (!first && !call.json) *ctx.out << '\n';
    first = false;
    std::ostringstream chose;
    std::vector<std::string> said;
    // With --json, what make_choice says goes into a string, because loose lines on standard
    // output would break the JSON. The same lines come back in `said` for the "chose" key.
    std::ostream& shown = call.json ? static_cast<std::ostream&>(chose) : *ctx.out;
    if (!make_choice(read, bookings, ctx, shown, shown, &said)) {
      // When nothing could be chosen, `chose` holds the one "cannot choose" line; it becomes the
      // only problem, without its newline.
      if (call.json) {
        *ctx.out << "{\"description\":" << json_string(read.exp->exp_name)
                 << ",\"chose\":null,\"problems\":"
                 << json_strings({chose.str().substr(0, chose.str().find('\n'))}) << "}\n";
      }
      status = refused;
      continue;
    }
    const bool deployable =
        call.json ? check_json(read, bookings, ctx, said) : show_check(read, bookings, ctx);
    // Changes only a status that is still ok, so that a file that can't be deployed doesn't hide
    // an earlier usage_error.
    if (!deployable && status == ok) status = refused;
  }
  return status;
}

int submit_command(const invocation& call, runtime& ctx) {
  if (call.operands.empty() || call.operands.size() > 2) {
    *ctx.err << "nodefarm: submit needs FILE and at most one NAME\n";
    return usage_error;
  }
  const std::string& path = call.operands[0];
  // Standard input has no file name from which a name could be taken.
  if (path == "-" && call.operands.size() != 2) {
    *ctx.err << "nodefarm: submit - (standard input) needs a NAME\n";
    return usage_error;
  }
  const std::string name = call.operands.size() == 2 ? call.operands[1] : base_name(path);
  read_result read = read_as(path, name, ctx.config);
  if (!read.exp) {
    *ctx.err << "nodefarm: cannot read " << path << ": " << read.reason << '\n';
    return usage_error;
  }
  // Read once, for the choice and for the check.
  const booking_index bookings = read_testbed(ctx.config, ctx.now());
  if (!make_choice(read, bookings, ctx, *ctx.out, *ctx.err)) {
    *ctx.err << "nodefarm: " << escape_for_display(name) << " not submitted\n";
    return refused;
  }
  // For "-" an empty path is passed, as the input has been used up and `when` could not read it
  // again.
  return submit_read(name, read, call.force, ctx, path == "-" ? "" : path, bookings);
}

// Books a recorded deployment again for some of its nodes: it finds the record, settles the nodes,
// rewrites the very text that was deployed with those nodes and a new date, gives it a free name
// and submits it under the same rules as any other description. The old description and its record
// are left as they are.
int retry_command(const invocation& call, runtime& ctx) {
  if (call.operands.empty()) {
    *ctx.err << "nodefarm: retry needs a NAME\n";
    return usage_error;
  }
  const std::string& name = call.operands.front();
  // Collected from all records up front, so that each name tried below is a lookup and not another
  // pass over the records.
  std::set<std::string> deployed_names;
  for_each_record(ctx.config, [&deployed_names](int, const deployment_record& record) {
    deployed_names.insert(record.description);
  });
  const std::optional<deployment_record> record = deployment_named(ctx.config, name);
  if (!record) {
    *ctx.err << "nodefarm: no deployment of \"" << escape_for_display(name) << "\" is recorded\n";
    return refused;
  }
  const std::vector<std::string> nodes = nodes_to_retry(call, *record, ctx);
  if (nodes.empty()) return refused;
  const unique_fd dir = open_drop_dir(ctx.config);
  if (!dir) {
    *ctx.err << "nodefarm: cannot open the drop directory " << ctx.config.drop_dir << ": "
             << std::strerror(errno) << '\n';
    return usage_error;
  }
  // A started description lies in the drop directory under its name with the suffix added, and
  // that is the text to retry.
  const std::string started = name + ctx.config.started_suffix;
  description_read deployed =
      read_description(dir.get(), started, ctx.config.description_size_limit);
  if (!deployed.text) {
    *ctx.err << "nodefarm: cannot read " << escape_for_display(started) << ": " << deployed.reason
             << '\n';
    return refused;
  }
  // The very file, though renamed since: its inode, whatever its times.
  const std::optional<file_id> kept =
      record->description_file ? read_file_identity(*record->description_file) : std::nullopt;
  // A file put there since under the same name is another experiment, and its nodes and settings
  // must not pass for the recorded one's. An identity that is recorded but can't be read refuses
  // as well; a record that holds none skips the comparison.
  if (record->description_file && (!kept || !same_inode(*kept, identify(deployed.identity)))) {
    *ctx.err << "nodefarm: " << escape_for_display(started)
             << " is no longer the text that deployment " << record->file << " deployed\n";
    return refused;
  }
  const std::string date = call.at.empty() ? description_date(ctx.now()) : call.at;
  const std::optional<std::string> text = retry_text(*deployed.text, nodes, date, record->file);
  if (!text) {
    *ctx.err << "nodefarm: the node list of " << escape_for_display(started)
             << " can't be written again as it was read\n";
    return refused;
  }
  // The name is free when it is looked up but not reserved. Should another submission take it
  // first, place_description reports that it exists and overwrites nothing.
  const std::string retry_as = retry_name(name, [&](const std::string& n) {
    return name_taken(n, dir.get(), deployed_names, ctx.config);
  });
  // The rewritten text is parsed afresh, so that the checks judge what will be written and not the
  // earlier deployment.
  read_result read{parse_description(*text), *text, ""};
  read.exp->exp_name = retry_as;
  std::string list;
  for (const std::string& node : nodes) list += (list.empty() ? "" : ", ") + node;
  *ctx.out << "retrying " << escape_for_display(name) << " on " << list << '\n';
  warn_of_nodes_down(nodes, ctx);
  // make_choice is not called, since nodes and date are already settled. The bookings are read
  // only now, when the retry is ready to be checked against them.
  return submit_read(retry_as, read, call.force, ctx, "", read_testbed(ctx.config, ctx.now()));
}

}  // namespace nodefarm
