// Keeping every process a command starts within the daemon's reach,
// whatever session or process group it puts itself in (the real runuser
// starts its shell in a session of its own), so that a time limit, the
// daemon's stop and `nodefarm stop` end all of it. Where the daemon can make
// cgroups (a writable cgroup v2 hierarchy) each command is born in one of
// its own; elsewhere a command starts a session of its own, and what it
// started is found under /proc: its descendants and every process of their
// sessions.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "systemd.hpp"

namespace nodefarm {

struct containment {
  std::string subtree;  // the cgroup directory the daemon makes its cages in; empty: sessions
  std::string home;     // the daemon's own cgroup directory
  // A systemd service's: each playbook gets a transient scope of its own,
  // as the service's cgroup is for the daemon alone.
  bool scopes = false;
  bool cgroups() const { return !subtree.empty(); }
};

// The cgroup v2 hierarchy from /proc/self/mountinfo and the daemon's place in
// it from /proc/self/cgroup; `name` made there, beside the daemon. Without
// cgroups when either is missing or the subtree can't be made. A systemd
// service's daemon moves itself into a leaf (`main`) first: with its cages
// beside it, its own cgroup would hold processes and children at once.
containment find_containment(const std::string& name);

// For a playbook of a systemd service: the calling process moved into a
// new transient scope (`nodefarm-NAME.scope`), and the scope as the place
// for the playbook's cage, the caller in a leaf of it. `where` as it is
// when it has no scopes, or when systemd won't (with why in `refused`).
// systemd is asked at `bus`, then on the system bus.
containment playbook_scope(const containment& where, const std::string& name, std::string& refused,
                           const std::string& bus = std::string(systemd_private_bus));

// For the daemon's one line at start.
std::string describe(const containment& where);

// Where the SSH connections that pushes and checks leave open (the
// operator's ControlPersist) live on, in one cage of their own (for a
// systemd service, each in a transient scope of its own, outside the
// service): a running playbook's sessions go through them, so no daemon's
// stop or start ends them; each ends itself once idle for ControlPersist.
constexpr char ssh_connections_cage[] = "ssh-connections";
// Where a mail's delivery, which outlives sendmail, goes on: the mail
// server's, which it retries and ends itself; no start ends it.
constexpr char mail_deliveries_cage[] = "mail-deliveries";
// What every playbook's cage is named with: they outlive the daemon, so
// that a daemon's start ends every cage left behind but these.
constexpr char playbook_cage_prefix[] = "playbook-";
// The name the process that waits for a playbook goes by (its comm).
constexpr char waiting_process_name[] = "nodefarmd-wait";

// One command's cage.
class cage {
 public:
  cage() = default;
  // A fresh cgroup `name` under the subtree; for sessions, nothing yet.
  static cage make(const containment& where, const std::string& name);
  // An existing cgroup, as a record names it (empty: sessions of `leader`).
  static cage at(const std::string& path, pid_t leader);
  // Everything below `parent` (its descendants and the sessions they lead),
  // never `parent` itself: what a waiting process, which adopts what its
  // playbook leaves behind, has of it where there are no cgroups.
  static cage below(pid_t parent);

  // Calls `start`, which starts the command and gives its pid, so that the
  // command is born inside the cage: the daemon steps into the cgroup for
  // the start and back out.
  pid_t start_inside(const containment& where, const std::function<pid_t()>& start);

  // Every live process in the cage.
  std::set<pid_t> members();
  // `signal` to each of them; how many there were.
  std::size_t signal_all(int signal);
  // `signal` to each but runuser, which sent SIGTERM waits 2 s before it
  // kills its child ("Session terminated, killing shell...") and otherwise
  // ends by itself the moment its child has; how many were sent it.
  std::size_t signal_all_but_runuser(int signal);
  // SIGKILL to all, again and again, until none is left or `limit` has
  // passed; whether none is left.
  bool kill_all(std::chrono::milliseconds limit);
  // Waits up to `limit` until none is left; whether none is.
  bool wait_empty(std::chrono::milliseconds limit);
  // The cgroup removed, once nothing is left in it.
  void remove();
  // What is still in it moved into the cage `name`, made when missing and
  // shared by all that hand over to it (for a systemd service, each into a
  // transient scope `nodefarm-NAME-PID.scope` of its own, so that what
  // outlives the daemon lives outside its service); how many were moved.
  std::size_t hand_over(const containment& where, const std::string& name);

  const std::string& path() const { return path_; }
  pid_t leader() const { return leader_; }

 private:
  std::string path_;  // the cgroup directory; empty for sessions
  pid_t leader_ = -1;
  bool spare_leader_ = false;
  std::set<pid_t> sessions_;  // every session seen of it, for sessions
};

// The waiting process that started `playbook` and still waits for it, if
// that is its parent: where there are no cgroups, what the playbook left
// behind is found below it.
std::optional<pid_t> waiting_process_of(pid_t playbook);

// A process's command name (/proc/PID/comm); "" once it is gone.
std::string command_name_of(pid_t pid);

// The cage `name` of the subtree ended, every process of it, and removed;
// how many processes it held.
std::size_t end_cage(const containment& where, const std::string& name);

// The cgroups that a daemon killed before it could end them left in the
// subtree: each killed and removed, except those named `keep_prefix...`
// (the playbooks, which outlive the daemon). How many were.
std::size_t end_leftovers(const containment& where, const std::string& keep_prefix);

// The playbook cages of the subtree whose playbook is not among `running`
// (their cgroups, as the records name them) ended, with whatever the
// playbook left in them; how many held anything.
std::size_t end_ended_playbooks(const containment& where, const std::set<std::string>& running);

}  // namespace nodefarm
