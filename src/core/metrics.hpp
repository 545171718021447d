// The daemon's figures for the operator's monitoring and for
// `systemctl status`: what its passes saw and what its records say,
// written as a Prometheus text file (the node exporter's textfile
// directory when there is one, else the state directory) and as the
// service's status line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "node_check.hpp"
#include "record.hpp"
#include "settings.hpp"

namespace nodefarm {

// What the last pass saw.
struct pass_figures {
  std::time_t finished = 0;  // 0: no pass yet
  double seconds = 0;
  std::size_t pending = 0;  // deployable, not due yet or held
  std::size_t refused = 0;
  std::size_t failing = 0;
};

// A deployment under way, by its description.
struct live_deployment {
  std::string description;
  std::int64_t exp_id = 0;
  std::string owner;
  std::time_t started = 0;  // its record's start
};

struct push_count {
  std::uint64_t pushes = 0;
  std::uint64_t failed = 0;
};

// What the records say, counted once per deployment that is over and kept
// while the daemon lives (a pruned record stays counted): counters that
// only grow, as Prometheus reads them, until the daemon restarts.
struct deployment_tally {
  // Every record is read once, at the daemon's first count; after it only
  // those not over then, and those the daemon began since (tally_begun):
  // a record is only ever made by the daemon, and one that is over no
  // longer changes what is counted. Nothing is kept per record that is
  // over, so that 100,000 records cost the daemon nothing to remember.
  bool counted_all = false;
  std::set<std::string> unsettled;  // by file: not over when last read
  std::map<std::string, std::uint64_t> outcomes;
  std::map<std::string, push_count> pushes;  // by node
  std::size_t running = 0;
  std::size_t deploying = 0;
  std::vector<live_deployment> live;
  std::size_t unreachable = 0;  // nodes the latest checks before a start did not reach
  std::uint64_t log_bytes = 0;
  // The logs of the records that were over at the last look at every log;
  // when that was, for a pruning since (0: never).
  std::uint64_t settled_log_bytes = 0;
  std::time_t logs_counted_at = 0;
  std::time_t read_at = 0;  // 0: never
};

// "ok", "failed", "stopped" or "unknown" for a deployment that is over;
// "" for one that is not.
std::string outcome_word(const deployment_record& record, deployment_state state);

// Adds what the records say to `tally`, one record at a time so that they
// need not all be held at once: every deployment over and not yet counted,
// and the gauges anew. tally_record says whether the record is over (it is
// counted, if it was not, and settled).
void begin_tally(deployment_tally& tally);
bool tally_record(deployment_tally& tally, const deployment_record& record);
// A record the daemon began (or holds in memory): read at the next count.
void tally_begun(deployment_tally& tally, const std::string& record_file);
void end_tally(deployment_tally& tally, const std::vector<node_check>& checks,
               std::uint64_t log_bytes, std::time_t now);

// A label value as the text format escapes it: backslash, double quote and
// newline.
std::string label_value(std::string_view text);

// The metrics in Prometheus' text format, each family with HELP and TYPE.
std::string metrics_text(const deployment_tally& tally, const pass_figures& pass);

// "last pass 13:04:10; 2 running, 5 pending, 1 failing", and how many
// were refused when any were.
std::string status_text(const deployment_tally& tally, const pass_figures& pass);

// Where the metrics go: the node exporter's textfile directory when it
// exists, else the state directory.
std::string metrics_path(const settings& config);

// The metrics file replaced whole; false (with errno) when it can't be.
[[nodiscard]] bool write_metrics(const settings& config, std::string_view text);

}  // namespace nodefarm
