/*
 * Waits for a run, lists the files its nodes returned, and prunes old logs and records. wait and
 * prune read their durations with parse_duration, then leave the work to wait_for, and to
 * plan_pruning and prune. results looks up the deployment's record, and show_results walks down
 * from the results directory one descriptor at a time while list_results gathers each node's
 * files. Operands are checked first in each command, so a usage error comes before any of that
 * work.
 */
#include "companion_runs.hpp"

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
#include "companion_options.hpp"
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

namespace nodefarm {

using namespace companion_exit;

namespace {

// Takes a whole number and at most one unit, seconds if there is none: `2h` gives value 2, unit
// `h` and 7200 seconds, while `1h30m` leaves the unit `h30m` and is refused. Zero is accepted;
// more than 366 days is not.
std::optional<std::chrono::seconds> parse_duration(const std::string& text) {
  std::size_t used = 0;
  long long value = 0;
  try {
    value = std::stoll(text, &used);
  } catch (const std::exception&) {
    // stoll throws on text without a number, the empty string included, and on a number too large,
    // so text.front() below has a character to read.
    return std::nullopt;
  }
  // stoll itself accepts a sign or a leading blank, so `+5` and `-0` have to be ruled out here.
  if (value < 0 || text.front() == '-' || text.front() == '+' || text.front() == ' ') {
    return std::nullopt;
  }
  const std::string unit = text.substr(used);
  constexpr long long most = 366LL * 24 * 3600;
  long long seconds = 0;
  if (unit.empty() || unit == "s") {
    seconds = value;
  } else if (unit == "m") {
    // Compared before multiplying, so a huge count cannot overflow; most + 1 only marks it as too
    // long for the test at the end. For minutes the limit is 527040.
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

struct result_file {
  std::string path;  // under the node's directory
  std::uint64_t size = 0;
  std::time_t modified = 0;
};

// The regular files under `dir`, never through a link, at most `room` of
// them and 8 directories deep.
void list_results(int dir, const std::string& prefix, int depth, std::size_t room,
                  std::vector<result_file>& found) {
  // The listing closes the copy, while `dir` stays the caller's and is needed below for fstatat
  // and openat. If dup fails, fdopendir gets -1 and gives null, and the directory counts as empty.
  DIR* listing = ::fdopendir(::dup(dir));
  if (listing == nullptr) return;
  const unique_dir owner(listing);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  // readdir promises no order; sorting makes the output repeatable and settles which files are
  // left out once `room` is used up.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // `found` is shared by the whole recursion, so `room` bounds the total and not each directory.
    if (found.size() >= room) return;
    struct stat status {};
    if (::fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(status.st_mode)) {
      found.push_back(
          {prefix + name, static_cast<std::uint64_t>(status.st_size), status.st_mtim.tv_sec});
    } else if (S_ISDIR(status.st_mode) && depth < 8) {
      // The entry may have changed since fstatat, so the open itself refuses a link or anything
      // but a directory. The walk starts at depth 0: eight nested directories are entered, a ninth
      // is not.
      const unique_fd sub(
          ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub) list_results(sub.get(), prefix + name + "/", depth + 1, room, found);
    }
  }
}

}  // namespace

int wait_command(const invocation& call, runtime& ctx, bool terminal) {
  if (call.operands.size() != 1) {
    *ctx.err << "nodefarm: wait needs exactly one NAME\n";
    return usage_error;
  }
  // Stays empty without --timeout, which differs from `--timeout 0`, a limit of zero.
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

// What the playbook brought back from each node of NAME's deployment.
int results_command(const invocation& call, runtime& ctx) {
  if (call.operands.size() != 1) {
    *ctx.err << "nodefarm: results needs exactly one NAME\n";
    return usage_error;
  }
  const std::string& name = call.operands.front();
  return show_results(name, deployment_named(ctx.config, name), call.json, ctx);
}

int show_results(const std::string& name, const std::optional<deployment_record>& record, bool json,
                 runtime& ctx) {
  // The directory's name is made from exp_id, so a record without one is answered like no record.
  if (!record || !record->exp_id) {
    *ctx.err << "nodefarm: no deployment of \"" << escape_for_display(name) << "\" is recorded\n";
    return refused;
  }
  // This path is only for printing; the files are reached through the descriptors below.
  const std::string dir = ctx.config.results_dir + group_name(*record->exp_id) + "/";
  // Name by name, never through a link: the results directory is the
  // operator account's, and root must not list what a link there points to.
  constexpr int directory = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  // O_NOFOLLOW does not stop a link that is followed by a slash, so the trailing slash has to go
  // before the open.
  const unique_fd results(
      ::open(without_trailing_slash(ctx.config.results_dir).c_str(), directory));
  // A failed open is carried on as an empty descriptor: each node then counts as having returned
  // nothing, and the command still answers for all of them.
  const unique_fd exp_dir(
      results ? ::openat(results.get(), group_name(*record->exp_id).c_str(), directory) : -1);
  std::vector<std::string> empty;
  for (const node_record& node : record->nodes) {
    std::vector<result_file> found;
    const unique_fd node_dir(exp_dir ? ::openat(exp_dir.get(), node.address.c_str(), directory)
                                     : -1);
    if (node_dir) list_results(node_dir.get(), "", 0, 1000, found);
    if (json) {
      // One object per node in the record's order, those that returned
      // nothing with no files.
      *ctx.out << "{\"node\":" << json_string(node.address)
               << ",\"dir\":" << json_string(dir + node.address + "/") << ",\"files\":[";
      for (std::size_t i = 0; i < found.size(); ++i) {
        *ctx.out << (i ? "," : "") << "{\"path\":" << json_string(found[i].path)
                 << ",\"size\":" << found[i].size << ",\"modified\":" << found[i].modified << "}";
      }
      *ctx.out << "]}\n";
      if (found.empty()) empty.push_back(node.address);
      continue;
    }
    if (found.empty()) {
      // Held back so that nodes without files are named together, after the listings.
      empty.push_back(node.address);
      continue;
    }
    *ctx.out << node.address << ": " << dir << node.address << "/\n";
    for (const result_file& file : found) {
      *ctx.out << "  " << escape_for_display(file.path) << "  " << file.size << " bytes  "
               << local_time(file.modified) << '\n';
    }
  }
  if (!json) {
    for (const std::string& node : empty) *ctx.out << node << ": nothing returned\n";
  }
  // One node without files is enough for status 1, with --json as well.
  return empty.empty() ? ok : refused;
}

// Root's pruning on demand: the daemon's own rule, logs older than
// --older-than (30 days by default); --dry-run only says what would go.
int prune_command(const invocation& call, runtime& ctx) {
  if (!call.operands.empty()) {
    *ctx.err << "nodefarm: prune takes no operand\n";
    return usage_error;
  }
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
  // A dry run is open to any account because it stops before prune is called.
  if (!call.dry_run && ::geteuid() != 0) {
    *ctx.err << "nodefarm: only root may prune (--dry-run shows what would go)\n";
    return refused;
  }
  const std::time_t now = ctx.now();
  // --older-than replaces only the age for logs; records keep their configured retention, and the
  // limit on the logs' total size is passed on unchanged.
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
  // Runs after the plan is printed, with the same `now` the plan was made with, so the lines above
  // announce what is about to go.
  if (!call.dry_run) prune(ctx.config, plan, now, *ctx.out);
  return ok;
}

}  // namespace nodefarm
