// What one deployment counts for in `nodefarm usage`, as its record says
// it: whose it was, when its nodes were booked and used, how it ended, and
// how each node's push and playbook went. Retention keeps one line of it
// for each record it prunes (kept_file::pruned_usage), so that a window
// the records no longer cover still adds up; the record's name counts it
// once, whether it is read from the record or from that line.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record.hpp"
#include "settings.hpp"

namespace nodefarm {

struct usage_node {
  std::string address;
  bool pushed = false;
  bool push_failed = false;
  bool played = false;
  bool play_failed = false;
};

struct usage_entry {
  std::string record;  // its record's file name
  std::string owner;   // "" unknown
  std::time_t began = 0;
  std::time_t booked_from = 0;
  std::int64_t duration = 0;
  std::optional<std::time_t> used_from;  // its playbook's start
  std::optional<std::time_t> over;       // none: it still runs
  std::string outcome;                   // "ok", "failed", "stopped", "running" or "unknown"
  std::vector<usage_node> nodes;
};

// None for an attempt its daemon cut short before its playbook, which
// was deployed again.
std::optional<usage_entry> usage_entry_of(const deployment_record& record);

// One line of JSON, with its newline; and read back (nullopt for a line
// that is not one).
std::string usage_entry_line(const usage_entry& entry);
std::optional<usage_entry> parse_usage_entry(std::string_view line);

// What retention kept of the records it pruned, within the kept file's
// bound.
std::vector<usage_entry> read_pruned_usage(const settings& config);

}  // namespace nodefarm
