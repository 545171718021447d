#include "booking.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>

#include "clock.hpp"
#include "companion_output.hpp"
#include "drop_dir.hpp"
#include "record.hpp"
#include "retry.hpp"
#include "sys.hpp"
#include "text.hpp"

namespace nodefarm {
namespace {

// A booking of no time still holds its nodes for the second it starts.
std::time_t end_of(std::time_t from, std::int64_t seconds) {
  return from + std::max<std::int64_t>(seconds, 1);
}

std::string folded(const std::string& address) {
  std::string text;
  for (const char c : address) {
    if (c != ' ') text += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

std::string clock_range(std::time_t from, std::time_t to) {
  const std::string start = local_time(from), end = local_time(to);
  // The same day written once: "2026-12-24 10:00 to 11:30".
  return start + " to " + (start.substr(0, 10) == end.substr(0, 10) ? end.substr(11) : end);
}

// A description's latest deployment, as its records are read one at a time.
struct latest_deployment {
  std::int64_t sequence = 0;
  std::string file;
  std::optional<std::time_t> over_at;  // once it has ended: the start it was due at
};

// `recorded`: the descriptions whose running deployment is booked already,
// from its record, which knows when its playbook really started; `latest`:
// each description's latest deployment. A started description whose
// deployment has ended holds nothing, as a scheduler frees a node when its
// job ends.
void add_descriptions(const settings& config, std::time_t now,
                      const std::vector<std::string>& recorded,
                      const std::map<std::string, latest_deployment>& latest,
                      std::vector<booking>& out) {
  for (const listed_description& listed : readable_descriptions(config, true)) {
    const experiment& exp = *listed.exp;
    if (!exp.exp_id || !exp.date) continue;
    if (listed.started &&
        std::find(recorded.begin(), recorded.end(), listed.name) != recorded.end()) {
      continue;
    }
    if (const auto ended = latest.find(listed.name);
        listed.started && ended != latest.end() &&
        ended->second.over_at == std::optional<std::time_t>(start_time(*exp.date))) {
      continue;
    }
    booking held;
    held.description = listed.name;
    held.exp_id = *exp.exp_id;
    // A pending one from when the daemon will really start it; a started
    // one from when it was due.
    held.from = listed.started ? start_time(*exp.date) : planned_start(exp, now);
    held.to = end_of(held.from, process_time(exp));
    held.started = listed.started;
    held.owner = account_name(listed.identity.st_uid);
    for (const node_entry& node : exp.nodes) held.nodes.push_back(node.address);
    out.push_back(std::move(held));
  }
}

}  // namespace

std::vector<booking> current_bookings(const settings& config, std::time_t now,
                                      std::vector<owned_time>* ended, const record_visit& also) {
  std::map<std::string, latest_deployment> latest;  // by description
  struct running_booking {
    std::int64_t sequence = 0;
    std::string file;
    booking held;
  };
  std::vector<running_booking> running;
  // One record at a time: 10,000 of them are never held.
  for_each_record(config, [&](int, const deployment_record& record) {
    if (also) also(record);
    const deployment_state state = state_of(record);
    const std::int64_t sequence = record.sequence.value_or(0);
    const auto [known, first] = latest.try_emplace(record.description);
    if (first ||
        newer_first({sequence, record.file}, {known->second.sequence, known->second.file})) {
      const bool over = state != deployment_state::running && state != deployment_state::deploying;
      known->second = {sequence, record.file, over ? record.due : std::nullopt};
    }
    if (ended && state != deployment_state::running) {
      if (std::optional<owned_time> used = owned_time_of(record, now)) {
        ended->push_back(std::move(*used));
      }
    }
    if (state != deployment_state::running || !record.exp_id) return;
    booking held;
    held.description = record.description;
    held.exp_id = *record.exp_id;
    held.from = record.playbook_started.value_or(record.due.value_or(now));
    held.to = end_of(held.from, record.duration.value_or(0));
    // A playbook past its duration still holds its nodes while it runs.
    held.overdue = held.to <= now;
    held.to = std::max(held.to, now + 1);
    held.started = true;
    held.running = true;
    held.owner = record.owner.value_or("");
    for (const node_record& node : record.nodes) held.nodes.push_back(node.address);
    running.push_back({sequence, record.file, std::move(held)});
  });
  // Newest first, as the records are ordered.
  std::sort(running.begin(), running.end(), [](const running_booking& a, const running_booking& b) {
    return newer_first({a.sequence, a.file}, {b.sequence, b.file});
  });
  std::vector<booking> bookings;
  std::vector<std::string> recorded;
  for (running_booking& one : running) {
    recorded.push_back(one.held.description);
    bookings.push_back(std::move(one.held));
  }
  add_descriptions(config, now, recorded, latest, bookings);
  return bookings;
}

booking_index read_testbed(const settings& config, std::time_t now, const record_visit& also) {
  std::vector<owned_time> ended;
  booking_index index = index_bookings(current_bookings(config, now, &ended, also));
  index.ended = std::move(ended);
  index.drains = read_drains(config);
  const booking_index known = known_testbed(config);
  index.known = known.known;
  index.known_set = known.known_set;
  index.known_problem = known.known_problem;
  return index;
}

booking_index known_testbed(const settings& config) {
  booking_index index;
  index.known = read_known_nodes(config, index.known_problem);
  if (index.known) index.known_set.insert(index.known->begin(), index.known->end());
  return index;
}

// What the testbed has, for a name it lacks: a few by name, then a count,
// so that a testbed of 500 nodes is not a line of 500 names.
std::string known_nodes_named(const std::vector<std::string>& known) {
  constexpr std::size_t named = 4;
  if (known.empty()) return "no node";
  std::string text;
  for (std::size_t i = 0; i < known.size() && i < named; ++i) {
    text += (i ? ", " : "") + escape_for_display(known[i]);
  }
  if (known.size() > named) text += " and " + std::to_string(known.size() - named) + " more";
  return text;
}

std::optional<std::string> unknown_node(const std::string& node, const booking_index& index,
                                        const settings& config) {
  if (!index.known || index.known_set.count(node) > 0) return std::nullopt;
  const std::optional<std::string> meant = nearest_node(node, *index.known);
  return "node " + quoted(node) + " is not one of the testbed's nodes (" + config.known_nodes_file +
         " lists " + known_nodes_named(*index.known) + ")" +
         (meant ? "; did you mean " + quoted(*meant) + "?" : "");
}

booking_index index_bookings(std::vector<booking> bookings) {
  booking_index index;
  index.bookings = std::move(bookings);
  index.folded_nodes.resize(index.bookings.size());
  for (std::size_t i = 0; i < index.bookings.size(); ++i) {
    const booking& held = index.bookings[i];
    index.by_exp_id[held.exp_id].push_back(i);
    for (const std::string& address : held.nodes) {
      std::string fold = folded(address);
      node_bookings& node = index.by_node[fold];
      if (node.by_start.empty() || node.by_start.back().second != i) {
        node.by_start.emplace_back(held.from, i);
        node.longest = std::max(node.longest, held.to - held.from);
      }
      std::vector<std::size_t>& spelled = node.by_spelling[address];
      if (spelled.empty() || spelled.back() != i) spelled.push_back(i);
      index.folded_nodes[i].push_back(std::move(fold));
    }
  }
  for (auto& [fold, node] : index.by_node) std::sort(node.by_start.begin(), node.by_start.end());
  return index;
}

namespace {

// The bookings of `node` that can give `exp` a finding: those that overlap
// [from, to), and those that spell the node otherwise.
void add_relevant(const booking_index& others, const std::string& address, const std::string& fold,
                  std::time_t from, std::time_t to, std::vector<std::size_t>& relevant) {
  const auto hit = others.by_node.find(fold);
  if (hit == others.by_node.end()) return;
  const node_bookings& node = hit->second;
  // None that starts before from - longest can still run at from.
  const std::time_t earliest =
      node.longest > from ? std::numeric_limits<std::time_t>::min() : from - node.longest;
  auto it = std::lower_bound(node.by_start.begin(), node.by_start.end(),
                             std::pair{earliest, std::size_t{0}});
  for (; it != node.by_start.end() && it->first < to; ++it) {
    const booking& other = others.bookings[it->second];
    if (from < other.to && other.from < to) relevant.push_back(it->second);
  }
  for (const auto& [spelling, held] : node.by_spelling) {
    if (spelling != address) relevant.insert(relevant.end(), held.begin(), held.end());
  }
}

}  // namespace

conflicts booking_conflicts(const experiment& exp, const booking_index& others,
                            const settings& config, std::time_t now) {
  conflicts found;
  if (!exp.date || !exp.exp_id) return found;
  const std::time_t from = planned_start(exp, now);
  const std::time_t to = end_of(from, process_time(exp));
  // Only the bookings that share its exp_id or a node, in their order.
  std::vector<std::size_t> relevant;
  const auto add = [&](const auto& map, const auto& key) {
    if (const auto hit = map.find(key); hit != map.end()) {
      relevant.insert(relevant.end(), hit->second.begin(), hit->second.end());
    }
  };
  add(others.by_exp_id, *exp.exp_id);
  std::vector<std::string> exp_folded;
  for (const node_entry& node : exp.nodes) {
    exp_folded.push_back(folded(node.address));
    add_relevant(others, node.address, exp_folded.back(), from, to, relevant);
  }
  std::sort(relevant.begin(), relevant.end());
  relevant.erase(std::unique(relevant.begin(), relevant.end()), relevant.end());
  // A few unknown nodes each in a line of its own; a long list of them in
  // one line more, so that 2,000 typos are not 2,000 lines.
  constexpr std::size_t unknown_shown = 5;
  std::size_t unknown_count = 0;
  std::string first_more;
  for (const node_entry& node : exp.nodes) {
    if (const auto unknown = unknown_node(node.address, others, config)) {
      if (++unknown_count <= unknown_shown) {
        found.mistakes.push_back(finding{"mistake", std::nullopt, "nodes", node.address, "",
                                         std::nullopt, std::nullopt, *unknown});
      } else if (first_more.empty()) {
        first_more = node.address;
      }
    }
    if (const drain_mark* mark = drained_during(others.drains, node.address, from, to)) {
      found.conflicts.push_back(finding{
          "conflict", std::nullopt, "nodes", node.address, "", mark->since, mark->until,
          "node " + escape_for_display(node.address) + " is out of service from " +
              local_time(mark->since) +
              (mark->until ? " to " + local_time(*mark->until)
                           : std::string(" until further notice")) +
              ": " + escape_for_display(mark->reason) + " (" + escape_for_display(mark->by) + ")"});
    }
  }
  if (unknown_count > unknown_shown) {
    found.mistakes.push_back(
        finding{"mistake", std::nullopt, "nodes", first_more, "", std::nullopt, std::nullopt,
                "and " + std::to_string(unknown_count - unknown_shown) +
                    " more nodes that are not the testbed's, from " + quoted(first_more) + " on"});
  }
  if (!others.known && others.known_problem.empty() && !exp.nodes.empty()) {
    found.warnings.push_back(
        finding{"warning", std::nullopt, "nodes", "", "", std::nullopt, std::nullopt,
                "there is no " + config.known_nodes_file + ": no node name is checked"});
  }
  if (!others.known_problem.empty()) {
    found.warnings.push_back(finding{"warning", std::nullopt, "nodes", "", "", std::nullopt,
                                     std::nullopt,
                                     "the testbed's node list " + config.known_nodes_file + " " +
                                         others.known_problem + ": no node name is checked"});
  }
  std::vector<std::string> exp_id_shared;
  for (const std::size_t i : relevant) {
    const booking& other = others.bookings[i];
    if (other.description == exp.exp_name && !other.running) continue;
    const std::string who =
        escape_for_display(other.description) + " (exp_id " + std::to_string(other.exp_id) + ")";
    // A retry shares its exp_id with what it retries by design: the nodes
    // it retries keep ~/exp_N; only a running one holds it back.
    const bool retried =
        exp.retries && !other.running && retry_base(other.description) == retry_base(exp.exp_name);
    if (other.exp_id == *exp.exp_id && !retried &&
        std::find(exp_id_shared.begin(), exp_id_shared.end(), other.description) ==
            exp_id_shared.end()) {
      exp_id_shared.push_back(other.description);
      const std::string dir = node_dir(*exp.exp_id);
      found.conflicts.push_back(finding{
          "conflict", std::nullopt, "exp_id", "", other.description, std::nullopt, std::nullopt,
          "exp_id " + std::to_string(*exp.exp_id) + " is also " +
              escape_for_display(other.description) + "'s" +
              (other.running   ? " (running)"
               : other.started ? " (started)"
                               : "") +
              ": the two share " + dir + " on the nodes and " +
              inventory_path(config, *exp.exp_id) + ", and a node that still has " + dir +
              " gets no new configuration file"});
    }
    const bool overlaps = from < other.to && other.from < to;
    const std::vector<std::string>& other_folded = others.folded_nodes[i];
    for (std::size_t n = 0; n < exp.nodes.size(); ++n) {
      const node_entry& node = exp.nodes[n];
      for (std::size_t k = 0; k < other.nodes.size(); ++k) {
        const std::string& address = other.nodes[k];
        if (address == node.address) {
          if (overlaps) {
            found.conflicts.push_back(finding{
                "conflict", std::nullopt, "nodes", address, other.description, other.from, other.to,
                "node " + escape_for_display(address) + " is booked by " + who + " from " +
                    clock_range(other.from, other.to)});
          }
        } else if (other_folded[k] == exp_folded[n]) {
          found.warnings.push_back(finding{
              "warning", std::nullopt, "nodes", node.address, other.description, std::nullopt,
              std::nullopt,
              "node " + quoted(node.address) + " and " + who + "'s node " + quoted(address) +
                  " differ only by case or blanks; the daemon takes them for two nodes"});
        }
      }
    }
  }
  return found;
}

limit_ask limit_ask_of(const experiment& exp, const std::string& account,
                       const booking_index& index, std::time_t now) {
  limit_ask ask;
  ask.account = account;
  ask.booking = booking_of(exp, planned_start(exp, now));
  for (const booking& other : index.bookings) {
    if (other.owner != account) continue;
    // A started description that is not running holds nothing more: what
    // it held is its record's, among those over.
    if (other.started && !other.running) continue;
    if (!other.started && other.description == exp.exp_name) continue;
    ask.others.push_back({other.from, other.to, static_cast<std::int64_t>(other.nodes.size())});
    if (!other.started) ++ask.other_pending;
  }
  for (const owned_time& used : index.ended) {
    if (used.owner == account) ask.others.push_back(used.held);
  }
  return ask;
}

}  // namespace nodefarm
