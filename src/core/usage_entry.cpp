/*
 * Turns a deployment record into the figures it counts for, writes those as a line of JSON, and
 * reads such lines back. usage_entry_of fills the entry from the record's optional fields, with
 * fallbacks where one is unset. usage_entry_line and parse_usage_entry are a pair that must agree
 * on the key names and on the order inside each node's array. read_pruned_usage splits the kept
 * text into lines and gives each to parse_usage_entry, so that a bad line costs only itself.
 */
#include "usage_entry.hpp"

#include <nlohmann/json.hpp>

#include "metrics.hpp"
#include "state_dir.hpp"

namespace nodefarm {
namespace {

// The figures' own word for its outcome; "running" while it is not over.
std::string outcome_name(const deployment_record& record) {
  const std::string word = outcome_word(record, state_of(record));
  return word.empty() ? "running" : word;
}

}  // namespace

std::optional<usage_entry> usage_entry_of(const deployment_record& record) {
  if (superseded_attempt(record)) return std::nullopt;
  usage_entry entry;
  entry.record = record.file;
  entry.owner = record.owner.value_or("");
  entry.began = record.began.value_or(record.due.value_or(0));
  // The playbook's start, else the due time, else `began`: with no playbook start, a due time of
  // 1000 and a beginning at 1060, this is 1000.
  entry.booked_from = record.playbook_started.value_or(record.due.value_or(entry.began));
  entry.duration = record.duration.value_or(0);
  entry.used_from = record.playbook_started;
  entry.outcome = outcome_name(record);
  // Set for every outcome but "running": a deployment that is over without a recorded end counts
  // as over when it began.
  if (entry.outcome != "running") entry.over = record.ended.value_or(entry.began);
  for (const node_record& node : record.nodes) {
    usage_node counted{node.address};
    counted.pushed = node.push.how != recorded_end::kind::skipped;
    // A failed push that push_kept accepts is not counted as failed, and a skipped one is neither
    // pushed nor failed.
    counted.push_failed = counted.pushed && !node.push.ok() && !push_kept(record, node);
    counted.played = node.played && *node.played != "not in the summary";
    counted.play_failed = counted.played && *node.played != "ok";
    entry.nodes.push_back(std::move(counted));
  }
  return entry;
}

std::string usage_entry_line(const usage_entry& entry) {
  nlohmann::json nodes = nlohmann::json::array();
  for (const usage_node& node : entry.nodes) {
    nodes.push_back({node.address, node.pushed, node.push_failed, node.played, node.play_failed});
  }
  nlohmann::json line = {{"record", entry.record},     {"owner", entry.owner},
                         {"began", entry.began},       {"booked_from", entry.booked_from},
                         {"duration", entry.duration}, {"outcome", entry.outcome},
                         {"nodes", std::move(nodes)}};
  // Left out when unset, not written as null: parse_usage_entry would take a null for a time, fail
  // on its type and drop the whole line.
  if (entry.used_from) line["used_from"] = *entry.used_from;
  if (entry.over) line["over"] = *entry.over;
  // Escaped to ASCII: whatever a name held, the line stays one line.
  return line.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<usage_entry> parse_usage_entry(std::string_view line) {
  const nlohmann::json read = nlohmann::json::parse(line, nullptr, false);
  if (!read.is_object()) return std::nullopt;
  // at() throws for a missing key or place and get() for a wrong type, so an entry is returned
  // whole or not at all.
  try {
    usage_entry entry;
    entry.record = read.at("record").get<std::string>();
    entry.owner = read.at("owner").get<std::string>();
    entry.began = read.at("began").get<std::time_t>();
    entry.booked_from = read.at("booked_from").get<std::time_t>();
    entry.duration = read.at("duration").get<std::int64_t>();
    entry.outcome = read.at("outcome").get<std::string>();
    if (read.contains("used_from")) entry.used_from = read["used_from"].get<std::time_t>();
    if (read.contains("over")) entry.over = read["over"].get<std::time_t>();
    for (const nlohmann::json& node : read.at("nodes")) {
      entry.nodes.push_back({node.at(0).get<std::string>(), node.at(1).get<bool>(),
                             node.at(2).get<bool>(), node.at(3).get<bool>(),
                             node.at(4).get<bool>()});
    }
    return entry;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::vector<usage_entry> read_pruned_usage(const settings& config) {
  std::vector<usage_entry> entries;
  const std::optional<std::string> text = read_kept(config, kept_file::pruned_usage);
  if (!text) return entries;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    // A line cut at the bound, or by a crash in its write, is no entry.
    if (newline == std::string_view::npos) break;
    if (auto entry = parse_usage_entry(rest.substr(0, newline))) {
      entries.push_back(std::move(*entry));
    }
    rest.remove_prefix(newline + 1);
  }
  return entries;
}

}  // namespace nodefarm
