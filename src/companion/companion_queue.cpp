/*
 * Lists the drop directory's descriptions and removes pending ones by name. For queue, list_queue
 * reads the directory, the daemon's verdicts and the node checks, makes a sorted row of each
 * description, and the rows go to the JSON or the table printer. For cancel, each name goes
 * through cancel_one against one open directory descriptor, and the worst answer becomes the exit
 * status. What is not known about a description stays empty in its row, and the printers choose
 * how to show that.
 */
#include "companion_queue.hpp"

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

// An empty `status` means there is nothing to report; `exp` stays empty for started rows and for
// descriptions that could not be read.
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

// Settles the status by rank: unreadable first, then the daemon's verdict, then the first
// deployment problem found here, then the summary of unreachable nodes.
queue_row pending_row(listed_description listed, const settings& config,
                      const std::vector<verdict>& verdicts, const check_index& checks) {
  // Looked up while `listed` is still whole: the next statement moves its name out.
  const verdict* judged = verdict_on(verdicts, listed);
  queue_row row{std::move(listed.name), std::nullopt, std::nullopt, "",
                account_name(listed.identity.st_uid)};
  // This path sets neither start nor experiment, so the row sorts behind those with a start, and
  // it keeps this status even if a verdict exists.
  if (!listed.exp) {
    row.status = "unreadable: " + listed.reason;
    return row;
  }
  const std::vector<problem> problems = deployment_problems(*listed.exp, config);
  if (!problems.empty())
    row.status = "refused: " + problems.front().key + ": " + problems.front().reason;
  // The daemon's own word, where it has one on this very file.
  if (judged) row.status = verdict_state(*judged);
  if (listed.exp->date) row.start = start_time(*listed.exp->date);
  // Node checks are consulted only when nothing else was said, and they need a start to be judged
  // against.
  if (row.status.empty() && row.start) {
    row.status =
        unreachable_summary(unreachable_lines(listed.exp->nodes, checks, *row.start, config));
  }
  // Moved last, because the problems, the date and the nodes are all read from it above.
  row.exp = std::move(listed.exp);
  return row;
}

struct queue_rows {
  std::vector<queue_row> pending;  // by start, then name; those without a start last
  std::vector<queue_row> started;  // newest first
};

std::optional<queue_rows> list_queue(const settings& config, std::ostream& err) {
  std::optional<std::vector<listed_description>> listed = list_descriptions(config, true);
  if (!listed) {
    err << "nodefarm: cannot list " << config.drop_dir << ": " << std::strerror(errno) << '\n';
    return std::nullopt;
  }
  queue_rows rows;
  // 10,000 rows at once, not a doubling that holds half of them twice.
  rows.pending.reserve(listed->size());
  // Read once for the whole queue and shared by its rows, not read again for each description.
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
                     // Two rows without a start compare equal, so their names decide. With b and a
                     // both starting at 100 and c without a start, the order is a, b, c.
                     if (a.start.has_value() != b.start.has_value()) return a.start.has_value();
                     return a.start < b.start || (a.start == b.start && a.name < b.name);
                   });
  std::stable_sort(rows.started.begin(), rows.started.end(),
                   [](const queue_row& a, const queue_row& b) {
                     // No test for an empty start is needed here: every started row got the
                     // entry's status time.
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
    // `end` needs both a start and the experiment's length. `due` stops at 0 once the start has
    // passed: start 1000 at time 1060 gives 0, not -60.
    std::optional<std::int64_t> end, due;
    if (row.start && exp) end = *row.start + process_time(*exp);
    if (row.start) due = std::max<std::time_t>(0, *row.start - now);
    out << "{\"name\":" << json_string(row.name) << ",\"state\":\"pending\""
        << ",\"exp_id\":" << (exp && exp->exp_id ? std::to_string(*exp->exp_id) : "null")
        << ",\"title\":" << (exp && exp->name ? json_string(*exp->name) : "null") << ",\"nodes\":";
    // An experiment without nodes prints [], a description that could not be read prints null, so
    // the two can be told apart.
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
  // `start` is used without a check because list_queue fills it for each started row.
  for (const queue_row& row : rows.started) {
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
    // This concerns the date, not the file: such a row shows `unreadable` as its START, `at once`
    // as DUE and a dash for END, even where row.start holds a value.
    const bool unreadable = exp && exp->date && starts_at_once_unread(*exp->date, now);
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
  // Filled anew and printed separately, so the column widths of the two tables do not affect each
  // other.
  table = {{"STARTED", "AT", "OWNER"}};
  for (const queue_row& row : rows.started) {
    table.push_back(
        {escape_for_display(row.name), local_time(*row.start), escape_for_display(row.owner)});
  }
  out << '\n';
  print_table(out, table, terminal);
}

// One name: 0 cancelled, else what stood in the way, said on `err`.
int cancel_one(const std::string& name, int dir, runtime& ctx) {
  const std::string drop = with_slash(ctx.config.drop_dir);
  // A slash would let the calls below leave the directory: `../x` climbs out of it, and an
  // absolute path ignores the descriptor altogether.
  if (name == "." || name == ".." || name.find('/') != std::string::npos) {
    *ctx.err << "nodefarm: " << escape_for_display(name)
             << " is not a description name (a name in the drop directory)\n";
    return usage_error;
  }
  struct stat status {};
  const auto look = [&](const std::string& entry) {
    // Each look overwrites the shared `status`, so a test of the type must follow the look at the
    // very entry it is about. A link is seen as itself, not as its target.
    return ::fstatat(dir, entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
  };
  // Started means that NAME cannot be a pending name, or that only NAME with the started suffix
  // exists. If both entries exist, the pending one can still be cancelled.
  if (!is_pending_name(name, ctx.config) ||
      (!look(name) && look(name + ctx.config.started_suffix))) {
    *ctx.err << "nodefarm: " << escape_for_display(name)
             << " has started already; only pending descriptions can be cancelled (use nodefarm "
                "stop to stop a running one)\n";
    return refused;
  }
  // A directory or a link of that name is answered just like a missing entry.
  if (!look(name) || !S_ISREG(status.st_mode)) {
    *ctx.err << "nodefarm: no pending description named \"" << escape_for_display(name) << "\" in "
             << drop << '\n';
    return refused;
  }
  // If the entry was renamed since the look, unlinkat fails and the name is reported as not
  // cancelled.
  if (::unlinkat(dir, name.c_str(), 0) != 0) {
    *ctx.err << "nodefarm: cannot cancel " << escape_for_display(name) << ": "
             << std::strerror(errno) << '\n';
    return refused;
  }
  *ctx.out << "cancelled " << escape_for_display(name) << '\n';
  return ok;
}

}  // namespace

int queue_command(const invocation& call, runtime& ctx, bool terminal) {
  if (!call.operands.empty()) {
    *ctx.err << "nodefarm: queue takes no operand\n";
    return usage_error;
  }
  const std::optional<queue_rows> rows = list_queue(ctx.config, *ctx.err);
  // A directory that cannot be listed counts as a read error; list_queue has already said why.
  if (!rows) return usage_error;
  if (call.json) {
    print_queue_json(*rows, ctx.now(), *ctx.out);
  } else {
    print_queue_table(*rows, ctx.now(), *ctx.out, terminal);
  }
  return ok;
}

// As atrm: every name given, each answered on its own line; the worst
// status of them.
int cancel_command(const invocation& call, runtime& ctx) {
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
    // max works because the statuses grow with severity: one name cancelled (0), one not found (1)
    // and one with a slash (2) give 2. The names after a failure are still tried.
    status = std::max(status, cancel_one(name, dir.get(), ctx));
  }
  return status;
}

}  // namespace nodefarm
