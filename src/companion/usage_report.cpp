/*
 * Adds up deployments into rows of usage and prints them as a table or as JSON. usage_command
 * settles the window and the grouping, then read_usage goes through the records and the pruned
 * entries. Each entry passes through add_to_usage, which clips its times to the window and finds
 * or inserts the rows it counts for. Rows are kept sorted by key on insertion, because the search
 * for a row is a binary one. Times stay in node-seconds until they are printed.
 */
#include "usage_report.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>

#include "clock.hpp"
#include "companion_output.hpp"
#include "limits.hpp"
#include "sys.hpp"
#include "text.hpp"

namespace nodefarm {

using namespace companion_exit;

namespace {

// The overlap of two spans in seconds, 0 when they do not meet: 100 to 200 within a window of 150
// to 400 gives 50.
std::int64_t within(std::time_t from, std::time_t to, std::time_t since, std::time_t until) {
  const std::time_t start = std::max(from, since), end = std::min(to, until);
  return end > start ? static_cast<std::int64_t>(end - start) : 0;
}

// "12", "10.5": node-seconds as node-hours, to a tenth.
std::string hours_text(std::int64_t seconds) {
  // Adding 1800, half the divisor, rounds to the nearest tenth: 5400 seconds give 55800 / 3600 =
  // 15, printed as "1.5", and 3600 give 10, printed as "1".
  const std::int64_t tenths = (seconds * 10 + 1800) / 3600;
  return std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "");
}

double rate_of(const usage_row& row) {
  const std::int64_t attempts = row.pushes + row.played;
  return attempts == 0 ? 0.0
                       : static_cast<double>(row.push_failures + row.play_failures) /
                             static_cast<double>(attempts);
}

const char* by_name(usage_by by) {
  switch (by) {
    case usage_by::node:
      return "node";
    case usage_by::group:
      return "group";
    case usage_by::account:
      break;
  }
  return "account";
}

}  // namespace

bool drain_suggested(const usage_row& row) {
  // Two failures in four attempts reach both limits; three failures in three attempts do not,
  // being too few to judge by.
  return row.pushes + row.played >= drain_suggested_attempts &&
         rate_of(row) >= drain_suggested_rate;
}

void add_to_usage(usage_report& report, const usage_entry& entry, std::time_t now,
                  const groups_lookup& groups) {
  const std::time_t over = entry.over.value_or(now);
  // The window is half open, so a start at `until` is outside it. A deployment counts as lasting
  // at least one second, so that one which began and ended exactly at `since` is still counted.
  if (entry.began >= report.until || std::max(over, entry.began + 1) <= report.since) return;
  const std::int64_t booked =
      within(entry.booked_from, entry.booked_from + entry.duration, report.since, report.until);
  const std::int64_t used =
      entry.used_from ? within(*entry.used_from, over, report.since, report.until) : 0;
  const auto node_figures = [](usage_row& row, const usage_node& node) {
    row.pushes += node.pushed;
    row.push_failures += node.push_failed;
    row.played += node.played;
    row.play_failures += node.play_failed;
  };
  const auto row_of = [&report](const std::string& key) -> usage_row& {
    // The returned reference holds until the next insertion into the rows, so callers finish with
    // one row before asking for another.
    auto it =
        std::lower_bound(report.rows.begin(), report.rows.end(), key,
                         [](const usage_row& row, const std::string& k) { return row.key < k; });
    if (it == report.rows.end() || it->key != key) {
      usage_row fresh;
      fresh.key = key;
      it = report.rows.insert(it, std::move(fresh));
    }
    return *it;
  };
  const auto count = [&](usage_row& row, std::int64_t nodes) {
    ++row.deployments;
    ++row.outcomes[entry.outcome];
    row.booked += booked * nodes;
    row.used += used * nodes;
  };
  // By node, a deployment on three nodes adds one deployment to each of three rows, so this column
  // can add up to more than the deployments there were.
  if (report.by == usage_by::node) {
    for (const usage_node& node : entry.nodes) {
      usage_row& row = row_of(node.address);
      count(row, 1);
      node_figures(row, node);
    }
    return;
  }
  std::vector<std::string> keys{entry.owner.empty() ? std::string("(unknown)") : entry.owner};
  // Without an owner there is no account to look up, so the entry stays under "(unknown)" here
  // too. An owner in two groups counts in full for both.
  if (report.by == usage_by::group && !entry.owner.empty()) keys = groups(entry.owner);
  for (const std::string& key : keys) {
    usage_row& row = row_of(key);
    count(row, static_cast<std::int64_t>(entry.nodes.size()));
    for (const usage_node& node : entry.nodes) node_figures(row, node);
  }
}

usage_report read_usage(const settings& config, std::time_t since, std::time_t until, usage_by by,
                        std::time_t now, const groups_lookup& groups) {
  usage_report report{since, until, by, {}};
  std::set<std::string> counted;
  for_each_record(config, [&](int, const deployment_record& record) {
    if (const std::optional<usage_entry> entry = usage_entry_of(record)) {
      counted.insert(entry->record);
      add_to_usage(report, *entry, now, groups);
    }
  });
  for (const usage_entry& pruned : read_pruned_usage(config)) {
    // Records are counted first, so an entry still present as a record is passed over here, as is
    // a second pruned entry of the same name.
    if (counted.insert(pruned.record).second) add_to_usage(report, pruned, now, groups);
  }
  return report;
}

std::string usage_json(const usage_report& report) {
  nlohmann::json rows = nlohmann::json::array();
  for (const usage_row& row : report.rows) {
    // A tenth of a node-hour is 360 node-seconds, so 5400 becomes 15 and then 1.5. The drain
    // advice is worked out from the unrounded rate, and for any grouping, while the table shows it
    // for nodes alone.
    nlohmann::json one = {{"key", row.key},
                          {"deployments", row.deployments},
                          {"outcomes", row.outcomes},
                          {"booked_node_hours", std::round(row.booked / 360.0) / 10},
                          {"used_node_hours", std::round(row.used / 360.0) / 10},
                          {"pushes", row.pushes},
                          {"push_failures", row.push_failures},
                          {"played", row.played},
                          {"play_failures", row.play_failures},
                          {"failure_rate", std::round(rate_of(row) * 1000) / 1000},
                          {"drain_suggested", drain_suggested(row)}};
    rows.push_back(std::move(one));
  }
  const nlohmann::json whole = {
      {"since", report.since}, {"until", report.until}, {"by", by_name(report.by)}, {"rows", rows}};
  return whole.dump() + "\n";
}

int usage_command(const invocation& call, runtime& ctx, bool terminal) {
  const std::time_t now = ctx.now();
  std::time_t since = now - 30 * 24 * 3600, until = now;
  for (const auto& [option, text, into] : {std::tuple{"--since", call.since, &since},
                                           std::tuple{"--until", call.testbed.until, &until}}) {
    if (text.empty()) continue;
    if (!date_reads(text)) {
      *ctx.err << "nodefarm: " << option << " " << escape_for_display(text)
               << " is no date (YYYY-MM-DDTHH:MM)\n";
      return usage_error;
    }
    *into = start_time(text);
  }
  // Tested once both ends are known, since either may be a default: a --since in the future with
  // no --until is refused here.
  if (until <= since) {
    *ctx.err << "nodefarm: --until must come after --since\n";
    return usage_error;
  }
  usage_by by = usage_by::account;
  if (call.by == "node") {
    by = usage_by::node;
  } else if (call.by == "group") {
    by = usage_by::group;
  } else if (!call.by.empty() && call.by != "account") {
    *ctx.err << "nodefarm: --by " << escape_for_display(call.by)
             << " is none of account, node and group\n";
    return usage_error;
  }
  std::map<std::string, std::vector<std::string>> known_groups;
  const groups_lookup groups = [&known_groups](const std::string& account) {
    // groups_of is asked once for an account, however many deployments it owns. An account without
    // groups is counted under its own name rather than lost.
    auto [it, fresh] = known_groups.try_emplace(account);
    if (fresh) it->second = groups_of(account);
    if (it->second.empty()) it->second = {account};
    return it->second;
  };
  const usage_report report = read_usage(ctx.config, since, until, by, now, groups);
  if (call.json) {
    *ctx.out << usage_json(report);
    return ok;
  }
  *ctx.out << "from " << local_time(since) << " to " << local_time(until) << "\n";
  std::vector<std::vector<std::string>> table{{by == usage_by::node    ? "NODE"
                                               : by == usage_by::group ? "GROUP"
                                                                       : "ACCOUNT",
                                               "DEPLOYMENTS", "OK", "FAILED", "STOPPED", "RUNNING",
                                               "BOOKED_NODE_H", "USED_NODE_H", "FAILURE_RATE",
                                               "ADVICE"}};
  // An outcome without a column, such as "unknown", still counts in DEPLOYMENTS, so the four
  // outcome columns can add up to less.
  const auto outcome = [](const usage_row& row, const char* name) {
    const auto it = row.outcomes.find(name);
    return std::to_string(it == row.outcomes.end() ? 0 : it->second);
  };
  for (const usage_row& row : report.rows) {
    const std::int64_t attempts = row.pushes + row.played;
    table.push_back({escape_for_display(row.key), std::to_string(row.deployments),
                     outcome(row, "ok"), outcome(row, "failed"), outcome(row, "stopped"),
                     outcome(row, "running"), hours_text(row.booked), hours_text(row.used),
                     attempts == 0 ? "-"
                                   : std::to_string(row.push_failures + row.play_failures) + "/" +
                                         std::to_string(attempts),
                     by == usage_by::node && drain_suggested(row) ? "drain?" : "-"});
  }
  print_table(*ctx.out, table, terminal);
  return ok;
}

}  // namespace nodefarm
