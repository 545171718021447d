// Powering a node off, on or through a cycle, the way the operator says in
// the Ansible inventory, where the testbed's nodes already live: the host
// (or group) variables nodefarm_power_on, nodefarm_power_off and
// nodefarm_power_cycle, each a command line run on the control host as the
// operator account, caged and within `power_time_limit`, as
// `ansible-inventory --list` gives them (group variables flattened into
// each host's). Each action and how it went is kept per node in the state
// directory (kept_file::power_events), for `nodes`, `doctor` and the web
// view.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contain.hpp"
#include "node_check.hpp"
#include "runtime.hpp"
#include "settings.hpp"

namespace nodefarm {

enum class power_action { on, off, cycle };
std::optional<power_action> power_action_named(std::string_view word);
const char* power_action_name(power_action action);

struct power_commands {
  std::optional<std::string> on, off, cycle;
  std::optional<std::int64_t> revive_wait;  // seconds
  const std::optional<std::string>& of(power_action action) const;
  std::optional<std::string>& of(power_action action) {
    return const_cast<std::optional<std::string>&>(std::as_const(*this).of(action));
  }
};
// Each node's power commands in ansible-inventory --list's JSON; a node
// with none is not in it.
std::map<std::string, power_commands> inventory_power(std::string_view json);

// One action on one node: who asked it, when, and how it ended ("exit 0",
// "timed out, signal 9", "no nodefarm_power_cycle for it").
struct power_event {
  std::string node;
  std::time_t when = 0;
  std::string who;
  std::string action;
  std::string result;
  bool operator==(const power_event&) const = default;
};
std::string power_event_line(const power_event& event);
std::optional<power_event> parse_power_event(std::string_view line);
// The latest event of each node, as kept.
std::map<std::string, power_event> latest_power_events(const settings& config);

// Runs `line` (the node's command for `action`) as the operator account,
// in a cage of `contain` when given, within power_time_limit, keeps the
// event and gives it (an event it can't keep is said on `err`). A node
// with no command for `action` is said so, and nothing is run.
power_event run_power(const std::string& node, power_action action, const std::string& who,
                      const power_commands* commands, const settings& config,
                      const containment* contain, std::time_t now, std::ostream& err);

// What a node failing its check before a start is given: a power cycle,
// once, when it has nodefarm_power_cycle, then its ssh asked again every
// few seconds until it answers or its wait is over (the host variable
// nodefarm_revive_wait, in seconds: default revive_wait, at most
// longest_revive_wait). The checks as they are then, each revive said in
// its check's `revived`.
constexpr std::chrono::seconds revive_wait{45};
constexpr std::chrono::seconds longest_revive_wait{600};
std::vector<node_check> revive_unreachable(const std::vector<node_check>& found,
                                           const settings& config, const containment& contain,
                                           const wall_clock& now, std::ostream& err);

}  // namespace nodefarm
