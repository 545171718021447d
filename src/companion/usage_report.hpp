// `nodefarm usage`: what the testbed was used for between two times, by
// account, node or Unix group: deployments by outcome, node-hours booked
// (a deployment's nodes for its duration) and used (from its playbook's
// start to its end, or now), and for each node how often its pushes and
// playbooks failed, with a suggestion to mark it out of service once it
// fails too often. The records are read one at a time.
#pragma once

#include "companion_side.hpp"

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "companion_options.hpp"
#include "record.hpp"
#include "runtime.hpp"
#include "usage_entry.hpp"

namespace nodefarm {

enum class usage_by { account, node, group };

struct usage_row {
  std::string key;  // the account, node or group
  std::int64_t deployments = 0;
  std::map<std::string, std::int64_t> outcomes;  // "ok", "failed", "stopped", "running", "unknown"
  std::int64_t booked = 0;                       // node-seconds within the window
  std::int64_t used = 0;
  std::int64_t pushes = 0, push_failures = 0;
  std::int64_t played = 0, play_failures = 0;
};

// A node whose pushes and playbooks failed at least this often, of at
// least so many, is suggested for `nodefarm drain`.
constexpr double drain_suggested_rate = 0.5;
constexpr std::int64_t drain_suggested_attempts = 4;
bool drain_suggested(const usage_row& row);

struct usage_report {
  std::time_t since = 0;
  std::time_t until = 0;
  usage_by by = usage_by::account;
  std::vector<usage_row> rows;  // by key
};

using groups_lookup = std::function<std::vector<std::string>(const std::string& account)>;

// What `entry` adds to `report`: its part within [since, until), under
// each key it counts for.
void add_to_usage(usage_report& report, const usage_entry& entry, std::time_t now,
                  const groups_lookup& groups);
// Every record's, then what retention kept of those it pruned (each
// record counted once).
usage_report read_usage(const settings& config, std::time_t since, std::time_t until, usage_by by,
                        std::time_t now, const groups_lookup& groups);

// The report as `usage --json` gives it, which /api/usage serves.
std::string usage_json(const usage_report& report);

int usage_command(const invocation& call, runtime& ctx, bool terminal);

}  // namespace nodefarm
