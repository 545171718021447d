#include "record.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <string_view>
#include <unordered_map>

#include "experiment.hpp"
#include "recap.hpp"
#include "report.hpp"
#include "sys.hpp"
#include "text.hpp"

namespace nodefarm {
namespace {

// Bounds what a reader takes of a record: far above any real one.
constexpr std::size_t longest_record = 4 * 1024 * 1024;

// Every key a record holds, and its text: the reader and the writer both
// go through this table, so that the two can never spell a key apart.
enum class key {
  description,
  exp_id,
  title,
  due,
  began,
  daemon_pid,
  daemon_start,
  compile,
  node,
  inventory,
  warning,
  playbook_pid,
  playbook_start,
  playbook_started,
  playbook_cgroup,
  playbook_line,
  stop_step,
  duration,
  playbook,
  ended,
  stopping,
  stopped_by,
  stopped_at,
  sequence,
  description_file,
  owner,
  node_result,
  node_results,
  retries,
  stop_refused,
  clean,
  log_cut,
  log_pruned,
  notify,
  notified,
  notify_failed,
  notifying,
};

struct key_name {
  key id;
  std::string_view text;
};

constexpr key_name key_names[] = {
    {key::description, "description"},
    {key::exp_id, "exp_id"},
    {key::title, "title"},
    {key::due, "due"},
    {key::began, "began"},
    {key::daemon_pid, "daemon pid"},
    {key::daemon_start, "daemon process start"},
    {key::compile, "compile"},
    {key::node, "node"},
    {key::inventory, "inventory"},
    {key::warning, "warning"},
    {key::playbook_pid, "playbook pid"},
    {key::playbook_start, "playbook process start"},
    {key::playbook_started, "playbook started"},
    {key::playbook_cgroup, "playbook cgroup"},
    {key::playbook_line, "playbook command"},
    {key::stop_step, "stop step"},
    {key::duration, "duration"},
    {key::playbook, "playbook"},
    {key::ended, "ended"},
    {key::stopping, "stopping since"},
    {key::stopped_by, "stopped by"},
    {key::stopped_at, "stopped at"},
    {key::sequence, "sequence"},
    {key::description_file, "description file"},
    {key::owner, "owner"},
    {key::node_result, "node result"},
    {key::node_results, "node results"},
    {key::retries, "retries"},
    {key::stop_refused, "stop refused"},
    {key::clean, "clean"},
    {key::log_cut, "log cut"},
    {key::log_pruned, "log pruned"},
    {key::notify, "notify"},
    {key::notified, "notified"},
    {key::notify_failed, "notify failed"},
    {key::notifying, "notifying"},
};

std::string_view text_of(key id) {
  for (const key_name& name : key_names) {
    if (name.id == id) return name.text;
  }
  return "?";
}

std::optional<key> key_of(std::string_view text) {
  for (const key_name& name : key_names) {
    if (name.text == text) return name.id;
  }
  return std::nullopt;
}

// One line, ready to append: "key: value\n", the value kept on one line
// and free of anything that would act on a terminal that shows it.
std::string line(key id, std::string_view value) {
  return std::string(text_of(id)) + ": " + escape_controls(value) + "\n";
}

std::string line(key id, long long value) {
  return line(id, std::to_string(value));
}

// The values' own words.
constexpr std::string_view skipped_text = "skipped";
constexpr std::string_view not_started_text = "not started";
constexpr std::string_view timed_out_prefix = "timed out, ";
constexpr std::string_view written_suffix = " written";
constexpr std::string_view not_written_infix = " not written: ";
constexpr std::string_view not_summarised_text = "not in the summary";
constexpr std::string_view no_summary_text = "no per-node summary";

std::optional<long long> number(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::size_t used = 0;
  try {
    const long long value = std::stoll(text, &used);
    if (used != text.size()) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A process start time, in clock ticks since boot: never negative.
std::optional<unsigned long long> process_start_value(const std::string& value) {
  const auto start = number(value);
  if (!start || *start < 0) return std::nullopt;
  return static_cast<unsigned long long>(*start);
}

recorded_end parse_end(const std::string& text) {
  recorded_end end;
  end.text = text;
  if (text == skipped_text) {
    end.how = recorded_end::kind::skipped;
    return end;
  }
  if (text == not_started_text) {
    end.how = recorded_end::kind::not_started;
    return end;
  }
  end.timed_out = text.starts_with(timed_out_prefix);
  const std::string rest = end.timed_out ? text.substr(timed_out_prefix.size()) : text;
  if (rest.starts_with("exit ")) {
    if (auto value = number(rest.substr(5))) {
      end.how = recorded_end::kind::ended;
      // A command stopped at its limit did not exit on its own.
      if (!end.timed_out) end.exit = static_cast<int>(*value);
    }
  } else if (rest.starts_with("signal ")) {
    if (auto value = number(rest.substr(7))) {
      end.how = recorded_end::kind::ended;
      end.signal = static_cast<int>(*value);
    }
  }
  return end;
}

recorded_end end_of_wait_status(int status) {
  recorded_end end;
  end.how = recorded_end::kind::ended;
  if (WIFSIGNALED(status)) {
    end.signal = WTERMSIG(status);
    end.text = "signal " + std::to_string(*end.signal);
  } else {
    end.exit = WEXITSTATUS(status);
    end.text = "exit " + std::to_string(*end.exit);
  }
  return end;
}

inventory_record parse_inventory(const std::string& value) {
  inventory_record inventory;
  if (value.ends_with(written_suffix)) {
    inventory.path = value.substr(0, value.size() - written_suffix.size());
    inventory.written = true;
  } else if (const auto at = value.find(not_written_infix); at != std::string::npos) {
    inventory.path = value.substr(0, at);
    inventory.error = value.substr(at + not_written_infix.size());
  } else {
    inventory.path = value;
  }
  return inventory;
}

// The results come in the order of the pushes: the next node is looked at
// first, so that a large deployment reads in one sweep.
void apply_node_result(const std::string& value, deployment_record& record, std::size_t& next) {
  const auto blank = value.find(' ');
  if (blank == std::string::npos) return;
  const std::string address = value.substr(0, blank);
  if (next >= record.nodes.size() || record.nodes[next].address != address) {
    next = 0;
    while (next < record.nodes.size() && record.nodes[next].address != address) ++next;
    if (next == record.nodes.size()) return;
  }
  record.nodes[next++].played = value.substr(blank + 1);
}

void apply_line(key id, const std::string& value, deployment_record& record, std::size_t& next) {
  switch (id) {
    case key::description:
      record.description = value;
      break;
    case key::exp_id:
      record.exp_id = number(value);
      break;
    case key::title:
      record.title = value;
      break;
    case key::due:
      record.due = number(value);
      break;
    case key::began:
      record.began = number(value);
      break;
    case key::daemon_pid:
      record.daemon_pid = number(value);
      break;
    case key::daemon_start:
      record.daemon_start = process_start_value(value);
      break;
    case key::compile:
      record.compile = parse_end(value);
      break;
    case key::clean: {
      const auto blank = value.find(' ');
      const std::string address = value.substr(0, blank);
      for (node_record& node : record.nodes) {
        if (node.address == address) {
          node.cleaned =
              parse_end(blank == std::string::npos ? std::string() : value.substr(blank + 1));
        }
      }
      break;
    }
    case key::node: {
      const auto blank = value.find(' ');
      record.nodes.push_back(node_record{
          value.substr(0, blank),
          parse_end(blank == std::string::npos ? std::string() : value.substr(blank + 1)),
          std::nullopt, std::nullopt});
      break;
    }
    case key::inventory:
      record.inventory = parse_inventory(value);
      break;
    case key::warning:
      record.warnings.push_back(value);
      break;
    case key::playbook_pid:
      record.pid = number(value);
      break;
    case key::playbook_start:
      record.process_start = process_start_value(value);
      break;
    case key::playbook_started:
      record.playbook_started = number(value);
      break;
    case key::playbook_cgroup:
      record.cgroup = value;
      break;
    case key::playbook_line:
      record.playbook_line = value;
      break;
    case key::stop_step:
      record.stop_step = parse_end(value);
      break;
    case key::duration:
      record.duration = number(value);
      break;
    case key::playbook:
      record.playbook = parse_end(value);
      break;
    case key::ended:
      record.ended = number(value);
      break;
    case key::stopping:
      record.stopping = number(value);
      break;
    case key::stopped_by:
      record.stopped_by = value;
      break;
    case key::stopped_at:
      record.stopped_at = number(value);
      break;
    case key::sequence:
      record.sequence = number(value);
      break;
    case key::description_file:
      record.description_file = value;
      break;
    case key::owner:
      record.owner = value;
      break;
    case key::node_result:
      apply_node_result(value, record, next);
      break;
    case key::node_results:
      record.no_node_summary = value == no_summary_text;
      break;
    case key::retries:
      record.retries = value;
      break;
    case key::stop_refused:
      record.stops_refused.push_back(value);
      break;
    case key::notify:
      record.notify = value;
      break;
    case key::notified:
      record.notified.push_back(value);
      break;
    case key::notify_failed:
      record.notify_failures.push_back(value);
      break;
    case key::notifying:
      record.notifying.push_back(value);
      break;
    case key::log_pruned:
      record.log_pruned = number(value);
      break;
    case key::log_cut:
      if (const auto bytes = number(value.substr(0, value.find(' '))); bytes && *bytes >= 0) {
        record.log_cut = static_cast<std::uint64_t>(*bytes);
      }
      break;
  }
}

bool inventory_failed(const deployment_record& record) {
  return record.inventory && !record.inventory->written;
}

std::string stamp(std::time_t when) {
  std::tm broken{};
  char text[32] = "0";
  if (::gmtime_r(&when, &broken) != nullptr)
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &broken);
  return text;
}

// The process that waits for the playbook has no stream of the daemon's:
// a record it can't write is said on its standard error, once.
// "2 processes the playbook left were ended".
std::string left_behind_text(std::size_t left) {
  return std::to_string(left) + (left == 1 ? " process the playbook left was ended"
                                           : " processes the playbook left were ended");
}

void write_from_waiter(int fd, const std::string& who, const std::string& lines) {
  static bool reported = false;
  if (fd < 0 || write_all(fd, lines) || reported) return;
  reported = true;
  write_all(STDERR_FILENO,
            who + ": " + std::strerror(errno) + " (the playbook goes on without it)\n");
}

}  // namespace

recorded_end recorded_end_of(const command_outcome& outcome) {
  if (!outcome.started) return parse_end(std::string(not_started_text));
  recorded_end end = end_of_wait_status(outcome.wait_status);
  if (outcome.timed_out) {
    // A command stopped at its limit did not exit on its own.
    end.timed_out = true;
    end.text = std::string(timed_out_prefix) + end.text;
    end.exit.reset();
  }
  return end;
}

std::string inventory_text(const inventory_record& inventory) {
  return inventory.path + (inventory.written ? std::string(written_suffix)
                                             : std::string(not_written_infix) + inventory.error);
}

deployment_record parse_record(const std::string& text) {
  deployment_record record;
  std::size_t next_result = 0;
  std::istringstream lines(text);
  for (std::string text_line; std::getline(lines, text_line);) {
    if (lines.eof() && !text.ends_with('\n')) break;  // a line cut short by a crash
    const auto colon = text_line.find(": ");
    if (colon == std::string::npos) continue;
    if (const std::optional<key> id = key_of(std::string_view(text_line).substr(0, colon))) {
      apply_line(*id, text_line.substr(colon + 2), record, next_result);
    }
  }
  return record;
}

const char* state_name(deployment_state state) {
  switch (state) {
    case deployment_state::deploying:
      return "deploying";
    case deployment_state::running:
      return "running";
    case deployment_state::ended:
      return "ended";
    case deployment_state::stopped:
      return "stopped";
    case deployment_state::unknown:
      return "unknown";
  }
  return "unknown";
}

bool is_same_process(long pid, unsigned long long start) {
  // One ended but not collected yet is still its waiting process's: a
  // playbook's is collected once what it left behind has gone.
  return pid > 0 && process_start_time(pid, true) == start;
}

deployment_state state_of(const deployment_record& record, const process_check& alive) {
  // Nothing it says can be trusted: made on a full disk, or cut before its
  // first lines.
  if (record.description.empty()) return deployment_state::unknown;
  if (record.playbook || record.ended) {
    return record.stopped_by ? deployment_state::stopped : deployment_state::ended;
  }
  // A stop says it stopped the playbook only once nothing of it is left:
  // stopped, before its waiting process has written the playbook's end.
  if (record.pid && record.stopped_by) return deployment_state::stopped;
  if (!record.pid) {
    // A record that ended before any playbook (the inventory could not be
    // put in place) has its end; one without is still being written, unless
    // the daemon writing it is gone (killed, or the machine rebooted).
    if (inventory_failed(record)) return deployment_state::ended;
    if (record.daemon_pid && record.daemon_start &&
        !alive(*record.daemon_pid, *record.daemon_start)) {
      return deployment_state::unknown;
    }
    return deployment_state::deploying;
  }
  if (record.process_start && alive(*record.pid, *record.process_start)) {
    return deployment_state::running;
  }
  return deployment_state::unknown;
}

bool superseded_attempt(const deployment_record& record, const process_check& alive) {
  if (record.description.empty() || record.pid || record.playbook || inventory_failed(record)) {
    return false;
  }
  if (record.stopped_by) return *record.stopped_by == daemon_own_stop;
  return !record.ended && record.daemon_pid && record.daemon_start &&
         !alive(*record.daemon_pid, *record.daemon_start);
}

bool push_kept(const deployment_record& record, const node_record& node) {
  return record.retries && node.push.exit == 1;
}

bool pushed(const deployment_record& record, const node_record& node) {
  return node.push.ok() || push_kept(record, node);
}

bool played_well(const deployment_record& record, const node_record& node) {
  if (record.no_node_summary) return false;
  if (node.played) return *node.played == "ok";
  // Before there were summaries, the playbook's exit was all there was.
  return record.playbook && record.playbook->ok();
}

std::vector<std::string> failed_nodes(const deployment_record& record) {
  std::vector<std::string> failed;
  for (const node_record& node : record.nodes) {
    if (!pushed(record, node) || !played_well(record, node)) failed.push_back(node.address);
  }
  return failed;
}

std::string node_result_lines(const std::vector<std::string>& nodes, std::string_view output) {
  const std::optional<std::vector<host_summary>> summary = read_recap(output);
  if (!summary) return line(key::node_results, no_summary_text);
  std::unordered_map<std::string_view, host_result> results;
  for (const host_summary& host : *summary) results.emplace(host.host, host.result);
  std::string lines;
  for (const std::string& node : nodes) {
    const auto found = results.find(node);
    lines += line(key::node_result,
                  node + " " +
                      (found == results.end() ? std::string(not_summarised_text)
                                              : std::string(result_name(found->second))));
  }
  return lines;
}

std::optional<std::string> outcome_of(const deployment_record& record, deployment_state state) {
  if (state != deployment_state::ended && state != deployment_state::stopped) return std::nullopt;
  std::vector<std::string> failed;
  if (record.compile && record.compile->how != recorded_end::kind::skipped &&
      !record.compile->ok()) {
    failed.push_back("compile (" + record.compile->text + ")");
  }
  for (const node_record& node : record.nodes) {
    if (!pushed(record, node)) {
      failed.push_back("push to " + node.address + " (" + node.push.text + ")");
    }
  }
  if (inventory_failed(record)) {
    failed.push_back("inventory (" + record.inventory->path +
                     " not written: " + record.inventory->error + ")");
  }
  // A playbook ended by the stop asked for it did what it was asked: the
  // stop is its outcome, not a failure of its own.
  const bool stopped_playbook = record.stopped_by && (record.pid || record.playbook);
  // A deployment whose playbook never ran is never ok, whatever went before.
  if (stopped_playbook) {
    // Ended by the stop's signal, itself or as runuser passes it on (128
    // and the signal): no failure of its own.
    const auto& end = record.playbook;
    const bool by_signal = end && (end->signal || end->exit.value_or(0) > 128);
    if (end && end->ran() && !by_signal && !end->ok()) {
      failed.push_back("playbook (" + end->text + ")");
    }
  } else if (!record.playbook) {
    if (record.pid) {
      failed.push_back("playbook (no end recorded)");
    } else if (record.stopped_by) {
      failed.push_back("cut short by " + *record.stopped_by + " before its playbook started");
    } else if (!inventory_failed(record)) {
      failed.push_back("playbook (not started)");
    }
  } else if (!record.playbook->ok()) {
    failed.push_back("playbook (" + record.playbook->text + ")");
  }
  std::string text = stopped_playbook ? "by " + *record.stopped_by : std::string();
  if (failed.empty()) return text.empty() ? std::string("ok") : text;
  text += text.empty() ? "failed: " : "; failed: ";
  for (std::size_t i = 0; i < failed.size(); ++i) text += (i ? ", " : "") + failed[i];
  return text;
}

std::string record_path(const settings& config, const deployment_record& record) {
  return records_file_path(config, record.file);
}

std::string log_path(const settings& config, const deployment_record& record) {
  return records_file_path(config, log_file_name(record.file));
}

std::optional<deployment_record> read_record(int records, const std::string& file) {
  std::optional<std::string> text = read_small_file(records, file, longest_record);
  if (!text) return std::nullopt;
  deployment_record record = parse_record(*text);
  record.file = file;
  return record;
}

std::optional<deployment_record> read_held_record(int memory, const std::string& file) {
  struct stat status {};
  if (::fstat(memory, &status) != 0) return std::nullopt;
  deployment_record record = parse_record(held_record_text(memory));
  record.file = file;
  record.held = true;
  record.held_fd = memory;
  return record;
}

std::string held_record_text(int memory) {
  return read_head(memory, longest_record);
}

namespace {

// The file `name` of `dir` made with `text` in it whole, or not at all: the
// text goes into a draft of its own first, which becomes `name` only if no
// file has that name (EEXIST then). Open for appending what comes next;
// `made` says whether the draft could be made at all.
unique_fd create_whole(int dir, const std::string& name, std::string_view text, bool& made_draft) {
  const std::string draft = record_draft_name(name);
  unique_fd fd(::openat(dir, draft.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
  made_draft = static_cast<bool>(fd);
  if (!fd) return fd;
  const bool made = ::fchmod(fd.get(), 0644) == 0 && write_all(fd.get(), text) &&
                    ::fsync(fd.get()) == 0 &&
                    ::linkat(dir, draft.c_str(), dir, name.c_str(), 0) == 0;
  const int error = errno;
  (void)::unlinkat(dir, draft.c_str(), 0);
  if (!made) {
    errno = error;
    return unique_fd();
  }
  ::fsync(dir);
  return fd;
}

// The record `file` of the records directory `dir`, made from what `text`
// began with, given the rest of `text`.
bool complete_at(int dir, const std::string& file, std::string_view text) {
  const std::optional<std::string> there = read_small_file(dir, file, longest_record);
  if (!there) return false;
  // What it holds was this text once, which has only grown since; anything
  // else is its own, and is left as it is.
  if (!text.starts_with(*there) || text.size() == there->size()) return true;
  unique_fd fd(::openat(dir, file.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  return fd && write_all(fd.get(), text.substr(there->size())) && fd.close();
}

}  // namespace

bool write_new_record(const settings& config, const std::string& file, std::string_view text) {
  const unique_fd dir = open_records_dir(config);
  if (!dir || !is_record_file(file)) return false;
  // Whole, as every record is made: a daemon killed while it writes a held
  // record back leaves no part of one.
  bool made_draft = false;
  return static_cast<bool>(create_whole(dir.get(), file, text, made_draft));
}

bool complete_record(const settings& config, const std::string& file, std::string_view text) {
  const unique_fd dir = open_records_dir(config);
  return dir && complete_at(dir.get(), file, text);
}

bool end_to_come(const deployment_record& record, const process_check& alive) {
  return !record.ended && record.pid && record.process_start &&
         alive(*record.pid, *record.process_start);
}

std::vector<std::string> remove_unfinished_records(const settings& config) {
  std::vector<std::string> removed;
  const unique_fd dir = open_records_dir(config);
  if (!dir) return removed;
  std::vector<std::string> found;
  for_each_regular_file(dir.get(), [&](const std::string& name) {
    struct stat status {};
    const bool draft = is_record_draft(name);
    const bool empty = is_record_file(name) &&
                       ::fstatat(dir.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                       status.st_size == 0;
    if (draft || empty) found.push_back(name);
    return true;
  });
  for (const std::string& name : found) {
    if (::unlinkat(dir.get(), name.c_str(), 0) == 0) removed.push_back(name);
  }
  return removed;
}

std::vector<deployment_record> read_records(const settings& config) {
  std::vector<deployment_record> records;
  const unique_fd dir = open_records_dir(config);
  if (!dir) return records;
  for_each_regular_file(dir.get(), [&](const std::string& name) {
    if (!is_record_file(name)) return true;
    if (std::optional<deployment_record> record = read_record(dir.get(), name)) {
      records.push_back(std::move(*record));
    }
    return true;
  });
  order_newest_first(records);
  return records;
}

void for_each_record(const settings& config,
                     const std::function<void(int records_dir, const deployment_record&)>& each,
                     const std::function<bool(int records_dir, const std::string& name)>& skip) {
  const unique_fd dir = open_records_dir(config);
  if (!dir) return;
  for_each_regular_file(dir.get(), [&](const std::string& name) {
    if (!is_record_file(name) || (skip && skip(dir.get(), name))) return true;
    if (const std::optional<deployment_record> record = read_record(dir.get(), name)) {
      each(dir.get(), *record);
    }
    return true;
  });
}

bool newer_first(deployment_order a, deployment_order b) {
  if (a.sequence != b.sequence) return a.sequence > b.sequence;
  return a.file > b.file;
}

bool newer_first(const deployment_record& a, const deployment_record& b) {
  return newer_first({a.sequence.value_or(0), a.file}, {b.sequence.value_or(0), b.file});
}

void order_newest_first(std::vector<deployment_record>& records) {
  std::sort(
      records.begin(), records.end(),
      [](const deployment_record& a, const deployment_record& b) { return newer_first(a, b); });
}

std::int64_t next_sequence(const settings& config, std::int64_t floor) {
  std::int64_t last = floor;
  if (const auto text = read_kept(config, kept_file::sequence)) {
    std::string digits = *text;
    while (!digits.empty() && digits.back() == '\n') digits.pop_back();
    last = std::max<std::int64_t>(last, number(digits).value_or(0));
  }
  const std::int64_t next = last + 1;
  // Not kept (a full disk, which the record's own line reports), the count
  // goes on all the same: the counted records give the next daemon its
  // floor.
  (void)write_kept(config, kept_file::sequence, std::to_string(next) + "\n");
  return next;
}

std::vector<deployment_record> running_deployments(const settings& config,
                                                   const process_check& alive) {
  // One record at a time: only the running ones are kept.
  std::vector<deployment_record> running;
  for_each_record(config, [&](int, const deployment_record& record) {
    if (state_of(record, alive) == deployment_state::running) running.push_back(record);
  });
  order_newest_first(running);
  return running;
}

namespace {

// A record held in memory, written into the records directory as `file`
// by the waiting process at its playbook's end once the daemon that held
// it is gone (stopped or killed): nobody else outlives it. A daemon still
// there writes it back itself, with what it owes.
void write_out_if_orphaned(int dir, int memory, const std::string& file) {
  // Read through a descriptor of its own: the one written to only appends.
  const unique_fd reader(
      ::open(("/proc/self/fd/" + std::to_string(memory)).c_str(), O_RDONLY | O_CLOEXEC));
  const std::string text = reader ? held_record_text(reader.get()) : std::string();
  const deployment_record record = parse_record(text);
  if (record.description.empty() || (record.daemon_pid && record.daemon_start &&
                                     is_same_process(*record.daemon_pid, *record.daemon_start))) {
    return;
  }
  bool made_draft = false;
  if (create_whole(dir, file, text, made_draft) || errno != EEXIST) return;  // or still refused
  // Written back meanwhile by a daemon that held it again, without what
  // came after (this end among it): given the rest.
  (void)complete_at(dir, file, text);
}

}  // namespace

record_writer record_writer::begin(const settings& config, const record_start& start,
                                   std::time_t now, std::ostream& err) {
  record_writer writer;
  writer.err_ = &err;
  writer.config_ = &config;
  writer.description_ = start.description;
  writer.log_head_ = config.log_head_limit;
  writer.log_tail_ = config.log_tail_limit;
  const std::int64_t exp_id = start.exp_id;
  const std::string dir = records_dir(config);
  // Made exclusively: two deployments begun in one second get one each.
  const std::string base = stamp(now) + "-" + group_name(exp_id);
  writer.name_ = base;
  std::string refusal;
  // Its first lines before it is made: the count among them is a write of
  // its own, and a daemon killed in it must not leave an empty record.
  std::string lines = line(key::description, start.description) + line(key::exp_id, exp_id) +
                      line(key::title, start.title) + line(key::due, start.due) +
                      line(key::began, now) +
                      line(key::sequence, next_sequence(config, start.sequence_floor));
  if (!start.identity.empty()) lines += line(key::description_file, start.identity);
  if (!start.owner.empty()) lines += line(key::owner, start.owner);
  if (!start.retries.empty()) lines += line(key::retries, start.retries);
  if (!start.notify.empty()) lines += line(key::notify, start.notify);
  // Without its start time (no /proc) the daemon is not named at all, rather
  // than named as a process that could never be found alive.
  if (const auto started = process_start_time(::getpid())) {
    lines += line(key::daemon_pid, ::getpid()) +
             line(key::daemon_start, static_cast<long long>(*started));
  }
  // Made here if missing, with the state directory around it.
  writer.dir_ = make_subdir(config, state_subdir::records, 0755);
  if (!writer.dir_) refusal = "make " + dir;
  bool made_draft = false;
  for (int attempt = 0; writer.dir_ && attempt < 100 && !writer.fd_; ++attempt) {
    writer.name_ = base + (attempt == 0 ? "" : "-" + std::to_string(attempt));
    writer.fd_ = create_whole(writer.dir_.get(), record_file_name(writer.name_), lines, made_draft);
    if (!writer.fd_ && errno != EEXIST) break;
  }
  if (writer.dir_ && !writer.fd_) {
    refusal = made_draft ? "write the record " + writer.name_ : "create a record in " + dir;
  }
  if (writer.fd_) writer.text_ = lines;
  if (writer.dir_) {
    writer.log_ =
        unique_fd(::openat(writer.dir_.get(), log_file_name(writer.name_).c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
  }
  const int log_error = errno;
  if (writer.log_) ::fchmod(writer.log_.get(), 0644);
  if (!refusal.empty()) {
    writer.refused(refusal);
    writer.write(lines);
  }
  if (!writer.log_ && writer.dir_) {
    errno = log_error;
    writer.report("create the log " + dir + "/" + log_file_name(writer.name_), log_error, false);
  }
  return writer;
}

void record_writer::compile(const std::optional<command_outcome>& outcome) {
  write(line(key::compile, outcome ? recorded_end_of(*outcome).text : std::string(skipped_text)));
}

void record_writer::node(const std::string& address, const command_outcome& outcome) {
  nodes_.push_back(address);
  if (ended_well(outcome)) pushed_.push_back(address);
  write(line(key::node, address + " " + recorded_end_of(outcome).text));
}

void record_writer::inventory_written(const std::string& path) {
  write(line(key::inventory, inventory_text({path, true, ""})));
}

void record_writer::inventory_not_written(const std::string& path, int error) {
  write(line(key::inventory, inventory_text({path, false, std::strerror(error)})));
}

void record_writer::warning(const std::string& text) {
  write(line(key::warning, text));
}

void record_writer::keep_output(const std::string& heading, std::string_view text) {
  if (!log_ || text.empty()) return;
  std::string section = "--- nodefarm: " + heading + " ---\n" + std::string(text);
  if (!section.ends_with('\n')) section += '\n';
  write_all(log_.get(), section);
}

void record_writer::playbook_line(const std::string& text) {
  write(line(key::playbook_line, text));
}

void record_writer::cut_short(const std::string& by, std::time_t when) {
  write(line(key::stopped_by, by) + line(key::ended, when));
}

void record_writer::playbook_not_started(std::time_t when) {
  write(line(key::playbook, not_started_text) + line(key::ended, when));
}

std::function<void(const std::string& node, const command_outcome& outcome)>
record_writer::cleaned_writer() const {
  const int fd = fd_.get();
  const std::string who = escape_for_display(description_) + ": cannot write the record " + name_;
  return [fd, who](const std::string& node, const command_outcome& outcome) {
    write_from_waiter(fd, who, line(key::clean, node + " " + recorded_end_of(outcome).text));
  };
}

background_keeping record_writer::playbook_keeping(std::int64_t duration,
                                                   const containment& contain,
                                                   const wall_clock& now) const {
  background_keeping keeping;
  keeping.log_fd = log_.get();
  keeping.contain = contain;
  keeping.cage_name = playbook_cage_prefix + (name_.empty() ? description_ : name_);
  keeping.label = escape_for_display(description_);
  const int fd = fd_.get();
  if (fd >= 0) keeping.keep_fds.push_back(fd);
  // Held in memory: the records directory, for its end once the daemon is gone.
  const int dir = memory_ && fd >= 0 ? dir_.get() : -1;
  if (dir >= 0) keeping.keep_fds.push_back(dir);
  const std::string who = escape_for_display(description_) + ": cannot write the record " + name_;
  // The record names the playbook before the daemon hears that it started:
  // its next look at the records (the same pass, even) must see it running.
  keeping.started = [fd, name = who, duration, now](std::optional<pid_t> pid,
                                                    const std::string& cage) {
    if (!pid) {
      // One that never started has ended all the same: its record must not
      // read as deploying until the daemon is gone.
      write_from_waiter(fd, name, line(key::playbook, not_started_text) + line(key::ended, now()));
      return;
    }
    write_from_waiter(fd, name,
                      line(key::playbook_pid, *pid) +
                          line(key::playbook_start,
                               static_cast<long long>(process_start_time(*pid).value_or(0))) +
                          (cage.empty() ? std::string() : line(key::playbook_cgroup, cage)) +
                          line(key::playbook_started, now()) + line(key::duration, duration));
  };
  // The summary is read from the log the playbook wrote, through a
  // descriptor of the waiting process's own: the log's is for appending.
  keeping.log_head = log_head_;
  keeping.log_tail = log_tail_;
  keeping.ended = [fd, name = who, log = log_.get(), nodes = nodes_, dir, now,
                   file = record_file_name(name_)](int wait_status, std::uint64_t cut,
                                                   std::size_t left) {
    const unique_fd reader(
        log < 0 ? -1
                : ::open(("/proc/self/fd/" + std::to_string(log)).c_str(), O_RDONLY | O_CLOEXEC));
    const std::string output = reader ? read_tail(reader.get(), summary_window) : std::string();
    write_from_waiter(
        fd, name,
        (left > 0 ? line(key::warning, left_behind_text(left)) : std::string()) +
            line(key::playbook, end_of_wait_status(wait_status).text) +
            node_result_lines(nodes, output) +
            (cut > 0 ? line(key::log_cut, std::to_string(cut) + " bytes") : std::string()) +
            line(key::ended, now()));
    if (dir >= 0) write_out_if_orphaned(dir, fd, file);
  };
  return keeping;
}

void record_writer::write(const std::string& lines) {
  // What the memory file would get, within a record's bound.
  if (text_.size() + lines.size() <= longest_record) text_ += lines;
  if (!fd_) return;
  if (write_all(fd_.get(), lines)) return;
  if (memory_) {
    // Memory itself refused it: nothing more is kept.
    report("keep the record " + name_ + " in memory", errno, false);
    fd_ = unique_fd();
    return;
  }
  refused("write the record " + name_);
}

namespace {

struct memory_file {
  unique_fd memory;  // read through
  unique_fd append;  // written through
};

// `text` in a memory file, whole, or no file at all.
memory_file filled(unique_fd memory, std::string_view text) {
  unique_fd append = memory ? reopen_for_append(memory.get()) : unique_fd();
  if (!append || !write_all(append.get(), text)) return memory_file{unique_fd(), unique_fd()};
  return {std::move(memory), std::move(append)};
}

// The memory file a refused record goes on in: where it can be, a file of
// the runtime directory's held/ (memory too, and kept over a restart),
// where a daemon started again finds it; else one only its descriptors
// reach.
memory_file make_memory_file(const settings* config, const std::string& name,
                             std::string_view text) {
  if (const unique_fd dir = config != nullptr ? make_held_dir(*config) : unique_fd()) {
    const std::string file = record_file_name(name);
    unique_fd copy(::openat(dir.get(), file.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (copy) {
      memory_file made = filled(std::move(copy), text);
      if (made.memory) return made;
      (void)::unlinkat(dir.get(), file.c_str(), 0);  // a full /run: no half copy
    }
  }
  return filled(unique_fd(::memfd_create(("nodefarmd record " + name).c_str(), MFD_CLOEXEC)), text);
}

}  // namespace

void record_writer::refused(const std::string& what) {
  const int error = errno;
  memory_file made = make_memory_file(config_, name_, text_);
  if (!made.memory) {
    report(what, error, false);
    fd_ = unique_fd();
    return;
  }
  // A record file cut short, or empty, would be a deployment nobody can
  // name: the memory file is its one home until the directory takes it.
  if (fd_) (void)::unlinkat(dir_.get(), record_file_name(name_).c_str(), 0);
  fd_ = std::move(made.append);
  memory_ = std::move(made.memory);
  report(what, error, true);
}

void record_writer::report(const std::string& what, int error, bool held) {
  if (reported_ || err_ == nullptr) return;
  reported_ = true;
  emit(*err_, escape_for_display(description_) + ": cannot " + what + ": " + std::strerror(error) +
                  (held ? " (kept in the daemon's memory until the records directory takes it)\n"
                        : " (the deployment goes on without its record)\n"));
}

namespace {

// Appended through the records directory's descriptor: never through a
// link, and never into a file of the same name elsewhere.
bool append_at(const settings& config, const std::string& name, std::string_view text) {
  const unique_fd dir = open_records_dir(config);
  unique_fd fd(dir ? ::openat(dir.get(), name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC)
                   : -1);
  return fd && write_all(fd.get(), text) && fd.close();
}

// A held record is appended to where the daemon holds it.
bool append_to(const settings& config, const deployment_record& record, const std::string& lines) {
  if (record.held_fd < 0) return append_at(config, record.file, lines);
  unique_fd fd = reopen_for_append(record.held_fd);
  return fd && write_all(fd.get(), lines) && fd.close();
}

}  // namespace

bool append_stop_step(const settings& config, const deployment_record& record,
                      const command_outcome& outcome) {
  return append_to(config, record, line(key::stop_step, recorded_end_of(outcome).text));
}

bool append_playbook_end(const settings& config, const deployment_record& record, int wait_status,
                         std::time_t when, std::size_t left) {
  const std::string output = read_log_tail(config, record, summary_window);
  std::vector<std::string> nodes;
  for (const node_record& node : record.nodes) nodes.push_back(node.address);
  return append_to(config, record,
                   (left > 0 ? line(key::warning, left_behind_text(left)) : std::string()) +
                       line(key::playbook, end_of_wait_status(wait_status).text) +
                       node_result_lines(nodes, output) + line(key::ended, when));
}

std::string read_log_tail(const settings& config, const deployment_record& record,
                          std::size_t limit) {
  const unique_fd dir = open_records_dir(config);
  const unique_fd log(dir ? ::openat(dir.get(), log_file_name(record.file).c_str(),
                                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                          : -1);
  return log ? read_tail(log.get(), limit) : std::string();
}

bool append_to_log(const settings& config, const deployment_record& record, std::string_view text) {
  return append_at(config, log_file_name(record.file), text);
}

bool append_notified(const settings& config, const deployment_record& record,
                     const std::string& event, const std::string& transport) {
  return append_to(config, record, line(key::notified, event + " " + transport));
}

bool append_notifying(const settings& config, const deployment_record& record,
                      const std::string& event, const std::string& transport) {
  return append_to(config, record, line(key::notifying, event + " " + transport));
}

bool append_notify_failed(const settings& config, const deployment_record& record,
                          const std::string& event, const std::string& transport,
                          const std::string& reason) {
  return append_to(config, record,
                   line(key::notify_failed, event + " " + transport + ": " + reason));
}

bool append_log_pruned(const settings& config, const std::string& record, std::time_t when) {
  deployment_record named;
  named.file = record;
  return append_to(config, named, line(key::log_pruned, when));
}

bool append_stopping(const settings& config, const deployment_record& record, std::time_t when) {
  return append_to(config, record, line(key::stopping, when));
}

bool append_stop(const settings& config, const deployment_record& record, const std::string& by,
                 std::time_t when) {
  return append_to(config, record, line(key::stopped_by, by) + line(key::stopped_at, when));
}

}  // namespace nodefarm
