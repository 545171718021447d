// The record of one deployment: what was done, node by node, and how its
// playbook ended, kept in the state directory so that anyone can look it up
// after the journal has moved on, and after a restart of the daemon.
//
// A record is a text file of "key: value" lines, appended one at a time as
// the deployment goes, so that one cut short by a crash still reads as what
// was done so far. Its name is the daemon's own (start time and exp_id),
// never a description's; the playbook's output is kept beside it, in its
// log (the names and their directory are state_dir's).
// This room alone knows the keys and how each value is written: the daemon
// (record_writer), the process that waits for the playbook
// (playbook_keeping), a stop (append_stopping, append_stop_step,
// append_stop), the notices (append_notified,
// append_notify_failed), the pruning (append_log_pruned) and a daemon that
// collected an orphaned playbook (append_playbook_end) write through it;
// everyone else reads through it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner.hpp"
#include "runtime.hpp"
#include "settings.hpp"
#include "state_dir.hpp"
#include "sys.hpp"
#include "waiter.hpp"

namespace nodefarm {

// How a command went, as a record keeps it.
struct recorded_end {
  enum class kind { skipped, not_started, ended, unreadable };
  kind how = kind::unreadable;
  std::optional<int> exit;    // ended by exiting, within its time limit
  std::optional<int> signal;  // ended by a signal
  bool timed_out = false;     // ended at its time limit
  std::string text;           // as the record writes it: "exit 0", "timed out, signal 15"

  bool ok() const { return how == kind::ended && !timed_out && exit == 0; }
  bool ran() const { return how == kind::ended; }
};
recorded_end recorded_end_of(const command_outcome& outcome);

struct node_record {
  std::string address;
  recorded_end push;
  // The playbook's result on it, from its closing summary: "ok", "failed",
  // "unreachable" or "not in the summary"; none until the playbook ended
  // with a summary.
  std::optional<std::string> played;
  // What became of its ~/exp_N once the playbook was over: removed ("exit
  // 0"), or why not; none when nothing was removed (kept, or not pushed).
  std::optional<recorded_end> cleaned;
};

struct inventory_record {
  std::string path;
  bool written = false;
  std::string error;  // why it was not
};
// "PATH written" or "PATH not written: REASON", as the record says it.
std::string inventory_text(const inventory_record& inventory);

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
  std::optional<inventory_record> inventory;
  std::vector<std::string> warnings;
  std::optional<long> pid;
  std::optional<unsigned long long> process_start;  // the playbook's, from /proc
  std::optional<std::string> cgroup;                // the playbook's cage, when it has one
  // The operator's command line that started the playbook, for its stop step.
  std::optional<std::string> playbook_line;
  std::optional<recorded_end> stop_step;
  std::optional<std::time_t> playbook_started;
  std::optional<std::int64_t> duration;
  std::optional<recorded_end> playbook;
  std::optional<std::time_t> ended;
  // When a stop began: its playbook's end comes before the stop is done.
  std::optional<std::time_t> stopping;
  std::optional<std::string> stopped_by;
  std::optional<std::time_t> stopped_at;
  std::vector<std::string> stops_refused;  // "WHO may not stop it: ...", with when
  // The daemon's own count of deployments, which orders them whatever the
  // wall clock did; none in records made before there was one.
  std::optional<std::int64_t> sequence;
  // Which file was deployed (file_identity): one whose rename failed is
  // known again by it.
  std::optional<std::string> description_file;
  // Whose it is: the description file's owner when it was deployed.
  std::optional<std::string> owner;
  // What its owner is told of ("none", "end", "start, end"; none in a
  // record made before there were notices), and what was told: "EVENT
  // TRANSPORT" for each notice a transport took, "EVENT TRANSPORT: REASON"
  // for each that failed.
  std::optional<std::string> notify;
  std::vector<std::string> notified;
  std::vector<std::string> notify_failures;
  // "EVENT TRANSPORT" for each notice as it began to be handed over: one
  // with neither a "notified" nor a "notify failed" after it was cut short
  // in the middle (its sender killed), and may have gone out.
  std::vector<std::string> notifying;
  // When its log was pruned.
  std::optional<std::time_t> log_pruned;
  // How many bytes were cut out of the middle of its log.
  std::optional<std::uint64_t> log_cut;
  // The playbook ended without a summary to read each node's result from.
  bool no_node_summary = false;
  // The deployment this one retries (its record's name), for a retry.
  std::optional<std::string> retries;
  // Kept in the daemon's memory, since the records directory would not
  // take it: there it is read and appended to through `held_fd` (-1 for a
  // record file); the companion has it from the daemon's answer.
  bool held = false;
  int held_fd = -1;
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

// Whether its playbook's waiting process is still to write its end: the
// playbook, a zombie until that is written (after a stop, and what is run
// on the nodes after it), reads as alive, and no end is there. Such a
// record is the waiting process's to finish, however it reads.
[[nodiscard]] bool end_to_come(const deployment_record& record,
                               const process_check& alive = is_same_process);

// Who cuts a deployment short when the daemon itself stops ("stopped by").
constexpr char daemon_own_stop[] = "the daemon's own stop";
// An attempt that never reached its playbook because its daemon stopped
// (its own stop) or died meanwhile: its description was never renamed, so
// it is deployed again from the start. No end of its own: no notice, no
// row, no outcome counted.
bool superseded_attempt(const deployment_record& record,
                        const process_check& alive = is_same_process);

// A retry's push that exits 1 found the node's ~/exp_N already there (its
// mkdir failed): the node kept the file the deployment it retries gave it.
bool push_kept(const deployment_record& record, const node_record& node);
// Whether the node has its file: pushed now, or kept.
bool pushed(const deployment_record& record, const node_record& node);
// Whether the playbook went well on the node: only its summary says so.
bool played_well(const deployment_record& record, const node_record& node);
// The nodes a retry is for: every node not known to have gone well, in the
// record's order. A playbook without a summary leaves every node unknown,
// and so does one whose end is unknown; a record made before there were
// summaries has only its pushes' results, and its playbook's exit.
std::vector<std::string> failed_nodes(const deployment_record& record);

// "ok", or "failed: " and what failed; nullopt unless it ended or stopped.
std::optional<std::string> outcome_of(const deployment_record& record, deployment_state state);

// A record's path and its log's path.
std::string record_path(const settings& config, const deployment_record& record);
std::string log_path(const settings& config, const deployment_record& record);

// The next deployment's count, above `floor` (the highest count the records
// show) and above every count given before, which the state directory keeps
// where it can.
std::int64_t next_sequence(const settings& config, std::int64_t floor);

// The record `file` of the records directory opened as `records`, read
// within its bound; nullopt (with errno) when it can't be.
std::optional<deployment_record> read_record(int records, const std::string& file);

// The record `file` that the daemon holds in the memory file `memory`,
// read within the same bound; nullopt (with errno) when it can't be; and
// its text as it is.
std::optional<deployment_record> read_held_record(int memory, const std::string& file);
std::string held_record_text(int memory);

// `text` made the record `file` of the records directory, whole and only
// if no record of that name is there; false (with errno, nothing left
// behind) otherwise.
[[nodiscard]] bool write_new_record(const settings& config, const std::string& file,
                                    std::string_view text);
// The record `file`, which another made from what `text` began with (a
// held record's waiting process), given the rest of `text`; false (with
// errno) when it can't be.
[[nodiscard]] bool complete_record(const settings& config, const std::string& file,
                                   std::string_view text);

// What a daemon killed while it made a record left: drafts of records
// never made, and empty records (made so by older daemons); removed, their
// names given. For a start, which no other daemon makes records beside.
std::vector<std::string> remove_unfinished_records(const settings& config);

// Every record in the records directory, newest first (by count).
std::vector<deployment_record> read_records(const settings& config);
// Each record in turn, in no order, with the records directory it is in:
// for what needs one record at a time and not all of them at once.
// A record `skip` names (by its file name) is not read.
void for_each_record(
    const settings& config,
    const std::function<void(int records_dir, const deployment_record&)>& each,
    const std::function<bool(int records_dir, const std::string& name)>& skip = {});
// Where a deployment comes among the others: its record's count (0 for a
// record made before there was one) and its record's name.
struct deployment_order {
  std::int64_t sequence = 0;
  std::string_view file;
};
// Whether `a` comes before `b` newest first: by the daemon's own count
// rather than the wall clock, which may have been stepped back between two
// deployments; records made before there was a count are older than every
// counted one, and sort by their names, which begin with their start time.
bool newer_first(deployment_order a, deployment_order b);
bool newer_first(const deployment_record& a, const deployment_record& b);
// Records ordered so.
void order_newest_first(std::vector<deployment_record>& records);

// The records of playbooks that still run.
std::vector<deployment_record> running_deployments(const settings& config,
                                                   const process_check& alive = is_same_process);

// What a record begins with.
struct record_start {
  std::string description;
  std::int64_t exp_id = 0;
  std::string title;
  std::time_t due = 0;
  std::string identity;  // file_identity of the file deployed; "" unknown
  std::int64_t sequence_floor = 0;
  std::string owner;    // the file's owner; "" unknown
  std::string retries;  // the record of the deployment it retries; "" none
  std::string notify;   // what its owner is told of; "" as before there were notices
};

// The daemon's side: a record being written, one typed call per event. One
// that the records directory refuses (a full or read-only file system) is
// reported once on `err` and goes on in a memory file of the daemon's,
// whole, where the process that waits for the playbook writes on too; the
// daemon holds it (held_records) until the directory takes it. Only when
// even that fails does the deployment go on without a record.
class record_writer {
 public:
  record_writer() = default;
  // Opens a new record for `description` with its first lines, and its log.
  static record_writer begin(const settings& config, const record_start& start, std::time_t now,
                             std::ostream& err);
  // The record's own name ("" when it could not be made).
  const std::string& name() const { return name_; }
  // The memory file it went on in (-1: none), for the daemon to hold.
  int memory_fd() const { return memory_.get(); }
  // The compile: nullopt when there was none to run.
  void compile(const std::optional<command_outcome>& outcome);
  void node(const std::string& address, const command_outcome& outcome);
  void inventory_written(const std::string& path);
  void inventory_not_written(const std::string& path, int error);
  void warning(const std::string& text);
  // What a command printed, into the log under `heading`, before the
  // playbook's output.
  void keep_output(const std::string& heading, std::string_view text);
  // The operator's command line the playbook is about to be started with.
  void playbook_line(const std::string& line);
  // Cut short before its playbook: `by` whom, and when.
  void cut_short(const std::string& by, std::time_t when);
  // Its playbook never started, and nobody else will say so (its waiting
  // process ended before it could): the deployment is over.
  void playbook_not_started(std::time_t when);
  // What the process that waits for the playbook writes into this record
  // and its log; it outlives this writer and the daemon.
  // Its times are `now`'s, read in the waiting process.
  background_keeping playbook_keeping(std::int64_t duration, const containment& contain,
                                      const wall_clock& now) const;
  // The nodes whose push went well, as pushed.
  const std::vector<std::string>& pushed() const { return pushed_; }
  // What writes, from the waiting process, what became of a node's
  // directory once the playbook was over.
  [[nodiscard]] std::function<void(const std::string& node, const command_outcome& outcome)>
  cleaned_writer() const;

 private:
  unique_fd fd_;  // onto the record file, or onto the memory file
  unique_fd log_;
  unique_fd dir_;     // the records directory
  unique_fd memory_;  // the memory file, once the directory refused the record
  std::string text_;  // every line so far, for the memory file
  std::string name_;
  std::string description_;
  std::vector<std::string> nodes_;  // as pushed: the inventory's
  std::vector<std::string> pushed_;
  std::size_t log_head_ = 0, log_tail_ = 0;
  std::ostream* err_ = nullptr;
  const settings* config_ = nullptr;  // where a refused record is held
  bool reported_ = false;
  void write(const std::string& lines);
  // The record goes on in memory, since the directory refused `what`.
  void refused(const std::string& what);
  void report(const std::string& what, int error, bool held);
};

// `nodefarm stop`'s side, appended to an existing record: that a stop
// began, how the playbook's stop step went, and the stop. false (with
// errno) when it can't be.
[[nodiscard]] bool append_stopping(const settings& config, const deployment_record& record,
                                   std::time_t when);
[[nodiscard]] bool append_stop_step(const settings& config, const deployment_record& record,
                                    const command_outcome& outcome);
[[nodiscard]] bool append_stop(const settings& config, const deployment_record& record,
                               const std::string& by, std::time_t when);
// A notice of `event` taken by `transport`, or why it failed.
[[nodiscard]] bool append_notified(const settings& config, const deployment_record& record,
                                   const std::string& event, const std::string& transport);
[[nodiscard]] bool append_notifying(const settings& config, const deployment_record& record,
                                    const std::string& event, const std::string& transport);
[[nodiscard]] bool append_notify_failed(const settings& config, const deployment_record& record,
                                        const std::string& event, const std::string& transport,
                                        const std::string& reason);
// Its log removed by the pruning, when.
[[nodiscard]] bool append_log_pruned(const settings& config, const std::string& record,
                                     std::time_t when);

// The daemon's side, for a playbook it collected itself because its waiting
// process was gone: how it ended, when, each node's result, and how many
// processes it left that had to be ended.
[[nodiscard]] bool append_playbook_end(const settings& config, const deployment_record& record,
                                       int wait_status, std::time_t when, std::size_t left);

// The last `limit` bytes (at most) of the deployment's log; "" when it has
// none.
std::string read_log_tail(const settings& config, const deployment_record& record,
                          std::size_t limit);
// `text` appended to the deployment's log, after what is there.
[[nodiscard]] bool append_to_log(const settings& config, const deployment_record& record,
                                 std::string_view text);

// The record lines of each node's result, from the playbook's output.
std::string node_result_lines(const std::vector<std::string>& nodes, std::string_view output);

// How much of the end of a playbook's output its summary is looked for in:
// far above the summary of the largest testbed.
constexpr std::size_t summary_window = 8 * 1024 * 1024;

}  // namespace nodefarm
