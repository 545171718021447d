#include "companion_status.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "clock.hpp"
#include "companion_options.hpp"
#include "companion_output.hpp"
#include "contain.hpp"
#include "control.hpp"
#include "drop_dir.hpp"
#include "node_check.hpp"
#include "record.hpp"
#include "stopping.hpp"
#include "sys.hpp"
#include "text.hpp"

namespace nodefarm {

using namespace companion_exit;

namespace {

// A running experiment past its duration by this much is shown as overdue.
constexpr std::time_t overdue_after = 5 * 60;

struct status_row {
  std::string description;
  std::optional<std::int64_t> exp_id;
  std::string state;
  std::optional<std::time_t> start;
  std::optional<std::int64_t> duration;
  std::optional<std::string> outcome;
  std::string nodes_ok;                      // "OK/ALL"
  std::optional<deployment_state> deployed;  // none for a description not deployed yet
  // A deployment's place among the others, and what it retries.
  std::int64_t sequence = 0;
  std::string record_file;
  std::optional<std::string> retries;
  // The whole description or record only for a row shown whole, and its
  // JSON only for --json (`row_keeping`): a table of 10,000 rows and seven
  // columns would hold 10,000 of each. Kept apart from the row, which
  // every sort moves.
  std::shared_ptr<const experiment> pending;
  std::shared_ptr<const deployment_record> record;
  std::string json;
  std::shared_ptr<const verdict> judged;  // the daemon's verdict, on a pending one
  std::vector<std::string> unreachable;   // its nodes' checks before the start
  std::string owner = "-";                // the description's owner
  bool superseded = false;                // cut short by its daemon before its playbook
};

// What a row keeps beside its columns: its whole description or record
// where `whole` says so of its name, its JSON for --json (only of those
// kept whole, where `json_of_whole` says that only they are shown).
struct row_keeping {
  std::function<bool(const std::string& description)> whole;
  bool json = false;
  bool json_of_whole = false;
};

bool keeps_json(const row_keeping& keep, const std::string& description) {
  return keep.json && (!keep.json_of_whole || keep.whole(description));
}

// For the NAMEs a request asks for: each of them whole, and with `json`
// the JSON of those alone (of every row when no name is asked for).
row_keeping asked_for(const std::vector<std::string>& names, bool json) {
  return {[&names](const std::string& description) {
            return std::find(names.begin(), names.end(), description) != names.end();
          },
          json, !names.empty()};
}

row_keeping named(const std::string& name) {
  return {[name](const std::string& description) { return description == name; }};
}

std::string end_json(const std::optional<recorded_end>& end, bool with_ran) {
  std::string json = "{";
  if (with_ran) json += "\"ran\":" + std::string(end && end->ran() ? "true" : "false") + ",";
  json += "\"exit\":" + json_number(end ? end->exit : std::nullopt) + "}";
  return json;
}

std::string push_word(const deployment_record& record, const node_record& node) {
  if (!node.push.ran()) return "not started";
  if (push_kept(record, node)) return "kept";
  return node.push.ok() ? "ok" : "failed";
}

// A row's JSON, of the description or the record it is made from.
std::string row_json(const status_row& row, const experiment* pending,
                     const deployment_record* record) {
  std::ostringstream json;
  json << "{\"description\":" << json_string(row.description)
       << ",\"exp_id\":" << json_number(row.exp_id)
       << ",\"name\":" << json_string(pending ? pending->name.value_or("") : record->title)
       << ",\"state\":" << json_string(row.state)
       << ",\"owner\":" << (row.owner == "-" ? "null" : json_string(row.owner))
       << ",\"outcome\":" << (row.outcome ? json_string(*row.outcome) : "null")
       << ",\"start\":" << json_number(row.start) << ",\"duration\":" << json_number(row.duration);
  json << ",\"verdict\":";
  if (row.judged) {
    json << "{\"kind\":" << json_string(row.judged->kind)
         << ",\"reason\":" << json_string(row.judged->reason) << ",\"since\":" << row.judged->since
         << ",\"last\":" << row.judged->last << ",\"passes\":" << row.judged->passes << "}";
  } else {
    json << "null";
  }
  json << ",\"compile\":"
       << (record ? end_json(record->compile, true) : "{\"ran\":false,\"exit\":null}");
  json << ",\"nodes\":[";
  if (pending) {
    for (std::size_t i = 0; i < pending->nodes.size(); ++i) {
      json << (i ? "," : "") << "{\"address\":" << json_string(pending->nodes[i].address)
           << ",\"push\":\"not started\",\"exit\":null,\"playbook\":null}";
    }
  } else {
    for (std::size_t i = 0; i < record->nodes.size(); ++i) {
      const node_record& node = record->nodes[i];
      json << (i ? "," : "") << "{\"address\":" << json_string(node.address)
           << ",\"push\":" << json_string(push_word(*record, node))
           << ",\"exit\":" << json_number(node.push.exit)
           << ",\"playbook\":" << (node.played ? json_string(*node.played) : "null") << "}";
    }
  }
  // Beside the nodes, not in them: each node's ~/exp_N once the playbook
  // was over, by address ("exit 0": removed).
  json << "],\"cleaned\":{";
  if (record) {
    bool first = true;
    for (const node_record& node : record->nodes) {
      if (!node.cleaned) continue;
      json << (first ? "" : ",") << json_string(node.address) << ":"
           << json_string(node.cleaned->text);
      first = false;
    }
  }
  json << "}";
  std::optional<long long> pid, started, ended, exit, signal;
  if (record) {
    pid = record->pid;
    started = record->playbook_started;
    ended = record->ended;
    if (record->playbook) {
      exit = record->playbook->exit;
      signal = record->playbook->signal;
    }
  }
  json << ",\"playbook\":{\"pid\":" << json_number(pid) << ",\"started\":" << json_number(started)
       << ",\"ended\":" << json_number(ended) << ",\"exit\":" << json_number(exit)
       << ",\"signal\":" << json_number(signal) << ",\"node_summary\":"
       << (record && record->playbook ? (record->no_node_summary ? "false" : "true") : "null")
       << "},\"record\":" << (record ? json_string(record->file) : "null")
       << ",\"retries\":" << (record && record->retries ? json_string(*record->retries) : "null")
       << ",\"held\":" << (record && record->held ? "true" : "false") << "}";
  return json.str();
}

std::vector<status_row> pending_rows(const settings& config, std::time_t now,
                                     const row_keeping& keep) {
  std::vector<status_row> rows;
  const std::vector<verdict> verdicts = read_verdicts(config);
  const check_index checks = index_checks(read_node_checks(config));
  // One at a time: 10,000 descriptions are read, never held as read.
  for_each_description(config, false, [&](listed_description& listed) {
    if (!listed.exp) return;
    status_row row;
    row.description = listed.name;
    row.exp_id = listed.exp->exp_id;
    if (listed.exp->date) row.start = start_time(*listed.exp->date);
    row.duration = process_time(*listed.exp);
    row.state = row.start && *row.start <= now ? "due" : "pending";
    row.owner = account_name(listed.identity.st_uid);
    if (const verdict* judged = verdict_on(verdicts, listed)) {
      row.judged = std::make_shared<const verdict>(*judged);
      row.state = verdict_state(*judged);
    }
    if (row.start) {
      row.unreachable = unreachable_lines(listed.exp->nodes, checks, *row.start, config);
      if (!row.unreachable.empty()) row.outcome = unreachable_summary(row.unreachable);
    }
    row.nodes_ok = "0/" + std::to_string(listed.exp->nodes.size());
    if (keeps_json(keep, row.description)) row.json = row_json(row, &*listed.exp, nullptr);
    if (keep.whole(row.description))
      row.pending = std::make_shared<const experiment>(std::move(*listed.exp));
    rows.push_back(std::move(row));
  });
  return rows;
}

// Once the playbook ended, a node went well when its push and its playbook
// both did; until then only the pushes are known.
std::string nodes_ok(const deployment_record& record) {
  std::size_t ok = 0;
  for (const node_record& node : record.nodes) {
    ok += pushed(record, node) && (!record.playbook || played_well(record, node));
  }
  return std::to_string(ok) + "/" + std::to_string(record.nodes.size());
}

status_row record_row(const deployment_record& record, std::time_t now, const row_keeping& keep) {
  status_row row;
  const deployment_state state = state_of(record);
  row.description = record.description;
  row.exp_id = record.exp_id;
  row.state = state_name(state);
  if (state == deployment_state::running && record.playbook_started && record.duration &&
      now > *record.playbook_started + *record.duration + overdue_after) {
    row.state += " (overdue)";
  }
  row.start = record.due;
  row.duration = record.duration;
  row.outcome = outcome_of(record, state);
  row.owner = record.owner.value_or("-");
  row.nodes_ok = nodes_ok(record);
  row.deployed = state;
  row.sequence = record.sequence.value_or(0);
  row.record_file = record.file;
  row.retries = record.retries;
  if (keeps_json(keep, row.description)) row.json = row_json(row, nullptr, &record);
  if (keep.whole(row.description)) row.record = std::make_shared<const deployment_record>(record);
  return row;
}

// After `rows`, a row for each record of the records directory and each
// the daemon holds in memory, newest first by the daemon's own count (as
// the records come): never by the wall clock, which may have been stepped
// back between two deployments. One record read at a time into its row:
// 10,000 records are never held twice.
void add_record_rows(const settings& config, std::time_t now, const row_keeping& keep,
                     std::vector<status_row>& rows) {
  std::vector<deployment_record> held = held_by_daemon(config);
  const std::size_t first = rows.size();
  for_each_record(config, [&](int, const deployment_record& record) {
    // Written back meanwhile: the records directory's is the one.
    std::erase_if(held, [&record](const deployment_record& h) { return h.file == record.file; });
    rows.push_back(record_row(record, now, keep));
    rows.back().superseded = superseded_attempt(record);
  });
  for (const deployment_record& record : held) rows.push_back(record_row(record, now, keep));
  // An attempt its daemon cut short before its playbook, once its
  // description was deployed again: that deployment is the one, not two.
  std::unordered_map<std::string, std::int64_t> latest;
  for (std::size_t i = first; i < rows.size(); ++i) {
    if (rows[i].superseded) continue;
    std::int64_t& seen = latest[rows[i].description];
    seen = std::max(seen, rows[i].sequence);
  }
  std::erase_if(rows, [&latest](const status_row& row) {
    if (!row.superseded) return false;
    const auto found = latest.find(row.description);
    return found != latest.end() && found->second > row.sequence;
  });
  std::sort(rows.begin() + static_cast<std::ptrdiff_t>(first), rows.end(),
            [](const status_row& a, const status_row& b) {
              return newer_first({a.sequence, a.record_file}, {b.sequence, b.record_file});
            });
}

// What is still to come, latest start first, then every deployment, newest
// first.
std::vector<status_row> every_row(const settings& config, std::time_t now,
                                  const row_keeping& keep) {
  std::vector<status_row> rows = pending_rows(config, now, keep);
  std::stable_sort(rows.begin(), rows.end(), [](const status_row& a, const status_row& b) {
    return a.start.value_or(0) > b.start.value_or(0);
  });
  add_record_rows(config, now, keep, rows);
  return rows;
}

// The deployment `status NAME` and `stop NAME` are about: NAME's running
// one (the latest, should there be more), else its latest; a pending
// description of the same name never hides it.
const status_row* deployment_of(const std::vector<status_row>& rows, const std::string& name) {
  const status_row* latest = nullptr;
  for (const status_row& row : rows) {
    if (row.description != name || !row.deployed) continue;
    if (*row.deployed == deployment_state::running) return &row;
    if (!latest) latest = &row;
  }
  return latest;
}

// For scripts, `status NAME`'s exit: 0 while it runs or is to come, or once
// it ended ok; 1 once it failed, was stopped, or its end is unknown.
int outcome_status(const status_row& row) {
  const deployment_state state = *row.deployed;
  if (state == deployment_state::running || state == deployment_state::deploying) return ok;
  return row.outcome == std::optional<std::string>("ok") ? ok : refused;
}

const status_row* pending_of(const std::vector<status_row>& rows, const std::string& name) {
  for (const status_row& row : rows) {
    if (row.description == name && !row.deployed) return &row;
  }
  return nullptr;
}

// The record that a retry names, as its description's name.
std::string retried_name(const std::vector<status_row>& rows, const std::string& file) {
  for (const status_row& row : rows) {
    if (row.deployed && row.record_file == file) return row.description;
  }
  return file;
}

std::string when(const std::optional<std::time_t>& time) {
  return time ? local_time(*time) : "-";
}

void show_table(const std::vector<status_row>& rows, std::ostream& out, bool terminal) {
  const auto cells = [&rows](std::size_t i) -> std::vector<std::string> {
    if (i == 0) return {"NAME", "EXP", "STATE", "START", "NODES OK", "OUTCOME", "OWNER"};
    const status_row& row = rows[i - 1];
    return {escape_for_display(row.description),
            row.exp_id ? std::to_string(*row.exp_id) : "-",
            row.state,
            when(row.start),
            row.nodes_ok,
            row.outcome ? escape_for_display(*row.outcome) : "-",
            escape_for_display(row.owner)};
  };
  print_table(out, rows.size() + 1, cells, terminal);
}

std::string seconds_text(std::int64_t seconds) {
  return std::to_string(seconds) + " s";
}

void show_record(const status_row& row, const std::vector<status_row>& rows, const settings& config,
                 std::time_t now, std::ostream& out) {
  const deployment_record& record = *row.record;
  out << "description: " << escape_for_display(record.description) << '\n'
      << "title: " << escape_for_display(record.title) << '\n'
      << "exp_id: " << (record.exp_id ? std::to_string(*record.exp_id) : "-") << '\n'
      << "state: " << row.state
      << (row.outcome ? " (" + escape_for_display(*row.outcome) + ")" : "") << '\n'
      << "start: " << when(record.due) << ", deployment began " << when(record.began) << '\n'
      << "compile: " << (record.compile ? record.compile->text : "-") << '\n';
  if (record.retries) {
    out << "retries: " << escape_for_display(retried_name(rows, *record.retries)) << " (record "
        << escape_for_display(*record.retries) << ")\n";
  }
  for (const node_record& node : record.nodes) {
    out << "node " << node.address << ": pushed " << push_word(record, node) << " ("
        << node.push.text << ")";
    if (node.played) out << ", playbook " << escape_for_display(*node.played);
    if (node.cleaned) {
      const std::string dir = node_dir(record.exp_id.value_or(0));
      out << ", " << dir
          << (node.cleaned->ok() ? " removed" : " not removed (" + node.cleaned->text + ")");
    }
    out << '\n';
  }
  for (const std::string& warning : record.warnings) out << "warning: " << warning << '\n';
  out << "inventory: " << (record.inventory ? inventory_text(*record.inventory) : "-") << '\n';
  out << "playbook: ";
  if (!record.pid) {
    out << "not started\n";
  } else {
    out << "pid " << *record.pid << ", started " << when(record.playbook_started);
    if (record.ended) out << ", ended " << when(record.ended);
    if (record.playbook) out << " (" << record.playbook->text << ")";
    out << '\n';
    if (record.playbook_started && record.duration) {
      const std::time_t until = record.ended.value_or(now);
      out << "ran: " << seconds_text(until - *record.playbook_started) << " of its "
          << seconds_text(*record.duration) << '\n';
    }
  }
  if (record.playbook && record.no_node_summary) {
    out << "node results: no per-node summary (the playbook printed no recap)\n";
  }
  if (record.log_cut) {
    out << "log cut: " << *record.log_cut
        << " bytes of the playbook's output between its first and its last part\n";
  }
  for (const status_row& other : rows) {
    if (other.deployed && other.retries == record.file) {
      out << "retried by: " << escape_for_display(other.description) << " (" << other.state
          << (other.outcome ? ", " + escape_for_display(*other.outcome) : "") << ")\n";
    }
  }
  for (const std::string& told : record.notified)
    out << "notified: " << escape_for_display(told) << '\n';
  for (const std::string& failed : record.notify_failures) {
    out << "notice failed: " << escape_for_display(failed) << '\n';
  }
  for (const std::string& refused : record.stops_refused) {
    const auto blank = refused.find(' ');
    std::time_t when = 0;
    try {
      when = static_cast<std::time_t>(std::stoll(refused.substr(0, blank)));
    } catch (const std::exception&) {
    }
    out << "stop refused at " << local_time(when) << ": "
        << escape_for_display(blank == std::string::npos ? refused : refused.substr(blank + 1))
        << '\n';
  }
  if (record.stopped_by) {
    out << "stopped: by " << escape_for_display(*record.stopped_by) << " at "
        << when(record.stopped_at) << '\n';
  }
  if (record.held) {
    out << "record: held in the daemon's memory: " << records_dir(config)
        << " would not take it (written there once it does)\n";
  } else {
    out << "record: " << record_path(config, record) << '\n';
  }
  if (record.log_pruned) {
    out << "log: pruned " << local_time(*record.log_pruned) << '\n';
  } else {
    out << "log: " << log_path(config, record) << " (nodefarm status --log "
        << escape_for_display(record.description) << ")\n";
  }
}

// What a log kept: its data, and in place of each part cut out of it (a
// hole the waiting process left) one line saying how much went there.
bool copy_kept_log(int fd, const std::function<void(std::string_view)>& show) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return false;
  const off_t size = status.st_size;
  char buffer[65536];
  off_t at = 0;
  bool ends_line = true;
  while (at < size) {
    off_t hole = ::lseek(fd, at, SEEK_HOLE);
    if (hole < 0) hole = size;  // a file system that knows no holes
    while (at < hole) {
      const ssize_t got = ::pread(fd, buffer, std::min<std::size_t>(sizeof buffer, hole - at), at);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return false;
      if (got == 0) return true;
      show(std::string_view(buffer, static_cast<std::size_t>(got)));
      ends_line = buffer[got - 1] == '\n';
      at += got;
    }
    if (at >= size) break;
    off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) data = size;
    show(std::string(ends_line ? "" : "\n") + "--- nodefarm: " + std::to_string(data - at) +
         " bytes of the playbook's output were cut here ---\n");
    at = data;
  }
  return true;
}

// A playbook's output is anyone's bytes: on a terminal its control
// characters are shown escaped (a window title, a cleared screen, a line
// written over would be the playbook's doing); into a pipe, or asked for
// raw, the bytes as they are.
int show_log(const std::vector<status_row>& rows, const std::string& name, const settings& config,
             runtime& ctx, bool escaped) {
  if (const status_row* row = deployment_of(rows, name)) {
    const std::string path = log_path(config, *row->record);
    const unique_fd log(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!log && row->record->log_pruned) {
      *ctx.err << "nodefarm: the log of " << escape_for_display(name) << "'s deployment was pruned "
               << local_time(*row->record->log_pruned) << "; its record is kept\n";
      return refused;
    }
    if (!log) {
      *ctx.err << "nodefarm: cannot read " << path << ": " << std::strerror(errno) << '\n';
      return usage_error;
    }
    const auto show = [&](std::string_view chunk) {
      if (escaped) {
        *ctx.out << escape_for_terminal(chunk);
      } else {
        ctx.out->write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      }
    };
    if (!copy_kept_log(log.get(), show)) {
      *ctx.err << "nodefarm: cannot read " << path << ": " << std::strerror(errno) << '\n';
      return usage_error;
    }
    return ok;
  }
  *ctx.err << "nodefarm: no deployment of \"" << escape_for_display(name) << "\" is recorded\n";
  return refused;
}

std::string asking_user() {
  const passwd* account = ::getpwuid(::getuid());
  std::string who = account != nullptr ? account->pw_name : "uid " + std::to_string(::getuid());
  if (const char* sudo = std::getenv("SUDO_USER"); sudo != nullptr && *sudo != '\0') {
    who += " (sudo by " + std::string(sudo) + ")";
  }
  return who;
}

}  // namespace

const verdict* verdict_on(const std::vector<verdict>& verdicts, const listed_description& listed) {
  const std::string shown = escape_for_display(listed.name);
  const std::string file = file_identity(listed.identity);
  for (const verdict& judged : verdicts) {
    if (judged.description == shown && judged.file == file) return &judged;
  }
  return nullptr;
}

std::string verdict_state(const verdict& judged) {
  if (judged.kind == "failing") {
    return "failing: " + judged.reason + " (since " + local_time(judged.since) + ")";
  }
  return judged.kind + ": " + judged.reason;
}

namespace {

// The rows `request` narrows to; false, having said why, for a date that
// is none.
bool keep_asked_rows(const status_request& request, std::vector<status_row>& rows, runtime& ctx) {
  std::optional<std::time_t> since;
  if (!request.since.empty()) {
    if (!date_reads(request.since)) {
      *ctx.err << "nodefarm: --since " << escape_for_display(request.since)
               << " is no date (YYYY-MM-DDTHH:MM)\n";
      return false;
    }
    since = start_time(request.since);
  }
  std::erase_if(rows, [&](const status_row& row) {
    return (!request.owner.empty() && row.owner != request.owner) ||
           (since && row.start.value_or(0) < *since);
  });
  return true;
}

}  // namespace

struct status_reading {
  std::time_t now = 0;
  std::vector<status_row> rows;
};

std::shared_ptr<const status_reading> read_status(const settings& config,
                                                  const std::vector<std::string>& names,
                                                  std::time_t now) {
  // The JSON is made for any answer that may be given from it.
  return std::make_shared<const status_reading>(
      status_reading{now, every_row(config, now, asked_for(names, true))});
}

int show_status(const status_request& request, runtime& ctx, bool terminal) {
  const std::time_t now = request.reading ? request.reading->now : ctx.now();
  std::vector<status_row> rows;
  if (request.reading) {
    rows = request.reading->rows;
  } else {
    rows = every_row(ctx.config, now, asked_for(request.names, request.json));
  }
  if (!keep_asked_rows(request, rows, ctx)) return usage_error;
  // Said as queue says it; the records are shown all the same.
  int unlisted = ok;
  if (!open_drop_dir(ctx.config)) {
    *ctx.err << "nodefarm: cannot list " << ctx.config.drop_dir << ": " << std::strerror(errno)
             << '\n';
    unlisted = usage_error;
  }
  if (request.log) {
    if (request.names.size() != 1) {
      *ctx.err << "nodefarm: status --log needs exactly one NAME\n";
      return usage_error;
    }
    return show_log(rows, request.names.front(), ctx.config, ctx, terminal && !request.raw);
  }
  int status = unlisted;
  std::vector<status_row> all;  // beside the rows asked for: the retries of one
  if (!request.names.empty()) {
    std::vector<status_row> asked;
    for (const std::string& name : request.names) {
      const std::size_t before = asked.size();
      for (const status_row& row : rows) {
        if (row.description == name) asked.push_back(row);
      }
      if (asked.size() == before) {
        *ctx.err << "nodefarm: nothing is known of \"" << escape_for_display(name) << "\"\n";
        status = std::max(status, refused);
      }
    }
    all = std::move(rows);
    rows = std::move(asked);
  }
  const std::vector<status_row>& every = request.names.empty() ? rows : all;
  if (request.json) {
    *ctx.out << "[";
    for (std::size_t i = 0; i < rows.size(); ++i) *ctx.out << (i ? ",\n " : "") << rows[i].json;
    *ctx.out << "]\n";
    return status;
  }
  if (request.names.size() == 1 && !rows.empty()) {
    if (const status_row* chosen = deployment_of(rows, request.names.front())) {
      show_record(*chosen, every, ctx.config, now, *ctx.out);
      return std::max(status, outcome_status(*chosen));
    }
    if (const status_row* waiting = pending_of(rows, request.names.front())) {
      show_table(rows, *ctx.out, terminal);
      for (const std::string& line : waiting->unreachable) *ctx.out << line << '\n';
      return std::max(status, waiting->judged ? refused : ok);
    }
  }
  if (!rows.empty()) show_table(rows, *ctx.out, terminal);
  return status;
}

std::optional<deployment_record> deployment_named(const settings& config, const std::string& name) {
  std::vector<status_row> rows;
  add_record_rows(config, 0, named(name), rows);
  const status_row* chosen = deployment_of(rows, name);
  return chosen ? std::optional<deployment_record>(*chosen->record) : std::nullopt;
}

std::optional<deployment_record> deployment_named(const status_reading& reading,
                                                  const std::string& name) {
  const status_row* chosen = deployment_of(reading.rows, name);
  return chosen && chosen->record ? std::optional<deployment_record>(*chosen->record)
                                  : std::nullopt;
}

namespace {

bool has_ended(deployment_state state) {
  return state != deployment_state::running && state != deployment_state::deploying;
}

// "exp7: running, 40 s of 60 s".
std::string progress(const status_row& row, std::time_t now) {
  std::string text = escape_for_display(row.description) + ": " + row.state;
  if (row.record && row.record->playbook_started && row.record->duration) {
    const std::time_t until = row.record->ended.value_or(now);
    text += ", " + seconds_text(until - *row.record->playbook_started) + " of " +
            seconds_text(*row.record->duration);
  }
  if (row.outcome) text += " (" + escape_for_display(*row.outcome) + ")";
  return text;
}

}  // namespace

int wait_for(const std::string& name, std::optional<std::chrono::milliseconds> timeout,
             std::chrono::milliseconds poll, runtime& ctx, bool terminal) {
  const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(poll);
  std::vector<status_row> rows = every_row(ctx.config, ctx.now(), named(name));
  const status_row* deployed = deployment_of(rows, name);
  if (!deployed && !pending_of(rows, name)) {
    // As status and stop say it: a name nothing is known of is refused.
    *ctx.err << "nodefarm: nothing is known of \"" << escape_for_display(name) << "\"\n";
    return refused;
  }
  // Waiting for a pending NAME is waiting for a deployment it has not had
  // yet: one counted after every deployment NAME had so far.
  const std::int64_t after = pending_of(rows, name) && deployed ? deployed->sequence : -1;
  std::string shown;
  while (true) {
    const std::time_t now = ctx.now();
    rows = every_row(ctx.config, now, named(name));
    const status_row* pending = pending_of(rows, name);
    deployed = deployment_of(rows, name);
    const bool new_one = deployed && (after < 0 || deployed->sequence > after);
    const status_row* row = new_one ? deployed : pending;
    if (!row) {
      if (terminal && !shown.empty()) *ctx.out << '\n';
      *ctx.err << "nodefarm: \"" << escape_for_display(name)
               << "\" is no longer pending, and was not deployed\n";
      return refused;
    }
    const std::string line = progress(*row, now);
    if (new_one && has_ended(*row->deployed)) {
      *ctx.out << (terminal && !shown.empty() ? "\r\x1b[K" : "") << line << '\n';
      return row->outcome == std::optional<std::string>("ok") ? ok : refused;
    }
    if (terminal && line != shown) {
      *ctx.out << "\r\x1b[K" << line << std::flush;
      shown = line;
    }
    if (timeout && std::chrono::steady_clock::now() >= deadline) {
      if (terminal) *ctx.out << '\n';
      *ctx.err << "nodefarm: \"" << escape_for_display(name) << "\" did not end within the "
               << std::chrono::duration_cast<std::chrono::seconds>(*timeout).count()
               << " s asked\n";
      return timed_out;
    }
    std::this_thread::sleep_for(poll);
  }
}

namespace {

// Only root can signal the playbook: anyone else asks the daemon, and waits
// for its answer, within a bound.
int ask_the_daemon(const deployment_record& record, runtime& ctx) {
  std::string why;
  const std::optional<stop_result> answer = ask_daemon_to_stop(record, ctx.config, why);
  if (!answer) {
    const std::string shown = escape_for_display(record.description);
    *ctx.err << "nodefarm: " << why;
    if (why == daemon_down_line()) {
      *ctx.err << "; while it is down only root can stop \"" << shown << "\" (sudo nodefarm stop "
               << shown << ")";
    }
    *ctx.err << '\n';
    return refused;
  }
  *(answer->stopped ? ctx.out : ctx.err)
      << (answer->stopped ? "" : "nodefarm: ") << escape_for_display(answer->said) << '\n';
  return answer->stopped ? ok : refused;
}

}  // namespace

int stop_experiment(const std::string& name, runtime& ctx) {
  const std::time_t now = ctx.now();
  const std::vector<status_row> rows = every_row(ctx.config, now, named(name));
  const status_row* deployed = deployment_of(rows, name);
  // A deployment still in its pushes has its description pending beside
  // it: the stop is for the deployment.
  const deployment_state deployed_state =
      deployed ? *deployed->deployed : deployment_state::unknown;
  const bool runs =
      deployed_state == deployment_state::running || deployed_state == deployment_state::deploying;
  if (const status_row* chosen =
          runs || !pending_of(rows, name) ? deployed : pending_of(rows, name)) {
    const status_row& row = *chosen;
    if (!row.deployed) {
      *ctx.err << "nodefarm: \"" << escape_for_display(name)
               << "\" has not started; use nodefarm cancel " << escape_for_display(name) << '\n';
      return refused;
    }
    const deployment_record& record = *row.record;
    const deployment_state state = state_of(record);
    // One still in its compile or its pushes is the daemon's to end, even
    // for root: its commands are the daemon's children. So is one whose
    // record only the daemon holds.
    if (state == deployment_state::deploying || record.held) return ask_the_daemon(record, ctx);
    if (state != deployment_state::running) {
      *ctx.err << "nodefarm: \"" << escape_for_display(name) << "\" is not running (state "
               << row.state << ")\n";
      return refused;
    }
    if (::geteuid() != 0) return ask_the_daemon(record, ctx);
    const stop_result result = stop_deployment(record, asking_user(), ctx.config, containment{},
                                               ctx.now, *ctx.out, *ctx.err);
    *(result.stopped ? ctx.out : ctx.err)
        << (result.stopped ? "" : "nodefarm: ") << result.said << '\n';
    return result.stopped ? ok : refused;
  }
  *ctx.err << "nodefarm: nothing is known of \"" << escape_for_display(name) << "\"\n";
  return refused;
}

}  // namespace nodefarm
