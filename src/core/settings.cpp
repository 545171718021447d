/*
 * Puts together the full set of values the program runs with, and trims or adds the slash that
 * directory settings end in. settings_under fills every field from two root directories and fixed
 * values; daemon_settings takes that result and moves six paths out to system directories, and
 * builtin_settings holds the outcome. Paths are only joined as text here: nothing is opened or
 * checked.
 */
#include "settings.hpp"

namespace nodefarm {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Both arguments must already end in '/', since names are appended with nothing between: "/tmp/t/"
// gives "/tmp/t/toflash/", while "/tmp/t" would give "/tmp/ttoflash/".
settings settings_under(const std::string& base, const std::string& inventory_dir) {
  // The fields stand in the order the struct declares them, as C++ demands; one left out would
  // silently be empty or zero.
  return settings{
      .base_dir = base,
      .drop_dir = base + "toflash/",
      .sources_dir = base + "files/",
      .playbook_path = base + "ansible.yml",
      .inventory_dir = inventory_dir,
      .known_nodes_file = inventory_dir + "hosts",
      .state_dir = base + "state/",
      .runtime_dir = base + "run/",
      .results_dir = base + "results/",
      .operator_account = "benchop",
      .submit_group = "nodefarm",
      .node_account = "pi",
      .compiler_image = "arm_compiler",
      .poll_interval = seconds(10),
      .started_suffix = ".started",
      .description_size_limit = 1024 * 1024,
      .settle_time = seconds(2),
      .compile_time_limit = minutes(30),
      .push_time_limit = minutes(2),
      .kill_grace = seconds(10),
      .stop_step_time_limit = minutes(2),
      .log_head_limit = 1024 * 1024,
      .log_tail_limit = 4 * 1024 * 1024,
      .log_retention = std::chrono::hours(24 * 30),
      .record_retention = std::chrono::hours(24 * 365),
      .logs_total_limit = 1024ULL * 1024 * 1024,
      .prune_interval = std::chrono::hours(1),
      .sendmail_program = base + "sendmail",
      .notify_dir = base + "notify.d/",
      .limits_file = base + "limits",
      .notify_time_limit = seconds(30),
      .notify_attempts = 3,
      .push_fanout = 16,
      .node_check_lead = seconds(60),
      .node_check_time_limit = seconds(30),
      .known_nodes_time_limit = seconds(60),
      .power_time_limit = seconds(60),
      .cgroup_subtree = "nodefarmd",
      .metrics_textfile_dir = base + "node-exporter/",
      .web_listen = "127.0.0.1:8470",
      .web_connection_limit = 256,
      .web_request_memory = 32 * 1024,
      .web_idle_limit = seconds(10),
      .web_request_time_limit = seconds(30),
      .web_page_reuse = std::chrono::milliseconds(1000),
  };
}

namespace {

settings daemon_settings() {
  settings config = settings_under("/home/benchop/NODEFARM/", "/etc/ansible/");
  config.state_dir = "/var/lib/nodefarmd/";
  config.runtime_dir = "/run/nodefarmd/";
  config.sendmail_program = "/usr/sbin/sendmail";
  config.notify_dir = "/etc/nodefarmd/notify.d/";
  config.limits_file = "/etc/nodefarmd/limits";
  config.metrics_textfile_dir = "/var/lib/prometheus/node-exporter/";
  return config;
}

}  // namespace

// Built at run time, before main; another source file's global must not copy it in its own
// initialiser, as the order between files is not fixed.
const settings builtin_settings = daemon_settings();

// The size test keeps the root: "/" stays "/", and "/run/x//" becomes "/run/x".
std::string without_trailing_slash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string with_slash(std::string dir) {
  // An empty string becomes "/"; it is tested first because back() needs at least one character.
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

}  // namespace nodefarm
