#include "contain.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <thread>
#include <utility>

#include "sys.hpp"
#include "systemd.hpp"

namespace nodefarm {
namespace {

using clock_type = std::chrono::steady_clock;

bool write_file_now(const std::string& path, const std::string& text) {
  const unique_fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  return fd && write_all(fd.get(), text);
}

// "ID PARENT MAJ:MIN ROOT MOUNT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER"
struct cgroup_mount {
  std::string root;
  std::string point;
};

std::optional<cgroup_mount> find_cgroup2_mount() {
  std::istringstream lines(read_proc_file("/proc/self/mountinfo"));
  for (std::string line; std::getline(lines, line);) {
    const auto dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, device, root, point;
    if (fields >> id >> parent >> device >> root >> point) return cgroup_mount{root, point};
  }
  return std::nullopt;
}

std::optional<std::string> own_cgroup() {
  std::istringstream lines(read_proc_file("/proc/self/cgroup"));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("0::")) return line.substr(3);
  }
  return std::nullopt;
}

std::string joined(const std::string& dir, const std::string& name) {
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

struct proc_entry {
  pid_t parent = 0;
  pid_t session = 0;
};

// Every live process: its parent and its session.
std::map<pid_t, proc_entry> processes() {
  std::map<pid_t, proc_entry> found;
  const unique_dir proc(::opendir("/proc"));
  if (!proc) return found;
  while (const dirent* entry = ::readdir(proc.get())) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string stat = read_proc_file(std::string("/proc/") + entry->d_name + "/stat");
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream fields(stat.substr(paren + 1));
    std::string state;
    long parent = 0, group = 0, session = 0;
    if (!(fields >> state >> parent >> group >> session) || state == "Z") continue;
    found[static_cast<pid_t>(std::atol(entry->d_name))] =
        proc_entry{static_cast<pid_t>(parent), static_cast<pid_t>(session)};
  }
  return found;
}

// What /proc/PID/stat says of a process: its name and its parent.
std::optional<std::pair<std::string, pid_t>> name_and_parent(pid_t pid) {
  const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  long parent = 0;
  if (!(fields >> state >> parent)) return std::nullopt;
  return std::pair{stat.substr(open + 1, close - open - 1), static_cast<pid_t>(parent)};
}

void cgroup_members(const std::string& dir, std::set<pid_t>& members) {
  std::istringstream pids(
      read_small_file(AT_FDCWD, joined(dir, "cgroup.procs"), 1 << 20).value_or(""));
  for (long pid = 0; pids >> pid;) members.insert(static_cast<pid_t>(pid));
  // A command that made cgroups of its own below its cage.
  const unique_dir listing(::opendir(dir.c_str()));
  if (!listing) return;
  while (const dirent* entry = ::readdir(listing.get())) {
    if (entry->d_type == DT_DIR && entry->d_name[0] != '.') {
      cgroup_members(joined(dir, entry->d_name), members);
    }
  }
}

void remove_cgroup(const std::string& dir) {
  if (const unique_dir listing{::opendir(dir.c_str())}) {
    while (const dirent* entry = ::readdir(listing.get())) {
      if (entry->d_type == DT_DIR && entry->d_name[0] != '.') {
        remove_cgroup(joined(dir, entry->d_name));
      }
    }
  }
  ::rmdir(dir.c_str());
}

}  // namespace

containment find_containment(const std::string& name) {
  containment where;
  const std::optional<cgroup_mount> mount = find_cgroup2_mount();
  const std::optional<std::string> own = own_cgroup();
  if (!mount || !own) return where;
  std::string relative = *own;
  if (mount->root != "/") {
    if (!relative.starts_with(mount->root)) return where;  // outside what is mounted
    relative = relative.substr(mount->root.size());
  }
  const std::string home = mount->point + relative;
  // Made only when the first command needs it: a daemon that never deploys
  // leaves nothing behind.
  if (::access(home.c_str(), W_OK) != 0 ||
      ::access(joined(home, "cgroup.procs").c_str(), W_OK) != 0) {
    return where;
  }
  where.home = home;
  where.subtree = joined(home, name);
  where.scopes = systemd_is_init() && relative.ends_with(".service");
  if (where.scopes) {
    const std::string leaf = joined(home, "main");
    if ((::mkdir(leaf.c_str(), 0755) == 0 || errno == EEXIST) &&
        write_file_now(joined(leaf, "cgroup.procs"), std::to_string(::getpid()) + "\n")) {
      where.home = leaf;
    }
  }
  return where;
}

namespace {

// `pid` moved into a new transient scope `nodefarm-NAME.scope`, asked at
// `bus`, then, as systemctl does, on the system bus when systemd's own
// socket is out of reach; "" or why the first way failed.
std::string start_scope_of(pid_t pid, const std::string& name, const std::string& bus) {
  const std::string unit = unit_name("nodefarm-" + name, ".scope");
  const std::string description = "nodefarmd's " + name;
  const std::string refused =
      start_transient_scope(bus, unit, pid, description, std::chrono::seconds(10));
  if (refused.starts_with("cannot reach") && bus == systemd_private_bus &&
      start_transient_scope("", unit, pid, description, std::chrono::seconds(10)).empty()) {
    return "";
  }
  return refused;
}

bool scope_of_its_own(pid_t pid, const std::string& name) {
  return start_scope_of(pid, name, std::string(systemd_private_bus)).empty();
}

}  // namespace

containment playbook_scope(const containment& where, const std::string& name, std::string& refused,
                           const std::string& bus) {
  if (!where.scopes) return where;
  const std::string unit = unit_name("nodefarm-" + name, ".scope");
  refused = start_scope_of(::getpid(), name, bus);
  if (!refused.empty()) return where;
  // systemd moves the caller when the scope's start job runs, just after
  // its answer.
  const auto deadline = clock_type::now() + std::chrono::seconds(5);
  std::optional<std::string> own;
  while (!(own = own_cgroup()) || !own->ends_with("/" + unit)) {
    if (clock_type::now() >= deadline) {
      refused = "the process was not moved into " + unit;
      return where;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::optional<cgroup_mount> mount = find_cgroup2_mount();
  if (!mount || (mount->root != "/" && !own->starts_with(mount->root))) {
    refused = "the scope is outside the mounted hierarchy";
    return where;
  }
  containment scoped;
  scoped.subtree = mount->point + (mount->root == "/" ? *own : own->substr(mount->root.size()));
  const std::string leaf = joined(scoped.subtree, "wait");
  scoped.home = scoped.subtree;
  if ((::mkdir(leaf.c_str(), 0755) == 0 || errno == EEXIST) &&
      write_file_now(joined(leaf, "cgroup.procs"), std::to_string(::getpid()) + "\n")) {
    scoped.home = leaf;
  }
  return scoped;
}

std::string describe(const containment& where) {
  if (where.scopes) {
    return "each command is kept in a cgroup of its own under " + where.subtree +
           ", each playbook in a systemd scope of its own";
  }
  if (where.cgroups()) return "each command is kept in a cgroup of its own under " + where.subtree;
  return "no writable cgroup v2 hierarchy: each command is kept in sessions of its own, found "
         "under /proc (a playbook's leftovers by its waiting process; what another command puts "
         "in a session of its own once its parent has ended is out of reach)";
}

cage cage::make(const containment& where, const std::string& name) {
  cage made;
  if (!where.cgroups()) return made;
  if (::mkdir(where.subtree.c_str(), 0755) != 0 && errno != EEXIST) return made;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path =
        joined(where.subtree, attempt == 0 ? name : name + "-" + std::to_string(attempt));
    if (::mkdir(path.c_str(), 0755) == 0) {
      made.path_ = path;
      return made;
    }
    if (errno != EEXIST) break;
  }
  return made;
}

cage cage::at(const std::string& path, pid_t leader) {
  cage found;
  found.path_ = path;
  found.leader_ = leader;
  if (leader > 0) found.sessions_.insert(leader);
  return found;
}

std::optional<pid_t> waiting_process_of(pid_t playbook) {
  const auto own = name_and_parent(playbook);
  if (!own || own->second <= 1) return std::nullopt;
  const auto parent = name_and_parent(own->second);
  if (!parent || parent->first != waiting_process_name) return std::nullopt;
  return own->second;
}

std::string command_name_of(pid_t pid) {
  std::string name = read_proc_file("/proc/" + std::to_string(pid) + "/comm");
  if (name.ends_with('\n')) name.pop_back();
  return name;
}

namespace {

// Whether `pid`'s parent is a waiting process: the daemon's own account's,
// as a playbook's process may take any name.
bool has_waiting_process(pid_t pid) {
  const std::optional<pid_t> waiter = waiting_process_of(pid);
  struct stat status {};
  return waiter && ::stat(("/proc/" + std::to_string(*waiter)).c_str(), &status) == 0 &&
         status.st_uid == ::geteuid();
}

}  // namespace

cage cage::below(pid_t parent) {
  cage found;
  found.leader_ = parent;
  found.spare_leader_ = true;
  return found;
}

pid_t cage::start_inside(const containment& where, const std::function<pid_t()>& start) {
  const std::string self = std::to_string(::getpid()) + "\n";
  if (!path_.empty() && !write_file_now(joined(path_, "cgroup.procs"), self)) {
    ::rmdir(path_.c_str());
    path_.clear();  // kept by its sessions, then
  }
  leader_ = start();
  if (!path_.empty()) write_file_now(joined(where.home, "cgroup.procs"), self);
  if (leader_ > 0) sessions_.insert(leader_);
  return leader_;
}

std::set<pid_t> cage::members() {
  std::set<pid_t> members;
  if (!path_.empty()) {
    cgroup_members(path_, members);
    return members;
  }
  // Its descendants and every process of the sessions they lead, until
  // that set grows no more. A session is the cage's only when its leader
  // is (a descendant in the daemon's own session must not bring that whole
  // session in); sessions once seen are kept, so that a process whose
  // parent has gone is still found by its session.
  const std::map<pid_t, proc_entry> all = processes();
  if (leader_ > 0 && all.count(leader_) != 0) members.insert(leader_);
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, entry] : all) {
      if (members.count(pid) != 0) continue;
      if (sessions_.count(entry.session) != 0 || members.count(entry.parent) != 0) {
        members.insert(pid);
        if (entry.session == pid) sessions_.insert(pid);
        grew = true;
      }
    }
  }
  members.erase(::getpid());
  if (spare_leader_) members.erase(leader_);
  return members;
}

std::size_t cage::signal_all(int signal) {
  const std::set<pid_t> now = members();
  for (const pid_t pid : now) ::kill(pid, signal);
  return now.size();
}

std::size_t cage::signal_all_but_runuser(int signal) {
  std::size_t sent = 0;
  for (const pid_t pid : members()) {
    if (command_name_of(pid) == "runuser") continue;
    ::kill(pid, signal);
    ++sent;
  }
  return sent;
}

bool cage::wait_empty(std::chrono::milliseconds limit) {
  const auto deadline = clock_type::now() + limit;
  while (!members().empty()) {
    if (clock_type::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool cage::kill_all(std::chrono::milliseconds limit) {
  const auto deadline = clock_type::now() + limit;
  const std::string kill_file = path_.empty() ? "" : joined(path_, "cgroup.kill");
  while (true) {
    // cgroup.kill ends every process of the cgroup at once, with no pid
    // that another process could have got meanwhile.
    if (kill_file.empty() || !write_file_now(kill_file, "1\n")) signal_all(SIGKILL);
    if (members().empty()) return true;
    if (clock_type::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void cage::remove() {
  if (!path_.empty() && members().empty()) remove_cgroup(path_);
}

std::size_t cage::hand_over(const containment& where, const std::string& name) {
  if (path_.empty()) return 0;
  const std::set<pid_t> left = members();
  if (left.empty()) return 0;
  const std::string shared = joined(where.subtree, name);
  std::size_t moved = 0;
  for (const pid_t pid : left) {
    // In the service's cgroup it would be a left-over process of the
    // service at its stop: systemd warns of it, and a stop that ends
    // everything would end it.
    if (where.scopes && scope_of_its_own(pid, name + "-" + std::to_string(pid))) {
      ++moved;
      continue;
    }
    if (::mkdir(shared.c_str(), 0755) != 0 && errno != EEXIST) continue;
    moved += write_file_now(joined(shared, "cgroup.procs"), std::to_string(pid) + "\n") ? 1 : 0;
  }
  return moved;
}

std::size_t end_cage(const containment& where, const std::string& name) {
  if (!where.cgroups()) return 0;
  cage shared = cage::at(joined(where.subtree, name), -1);
  const std::size_t found = shared.members().size();
  shared.kill_all(std::chrono::seconds(5));
  shared.remove();
  return found;
}

std::size_t end_leftovers(const containment& where, const std::string& keep_prefix) {
  if (!where.cgroups()) return 0;
  std::vector<std::string> left;
  if (const unique_dir listing{::opendir(where.subtree.c_str())}) {
    while (const dirent* entry = ::readdir(listing.get())) {
      const std::string name = entry->d_name;
      if (entry->d_type != DT_DIR || name.starts_with(".")) continue;
      if (name.starts_with(keep_prefix) || name == mail_deliveries_cage ||
          name == ssh_connections_cage) {
        // One whose playbook has ended without its waiting process goes.
        cage::at(joined(where.subtree, name), -1).remove();
        continue;
      }
      left.push_back(joined(where.subtree, name));
    }
  }
  std::size_t ended = 0;
  for (const std::string& path : left) {
    cage leftover = cage::at(path, -1);
    ended += !leftover.members().empty();
    leftover.kill_all(std::chrono::seconds(5));
    leftover.remove();
  }
  return ended;
}

std::size_t end_ended_playbooks(const containment& where, const std::set<std::string>& running) {
  if (!where.cgroups()) return 0;
  std::size_t ended = 0;
  if (const unique_dir listing{::opendir(where.subtree.c_str())}) {
    while (const dirent* entry = ::readdir(listing.get())) {
      const std::string name = entry->d_name;
      const std::string path = joined(where.subtree, name);
      if (entry->d_type != DT_DIR || !name.starts_with(playbook_cage_prefix) ||
          running.count(path) > 0) {
        continue;
      }
      cage left = cage::at(path, -1);
      const std::set<pid_t> members = left.members();
      // A playbook whose record nobody could keep (held by a daemon that
      // is gone, or never made) still has its waiting process, which ends
      // what it leaves.
      if (std::any_of(members.begin(), members.end(), has_waiting_process)) continue;
      ended += !members.empty();
      left.kill_all(std::chrono::seconds(5));
      left.remove();
    }
  }
  return ended;
}

}  // namespace nodefarm
