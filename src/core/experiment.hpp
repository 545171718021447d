// The experiment record, the description reader and the checks that decide
// whether a description can be deployed without letting its text change what
// a shell, a path, the inventory or the playbook variables do.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings.hpp"

namespace nodefarm {

struct node_entry {
  std::string address;
  std::vector<std::string> config_lines;  // never empty

  bool operator==(const node_entry&) const = default;
};

// A field filled from a key stays empty (nullopt) until its key is read.
struct experiment {
  // Kept wider than the 32 bits an experiment number has, so that the checks
  // can tell an out-of-range number from a real one instead of wrapping it.
  std::optional<std::int64_t> exp_id;
  std::optional<std::string> date;
  std::optional<std::string> file;
  std::optional<std::string> time;
  std::optional<std::string> name;
  std::optional<std::string> arch;
  std::optional<std::string> dir;
  // Which of its deployment's events its owner is told of: "none", "end"
  // (the default) or "start, end".
  std::optional<std::string> notify;
  // Whether what the pushes put on the nodes stays there once the
  // playbook is over: "yes" keeps it; otherwise it is removed.
  std::optional<std::string> keep;
  // What `nodefarm retry` writes: the record of the deployment retried.
  std::optional<std::string> retries;
  std::string exp_name;           // the description's file name, set by the scan
  std::vector<node_entry> nodes;  // distinct addresses, in order of first mention

  bool operator==(const experiment&) const = default;
};

// A line's key (its text up to the first colon, colons at its very start
// skipped) and its raw value (after that colon, without the newline);
// nullopt for a line without a key.
struct keyed_line {
  std::string_view key;
  std::string_view raw;
};
std::optional<keyed_line> split_line(std::string_view line);

// Parses one line (with or without its newline) into `exp`.
void process_line(std::string_view line, experiment& exp);

// The items of a "nodes" line's raw value (the text after its colon), as
// the reader takes them: the list between "[" and the first "]", split at
// commas, empty items skipped, one leading blank dropped but from the first.
std::vector<std::string_view> node_list_items(std::string_view raw);

// Parses a whole description text, line by line.
experiment parse_description(std::string_view text);

// The bytes of the description `name` in the directory `dir_fd` (or a path
// with AT_FDCWD). Refuses to follow a symbolic link or to block on a FIFO,
// reads only regular files, and refuses unread one larger than `limit`.
struct description_read {
  std::optional<std::string> text;
  std::string reason;       // why there is no text
  bool too_large = false;   // refused for its size
  struct stat identity {};  // the file that was read, as it was opened
};
description_read read_description(int dir_fd, const std::string& name, std::size_t limit);

constexpr std::size_t default_description_limit = 1024 * 1024;

// The same for a path; on failure nullopt with the reason in `reason`.
std::optional<std::string> read_description_text(const std::string& path, std::string& reason,
                                                 std::size_t limit = default_description_limit);

// Reads and parses the description. One that can't be opened gives "Error
// while opening the file.\n: REASON\n" on `err`, one that is too large one
// line naming it and its size; both give nullopt. `identity` gets the file
// read, so that the caller can tell whether its name still names it.
std::optional<experiment> read_file(int dir_fd, const std::string& name, std::size_t limit,
                                    std::ostream& err, struct stat* identity = nullptr);

// The diagnostic dump.
void print_exp(const experiment& exp, std::ostream& out);

// Like atoi, but never overflows: leading white space, an optional sign,
// decimal digits up to the first other character, no digits giving 0.
// Results beyond +-1e15 are clamped there, far outside anything valid.
std::int64_t leading_integer(std::string_view text);

// A duration text "H:M" cut into its hours and its minutes: colons at its
// start are skipped, the hours run to the next colon and the minutes are the
// rest. No colon leaves the minutes absent.
struct duration_parts {
  std::string_view hours;
  std::optional<std::string_view> minutes;
};
duration_parts split_duration(std::string_view time);

// The duration rule: hours * 3600 + minutes * 60, each read as its leading
// integer.
[[nodiscard]] std::int64_t duration_seconds(const duration_parts& parts);

// The rule applied to the description's time. It lives with the record so
// that the deployment, which hands it to the playbook, need not reach back
// into the schedule.
std::int64_t process_time(const experiment& exp);

// The names the system makes for an experiment: its inventory group and
// node directory ("exp_7"), that directory on a node ("~/exp_7"), and its
// inventory file in the inventory directory.
std::string group_name(std::int64_t exp_id);
std::string node_dir(std::int64_t exp_id);
std::string inventory_path(const settings& config, std::int64_t exp_id);
// The name its compile container runs under ("nodefarm-exp_7"), so that the
// daemon can find it again: to end it at a time limit or a stop, and to
// remove one that a daemon killed outright left behind.
std::string compile_container_name(std::int64_t exp_id);
constexpr const char* compile_container_prefix = "nodefarm-exp_";

// What its owner is told of, as the daemon reads `notify`: "none", "start,
// end" (for "start, end" or "end, start", blanks aside), else "end".
std::string notice_setting(const experiment& exp);
// Whether the description keeps its nodes' files (`keep: yes`).
[[nodiscard]] bool keeps_node_files(const experiment& exp);

// Whether `notify` says one of those, as written.
bool notice_setting_reads(const std::string& value);

// Whether the description asks for the compile step: arch exactly "arm".
bool asks_for_arm(const experiment& exp);

// A node asked for by count from a group of the Ansible inventory, as
// an item's address "4 of rpis" (at most 9999 nodes); and a start asked
// for as "asap". Both are for `nodefarm submit` to fix: it writes the
// nodes it chose and the start it found, and the daemon refuses either
// form unresolved.
struct node_pick {
  std::size_t count = 0;
  std::string group;
};
std::optional<node_pick> node_pick_of(std::string_view address);
constexpr char asap_date[] = "asap";

struct problem {
  std::string key;
  std::string reason;
  std::optional<std::string> value;  // the offending value, when there is one
};

// Everything that stops the description from being deployed; empty when it
// can be deployed.
std::vector<problem> deployability_problems(const experiment& exp,
                                            const settings& config = builtin_settings);

// "KEY: REASON", or "KEY: REASON: "VALUE"" where the problem is with a
// value, control characters escaped; and the same after "NAME: ".
[[nodiscard]] std::string problem_text(const problem& p);
[[nodiscard]] std::string format_problem(std::string_view description_name, const problem& p);

}  // namespace nodefarm
