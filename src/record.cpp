/*
 * Keeps a text record of each deployment and reads it back to tell how the deployment stands. On
 * the writing side, record_writer::begin creates the record and its log, and line appends one
 * entry at a time. On the reading side, read_records parses the files, state_of derives a state
 * from the fields present and the processes still alive, and outcome_of sums up what failed. The
 * two sides meet only in the text, so the keys written must be those apply_line knows, and
 * recorded_end_of and parse_recorded_end must agree on their wording.
 */
#include "record.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "experiment.hpp"
#include "report.hpp"
#include "sys.hpp"
#include "text.hpp"

namespace nodefarm {
namespace {

// Bounds what a reader takes of a record: far above any real one.
constexpr std::size_t longest_record = 4 * 1024 * 1024;

// The whole text must be the number: stoll would take "12x" as 12, and the check of `used` turns
// that into nullopt. A value out of range throws and ends up as nullopt too.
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

// UTC in a fixed-width form, so that comparing names as text compares their times; time 0 gives
// "19700101T000000Z". A time that can't be converted gives "0".
std::string stamp(std::time_t when) {
  std::tm broken{};
  char text[32] = "0";
  if (::gmtime_r(&when, &broken) != nullptr)
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &broken);
  return text;
}

// A process start time, in clock ticks since boot: never negative.
std::optional<unsigned long long> process_start_value(const std::string& value) {
  const auto start = number(value);
  if (!start || *start < 0) return std::nullopt;
  return static_cast<unsigned long long>(*start);
}

// "node" and "warning" lines add up, while for the other keys a later line replaces an earlier
// one. A number that doesn't parse leaves its field empty, as if the line had not been there.
void apply_line(const std::string& key, const std::string& value, deployment_record& record) {
  if (key == "description") {
    record.description = value;
  } else if (key == "exp_id") {
    record.exp_id = number(value);
  } else if (key == "title") {
    record.title = value;
  } else if (key == "due") {
    record.due = number(value);
  } else if (key == "began") {
    record.began = number(value);
  } else if (key == "compile") {
    record.compile = parse_recorded_end(value);
  } else if (key == "node") {
    // The address ends at the first blank: "node7 exit 0" gives "node7" and "exit 0". Without a
    // blank the whole value is the address and the end is empty, which ok() counts as a failure.
    const auto blank = value.find(' ');
    record.nodes.push_back(node_record{
        value.substr(0, blank),
        parse_recorded_end(blank == std::string::npos ? std::string() : value.substr(blank + 1))});
  } else if (key == "inventory") {
    record.inventory = value;
  } else if (key == "warning") {
    record.warnings.push_back(value);
  } else if (key == "playbook pid") {
    record.pid = number(value);
  } else if (key == "playbook process start") {
    record.process_start = process_start_value(value);
  } else if (key == "daemon pid") {
    record.daemon_pid = number(value);
  } else if (key == "daemon process start") {
    record.daemon_start = process_start_value(value);
  } else if (key == "playbook started") {
    record.playbook_started = number(value);
  } else if (key == "duration") {
    record.duration = number(value);
  } else if (key == "playbook") {
    record.playbook = parse_recorded_end(value);
  } else if (key == "ended") {
    record.ended = number(value);
  } else if (key == "stopped by") {
    record.stopped_by = value;
  } else if (key == "stopped at") {
    record.stopped_at = number(value);
  }
}

// The value is free text, and just its ending tells success. Anything else is taken as the reason
// the inventory could not be put in place.
bool inventory_written(const deployment_record& record) {
  return record.inventory && record.inventory->ends_with(" written");
}

}  // namespace

recorded_end recorded_end_of(const command_outcome& outcome) {
  if (!outcome.started) return recorded_end{"not started", std::nullopt, std::nullopt};
  const int status = outcome.wait_status;
  recorded_end end;
  if (WIFEXITED(status)) {
    end.exit = WEXITSTATUS(status);
    end.text = "exit " + std::to_string(*end.exit);
  } else if (WIFSIGNALED(status)) {
    end.signal = WTERMSIG(status);
    end.text = "signal " + std::to_string(*end.signal);
  }
  // The text keeps the exit number but the field loses it, so a command that timed out and then
  // exited with 0 reads "timed out, exit 0" and still isn't ok().
  if (outcome.timed_out) {
    end.text = "timed out, " + end.text;
    end.exit.reset();
  }
  return end;
}

// The reverse of recorded_end_of, with the same rule for timeouts: "timed out, signal 9" gives
// signal 9, but "timed out, exit 0" gives no exit. Other texts, such as "skipped", are kept with
// both numbers empty.
recorded_end parse_recorded_end(const std::string& text) {
  recorded_end end{text, std::nullopt, std::nullopt};
  const bool timed_out = text.starts_with("timed out, ");
  // 11 is the length of "timed out, ".
  const std::string rest = timed_out ? text.substr(11) : text;
  if (rest.starts_with("exit ")) {
    if (auto value = number(rest.substr(5)); value && !timed_out)
      end.exit = static_cast<int>(*value);
  } else if (rest.starts_with("signal ")) {
    if (auto value = number(rest.substr(7))) end.signal = static_cast<int>(*value);
  }
  return end;
}

deployment_record parse_record(const std::string& text) {
  deployment_record record;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Half a line could pass for a whole one: "exit 137" cut after its first digit would read as
    // "exit 1".
    if (lines.eof() && !text.ends_with('\n')) break;  // a line cut short by a crash
    // The first ": " divides the line, so a value may hold more of them: "title: a: b" gives the
    // title "a: b".
    const auto colon = line.find(": ");
    if (colon == std::string::npos) continue;
    apply_line(line.substr(0, colon), line.substr(colon + 2), record);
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
  return pid > 0 && process_start_time(pid) == start;
}

// The order of the tests matters. A recorded end settles the matter before any process is looked
// at, so a finished deployment stays finished whatever now runs under its pid.
deployment_state state_of(const deployment_record& record, const process_check& alive) {
  if (record.playbook || record.ended) {
    return record.stopped_by ? deployment_state::stopped : deployment_state::ended;
  }
  if (!record.pid) {
    // A record that ended before any playbook (the inventory could not be
    // put in place) has its end; one without is still being written, unless
    // the daemon writing it is gone (killed, or the machine rebooted).
    if (record.inventory && !inventory_written(record)) return deployment_state::ended;
    if (record.daemon_pid && record.daemon_start &&
        !alive(*record.daemon_pid, *record.daemon_start)) {
      return deployment_state::unknown;
    }
    return deployment_state::deploying;
  }
  // The playbook was started and no end was written. Unless the very same process can be shown to
  // be alive, nobody can say how it went, hence unknown rather than ended.
  if (record.process_start && alive(*record.pid, *record.process_start)) {
    return deployment_state::running;
  }
  return deployment_state::unknown;
}

// Gathers every step that failed, not just the first, as in "failed: compile (exit 2), playbook
// (not started)".
std::optional<std::string> outcome_of(const deployment_record& record, deployment_state state) {
  if (state != deployment_state::ended && state != deployment_state::stopped) return std::nullopt;
  std::vector<std::string> failed;
  // A skipped compile has no exit number, so ok() alone would count it as a failure.
  if (record.compile && record.compile->text != "skipped" && !record.compile->ok()) {
    failed.push_back("compile (" + record.compile->text + ")");
  }
  for (const node_record& node : record.nodes) {
    if (!node.push.ok()) failed.push_back("push to " + node.address + " (" + node.push.text + ")");
  }
  if (record.inventory && !inventory_written(record)) {
    failed.push_back("inventory (" + *record.inventory + ")");
  }
  // A deployment whose playbook never ran is never ok, whatever went before.
  if (!record.playbook) {
    if (record.pid) {
      failed.push_back("playbook (no end recorded)");
    } else if (record.stopped_by) {
      failed.push_back("cut short by " + *record.stopped_by + " before its playbook started");
    } else if (!record.inventory || inventory_written(record)) {
      // An inventory that wasn't written is already in the list and explains why no playbook ran,
      // so nothing is added for it here.
      failed.push_back("playbook (not started)");
    }
  } else if (!record.playbook->ok()) {
    failed.push_back("playbook (" + record.playbook->text + ")");
  }
  if (failed.empty()) return std::string("ok");
  std::string text = "failed: ";
  for (std::size_t i = 0; i < failed.size(); ++i) text += (i ? ", " : "") + failed[i];
  return text;
}

std::string records_dir(const settings& config) {
  return config.state_dir + "records";
}

// A directory that is missing or can't be opened gives an empty list, the same as one without
// records.
std::vector<deployment_record> read_records(const settings& config) {
  std::vector<deployment_record> records;
  const unique_fd dir(::open(records_dir(config).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return records;
  // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate leaves
  // `dir` open for reading the records relative to it.
  const int listing_fd = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
  const unique_dir listing(listing_fd >= 0 ? ::fdopendir(listing_fd) : nullptr);
  if (!listing) {
    // When fdopendir fails it has not taken the descriptor, which must then be closed here.
    if (listing_fd >= 0) ::close(listing_fd);
    return records;
  }
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string name = entry->d_name;
    // The logs lie in the same directory and are passed over by their ending.
    if (!name.ends_with(".record")) continue;
    if (std::optional<std::string> text = read_small_file(dir.get(), name, longest_record)) {
      deployment_record record = parse_record(*text);
      record.file = name;
      records.push_back(std::move(record));
    }
  }
  // Names begin with the start time, so they sort by it; newest first.
  std::sort(records.begin(), records.end(),
            [](const deployment_record& a, const deployment_record& b) { return a.file > b.file; });
  return records;
}

std::vector<deployment_record> running_deployments(const settings& config,
                                                   const process_check& alive) {
  std::vector<deployment_record> running;
  for (deployment_record& record : read_records(config)) {
    if (state_of(record, alive) == deployment_state::running) running.push_back(std::move(record));
  }
  return running;
}

// Escaping keeps a line break in a value, a title for instance, from starting a second line that
// would be read back as an entry of its own.
std::string record_line(const std::string& key, const std::string& value) {
  return key + ": " + escape_controls(value) + "\n";
}

// Always returns a writer. After a failure it has no record descriptor, and its line() does
// nothing, so the caller can go on without checking.
record_writer record_writer::begin(const settings& config, const std::string& description,
                                   std::int64_t exp_id, const std::string& title, std::time_t due,
                                   std::time_t now, std::ostream& err) {
  record_writer writer;
  // Set before anything can fail, because report() stays silent without a stream.
  writer.err_ = &err;
  const std::string dir = records_dir(config);
  // Made here if missing, with the state directory around it.
  const std::string state = without_trailing_slash(config.state_dir);
  if (!make_readable_dir(state) || !make_readable_dir(dir)) {
    writer.report("make " + dir);
    return writer;
  }
  const unique_fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir_fd) {
    writer.report("open " + dir);
    return writer;
  }
  const std::string base = stamp(now) + "-exp_" + std::to_string(exp_id);
  // O_EXCL refuses a name already taken, as when the same experiment begins twice within a second.
  // The next try then adds "-1", and so on up to "-99"; an error other than a taken name ends the
  // search at once.
  for (int attempt = 0; attempt < 100 && !writer.fd_; ++attempt) {
    writer.name_ = base + (attempt == 0 ? "" : "-" + std::to_string(attempt));
    writer.fd_ =
        unique_fd(::openat(dir_fd.get(), (writer.name_ + ".record").c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!writer.fd_ && errno != EEXIST) break;
  }
  if (!writer.fd_) {
    writer.report("create a record in " + dir);
    return writer;
  }
  ::fchmod(writer.fd_.get(), 0644);
  // The log takes the name the record finally got, so the two can be matched. Without a log the
  // record is still written.
  writer.log_ =
      unique_fd(::openat(dir_fd.get(), (writer.name_ + ".log").c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (writer.log_) ::fchmod(writer.log_.get(), 0644);
  writer.line("description", description);
  writer.line("exp_id", std::to_string(exp_id));
  writer.line("title", title);
  writer.line("due", std::to_string(due));
  writer.line("began", std::to_string(now));
  // Without its start time (no /proc) the daemon is not named at all, rather
  // than named as a process that could never be found alive.
  if (const auto start = process_start_time(::getpid())) {
    writer.line("daemon pid", std::to_string(::getpid()));
    writer.line("daemon process start", std::to_string(*start));
  }
  if (!writer.log_) writer.report("create the log " + dir + "/" + writer.name_ + ".log");
  return writer;
}

void record_writer::line(const std::string& key, const std::string& value) {
  if (!fd_) return;
  if (!write_all(fd_.get(), record_line(key, value))) report("write the record " + name_);
}

// Reports the first failure only, so that a full disk does not bring one message for each line.
void record_writer::report(const std::string& what) {
  if (reported_ || err_ == nullptr) return;
  reported_ = true;
  emit(*err_, "Cannot " + what + ": " + std::strerror(errno) +
                  " (the deployment goes on without its record)\n");
}

}  // namespace nodefarm
