// Whether the nodes of a description answer, asked shortly before its
// start: each node reached over SSH as the operator account, as a push
// reaches it, in the background, so that the pass never waits for it. What
// was found is kept in the state directory for the companion and for the
// due pass, which pushes the nodes that did not answer first.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "contain.hpp"
#include "experiment.hpp"
#include "runner.hpp"
#include "settings.hpp"

namespace nodefarm {

// One node's latest answer: none (`unreachable` holds why) or that it ran
// `true`.
struct node_check {
  std::string node;
  std::time_t checked = 0;
  std::optional<std::string> unreachable;
  // What a power cycle after a failed check did: "power-cycled, answered
  // after 35 s", "power-cycled, no answer within 45 s".
  std::optional<std::string> revived{};

  bool operator==(const node_check&) const = default;
};

// The checks' file, one line per node: NODE, CHECKED, the reason (empty
// when it answered) and what a revive did (when one was tried),
// tab-separated. A line of another form is skipped.
std::vector<node_check> parse_node_checks(std::string_view text);
std::string node_checks_text(const std::vector<node_check>& checks);

// What ends up in the file: the newest of each node, those older than a
// day dropped, at most the newest 100,000.
std::vector<node_check> merged_checks(const std::vector<node_check>& kept,
                                      const std::vector<node_check>& found, std::time_t now);

// The checks as kept, bounded; none when there are none.
std::vector<node_check> read_node_checks(const settings& config);

// `true` on the node, run by the operator's login shell over the operator's
// own SSH settings: the push's destination and nothing else.
command check_command(const std::string& node, const settings& config);

// Each node checked side by side, at most `push_fanout` at once, each
// within `node_check_time_limit`; why one did not answer is the last line
// it printed, or its end.
std::vector<node_check> check_nodes(const std::vector<std::string>& nodes, const settings& config,
                                    const containment& contain, std::time_t now);

// What was found merged into the kept file, under a lock and written whole;
// false (with errno) when it could not be.
[[nodiscard]] bool keep_node_checks(const std::vector<node_check>& found, const settings& config,
                                    std::time_t now);

// `check_nodes` in a copy of the daemon, whose findings (as checked at
// `now`) are merged into the kept file, under a lock and written whole: the
// pass goes on at once. Its pid, or -1.
// `revive`, when given, is handed what was found once it is kept, and what
// it gives back is kept after it.
using check_revive = std::function<std::vector<node_check>(const std::vector<node_check>& found)>;
pid_t start_node_checks(const std::vector<std::string>& nodes, const settings& config,
                        const containment& contain, std::time_t now, background_jobs& jobs,
                        std::ostream& err, const check_revive& revive = {});

// The newest check of each node, by node.
using check_index = std::unordered_map<std::string, node_check>;
check_index index_checks(const std::vector<node_check>& checks);

// The check of `node` made for a start at `start`: its newest, when that
// was made within the lead before the start.
const node_check* check_for_start(const check_index& checks, const std::string& node,
                                  std::time_t start, const settings& config);

// "node3 did not answer its check; power-cycled, answered after 35 s" for
// each of `nodes` whose check for `start` found it down and a revive then
// brought it back.
std::vector<std::string> revived_lines(const std::vector<node_entry>& nodes,
                                       const check_index& checks, std::time_t start,
                                       const settings& config);

// "node3 unreachable: REASON (checked 40 s before the start)" for each
// of `nodes` whose check for `start` found it unreachable, in their order.
std::vector<std::string> unreachable_lines(const std::vector<node_entry>& nodes,
                                           const check_index& checks, std::time_t start,
                                           const settings& config);

// The first of those lines, for a table's cell, with how many more there
// are; empty when there are none.
std::string unreachable_summary(const std::vector<std::string>& lines);

// Those nodes among `nodes`.
std::set<std::string> unreachable_nodes(const std::vector<node_entry>& nodes,
                                        const check_index& checks, std::time_t start,
                                        const settings& config);

}  // namespace nodefarm
