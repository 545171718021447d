/*
 * Asks nodes over ssh whether they answer, keeps the results in a tab-separated file, and tells
 * from them which nodes were unreachable shortly before a start. The writing side runs as a
 * background job: start_node_checks calls check_nodes, merges the results into the file through
 * keep_node_checks, and does so again with what a revive found. The reading side goes from
 * read_node_checks through index_checks to check_for_start, on which the lines and sets for a
 * start rest. Both sides share the file's format and one convention: an empty reason means that
 * the node answered.
 */
#include "node_check.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <ostream>
#include <sstream>
#include <utility>

#include "state_dir.hpp"
#include "sys.hpp"
#include "text.hpp"

namespace nodefarm {
namespace {

// Bounds the checks' file: merged_checks drops what is older than a day, then the oldest above
// this count.
constexpr std::size_t most_checks = 100000;
constexpr std::time_t kept_for = 24 * 3600;
constexpr std::size_t longest_reason = 200;

// Why, on one line the file can hold, short enough for a table.
std::string fit_reason(std::string_view text) {
  // The cut is in bytes and comes before the escaping, so the escaped text may be longer than the
  // limit.
  std::string reason = escape_for_display(text.substr(0, std::min(text.size(), longest_reason)));
  // A tab would end the reason's column early when parse_node_checks reads the line back.
  std::replace(reason.begin(), reason.end(), '\t', ' ');
  // An empty reason would be read back as a node that answered, so a failure without words is
  // given some.
  return reason.empty() ? std::string("no answer") : reason;
}

std::string last_line(std::string_view text) {
  // Line ends and blanks at the end go first, or the last line would be an empty one:
  // "Warning\nConnection refused\r\n" gives "Connection refused".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  const std::size_t newline = text.rfind('\n');
  return std::string(newline == std::string_view::npos ? text : text.substr(newline + 1));
}

std::string seconds_of(std::chrono::milliseconds limit) {
  // Rounds down: 1500 ms is said as "1 s".
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s";
}

}  // namespace

// Reads what node_checks_text writes: node, time, reason and, where there is one, the revive's
// text. A line that does not fit is skipped on its own, so one damaged line does not cost the
// other checks.
std::vector<node_check> parse_node_checks(std::string_view text) {
  std::vector<node_check> checks;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    const std::size_t first = line.find('\t');
    // Without a first tab there is no second to look for; the search would otherwise start from
    // npos + 1, which is 0.
    const std::size_t second = first == std::string_view::npos ? first : line.find('\t', first + 1);
    if (second == std::string_view::npos || first == 0) continue;
    node_check check;
    check.node = std::string(line.substr(0, first));
    const std::string_view when = line.substr(first + 1, second - first - 1);
    long long checked = 0;
    const auto [end, error] = std::from_chars(when.data(), when.data() + when.size(), checked);
    // The whole column must be a number: an empty one, or "12x", drops the line.
    if (error != std::errc() || end != when.data() + when.size()) continue;
    check.checked = static_cast<std::time_t>(checked);
    // A third tab is there only when a revive left a text. All after it belongs to that text,
    // further tabs included.
    const std::size_t third = line.find('\t', second + 1);
    const std::string_view reason = line.substr(
        second + 1, third == std::string_view::npos ? std::string_view::npos : third - second - 1);
    if (!reason.empty()) check.unreachable = std::string(reason);
    if (third != std::string_view::npos && third + 1 < line.size()) {
      check.revived = std::string(line.substr(third + 1));
    }
    checks.push_back(std::move(check));
  }
  return checks;
}

std::string node_checks_text(const std::vector<node_check>& checks) {
  std::string text;
  for (const node_check& check : checks) {
    // The second tab is written even without a reason, as the parser needs two: a node n1 that
    // answered at 1700 is n1, tab, 1700, tab. Nothing is escaped here, so a node's name may hold
    // no tab or newline and the other texts no newline.
    text += check.node + '\t' + std::to_string(check.checked) + '\t' +
            check.unreachable.value_or("") +
            (check.revived ? '\t' + *check.revived : std::string()) + '\n';
  }
  return text;
}

// Leaves one check for each node, in order of the nodes' names, and none more than a day old.
std::vector<node_check> merged_checks(const std::vector<node_check>& kept,
                                      const std::vector<node_check>& found, std::time_t now) {
  std::map<std::string, node_check> newest;
  const auto take = [&newest, now](const node_check& check) {
    if (check.checked < now - kept_for) return;
    auto [at, fresh] = newest.emplace(check.node, check);
    // At equal times the later one taken wins, so `found` goes over `kept`. That matters to
    // start_node_checks, which merges twice with the same `now`: a revive's result stamped with
    // that time must replace the first check.
    if (!fresh && at->second.checked <= check.checked) at->second = check;
  };
  for (const node_check& check : kept) take(check);
  for (const node_check& check : found) take(check);
  std::vector<node_check> merged;
  merged.reserve(newest.size());
  for (auto& entry : newest) merged.push_back(std::move(entry.second));
  if (merged.size() > most_checks) {
    // Only the newest have to come to the front, which needs no full sort; the sort after the cut
    // brings back the order by name that the map had given.
    std::nth_element(
        merged.begin(), merged.begin() + most_checks, merged.end(),
        [](const node_check& a, const node_check& b) { return a.checked > b.checked; });
    merged.resize(most_checks);
    std::sort(merged.begin(), merged.end(),
              [](const node_check& a, const node_check& b) { return a.node < b.node; });
  }
  return merged;
}

std::vector<node_check> read_node_checks(const settings& config) {
  // A file that can't be read counts as one without checks.
  return parse_node_checks(read_kept(config, kept_file::node_checks).value_or(""));
}

command check_command(const std::string& node, const settings& config) {
  // The remote command does nothing and succeeds, so a failure speaks of the connection or the
  // login. The destination is quoted because the command is a line for a shell.
  return operator_command("ssh " + shell_quote(config.node_account + "@" + node) + " true", config);
}

// Gives one check for each node in the order of `nodes`: a command's outcome and its kept output
// are found by the node's index, so the commands must stay in that order too.
std::vector<node_check> check_nodes(const std::vector<std::string>& nodes, const settings& config,
                                    const containment& contain, std::time_t now) {
  std::vector<command> cmds;
  for (const std::string& node : nodes) cmds.push_back(check_command(node, config));
  foreground_options options;
  options.fanout = config.push_fanout;
  options.time_limit = config.node_check_time_limit;
  options.kill_grace = config.kill_grace;
  // Said in the checks' file, not on the daemon's streams.
  std::ostringstream said;
  options.out = &said;
  options.err = &said;
  std::vector<std::string> kept;
  options.kept = &kept;
  options.keep_limit = 4096;
  options.contain = &contain;
  options.cage_name = "check";
  options.leftovers_cage = ssh_connections_cage;
  std::ostringstream not_started;
  const std::vector<command_outcome> outcomes = run_foreground(cmds, options, not_started);
  std::vector<node_check> checks;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // Each check bears the time the caller gave, not the moment its ssh ended. No reason set means
    // that the node answered.
    node_check check{nodes[i], now, std::nullopt};
    const command_outcome& outcome = outcomes[i];
    if (!outcome.started) {
      // The text is shared by all the commands, so each one that did not start gets the same last
      // line.
      check.unreachable = fit_reason(last_line(not_started.str()));
    } else if (outcome.timed_out) {
      // Asked before the exit status, so that a node that ran out of time is reported as such,
      // however its command ended.
      check.unreachable = "no answer within " + seconds_of(config.node_check_time_limit);
    } else if (!ended_well(outcome)) {
      const std::string line = last_line(kept[i]);
      // The last line of output is preferred, as ssh says there why it failed; only without one
      // does the wait status speak.
      check.unreachable = fit_reason(line.empty() ? describe_end(outcome.wait_status) : line);
    }
    checks.push_back(std::move(check));
  }
  return checks;
}

bool keep_node_checks(const std::vector<node_check>& found, const settings& config,
                      std::time_t now) {
  // Two passes' checks may end together: each merges what the other wrote.
  const unique_fd lock = lock_kept(config, kept_file::node_checks);
  // Without the lock nothing is written. It is held over reading, merging and writing, for
  // otherwise two jobs could read the same old file and the second to write would drop the first
  // one's checks.
  if (!lock) return false;
  const std::string text = node_checks_text(merged_checks(read_node_checks(config), found, now));
  return write_kept(config, kept_file::node_checks, text);
}

pid_t start_node_checks(const std::vector<std::string>& nodes, const settings& config,
                        const containment& contain, std::time_t now, background_jobs& jobs,
                        std::ostream& err, const check_revive& revive) {
  // The job takes copies of the nodes, the time and the revive, but references to `config` and
  // `contain`, which must still be there when it runs. It returns 1 only when the checks could not
  // be kept; unreachable nodes are no failure of the job.
  return run_in_background(
      [nodes, &config, &contain, now, revive] {
        const std::vector<node_check> found = check_nodes(nodes, config, contain, now);
        // Kept at once: a start that comes during a revive sees the check.
        if (!keep_node_checks(found, config, now)) return 1;
        if (!revive) return 0;
        return keep_node_checks(revive(found), config, now) ? 0 : 1;
      },
      "", jobs, err);
}

// Keeps the newest check of a node that appears more than once; at equal times the first stays.
check_index index_checks(const std::vector<node_check>& checks) {
  check_index index;
  for (const node_check& check : checks) {
    auto [at, fresh] = index.emplace(check.node, check);
    if (!fresh && at->second.checked < check.checked) at->second = check;
  }
  return index;
}

// The pointer leads into `checks` and is good only while that index is. Null means that nothing
// timely is known of the node, not that it answered.
const node_check* check_for_start(const check_index& checks, const std::string& node,
                                  std::time_t start, const settings& config) {
  const auto found = checks.find(node);
  if (found == checks.end()) return nullptr;
  const std::time_t lead = static_cast<std::time_t>(config.node_check_lead.count());
  const node_check& check = found->second;
  // Both ends count: with a lead of 600 s and a start at 10000, checks from 9400 to 10000 hold,
  // while 9399 is too old and 10001 came after the start.
  return check.checked < start - lead || check.checked > start ? nullptr : &check;
}

namespace {

// Each node whose check in the lead before `start` found it unreachable,
// with that check.
std::vector<std::pair<const std::string*, const node_check*>> unreachable_of(
    const std::vector<node_entry>& nodes, const check_index& checks, std::time_t start,
    const settings& config) {
  // Holds pointers into `nodes` and `checks`, so both must outlive the result. It follows the
  // order of `nodes`.
  std::vector<std::pair<const std::string*, const node_check*>> found;
  for (const node_entry& entry : nodes) {
    const node_check* check = check_for_start(checks, entry.address, start, config);
    if (check && check->unreachable) found.emplace_back(&entry.address, check);
  }
  return found;
}

}  // namespace

std::vector<std::string> unreachable_lines(const std::vector<node_entry>& nodes,
                                           const check_index& checks, std::time_t start,
                                           const settings& config) {
  std::vector<std::string> lines;
  for (const auto& [node, check] : unreachable_of(nodes, checks, start, config)) {
    // The seconds can't be negative, as check_for_start lets no check later than the start
    // through: one at 9880 for a start at 10000 reads "checked 120 s before the start".
    lines.push_back(escape_for_display(*node) + " unreachable: " + *check->unreachable +
                    " (checked " + std::to_string(start - check->checked) + " s before the start)" +
                    (check->revived ? "; " + escape_for_display(*check->revived) : std::string()));
  }
  return lines;
}

std::vector<std::string> revived_lines(const std::vector<node_entry>& nodes,
                                       const check_index& checks, std::time_t start,
                                       const settings& config) {
  std::vector<std::string> lines;
  for (const node_entry& entry : nodes) {
    const node_check* check = check_for_start(checks, entry.address, start, config);
    // A node still unreachable after its revive is left to unreachable_lines, which adds the
    // revive's text there, so a node gets a line from one of the two only.
    if (check && check->revived && !check->unreachable) {
      lines.push_back(escape_for_display(entry.address) + " did not answer its check; " +
                      *check->revived);
    }
  }
  return lines;
}

// Fits the lines into one: of three it gives the first and "(and 2 more)".
std::string unreachable_summary(const std::vector<std::string>& lines) {
  if (lines.empty()) return "";
  if (lines.size() == 1) return lines.front();
  return lines.front() + " (and " + std::to_string(lines.size() - 1) + " more)";
}

// Copies the addresses, so the set does not depend on `nodes` or `checks` afterwards.
std::set<std::string> unreachable_nodes(const std::vector<node_entry>& nodes,
                                        const check_index& checks, std::time_t start,
                                        const settings& config) {
  std::set<std::string> found;
  for (const auto& [node, check] : unreachable_of(nodes, checks, start, config)) {
    found.insert(*node);
  }
  return found;
}

}  // namespace nodefarm
