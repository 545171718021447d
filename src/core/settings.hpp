// The daemon's fixed values. They are constants of the program: nodefarmd
// reads no option, file or environment variable to change them. Every
// function that uses them takes a `settings` so that tests can aim the very
// same code at a scratch tree; only the programs' entries (main.cpp,
// nodefarm.cpp) are tied to `builtin_settings`, through runtime's defaults.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace nodefarm {

struct settings {
  std::string base_dir;
  std::string drop_dir;     // ends in '/'
  std::string sources_dir;  // ends in '/'
  std::string playbook_path;
  std::string inventory_dir;  // ends in '/'
  // The testbed's nodes, as the operator lists them for Ansible; only read.
  std::string known_nodes_file;
  // Ends in '/'; what lies in it is state_dir's (the room) alone.
  std::string state_dir;
  // Ends in '/'; the control socket, made anew at each start, and the
  // records the daemon holds in memory (held/), which a restart keeps.
  std::string runtime_dir;
  // Where the playbook brings the nodes' results: exp_N/NODE/ under it.
  // Never pruned.
  std::string results_dir;  // ends in '/'
  std::string operator_account;
  // The group whose members may submit: the drop directory is the
  // operator's and this group's, mode 3775 (setgid, sticky).
  std::string submit_group;
  std::string node_account;
  std::string compiler_image;
  std::chrono::seconds poll_interval;
  std::string started_suffix;
  // Far above any real description: what is larger is refused unread.
  std::size_t description_size_limit;
  // A description written less than this long ago may still be half written.
  std::chrono::seconds settle_time;
  // How long a foreground command may run before its process group is
  // ended, and how long it, or a playbook that `nodefarm stop` ends, gets
  // between SIGTERM and SIGKILL.
  std::chrono::milliseconds compile_time_limit;
  std::chrono::milliseconds push_time_limit;
  std::chrono::milliseconds kill_grace;
  // How long `nodefarm stop` lets a playbook's stop step (the playbook run
  // again with --tags nodefarm_stop) run.
  std::chrono::milliseconds stop_step_time_limit;
  // What a deployment's log keeps of its playbook's output, and what the
  // daemon's own output gets of it: its first and its last bytes, so many;
  // what lies between is cut out as it comes.
  std::size_t log_head_limit;
  std::size_t log_tail_limit;
  // What the state directory keeps: the logs of ended deployments and
  // their records for so long, and logs up to so many bytes in all; it is
  // pruned at most so often.
  std::chrono::seconds log_retention;
  std::chrono::seconds record_retention;
  std::uint64_t logs_total_limit;
  std::chrono::seconds prune_interval;
  // How the owner of a deployment is told of its end: the local mail
  // transport (nothing when it is missing), the operator's hooks, how long
  // each may take, and how many times one that failed is tried.
  std::string sendmail_program;
  std::string notify_dir;  // ends in '/'
  // The operator's limits on what one account may book (none without it).
  std::string limits_file;
  std::chrono::milliseconds notify_time_limit;
  int notify_attempts;
  // How many node pushes of a pass run at once, all its deployments
  // together; the checks before a start run as many at once.
  std::size_t push_fanout;
  // How long before its start a description's nodes are checked, and how
  // long each check may take.
  std::chrono::seconds node_check_lead;
  std::chrono::milliseconds node_check_time_limit;
  // How long Ansible may take to list the testbed's nodes.
  std::chrono::milliseconds known_nodes_time_limit;
  // How long a node's power command may take.
  std::chrono::milliseconds power_time_limit;
  // The cgroup the daemon makes beside itself, where each command it starts
  // gets one of its own.
  std::string cgroup_subtree;
  // The node exporter's textfile directory, where the daemon's metrics go
  // when it exists (else into the state directory); ends in '/'.
  std::string metrics_textfile_dir;
  // The web view (`nodefarm web`): where it listens unless told, how many
  // connections it keeps at once, what one request may hold (its headers
  // within that memory), how long a connection may stay silent and how long
  // one request may take from its first byte, and how long a page computed
  // is given again to whoever asks for the same.
  std::string web_listen;
  unsigned web_connection_limit;
  std::size_t web_request_memory;
  std::chrono::seconds web_idle_limit;
  std::chrono::seconds web_request_time_limit;
  std::chrono::milliseconds web_page_reuse;
};

// Settings rooted at `base` (which ends in '/') with every other value built
// in; every path but the inventory's goes under `base` too (the state and
// runtime directories, sendmail, notify.d, the metrics' directory), so that
// tests stay in their scratch tree.
settings settings_under(const std::string& base, const std::string& inventory_dir);

extern const settings builtin_settings;

// A directory setting without its trailing slash, for opening it: with the
// slash, a link in its place would be followed even under O_NOFOLLOW.
std::string without_trailing_slash(std::string path);
// A directory given by a person, with the trailing slash a setting has.
std::string with_slash(std::string dir);

}  // namespace nodefarm
