// The record of one deployment: what was done, node by node, and how its
// playbook ended, kept in the state directory so that anyone can look it up
// after the journal has moved on, and after a restart of the daemon.
//
// A record is a text file of "key: value" lines, appended one at a time as
// the deployment goes, so that one cut short by a crash still reads as what
// was done so far. Its name is the daemon's own (start time and exp_id),
// never a description's; the playbook's output is kept beside it, in a file
// of the same name ending in ".log".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "runner.hpp"
#include "settings.hpp"
#include "sys.hpp"

namespace nodefarm {

// How a command went, as a record says it: "skipped", "not started",
// "exit N", "signal N", "timed out, signal N".
struct recorded_end {
  std::string text;
  std::optional<int> exit;
  std::optional<int> signal;

  bool ok() const { return exit == 0; }
};
recorded_end recorded_end_of(const command_outcome& outcome);
recorded_end parse_recorded_end(const std::string& text);

struct node_record {
  std::string address;
  recorded_end push;
};

struct deployment_record {
  std::string file;  // the record's own name, in the records directory
  std::string description;
  std::optional<std::int64_t> exp_id;
  std::string title;
  std::optional<std::time_t> due;
  std::optional<std::time_t> began;
  // The daemon that wrote it: a deployment whose daemon is gone before its
  // playbook started will never go on.
  std::optional<long> daemon_pid;
  std::optional<unsigned long long> daemon_start;
  std::optional<recorded_end> compile;
  std::vector<node_record> nodes;
  std::optional<std::string> inventory;
  std::vector<std::string> warnings;
  std::optional<long> pid;
  std::optional<unsigned long long> process_start;  // the playbook's, from /proc
  std::optional<std::time_t> playbook_started;
  std::optional<std::int64_t> duration;
  std::optional<recorded_end> playbook;
  std::optional<std::time_t> ended;
  std::optional<std::string> stopped_by;
  std::optional<std::time_t> stopped_at;
};

// Reads a record's text; lines it does not know are skipped, and a record
// cut anywhere gives what it held up to there.
deployment_record parse_record(const std::string& text);

enum class deployment_state { deploying, running, ended, stopped, unknown };
const char* state_name(deployment_state state);

// Whether process `pid` is alive and is the very process that started at
// `start` (field 22 of /proc/PID/stat), not another that got its pid later.
using process_check = std::function<bool(long pid, unsigned long long start)>;
bool is_same_process(long pid, unsigned long long start);

deployment_state state_of(const deployment_record& record,
                          const process_check& alive = is_same_process);

// "ok", or "failed: " and what failed; nullopt unless it ended or stopped.
std::optional<std::string> outcome_of(const deployment_record& record, deployment_state state);

// The records directory, and every record in it, newest first.
std::string records_dir(const settings& config);
std::vector<deployment_record> read_records(const settings& config);

// The records of playbooks that still run.
std::vector<deployment_record> running_deployments(const settings& config,
                                                   const process_check& alive = is_same_process);

// The daemon's side: a record being written. One that can't be opened or
// written is reported once on `err` and the deployment goes on without it.
class record_writer {
 public:
  record_writer() = default;
  // Opens a new record for `description` with its first lines.
  static record_writer begin(const settings& config, const std::string& description,
                             std::int64_t exp_id, const std::string& title, std::time_t due,
                             std::time_t now, std::ostream& err);
  void line(const std::string& key, const std::string& value);
  // The record's and the log's descriptors, for the process that waits for
  // the playbook; -1 when there is none.
  int fd() const { return fd_.get(); }
  int log_fd() const { return log_.get(); }

 private:
  unique_fd fd_;
  unique_fd log_;
  std::string name_;
  std::ostream* err_ = nullptr;
  bool reported_ = false;
  void report(const std::string& what);
};

// One record line, ready to append: "key: value\n", the value kept on one
// line.
std::string record_line(const std::string& key, const std::string& value);

}  // namespace nodefarm
