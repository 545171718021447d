/*
 * Turns a description that asks for nodes by count, for the earliest start, or for both, into text
 * that names the nodes and the date. choose_nodes_and_start sorts the addresses into fixed nodes
 * and picks, gathers each pick's candidates with the times they are held, and then settles on a
 * start. choose_at tries one start and, when it fails, reports the next one worth trying, which
 * drives the asap search. Only once nodes and start are both settled does rewritten edit the text,
 * so a failed choice leaves it as it came in. inventory_groups supplies the group lookup that the
 * caller passes in.
 */
#include "choosing.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>

#include "clock.hpp"
#include "companion_testbed.hpp"
#include "roster.hpp"
#include "text.hpp"

namespace nodefarm {
namespace {

// One counted item of the nodes list. The address as written is also the key under which its
// chosen nodes are stored and later found again in the text, so it must stay byte for byte the
// same.
struct pick_row {
  std::string address;  // "4 of rpis", as the item wrote it
  node_pick pick;
  std::vector<std::string> candidates;  // the group's nodes that may be chosen, in its order
};

// Looks only at the newest check of the node: an old failure followed by a success does not count.
// A node with no check at all passes, and of two checks with the same time the first in the list
// decides.
bool failed_last_check(const std::vector<node_check>& checks, const std::string& node) {
  const node_check* latest = nullptr;
  for (const node_check& check : checks) {
    if (check.node == node && (!latest || check.checked > latest->checked)) latest = &check;
  }
  return latest && latest->unreachable;
}

// Both spans are half-open, so a booking may begin the second another ends. With a node held from
// 100 to 200, asking for 200 to 260 is free (200 < 200 fails), while 199 to 260 is not.
bool free_during(const std::vector<held_time>& held, std::time_t from, std::time_t to) {
  return std::none_of(held.begin(), held.end(),
                      [&](const held_time& span) { return span.from < to && from < span.to; });
}

std::string listed(const std::vector<std::string>& nodes) {
  std::string text;
  for (const std::string& node : nodes)
    text += (text.empty() ? "" : ", ") + escape_for_display(node);
  return text;
}

using chosen_nodes = std::map<std::string, std::vector<std::string>>;  // by pick address

// Each pick's nodes free for [start, start + holds), none chosen twice;
// nullopt when one pick has too few. `later` gets the earliest start after
// `start` at which a candidate busy now is free.
std::optional<chosen_nodes> choose_at(std::time_t start, std::int64_t holds,
                                      const std::vector<pick_row>& picks,
                                      const std::map<std::string, std::vector<held_time>>& held,
                                      std::int64_t seconds, std::optional<std::time_t>& later) {
  // Fills the picks greedily, in the description's order and each group's order. Two items with
  // the same address share one entry here: the second finds it full already and so gets the same
  // nodes, whereas differently written picks never share a node, because of `taken`.
  chosen_nodes chosen;
  std::set<std::string> taken;
  bool enough = true;
  later.reset();
  for (const pick_row& row : picks) {
    std::vector<std::string>& nodes = chosen[row.address];
    for (const std::string& node : row.candidates) {
      if (nodes.size() == row.pick.count) break;
      if (taken.count(node) > 0) continue;
      // at() throws for a node without an entry, so the caller must have filled `held` for each
      // candidate, even one that nothing holds.
      const std::vector<held_time>& spans = held.at(node);
      if (free_during(spans, start, start + holds)) {
        nodes.push_back(node);
        taken.insert(node);
      } else if (const auto free = earliest_start(spans, start + 1, seconds)) {
        // Keeps the soonest of the candidates' next free starts: if one is free from 1600 and
        // another from 1300, `later` is 1300. A candidate already taken by another pick adds
        // nothing.
        later = std::min(later.value_or(*free), *free);
      }
    }
    // A short pick does not end the loop, so that the busy candidates of the remaining picks can
    // still bring `later` forward.
    enough = enough && nodes.size() == row.pick.count;
  }
  if (!enough) return std::nullopt;
  return chosen;
}

// The text with each pick's items made into one per chosen node, and the
// date lines that say asap made into `start`; every other byte as it was.
std::string rewritten(const std::string& text, const chosen_nodes& chosen,
                      std::optional<std::time_t> start) {
  std::string out;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    const std::string_view line =
        rest.substr(0, newline == std::string_view::npos ? rest.size() : newline + 1);
    // Each round consumes at least one byte, so the loop ends and line.back() always has a
    // character to read. The last line may lack a newline, and then its replacement gets none
    // either.
    rest.remove_prefix(line.size());
    const std::string_view bare = line.back() == '\n' ? line.substr(0, line.size() - 1) : line;
    const std::optional<keyed_line> keyed = split_line(bare);
    if (keyed && keyed->key == "date" && start) {
      // The line is parsed by itself into an empty experiment, so that the test for asap follows
      // the description parser's own reading of the value and not a comparison of raw text.
      experiment read;
      process_line(bare, read);
      if (read.date == std::optional<std::string>(asap_date)) {
        out += "date: " + description_date(*start) + (line.back() == '\n' ? "\n" : "");
        continue;
      }
    }
    if (keyed && keyed->key == "nodes") {
      std::vector<std::string> items;
      bool changed = false;
      for (std::string_view item : node_list_items(keyed->raw)) {
        // Leading @ signs are skipped, then the address is what lies between the first @ left and
        // the next one, if any. For "a@4 of rpis" that gives "4 of rpis", and with n1 and n2
        // chosen the item becomes "a@n1" and "a@n2".
        const std::size_t first = item.find_first_not_of('@');
        const std::string_view stripped =
            item.substr(first == std::string_view::npos ? item.size() : first);
        const std::size_t at = stripped.find('@');
        std::string_view address =
            at == std::string_view::npos ? std::string_view() : stripped.substr(at + 1);
        address = address.substr(0, address.find('@'));
        const auto pick = chosen.find(std::string(address));
        if (at == std::string_view::npos || pick == chosen.end()) {
          items.emplace_back(item);
          continue;
        }
        changed = true;
        for (const std::string& node : pick->second) {
          items.push_back(std::string(stripped.substr(0, at)) + "@" + node);
        }
      }
      // A nodes line without a counted item falls through and is copied untouched. A changed one
      // is rebuilt whole, so its original spacing between items is not kept.
      if (changed) {
        std::string list;
        for (const std::string& item : items) list += (list.empty() ? "" : ", ") + item;
        out += "nodes: [" + list + "]" + (line.back() == '\n' ? "\n" : "");
        continue;
      }
    }
    out += line;
  }
  return out;
}

}  // namespace

// Returns early in three ways: with `asked` false when there is nothing to choose, with `problem`
// set when no choice is possible, and otherwise with the new text and a line in `said` for each
// pick and for an asap start.
choice choose_nodes_and_start(const std::string& text, const experiment& exp,
                              const booking_index& index, const group_hosts& groups,
                              const std::vector<node_check>& checks, std::time_t now) {
  choice made;
  made.text = text;
  const bool asap = exp.date == std::optional<std::string>(asap_date);
  std::vector<std::string> fixed;
  std::vector<pick_row> picks;
  for (const node_entry& node : exp.nodes) {
    if (const std::optional<node_pick> pick = node_pick_of(node.address)) {
      picks.push_back({node.address, *pick, {}});
    } else {
      fixed.push_back(node.address);
    }
  }
  if (!asap && picks.empty()) return made;
  made.asked = true;
  const std::int64_t seconds = process_time(exp);
  // Counts a zero duration as one second, since an empty span would miss a booking that begins at
  // that very moment: for a node held from 100 to 200, the span 100 to 100 looks free, but 100 to
  // 101 does not.
  const std::int64_t holds = std::max<std::int64_t>(seconds, 1);

  std::map<std::string, std::vector<held_time>> held;
  for (pick_row& row : picks) {
    std::string problem;
    const std::optional<std::vector<std::string>> hosts = groups(row.pick.group, problem);
    if (!hosts) {
      made.problem = "nodes: cannot choose " + quoted(row.address) + ": " + problem;
      return made;
    }
    std::size_t out_of_service = 0;
    for (const std::string& node : *hosts) {
      // A node the description already names itself must not be picked too, or it would appear
      // twice in the final list.
      if (std::find(fixed.begin(), fixed.end(), node) != fixed.end()) continue;
      if (failed_last_check(checks, node)) {
        ++out_of_service;
        continue;
      }
      row.candidates.push_back(node);
      // Groups can overlap, so a node's held times are looked up once and shared by the picks that
      // have it as a candidate.
      if (held.count(node) == 0) held[node] = held_on(index, {node}, exp.exp_name);
    }
    // No start can help a group with too few candidates, so this is refused before any search,
    // with the count of nodes dropped for their latest check.
    if (row.candidates.size() < row.pick.count) {
      made.problem = "nodes: cannot choose " + quoted(row.address) + ": " +
                     escape_for_display(row.pick.group) + " has " +
                     std::to_string(row.candidates.size()) + " nodes to choose from" +
                     (out_of_service > 0 ? " (" + std::to_string(out_of_service) +
                                               " did not answer their latest check)"
                                         : std::string());
      return made;
    }
  }
  // Only the asap search uses these. With a given date, the times at which the named nodes are
  // held play no part in the choice.
  const std::vector<held_time> fixed_held = held_on(index, fixed, exp.exp_name);

  std::optional<chosen_nodes> chosen;
  // Stays empty when the date was given, which is what keeps rewritten from touching the date
  // line.
  std::optional<std::time_t> start;
  if (!asap) {
    const std::time_t from = planned_start(exp, now);
    std::optional<std::time_t> later;
    chosen = choose_at(from, holds, picks, held, seconds, later);
    if (!chosen) {
      made.problem = "nodes: cannot choose them: too few of their group's nodes are free from " +
                     local_time(from) + " for " + std::to_string(holds / 60) +
                     " min (date: asap takes the earliest start at which they are)";
      return made;
    }
  } else {
    std::time_t after = now + 1;
    // Each round starts later than the one before, and within a year.
    for (int round = 0; round < 100000 && !chosen; ++round) {
      // The named nodes set the start first, then the picks are tried at it. Without picks
      // choose_at succeeds at once with an empty map, so a plain asap takes the first start found.
      start = earliest_start(fixed_held, after, seconds);
      if (!start) break;
      std::optional<std::time_t> later;
      chosen = choose_at(*start, holds, picks, held, seconds, later);
      if (!chosen) {
        if (!later) break;
        // Moves on by at least a second, so no start is tried twice. If the start 1000 fails and a
        // candidate is free from 1600, the next round asks for 1600 or later, and the named nodes
        // may push that to 2400.
        after = std::max(*later, *start + 1);
      }
    }
    if (!chosen) {
      made.problem = "date: no start within a year leaves these nodes free for that long";
      return made;
    }
  }
  for (const pick_row& row : picks) {
    made.said.push_back("chose " + escape_for_display(row.address) + ": " +
                        listed(chosen->at(row.address)));
  }
  if (start) {
    made.said.push_back("chose the start " + local_time(*start) + " (asap), " +
                        due_in(*start, now));
  }
  made.text = rewritten(text, *chosen, start);
  return made;
}

group_hosts inventory_groups(const settings& config) {
  // The answer sits behind a shared pointer because a std::function may be copied, and the copies
  // must share one reading. A failed reading is kept as well, so later lookups repeat its problem
  // without asking again. The settings are captured by value and so outlive the caller's.
  auto answer = std::make_shared<std::optional<inventory_answer>>();
  return [answer, config](const std::string& group,
                          std::string& problem) -> std::optional<std::vector<std::string>> {
    if (!*answer) *answer = ask_ansible_inventory(config, nullptr);
    const inventory_answer& asked = **answer;
    if (!asked.hosts) {
      problem = "the testbed's inventory " + config.known_nodes_file + " " + asked.problem;
      return std::nullopt;
    }
    std::optional<std::vector<std::string>> hosts = inventory_group_hosts(asked.json, group);
    if (!hosts) {
      problem =
          "the testbed's inventory " + config.known_nodes_file + " has no group " + quoted(group);
    }
    return hosts;
  };
}

}  // namespace nodefarm
