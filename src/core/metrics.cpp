/*
 * Turns deployment records and the daemon's last pass into a Prometheus text file and a one-line
 * status. A count starts with begin_tally, takes each record through tally_record and closes with
 * end_tally; metrics_text and status_text then render the same tally beside the pass's own
 * figures. The tally outlives a count: its outcomes and pushes only grow, its set of unsettled
 * files decides which records may still be counted, and its gauges start from zero each time. The
 * text goes to the exporter's directory when that exists, else to the state directory, and the
 * choice is made anew at each call.
 */
#include "metrics.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "state_dir.hpp"
#include "sys.hpp"

namespace nodefarm {
namespace {

// The node exporter's textfile collector reads only names that end in .prom.
constexpr char metrics_file_name[] = "nodefarmd.prom";

// A stat that fails for whatever reason counts as no directory, and so sends the metrics to the
// state directory.
bool textfile_dir_exists(const settings& config) {
  struct stat status {};
  return ::stat(without_trailing_slash(config.metrics_textfile_dir).c_str(), &status) == 0 &&
         S_ISDIR(status.st_mode);
}

// Must come before the family's samples, as the text format wants it. The help is written
// unescaped, so it may hold no backslash or newline.
void family(std::string& text, std::string_view name, std::string_view type,
            std::string_view help) {
  text += "# HELP " + std::string(name) + " " + std::string(help) + "\n";
  text += "# TYPE " + std::string(name) + " " + std::string(type) + "\n";
}

// Labels come ready made, their values already escaped by label_value; without labels the braces
// are left out too.
void sample_text(std::string& text, std::string_view name, std::string_view labels,
                 std::string_view number) {
  text += std::string(name) + (labels.empty() ? "" : "{" + std::string(labels) + "}") + " " +
          std::string(number) + "\n";
}

// For figures with a fraction. Nine significant digits would spoil a timestamp: 1798761607 would
// be written 1.79876161e+09, three seconds late.
void sample(std::string& text, std::string_view name, std::string_view labels, double value) {
  char number[64];
  std::snprintf(number, sizeof number, "%.9g", value);
  sample_text(text, name, labels, number);
}

// Counts and times in seconds are whole: written whole, for a time in
// 2027 has ten digits, one more than a double's nine significant ones.
void sample(std::string& text, std::string_view name, std::string_view labels, long long value) {
  sample_text(text, name, labels, std::to_string(value));
}

}  // namespace

// Ended is the one state that needs the record's own outcome: anything but "ok", no outcome
// included, is "failed". The empty word for states still under way is what tally_record takes as
// not over.
std::string outcome_word(const deployment_record& record, deployment_state state) {
  switch (state) {
    case deployment_state::stopped:
      return "stopped";
    case deployment_state::unknown:
      return "unknown";
    case deployment_state::ended:
      return outcome_of(record, state) == std::optional<std::string>("ok") ? "ok" : "failed";
    default:
      return "";
  }
}

// Only what tally_record adds up afresh is cleared; without this, a deployment still running would
// be counted again at each count. The outcomes, the pushes and the unsettled files must survive,
// or the counters would fall.
void begin_tally(deployment_tally& tally) {
  tally.running = tally.deploying = 0;
  tally.live.clear();
}

// Without this entry, a record begun after the first count would look like one already counted
// once it is over, and tally_record would pass it by.
void tally_begun(deployment_tally& tally, const std::string& record_file) {
  tally.unsettled.insert(record_file);
}

bool tally_record(deployment_tally& tally, const deployment_record& record) {
  // Neither its outcome nor its pushes are counted, and its file is forgotten, so that one
  // deployment tried twice does not count as two.
  if (superseded_attempt(record)) {  // deployed again: counted then
    tally.unsettled.erase(record.file);
    return true;
  }
  const deployment_state state = state_of(record);
  tally.running += state == deployment_state::running;
  tally.deploying += state == deployment_state::deploying;
  if (state == deployment_state::running || state == deployment_state::deploying) {
    // What the record lacks becomes 0 or an empty string, so the deployment is still listed.
    tally.live.push_back({record.description, record.exp_id.value_or(0), record.owner.value_or(""),
                          record.began.value_or(0)});
  }
  const std::string outcome = outcome_word(record, state);
  if (outcome.empty()) {
    // Entered again at each reading while it is under way, which changes nothing in a set; the
    // entry is what lets it be counted once it is over.
    tally.unsettled.insert(record.file);
    return false;
  }
  // Counted once: at the first count, or when it is first read over since.
  if (tally.counted_all && tally.unsettled.erase(record.file) == 0) return true;
  // Reached once the deployment is over, so pushes and outcomes grow together: a deployment to
  // three nodes with one failed push adds one outcome, three pushes and one failure.
  ++tally.outcomes[outcome];
  for (const node_record& node : record.nodes) {
    push_count& count = tally.pushes[node.address];
    ++count.pushes;
    count.failed += !pushed(record, node);
  }
  return true;
}

// Called after the last record. The unreachable nodes are set anew from the checks given, not
// added to the former figure.
void end_tally(deployment_tally& tally, const std::vector<node_check>& checks,
               std::uint64_t log_bytes, std::time_t now) {
  tally.unreachable = 0;
  for (const node_check& check : checks) tally.unreachable += check.unreachable.has_value();
  tally.log_bytes = log_bytes;
  tally.read_at = now;
}

// An unescaped quote or newline would end the value early and spoil the line for the reader. The
// text a"b becomes a\"b; other bytes pass as they are.
std::string label_value(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '"') {
      escaped += "\\\"";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

std::string metrics_text(const deployment_tally& tally, const pass_figures& pass) {
  std::string text;
  family(text, "nodefarm_deployments_total", "counter",
         "Deployments that are over, by outcome, since the daemon started reading its records.");
  // All four outcomes are written, at 0 when none was counted, so that each series exists before
  // its first deployment and its first increase can be seen.
  for (const char* outcome : {"ok", "failed", "stopped", "unknown"}) {
    const auto found = tally.outcomes.find(outcome);
    // The cast picks the whole-number overload; an unsigned count or a time_t without it would be
    // ambiguous between long long and double.
    sample(text, "nodefarm_deployments_total", "outcome=\"" + std::string(outcome) + "\"",
           static_cast<long long>(found == tally.outcomes.end() ? 0 : found->second));
  }
  family(text, "nodefarm_deployments", "gauge", "Deployments under way, by state.");
  sample(text, "nodefarm_deployments", "state=\"deploying\"",
         static_cast<long long>(tally.deploying));
  sample(text, "nodefarm_deployments", "state=\"running\"", static_cast<long long>(tally.running));
  family(text, "nodefarm_deployment_start_timestamp_seconds", "gauge",
         "When each deployment under way began, by description.");
  // One series for each deployment under way, which goes from the file once the deployment is
  // over; with none, only the family's two header lines are written.
  for (const live_deployment& live : tally.live) {
    sample(text, "nodefarm_deployment_start_timestamp_seconds",
           "description=\"" + label_value(live.description) + "\",exp_id=\"" +
               std::to_string(live.exp_id) + "\",owner=\"" + label_value(live.owner) + "\"",
           static_cast<long long>(live.started));
  }
  family(text, "nodefarm_descriptions", "gauge",
         "Descriptions in the drop directory that the last pass did not deploy, by state.");
  sample(text, "nodefarm_descriptions", "state=\"pending\"", static_cast<long long>(pass.pending));
  sample(text, "nodefarm_descriptions", "state=\"refused\"", static_cast<long long>(pass.refused));
  sample(text, "nodefarm_descriptions", "state=\"failing\"", static_cast<long long>(pass.failing));
  family(text, "nodefarm_node_pushes_total", "counter",
         "Pushes of a configuration file to a node, in deployments that are over.");
  for (const auto& [node, count] : tally.pushes) {
    sample(text, "nodefarm_node_pushes_total", "node=\"" + label_value(node) + "\"",
           static_cast<long long>(count.pushes));
  }
  family(text, "nodefarm_node_push_failures_total", "counter",
         "Pushes that failed, in deployments that are over.");
  // Walks the same map as the pushes above, so each node has both series, with 0 failures where
  // none failed, and the two can be divided.
  for (const auto& [node, count] : tally.pushes) {
    sample(text, "nodefarm_node_push_failures_total", "node=\"" + label_value(node) + "\"",
           static_cast<long long>(count.failed));
  }
  family(text, "nodefarm_nodes_unreachable", "gauge",
         "Nodes that the latest checks before a start could not reach.");
  sample(text, "nodefarm_nodes_unreachable", "", static_cast<long long>(tally.unreachable));
  family(text, "nodefarm_pass_duration_seconds", "gauge", "How long the last pass took.");
  // The one figure passed as a double: a pass may take a fraction of a second.
  sample(text, "nodefarm_pass_duration_seconds", "", pass.seconds);
  family(text, "nodefarm_last_pass_timestamp_seconds", "gauge",
         "When the last pass ended, in seconds since the epoch.");
  sample(text, "nodefarm_last_pass_timestamp_seconds", "", static_cast<long long>(pass.finished));
  family(text, "nodefarm_log_bytes", "gauge", "What the deployments' logs hold on disk.");
  sample(text, "nodefarm_log_bytes", "", static_cast<long long>(tally.log_bytes));
  return text;
}

std::string status_text(const deployment_tally& tally, const pass_figures& pass) {
  std::string text = "last pass ";
  if (pass.finished == 0) {
    text += "not yet";
  } else {
    // The time of day only: a pass is never long ago.
    std::tm local{};
    // Starts empty, so that a time that can't be converted leaves a blank rather than stray bytes.
    char when[16] = "";
    if (::localtime_r(&pass.finished, &local) != nullptr) {
      std::strftime(when, sizeof when, "%H:%M:%S", &local);
    }
    text += when;
  }
  // Deploying counts as running here, unlike in the metrics: one running and one deploying read "2
  // running".
  text += "; " + std::to_string(tally.running + tally.deploying) + " running, " +
          std::to_string(pass.pending) + " pending, " + std::to_string(pass.failing) + " failing";
  if (pass.refused > 0) text += ", " + std::to_string(pass.refused) + " refused";
  return text;
}

std::string metrics_path(const settings& config) {
  // Joined without a separator, so the configured directory has to end in a slash.
  return textfile_dir_exists(config) ? config.metrics_textfile_dir + metrics_file_name
                                     : kept_path(config, kept_file::metrics);
}

bool write_metrics(const settings& config, std::string_view text) {
  if (!textfile_dir_exists(config)) return write_kept(config, kept_file::metrics, text);
  // Another's directory (the exporter's account may own it): reached
  // through a descriptor, the file written beside and renamed.
  const unique_fd dir = open_directory(without_trailing_slash(config.metrics_textfile_dir));
  // A directory that exists but can't be opened gives false; the state directory is not tried
  // instead. The mode lets the exporter read the file under another account.
  return dir && write_whole_at(dir.get(), metrics_file_name, text, 0644);
}

}  // namespace nodefarm
