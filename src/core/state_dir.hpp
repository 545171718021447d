// The daemon's state directory (/var/lib/nodefarmd): the one place that
// knows what lies in it, by which name, and how it is reached. Every room
// that keeps something there asks this one for the name and the opener, so
// that a name is spelled once: a second spelling is how a restart comes to
// remove what it should have kept.
//
//   nodefarmd.lock      the daemon's lock, holding its pid
//   records/            a deployment's TIME-exp_N.record and TIME-exp_N.log
//   sequence            the last deployment count given
//   verdicts            what the daemon made of the descriptions it did not deploy
//   verdict-notices     which notice of a verdict each transport took
//   node-checks         what the checks before a start found (and .lock)
//   known-nodes         the testbed's nodes as ansible-inventory lists them
//   nodefarmd.prom      the metrics, where no node exporter reads them
//   requests/, stop-answers/   the stop spool of earlier daemons, removed
//   drains/marks        the nodes out of service (the operator account's)
//
// and the runtime directory (/run/nodefarmd), made anew at each start:
//
//   control             the control socket
//   fatal-starts        how many starts in a row ended at once (no drop directory)
//   held/               each record the records directory refused, under its
//                       own name, as the daemon holds it: a restart (kept
//                       over one) finds it there
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "settings.hpp"
#include "sys.hpp"

namespace nodefarm {

// The small files the state directory keeps, each read whole with a bound
// far above what it ever holds. The drain marks are in the drains
// directory, which is the operator account's.
enum class kept_file {
  sequence,
  verdicts,
  verdict_notices,
  node_checks,
  known_nodes,
  metrics,
  drain_marks,
  pruned_usage,
  power_events
};

// The directories under the state directory: requests and stop_answers are
// what earlier daemons asked and answered stops through, only removed.
enum class state_subdir { records, requests, stop_answers, drains };

// The state directory without its trailing slash, as it is opened and
// named in messages.
std::string state_path(const settings& config);
// A directory under it, without a trailing slash.
std::string subdir_path(const settings& config, state_subdir which);
// A kept file's path, for messages.
std::string kept_path(const settings& config, kept_file which);

// The state directory opened for reading, never through a link; an invalid
// descriptor (with errno) when it is not there.
unique_fd open_state_dir(const settings& config);
// The state directory made (0755, whatever the umask) unless it is there,
// then opened: the daemon's first write to it makes it.
[[nodiscard]] unique_fd make_state_dir(const settings& config);
// A directory under it, opened; invalid (with errno) when it is not there.
unique_fd open_subdir(const settings& config, state_subdir which);
// A directory under it made unless it is there, mended to `mode` (and to
// `owner`:`group` when given), then opened.
[[nodiscard]] unique_fd make_subdir(const settings& config, state_subdir which, mode_t mode,
                                    std::optional<std::pair<uid_t, gid_t>> owner = std::nullopt);

// A directory under it removed, once it is empty; false (with errno) when
// it is not, or can't be.
[[nodiscard]] bool remove_subdir(const settings& config, state_subdir which);

// A kept file's text, read within its bound; nullopt (with errno) when the
// directory or the file is not there.
std::optional<std::string> read_kept(const settings& config, kept_file which);
// A kept file replaced whole (a reader sees the old text or the new), the
// state directory made if need be (never the drains directory, which
// make_subdir makes with its owner); false (with errno) when it can't be.
[[nodiscard]] bool write_kept(const settings& config, kept_file which, std::string_view text);
// One whole line appended to a kept file, which is made if need be.
[[nodiscard]] bool append_kept(const settings& config, kept_file which, std::string_view line);
// A kept file removed; true when it is gone, or was never there.
[[nodiscard]] bool remove_kept(const settings& config, kept_file which);

// An exclusive lock on a kept file, held as long as the descriptor lives:
// two writers that read, change and write it take turns (they wait for
// each other). The state directory is made if need be (never the drains
// directory). Invalid (with errno) when it can't be taken.
[[nodiscard]] unique_fd lock_kept(const settings& config, kept_file which);

// The runtime directory without its trailing slash, and the control
// socket's path in it.
std::string runtime_path(const settings& config);
std::string control_socket_path(const settings& config);
// The runtime directory made (0755) unless it is there, then opened.
[[nodiscard]] unique_fd make_runtime_dir(const settings& config);
const char* control_socket_name();
// The runtime directory's held/ (0700), made unless it is there, or only
// opened; invalid (with errno) when it can't be.
[[nodiscard]] unique_fd make_held_dir(const settings& config);
unique_fd open_held_dir(const settings& config);
// How many starts in a row ended at once, as the runtime directory keeps it
// (0 when it keeps none), and that count kept, or forgotten.
int fatal_starts(const settings& config);
void keep_fatal_starts(const settings& config, int count);

// The daemon's lock file in the state directory.
const char* daemon_lock_name();

// The records directory, where each deployment has its record and its log.
std::string records_dir(const settings& config);
unique_fd open_records_dir(const settings& config);
// A deployment's record and log, named after its stem (TIME-exp_N).
std::string record_file_name(std::string_view stem);
bool is_record_file(std::string_view name);
// The log beside the record `record_file`.
std::string log_file_name(std::string_view record_file);
// The draft a record is made in before it has its name (".NAME.part"), and
// whether a name is one.
std::string record_draft_name(std::string_view record_file);
bool is_record_draft(std::string_view name);
// The path of a file in the records directory.
std::string records_file_path(const settings& config, std::string_view name);

}  // namespace nodefarm
