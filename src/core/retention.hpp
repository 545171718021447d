// What the state directory keeps: logs of ended deployments for 30 days,
// records for a year, and no more than 1 GiB of logs, the oldest going
// first, a description's latest among them (its record stays); never a
// running deployment's log, and never a description's latest record. The daemon prunes at most once
// an hour, between two deployments; `nodefarm prune` does it on demand.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <iosfwd>
#include <string>
#include <vector>

#include "record.hpp"
#include "settings.hpp"

namespace nodefarm {

// One deployment as the pruning sees it.
struct kept_deployment {
  std::string record;  // its record's file name
  std::string description;
  bool live = false;            // deploying or running: never touched
  std::time_t record_time = 0;  // the record's and the log's modification times
  std::time_t log_time = 0;
  std::uint64_t log_bytes = 0;  // on disk; 0 when there is no log
  std::int64_t sequence = 0;    // the daemon's count, which orders them
};

struct pruning {
  std::vector<std::string> logs;     // record names whose logs go
  std::vector<std::string> records;  // record names that go, with their logs
  std::uint64_t log_bytes = 0;       // what the logs that go held
};

// The rule, on deployments newest first (as read_records gives them).
pruning plan_pruning(const std::vector<kept_deployment>& deployments, std::time_t now,
                     std::time_t log_age, std::time_t record_age, std::uint64_t logs_limit);

// What the log of the record `record_file` in the records directory
// `records_dir` holds on disk; 0 when it has none.
std::uint64_t log_bytes_on_disk(int records_dir, const std::string& record_file);

// The records directory as the pruning sees it, newest first: read one
// record at a time, keeping only what the rule needs of each.
std::vector<kept_deployment> deployments_to_prune(const settings& config);

// Carries `plan` out: each log that goes leaves "log pruned" in its record.
// One line on `out` says what went (nothing when nothing did).
void prune(const settings& config, const pruning& plan, std::time_t now, std::ostream& out);

}  // namespace nodefarm
