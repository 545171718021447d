/*
 * Turns the inventory's power variables into commands per host, runs them, and keeps a bounded log
 * of how each went. inventory_power builds the map from which a caller picks a node's
 * power_commands; run_power runs the chosen one and appends its event to the kept file, which
 * latest_power_events reads back one tab-separated line at a time. revive_unreachable joins these:
 * it asks the inventory, cycles the nodes that failed their check, then asks them again until each
 * answers or runs out of time. The log is the state these calls share, and it is rewritten only
 * under its lock.
 */
#include "power.hpp"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "record.hpp"
#include "report.hpp"
#include "roster.hpp"
#include "runner.hpp"
#include "state_dir.hpp"
#include "text.hpp"

namespace nodefarm {
namespace {

// Indexed by power_action's value, so the order here must stay that of the enum: on, off, cycle.
constexpr const char* variable_of[] = {"nodefarm_power_on", "nodefarm_power_off",
                                       "nodefarm_power_cycle"};
constexpr std::size_t events_kept = 4096;

// A field of a kept line: no tab or newline of its own.
std::string field(std::string_view text) {
  // A tab or newline inside a value would shift the fields or split the line when
  // parse_power_event reads it back, so each becomes a space.
  std::string clean(text);
  for (char& c : clean) {
    if (c == '\t' || c == '\n') c = ' ';
  }
  return clean;
}

}  // namespace

std::optional<power_action> power_action_named(std::string_view word) {
  if (word == "on") return power_action::on;
  if (word == "off") return power_action::off;
  if (word == "cycle") return power_action::cycle;
  return std::nullopt;
}

const char* power_action_name(power_action action) {
  switch (action) {
    case power_action::on:
      return "on";
    case power_action::off:
      return "off";
    case power_action::cycle:
      break;
  }
  return "cycle";
}

// The non-const overload in the header casts this one's result, so both choose the member here.
const std::optional<std::string>& power_commands::of(power_action action) const {
  switch (action) {
    case power_action::on:
      return on;
    case power_action::off:
      return off;
    case power_action::cycle:
      break;
  }
  return cycle;
}

std::map<std::string, power_commands> inventory_power(std::string_view json) {
  std::map<std::string, power_commands> found;
  const std::map<std::string, std::string> by_action[] = {
      inventory_host_vars(json, variable_of[0]), inventory_host_vars(json, variable_of[1]),
      inventory_host_vars(json, variable_of[2])};
  // Only a host with at least one command gets an entry, made by `found[host]`; the loop after
  // this one relies on that.
  for (const power_action action : {power_action::on, power_action::off, power_action::cycle}) {
    for (const auto& [host, line] : by_action[static_cast<int>(action)]) {
      found[host].of(action) = line;
    }
  }
  // A wait alone adds no host. One that std::stoll can't read leaves revive_wait empty, and
  // revive_unreachable then takes the default.
  for (const auto& [host, wait] : inventory_host_vars(json, "nodefarm_revive_wait")) {
    if (const auto known = found.find(host); known != found.end()) {
      try {
        known->second.revive_wait = std::stoll(wait);
      } catch (const std::exception&) {
      }
    }
  }
  return found;
}

std::string power_event_line(const power_event& event) {
  return field(event.node) + "\t" + std::to_string(event.when) + "\t" + field(event.who) + "\t" +
         field(event.action) + "\t" + field(event.result) + "\n";
}

std::optional<power_event> parse_power_event(std::string_view line) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream fields{std::string(line)};
  while (std::getline(fields, part, '\t')) parts.push_back(part);
  // power_event_line writes exactly five fields, the node first; anything else is refused rather
  // than half read.
  if (parts.size() != 5 || parts[0].empty()) return std::nullopt;
  power_event event{parts[0], 0, parts[2], parts[3], parts[4]};
  try {
    event.when = static_cast<std::time_t>(std::stoll(parts[1]));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return event;
}

std::map<std::string, power_event> latest_power_events(const settings& config) {
  std::map<std::string, power_event> latest;
  const std::optional<std::string> text = read_kept(config, kept_file::power_events);
  if (!text) return latest;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (auto event = parse_power_event(line)) {
      // A node seen for the first time gets an event with `when` 0, which the line then replaces.
      // On equal times the later line wins, as lines are appended in order.
      auto& kept = latest[event->node];
      if (event->when >= kept.when) kept = std::move(*event);
    }
  }
  return latest;
}

power_event run_power(const std::string& node, power_action action, const std::string& who,
                      const power_commands* commands, const settings& config,
                      const containment* contain, std::time_t now, std::ostream& err) {
  power_event event{node, now, who, power_action_name(action), ""};
  const std::optional<std::string>* line = commands ? &commands->of(action) : nullptr;
  // Both a node without an entry (null `commands`) and one lacking just this action end here; the
  // event is still kept below, with the reason as its result.
  if (line == nullptr || !*line) {
    event.result =
        std::string("no ") + variable_of[static_cast<int>(action)] + " for it in the inventory";
  } else {
    // This `err` hides the parameter within the block: the command's output is collected here and
    // doesn't reach the caller's stream.
    std::ostringstream out, err;
    foreground_options options;
    options.time_limit = config.power_time_limit;
    options.kill_grace = std::chrono::seconds(2);
    options.out = &out;
    options.err = &err;
    options.contain = contain;
    options.cage_name = "power";
    options.input = std::string();
    std::ostringstream unstarted;
    const command_outcome outcome =
        run_foreground({operator_command(**line, config)}, options, unstarted).front();
    event.result = recorded_end_of(outcome).text;
  }
  // Kept under the lock, the newest few thousand, written whole; what can't
  // be kept is said, and the action's result stands all the same.
  const unique_fd lock = lock_kept(config, kept_file::power_events);
  bool kept_it = static_cast<bool>(lock);
  if (kept_it) {
    std::string kept = read_kept(config, kept_file::power_events).value_or("");
    kept += power_event_line(event);
    // The oldest lines stand first and go first: with 4097 lines, one is erased and the loop stops
    // at 4096.
    std::size_t lines = static_cast<std::size_t>(std::count(kept.begin(), kept.end(), '\n'));
    while (lines-- > events_kept) kept.erase(0, kept.find('\n') + 1);
    kept_it = write_kept(config, kept_file::power_events, kept);
  }
  if (!kept_it) {
    emit(err, escape_for_display(node) + ": its power action cannot be kept in " +
                  kept_path(config, kept_file::power_events) + ": " + std::strerror(errno) + "\n");
  }
  return event;
}

std::vector<node_check> revive_unreachable(const std::vector<node_check>& found,
                                           const settings& config, const containment& contain,
                                           const wall_clock& now, std::ostream& err) {
  std::vector<node_check> checks = found;
  // With every node reachable, the inventory is not asked at all.
  if (std::none_of(checks.begin(), checks.end(),
                   [](const node_check& check) { return check.unreachable.has_value(); })) {
    return checks;
  }
  const inventory_answer inventory = ask_ansible_inventory(config, &contain);
  const std::map<std::string, power_commands> commands = inventory_power(inventory.json);
  struct waiting {
    // Points into `checks`, which must not grow or shrink while `waits` is in use.
    node_check* check;
    std::time_t cycled;
    std::time_t until;
  };
  std::vector<waiting> waits;
  for (node_check& check : checks) {
    if (!check.unreachable) continue;
    const auto known = commands.find(check.node);
    if (known == commands.end() || !known->second.cycle) continue;
    const power_event event =
        run_power(check.node, power_action::cycle, "nodefarmd (revive before a start)",
                  &known->second, config, &contain, now(), err);
    // A node whose cycle failed stays unreachable and is not waited for.
    if (event.result != "exit 0") {
      check.revived = "a power cycle failed (" + event.result + ")";
      continue;
    }
    // Kept within 1 and 600 seconds: no variable gives 45, 0 gives 1, and 900 gives 600.
    const std::int64_t wait = std::clamp<std::int64_t>(
        known->second.revive_wait.value_or(revive_wait.count()), 1, longest_revive_wait.count());
    // The clock is read again after the command ended, so the time it took doesn't count against
    // the node's wait.
    waits.push_back({&check, now(), now() + wait});
  }
  // Asked again together, every few seconds, each until its own wait ends.
  while (!waits.empty()) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::vector<std::string> nodes;
    for (const waiting& w : waits) nodes.push_back(w.check->node);
    const std::time_t asked = now();
    const std::vector<node_check> again = check_nodes(nodes, config, contain, asked);
    // Advances for each node asked, even when erasing shortens `waits`: if the first of three
    // answers, the second moves to the front but still matches again[1].
    std::size_t asked_at = 0;  // in `again`, which follows `nodes`
    for (auto it = waits.begin(); it != waits.end(); ++asked_at) {
      node_check& check = *it->check;
      const node_check& answer = again[asked_at];
      // Tested before the deadline, so an answer in the last round counts even if the wait is over
      // by then.
      if (!answer.unreachable) {
        check.checked = asked;
        check.unreachable.reset();
        check.revived = "power-cycled, answered after " + std::to_string(asked - it->cycled) + " s";
      } else if (asked >= it->until) {
        check.checked = asked;
        check.unreachable = answer.unreachable;
        check.revived =
            "power-cycled, no answer within " + std::to_string(it->until - it->cycled) + " s";
      } else {
        // Still waiting: the entry stays for the next round, and `continue` skips the erase below.
        ++it;
        continue;
      }
      it = waits.erase(it);
    }
  }
  return checks;
}

}  // namespace nodefarm
