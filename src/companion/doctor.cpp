/*
 * Examines how a host is set up to run nodefarmd and reports each aspect as a verdict with a
 * detail and, where there is one, a remedy to type or follow. check_setup first gathers what
 * several checks share (whether the operator account exists, what the daemon answered, the
 * inventory's node names) and passes it to them; the checks then look at accounts, file modes and
 * records or run programs under a time limit. Checks that act as the operator are skipped when
 * that account is missing, and those that need root say so when run by another user. doctor prints
 * the results as lines or as JSON, and its exit status depends on problems alone.
 */
#include "doctor.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>

#include "clock.hpp"
#include "companion_options.hpp"
#include "companion_output.hpp"
#include "contain.hpp"
#include "control.hpp"
#include "drop_dir.hpp"
#include "limits.hpp"
#include "metrics.hpp"
#include "notify.hpp"
#include "power.hpp"
#include "record.hpp"
#include "roster.hpp"
#include "runner.hpp"
#include "state_dir.hpp"
#include "systemd.hpp"
#include "text.hpp"

namespace nodefarm {
namespace {

using result = checkup::outcome;

// The empty last field means there is no remedy: checkup_line prints none and the JSON form writes
// null.
checkup ok(std::string what, std::string detail) {
  return {std::move(what), result::ok, std::move(detail), ""};
}
// The one verdict that makes doctor return companion_exit::refused.
checkup problem(std::string what, std::string detail, std::string fix) {
  return {std::move(what), result::problem, std::move(detail), std::move(fix)};
}
// Printed with its remedy like a problem, but it leaves the exit status ok.
checkup warning(std::string what, std::string detail, std::string fix) {
  return {std::move(what), result::warning, std::move(detail), std::move(fix)};
}
// Skipped rather than a problem, so that a run by an ordinary user can still exit ok when nothing
// else is wrong.
checkup needs_root(std::string what) {
  return {std::move(what), result::skipped, "needs root (sudo nodefarm doctor)", ""};
}
// What runs as the operator account can't be tried without one: its own
// line says how to make it.
checkup no_operator(std::string what, const settings& config) {
  // check_account already reports the missing account as a problem, so the checks that depend on
  // it don't repeat that verdict for the same cause.
  return {std::move(what), result::skipped,
          "no operator account " + config.operator_account + " (see its line above)", ""};
}

// How a check asks a program: bounded, its output kept for the check, and
// asked even while a stop is under way.
foreground_options probe_options(std::chrono::milliseconds limit, std::ostream& out,
                                 std::ostream& err) {
  foreground_options options;
  options.time_limit = limit;
  options.kill_grace = std::chrono::seconds(2);
  // Only the addresses of the streams are kept here, so the caller's streams must outlive the
  // run_foreground call that uses these options.
  options.out = &out;
  options.err = &err;
  options.even_when_stopping = true;
  return options;
}

// Gives the permission bits as four octal digits, with setuid, setgid and sticky in the first. The
// mask drops the file type, so a directory's 043775 becomes "3775" and a plain file's 0100644
// becomes "0644"; four digits and the terminator fit the buffer.
std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// What the checks need of a passwd entry, copied out because the entry's own strings point into a
// buffer that is gone once find_account returns.
struct account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string shell;
};

// Looks a group up by name with the reentrant call. A failed lookup and an unknown name both give
// nullopt, so callers can't tell them apart.
std::optional<gid_t> find_group(const std::string& name) {
  std::vector<char> buffer(65536);
  group entry{};
  group* found = nullptr;
  // getgrnam_r returns 0 for a name that doesn't exist and then leaves `found` null, so both the
  // return value and the pointer have to be tested.
  if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  return found->gr_gid;
}

// As with find_group, an unknown name and a failed lookup both give nullopt. A null shell field
// becomes an empty string, which check_account then turns down.
std::optional<account> find_account(const std::string& name) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  return account{found->pw_uid, found->pw_gid, found->pw_shell ? found->pw_shell : ""};
}

// Requires that the operator account exists and that its login shell can run a command, since the
// checks that act as the operator depend on both.
checkup check_account(const settings& config) {
  const std::string what = "operator account";
  const std::string& name = config.operator_account;
  const std::optional<account> found = find_account(name);
  if (!found) {
    return problem(what, "there is no account " + name,
                   "useradd --create-home --shell /bin/bash " + name);
  }
  // The shell is judged by how its path ends, so /usr/sbin/nologin and /bin/false are both caught
  // wherever they are installed. An empty field is turned down as well.
  if (found->shell.empty() || found->shell.ends_with("nologin") ||
      found->shell.ends_with("false")) {
    return problem(what,
                   name + "'s login shell " + quoted(found->shell) +
                       " runs no command, and runuser -l needs one",
                   "usermod --shell /bin/bash " + name);
  }
  return ok(what, name + ", login shell " + found->shell);
}

// The tests run from the most basic to the finest and the first that fails is reported: present,
// not a link, a directory, not open to tampering, rightly owned, and open to the experimenters.
// The later ones rely on the earlier, as the mode and owner mean little before the path is known
// to be a real directory.
checkup check_drop_dir(const settings& config) {
  const std::string what = "drop directory";
  const std::string dir = without_trailing_slash(config.drop_dir);
  const std::string& op = config.operator_account;
  struct stat status {};
  const std::string& group = config.submit_group;
  const std::optional<gid_t> gid = find_group(group);
  // Put in front of the remedies that name the group, and empty when the group exists. The &&
  // keeps the rest of the line from running when groupadd fails.
  const std::string make_group = gid ? "" : "groupadd " + group + " && ";
  // Mode 3775 is setgid (2000) and sticky (1000) over rwxrwxr-x (775), the same bits that
  // `for_group` asks for below.
  const std::string make = "install -d -o " + op + " -g " + group + " -m 3775 " + dir;
  // lstat looks at the path itself. With stat a symbolic link would be followed and the S_ISLNK
  // test below could never hold.
  if (::lstat(dir.c_str(), &status) != 0) {
    return problem(what, dir + " is missing", make_group + make);
  }
  if (S_ISLNK(status.st_mode)) {
    return problem(what, dir + " is a symbolic link, which the daemon refuses to follow",
                   make_group + "rm " + dir + " && " + make);
  }
  if (!S_ISDIR(status.st_mode)) {
    return problem(what, dir + " is not a directory", "mv " + dir + " " + dir + ".old");
  }
  // The sticky bit lets only a file's owner, the directory's owner or root remove or rename an
  // entry. So 0777 is turned down here, while 1777 goes on to the owner test.
  if ((status.st_mode & S_IWOTH) != 0 && (status.st_mode & S_ISVTX) == 0) {
    return problem(what,
                   dir + " (mode " + mode_text(status.st_mode) +
                       ") is writable by everyone without the sticky bit: anyone can replace "
                       "or remove another's description",
                   "chmod o-w " + dir + "   (or chmod +t " + dir + ")");
  }
  // Root's ownership is accepted as well as the operator's. When the account can't be found there
  // is no uid to compare with, and the owner test is passed over, since check_account reports
  // that.
  const std::optional<account> owner = find_account(op);
  if (owner && status.st_uid != owner->uid && status.st_uid != 0) {
    return problem(what, dir + " belongs to uid " + std::to_string(status.st_uid) + ", not " + op,
                   "chown " + op + ": " + dir);
  }
  // The experimenters submit as members of the group: writable by it, each
  // file of it the group's (setgid), and none removable but by its owner
  // (sticky). One writable by all with the sticky bit serves too.
  const bool for_all = (status.st_mode & S_IWOTH) != 0;
  // The masked mode is compared with the whole mask because all four bits are needed, not just one
  // of them. With the right group 3775 passes, 2775 fails for want of the sticky bit, and 1775 for
  // want of setgid.
  const bool for_group = gid && status.st_gid == *gid &&
                         (status.st_mode & (S_ISGID | S_ISVTX | S_IWGRP | S_IXGRP)) ==
                             (S_ISGID | S_ISVTX | S_IWGRP | S_IXGRP);
  if (!for_all && !for_group) {
    return problem(what,
                   "experimenters cannot submit: " + dir + " (mode " + mode_text(status.st_mode) +
                       ") is not writable by the group " + group,
                   make_group + "chgrp " + group + " " + dir + " && chmod 3775 " + dir +
                       "; then usermod -aG " + group + " USER for each experimenter");
  }
  return ok(what, dir + ", mode " + mode_text(status.st_mode) +
                      (for_group ? ", experimenters of the group " + group : ""));
}

// A directory root writes into: there, and writable (asked of the system
// as root, read off the mode otherwise).
checkup check_root_dir(const std::string& what, const std::string& path, const std::string& fix) {
  // Shared by the inventory and state directories; the caller's remedy is used when the path is
  // missing or no directory, while the write failures below bring their own.
  const std::string dir = without_trailing_slash(path);
  struct stat status {};
  if (::stat(dir.c_str(), &status) != 0) return problem(what, dir + " is missing", fix);
  if (!S_ISDIR(status.st_mode)) return problem(what, dir + " is not a directory", fix);
  // Root passes the permission bits, so when access refuses it the cause lies in the file system,
  // such as a read-only mount; hence a remedy about mounting instead of chmod.
  if (::geteuid() == 0) {
    if (::access(dir.c_str(), W_OK) != 0) {
      return problem(what, dir + " cannot be written: " + std::strerror(errno),
                     "mount it read-write, or free some room");
    }
  } else if (status.st_uid != 0 || (status.st_mode & S_IWUSR) == 0) {
    // For any other user access would answer for that user's rights, not root's. The mode stands
    // in for it: the directory must belong to uid 0 and have the owner's write bit.
    return problem(what, dir + " is not root's to write",
                   "chown root: " + dir + " && chmod u+w " + dir);
  }
  return ok(what, dir);
}

// Made by the daemon (or systemd) when missing: only one that is there and
// can't be written is wrong.
checkup check_state_dir(const settings& config) {
  const std::string dir = state_path(config);
  struct stat status {};
  // ENOENT alone means not made yet. Other stat failures go on to check_root_dir, which reports
  // them as a problem.
  if (::stat(dir.c_str(), &status) != 0 && errno == ENOENT) {
    return ok("state directory", dir + " is not there yet; the daemon makes it when it starts");
  }
  return check_root_dir("state directory", dir, "mkdir -p " + dir);
}

checkup check_playbook(const settings& config) {
  const std::string what = "playbook";
  const std::string& path = config.playbook_path;
  const std::string& op = config.operator_account;
  const std::string fix =
      "install -o " + op + " -m 644 /usr/share/doc/nodefarmd/examples/ansible.yml " + path;
  struct stat status {};
  // stat follows links, so a link to a regular file passes as the playbook; the owner and mode
  // read below are then the target's.
  if (::stat(path.c_str(), &status) != 0) return problem(what, path + " is missing", fix);
  if (!S_ISREG(status.st_mode)) return problem(what, path + " is not a file", fix);
  const std::optional<account> reader = find_account(op);
  // Worked out from the mode, the operator's uid and its primary group, so it needs no root. A
  // playbook of mode 0644 passes through the read bit for others; one of 0640 passes only if the
  // operator owns it or has the file's group as its primary one.
  const bool readable =
      (status.st_mode & S_IROTH) != 0 ||
      (reader && status.st_uid == reader->uid && (status.st_mode & S_IRUSR) != 0) ||
      (reader && status.st_gid == reader->gid && (status.st_mode & S_IRGRP) != 0);
  if (!readable) {
    return problem(what,
                   path + " (mode " + mode_text(status.st_mode) + ") is not readable by " + op,
                   "chmod a+r " + path);
  }
  return ok(what, path);
}

// Where PATH finds `program`, or "".
std::string found_on_path(const std::string& program) {
  // This is the search path of whoever runs doctor. When PATH is not set, the three standard
  // directories stand in for it.
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty entry in PATH means the current directory. With "/a::/b" and docker, the loop tries
    // /a/docker, ./docker and /b/docker, and returns the first that can be executed.
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// `package` appears only in the remedy: it is the package to install, which may be named
// differently from the program, as ansible-core is for ansible-playbook.
checkup check_program(const std::string& program, const std::string& package) {
  const std::string where = found_on_path(program);
  if (where.empty())
    return problem(program, "not found on the search path", "apt install " + package);
  return ok(program, where);
}

// Only a description that asks for arm is compiled: without one, a control
// host without the engine deploys all it is given.
bool any_asks_for_arm(const settings& config) {
  for (const listed_description& listed : readable_descriptions(config, false)) {
    // An entry can come without `exp`, so the pointer is tested before it is read. One description
    // that asks for arm is enough to settle the answer.
    if (listed.exp && asks_for_arm(*listed.exp)) return true;
  }
  return false;
}

// Softens a problem to a warning while no description asks for arm, so a host without docker can
// still exit ok. Other verdicts pass through unchanged, and the remedy is kept because the checkup
// is altered in place.
checkup only_for_arm(checkup check, bool arm_asked) {
  if (check.result != result::problem || arm_asked) return check;
  check.result = result::warning;
  check.detail += "; no pending description asks for arm, and one that does is not compiled";
  return check;
}

// What a command printed, its last line, for a problem's detail.
std::string last_line(const std::string& text) {
  std::string line = text;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  // The trailing newlines had to go first, or text ending in one would give an empty last line.
  // "a\nb\n" is cut to "a\nb" here and gives "b"; text without a newline is returned whole, and
  // empty text stays empty.
  const auto newline = line.rfind('\n');
  return escape_for_display(newline == std::string::npos ? line : line.substr(newline + 1));
}

checkup check_image(const settings& config) {
  const std::string what = "compiler image";
  // Without docker on the path there is nothing to ask, so the missing program is named instead of
  // a failed command.
  if (found_on_path("docker").empty()) {
    return problem(what, "no docker to ask for " + config.compiler_image, "apt install docker.io");
  }
  std::ostringstream out, err;
  const foreground_options options = probe_options(std::chrono::seconds(20), out, err);
  const command inspect{"docker",
                        {"image", "inspect", "--format", "{{.Id}}", config.compiler_image}};
  const command_outcome outcome = run_foreground({inspect}, options, err).front();
  // How the command ended is all that counts: inspect fails when the image isn't there, and the id
  // it prints is not read.
  if (ended_well(outcome)) return ok(what, config.compiler_image);
  const std::string said = last_line(err.str());
  // Being refused by docker says nothing about whether the image exists, so this must come before
  // the problem below; otherwise an ordinary user would be told to import an image that may be
  // there.
  if (said.find("permission denied") != std::string::npos) return needs_root(what);
  return problem(
      what, "no image " + config.compiler_image + (said.empty() ? "" : " (docker: " + said + ")"),
      "docker image import ROOTFS.tar " + config.compiler_image +
          " (tests/e2e/compiler-rootfs builds such a file system)");
}

// The testbed's node list as Ansible gives it, asked once for every check
// that needs it: it may start ansible-inventory.
struct inventory_nodes {
  // Together the two fields tell three cases apart, which check_testbed_nodes turns into its
  // verdicts: `hosts` set is ok, no `hosts` with an empty `why` means there is no inventory file
  // (a warning), and no `hosts` with a reason means the file is there but gave no list (a
  // problem).
  std::optional<std::vector<std::string>> hosts;
  std::string why;  // why there are none, when the file is there
};

// The nodes the testbed knows: those its inventory lists, and those named
// by the pending and started descriptions and by the records.
std::vector<std::string> known_nodes(const settings& config, const inventory_nodes& listed) {
  // The set drops duplicates and sorts, so a node that the inventory, a description and a record
  // all name is tried once, and the result comes in name order.
  std::set<std::string> nodes;
  if (listed.hosts) nodes.insert(listed.hosts->begin(), listed.hosts->end());
  // Inside this loop `listed` is a description and hides the inventory parameter of the same name,
  // which has already been used above.
  for (const listed_description& listed : readable_descriptions(config, true)) {
    for (const node_entry& node : listed.exp->nodes) nodes.insert(node.address);
  }
  for_each_record(config, [&nodes](int, const deployment_record& record) {
    for (const node_record& node : record.nodes) nodes.insert(node.address);
  });
  return {nodes.begin(), nodes.end()};
}

// Runs `true` over ssh on each node as the operator and lists the nodes where that failed. Having
// no nodes is tested before root, so a new testbed gets ok whoever asks.
checkup check_nodes(const settings& config, const std::vector<std::string>& nodes) {
  const std::string what = "ssh to the nodes";
  if (nodes.empty()) return ok(what, "no node is known yet");
  if (::geteuid() != 0) return needs_root(what);
  std::vector<command> probes;
  for (const std::string& node : nodes) {
    // BatchMode makes ssh fail instead of asking for a password, so a missing key shows as a
    // failure at once. The 5 s connection timeout lies within the 15 s limit on the probe, so an
    // unreachable node normally ends with ssh's own error. The account and node are quoted because
    // the command is handed over as one string of shell text.
    probes.push_back(operator_command("ssh -o BatchMode=yes -o ConnectTimeout=5 " +
                                          shell_quote(config.node_account + "@" + node) + " true",
                                      config));
  }
  std::ostringstream out, err;
  foreground_options options = probe_options(std::chrono::seconds(15), out, err);
  options.fanout = config.push_fanout;
  const std::vector<command_outcome> outcomes = run_foreground(probes, options, err);
  std::vector<std::string> failed;
  // Outcomes are matched to nodes by position: probes[i] was built from nodes[i], so the two lists
  // must keep the same order and length.
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!ended_well(outcomes[i])) {
      failed.push_back(escape_for_display(nodes[i]) + " (" + recorded_end_of(outcomes[i]).text +
                       ")");
    }
  }
  if (failed.empty()) {
    return ok(what, std::to_string(nodes.size()) + " node(s) answer " + config.operator_account +
                        " without a prompt");
  }
  std::string list;
  for (const std::string& node : failed) list += (list.empty() ? "" : ", ") + node;
  return problem(what, "no answer without a prompt from " + list,
                 "runuser -l " + config.operator_account + " -c 'ssh-copy-id " +
                     config.node_account + "@NODE'");
}

// Whether the operator's ssh keeps a connection open for the next one
// (ControlMaster with ControlPersist), as ssh itself reads its settings for
// a node; advice, not a fault: without it each push opens its own.
checkup check_connections(const settings& config, const std::vector<std::string>& nodes) {
  const std::string what = "warm ssh connections";
  if (::geteuid() != 0) return needs_root(what);
  // ssh -G only prints the settings it would use and makes no connection, so a made-up name serves
  // when no node is known. The first node stands for the rest; Host blocks that match only other
  // nodes are not seen.
  const std::string node = nodes.empty() ? "node" : nodes.front();
  std::ostringstream out, err;
  const foreground_options options = probe_options(std::chrono::seconds(15), out, err);
  const command_outcome outcome =
      run_foreground(
          {operator_command("ssh -G " + shell_quote(config.node_account + "@" + node), config)},
          options, err)
          .front();
  if (!ended_well(outcome)) {
    return problem(what,
                   "ssh -G as " + config.operator_account + " failed: " + last_line(err.str()),
                   "mend the operator's ~/.ssh/config");
  }
  // ssh -G prints one "key value" pair a line with the key in lower case. Each line is split at
  // its first blank, so a value may hold blanks of its own: "controlmaster auto" sets `master` to
  // "auto". Settings that are not printed stay empty.
  std::string master, persist, path;
  std::istringstream lines(out.str());
  for (std::string line; std::getline(lines, line);) {
    const auto blank = line.find(' ');
    if (blank == std::string::npos) continue;
    const std::string key = line.substr(0, blank), value = line.substr(blank + 1);
    if (key == "controlmaster") master = value;
    if (key == "controlpersist") persist = value;
    if (key == "controlpath") path = value;
  }
  const bool masters =
      master == "auto" || master == "autoask" || master == "true" || master == "yes";
  // Connections are shared through the socket that ControlPath names, so a master setting without
  // a path, or with "none", shares nothing.
  if (!masters || path.empty() || path == "none") {
    return ok(what,
              "not set: each push opens an ssh connection of its own (ControlMaster auto, "
              "ControlPath and ControlPersist in " +
                  config.operator_account +
                  "'s ~/.ssh/config make the check before a start open the one its pushes "
                  "reuse; see the README)");
  }
  if (persist.empty() || persist == "no" || persist == "0") {
    return ok(what,
              "ControlMaster is set without ControlPersist: a connection lasts only as "
              "long as the push that opened it, and no later push reuses it");
  }
  return ok(what, "ControlMaster " + master + ", ControlPersist " + persist +
                      " s: the pushes reuse the connection the check before the start opened");
}

// The callbacks whose output ends in the summary ("PLAY RECAP") that each
// node's result is read from.
bool prints_recap(const std::string& callback) {
  // The match is exact, so short names and full collection names are both listed. A callback
  // missing from this list counts as printing no recap and makes check_summary report a problem,
  // so one that does print it has to be added here.
  for (const char* known : {"default", "ansible.builtin.default", "yaml", "community.general.yaml",
                            "debug", "ansible.posix.debug", "ansible.builtin.debug"}) {
    if (callback == known) return true;
  }
  return false;
}

// What the operator's ansible prints at the end of a playbook, asked of
// ansible itself where root can ask it as the operator; and what the last
// playbook that ended by itself left in its log.
checkup check_summary(const settings& config) {
  // Takes its answer from two sources in turn. As root, a callback that ansible-config names
  // decides the verdict at once, good or bad. Failing that, the records can still show a problem,
  // but never an ok: with nothing against it the result is skipped for an ordinary user and a
  // warning for root.
  const std::string what = "playbook summary";
  const std::string fix =
      "remove stdout_callback from the operator's ansible.cfg (or set it to "
      "default), so that each node's result can be read";
  // Why Ansible's own answer is not known, when it is not: said beside
  // what the records tell, never taken for a good answer.
  std::string unasked;
  if (::geteuid() == 0) {
    std::ostringstream out, err;
    const foreground_options options = probe_options(std::chrono::seconds(30), out, err);
    const command_outcome outcome =
        run_foreground({operator_command("ansible-config dump", config)}, options, err).front();
    std::string last;
    std::istringstream said(err.str());
    for (std::string line; std::getline(said, line);) {
      // Keeps the last line that holds more than blanks, since that is where a failing program
      // usually says why.
      if (line.find_first_not_of(" \t") != std::string::npos) last = escape_for_display(line);
    }
    // Filled in before the output is searched. If the setting is found below, the method returns
    // and this text is dropped; otherwise it goes into the final warning.
    unasked = "ansible-config dump named no stdout callback (" + recorded_end_of(outcome).text +
              (last.empty() ? "" : ": " + last) + ")";
    std::istringstream lines(out.str());
    for (std::string line; std::getline(lines, line);) {
      // The opening bracket is part of the match, so a setting whose name merely begins the same
      // way is not taken for this one.
      if (!line.starts_with("DEFAULT_STDOUT_CALLBACK(")) continue;
      // The value follows the last " = ", since the brackets before it hold where the setting came
      // from: "DEFAULT_STDOUT_CALLBACK(/etc/ansible/ansible.cfg) = yaml" gives "yaml".
      const std::string callback = line.substr(line.rfind(" = ") + 3);
      if (!prints_recap(callback)) {
        return problem(what,
                       "the operator's ansible prints with the " + quoted(callback) +
                           " callback, which ends in no PLAY RECAP: no node's playbook result "
                           "is known",
                       fix);
      }
      return ok(what, "ansible's " + callback + " output ends in a PLAY RECAP");
    }
  }
  for (const deployment_record& record : read_records(config)) {
    // Passes over records with no playbook, with one that has no exit, and those that were
    // stopped, as a playbook that was cut short has no reason to have printed a recap.
    if (!record.playbook || !record.playbook->exit || record.stopped_by) continue;
    // The first record that counts settles the matter: if it has its summary, those after it are
    // not looked at, so an old failure that was since mended is not reported.
    if (!record.no_node_summary) break;
    return problem(what,
                   "the last playbook that ended by itself (" +
                       escape_for_display(record.description) +
                       ") printed no PLAY RECAP: no node's result is known",
                   fix);
  }
  if (::geteuid() != 0) return needs_root(what);
  return warning(what, unasked + "; no playbook ended without its summary",
                 "runuser -l " + config.operator_account + " -c 'ansible-config dump'");
}

// How experimenters are told of their deployments' ends.
checkup check_notices(const settings& config) {
  const std::string what = "notices";
  const transports found = find_transports(config);
  // A refused transport comes before everything else. Only the first is shown, so another may
  // appear once that one is mended.
  if (!found.refused.empty()) {
    return problem(what, found.refused.front(),
                   "chown root: and chmod go-w " + without_trailing_slash(config.notify_dir) +
                       " and its hooks");
  }
  std::string hooks = std::to_string(found.hooks.size()) + " hook(s) in " +
                      without_trailing_slash(config.notify_dir);
  // A testbed without mail is a setup of its own: said, not a problem.
  if (!found.mail) {
    return ok(what, "no " + config.sendmail_program +
                        ", so owners get no mail (install a mail transport such as "
                        "exim4-daemon-light for it); " +
                        hooks);
  }
  return ok(what, "mail through " + config.sendmail_program + ", " + hooks);
}

checkup check_containment(const settings& config) {
  const std::string what = "process containment";
  // Another user's would be this run's, not the daemon's.
  if (::geteuid() != 0) return needs_root(what);
  // Under systemd the text is fixed and nothing is probed. Otherwise find_containment is asked
  // from this process, which is why the check wants root first.
  if (systemd_is_init()) {
    return ok(
        what,
        "systemd runs the service: its delegated cgroup, each playbook in a scope of its own");
  }
  return ok(what, "as started here: " + describe(find_containment(config.cgroup_subtree)));
}

// Whether a daemon answers on its control socket: without one nothing is
// deployed, whatever else is in order.
// The testbed's nodes as Ansible lists them: what check, nodes, when and
// drain hold names to.
checkup check_testbed_nodes(const settings& config, const inventory_nodes& listed) {
  const std::string what = "testbed nodes";
  if (listed.hosts) {
    return ok(what, std::to_string(listed.hosts->size()) + " node(s), as ansible-inventory lists " +
                        config.known_nodes_file);
  }
  if (listed.why.empty()) {
    return warning(what,
                   "there is no " + config.known_nodes_file +
                       ": no node name is checked, and doctor tries only the nodes that "
                       "descriptions and records name",
                   "list the testbed's nodes in " + config.known_nodes_file +
                       ", one name a line under a [group] line");
  }
  return problem(
      what, config.known_nodes_file + " " + listed.why,
      "mend it until ansible-inventory -i " + config.known_nodes_file + " --list lists the nodes");
}

// What systemd is told: ready once the first pass ran, and watched.
checkup check_service(const std::optional<daemon_life>& life) {
  const std::string what = "service manager";
  // With no daemon there is nothing to judge, and check_daemon already gives that verdict, so this
  // one is skipped.
  if (!life) return {what, result::skipped, "no daemon answers", ""};
  if (!systemd_is_init()) return ok(what, "not under systemd: nothing to tell it");
  // Negative values are taken as the sign of a daemon older than its package. They are tested
  // before the zeros below, which are real answers: not watched, and not ready yet.
  if (life->watchdog_usec < 0 || life->ready < 0) {
    return problem(what, "the daemon that answers is older than its package",
                   "systemctl restart nodefarmd");
  }
  if (life->watchdog_usec == 0) {
    return problem(what, "systemd does not watch nodefarmd: a hung daemon is never restarted",
                   "systemctl revert nodefarmd (its unit has WatchdogSec=5min) and "
                   "systemctl restart nodefarmd");
  }
  if (life->ready == 0) {
    return problem(what, "the daemon has not told systemd it is ready: its first pass goes on",
                   "journalctl -u nodefarmd");
  }
  // The interval comes in microseconds and is shown in whole seconds: 300000000 is printed as 300
  // s.
  return ok(what, "ready, watched every " + std::to_string(life->watchdog_usec / 1000000) + " s");
}

// The metrics a monitoring reads: written at each pass.
checkup check_metrics(const settings& config, const std::optional<daemon_life>& life,
                      std::time_t now) {
  const std::string what = "metrics";
  const std::string path = metrics_path(config);
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    // A missing file counts against a daemon that answers. Without one it is only skipped, as
    // nothing is there to write it.
    if (!life) return {what, result::skipped, "no daemon answers, and no " + path, ""};
    return problem(what, "no " + path + ": " + std::strerror(errno), "journalctl -u nodefarmd");
  }
  // The age is taken from the file's modification time against the `now` that check_setup passes
  // in. It can turn into a problem only while a daemon answers, and an age of exactly 300 s still
  // passes; with no daemon an old file is reported as ok with its age, since check_daemon reports
  // the silence.
  const std::time_t age = now - status.st_mtim.tv_sec;
  const std::string detail = path + ", written " + std::to_string(age) + " s ago";
  // A pass each 10 s, and a long one now and then: older than 5 minutes
  // is a daemon that writes them no more.
  if (life && age > 300) return problem(what, detail, "journalctl -u nodefarmd");
  return ok(what, detail);
}

// Judges what daemon_alive found, in a fixed order: a busy text first, then no answer, then an
// answer without a finished pass, and last a daemon at work.
checkup check_daemon(const settings& config, const std::optional<daemon_life>& life,
                     const std::string& busy) {
  const std::string what = "daemon";
  const std::string start_fix = "systemctl start nodefarmd";
  // A `busy` text outranks `life`, so no answer is not mistaken for no daemon. The remedy is
  // simply to run doctor again.
  if (!busy.empty()) return warning(what, busy, "nodefarm doctor");
  if (!life) {
    // A daemon that never ran here has left no state directory: a setup
    // checked before its first start is not wanting for that.
    struct stat status {};
    // Only a state directory that doesn't exist counts as a first start. If stat fails in another
    // way, or the directory is there, a daemon that doesn't answer is a problem.
    if (::stat(state_path(config).c_str(), &status) != 0 && errno == ENOENT) {
      return warning(what, "not running yet: no nodefarmd has run here", start_fix);
    }
    return problem(what, "no nodefarmd answers on " + control_socket_path(config), start_fix);
  }
  std::string detail =
      "nodefarmd pid " + std::to_string(life->pid) + " answers, last pass " +
      (life->last_pass == 0 ? std::string("not yet") : local_time(life->last_pass));
  // No pass yet while the drop directory is there: a daemon started before
  // it was made (its sandbox set up then, or waiting out a missing one)
  // may never see it; a first pass that is long is the other reason.
  struct stat status {};
  // A daemon without a pass is suspect only when the drop directory exists. If that is missing the
  // verdict here stays ok, and check_drop_dir reports the directory.
  if (life->last_pass == 0 && ::stat(config.drop_dir.c_str(), &status) == 0) {
    return warning(what,
                   detail + ", though " + without_trailing_slash(config.drop_dir) +
                       " is there: a daemon started before it was made may not see it",
                   systemd_is_init() ? "systemctl restart nodefarmd"
                                     : "restart nodefarmd (kill -TERM " +
                                           std::to_string(life->pid) + ", then start it)");
  }
  // A zero means that no pass is held. A held one is only mentioned in the detail and doesn't
  // change the verdict.
  if (life->held_since != 0)
    detail += ", a pass held by pushes since " + local_time(life->held_since);
  return ok(what, detail);
}

// Which nodes can be powered off, on or through a cycle, from the
// inventory Ansible reads: advice, never a problem.
checkup check_power(const settings& config, const inventory_nodes& listed) {
  const char* what = "power";
  // Having no inventory is reported by check_testbed_nodes, so here it is no fault. Returning
  // early also saves asking Ansible again.
  if (!listed.hosts) return ok(what, "no inventory to read power commands from");
  // Ansible is asked afresh because `listed` holds only names, while the power commands are read
  // from the inventory's JSON.
  const inventory_answer asked = ask_ansible_inventory(config, nullptr);
  const std::map<std::string, power_commands> commands = inventory_power(asked.json);
  std::size_t cycled = 0;
  // Each has_value() adds 0 or 1, so this counts the nodes that have a cycle command among those
  // with any power command.
  for (const auto& [node, known] : commands) cycled += known.cycle.has_value();
  const std::string counted =
      std::to_string(commands.size()) + " of " + std::to_string(listed.hosts->size()) +
      " node(s) have a power command, " + std::to_string(cycled) + " nodefarm_power_cycle";
  // Only a testbed with no power command at all gets the warning. If 3 of 10 nodes have one the
  // verdict is ok, and the counts in the detail show the gap.
  if (commands.empty()) {
    return warning(what, counted + ": a node that hangs stays down until someone resets it",
                   "set nodefarm_power_cycle (and _on, _off) for the nodes in the inventory");
  }
  return ok(what, counted);
}

// The operator's limits: none is fine; a file with a mistake, or one the
// daemon won't read, holds every due description back.
checkup check_limits(const settings& config) {
  const char* what = "limits";
  const limits_read read = read_limits(config);
  // A file that can't be used is tested before its mistakes, because the remedies differ: the
  // first is about owner and mode, the second about the text. An empty policy is reached only
  // after both and means that no limit is set.
  if (!read.unreadable.empty()) {
    return problem(what, read.problem(config) + ": nothing due is deployed while it is so",
                   "chown root: " + config.limits_file + " && chmod 644 " + config.limits_file);
  }
  if (!read.mistakes.empty()) {
    std::string all;
    for (const std::string& mistake : read.mistakes) all += (all.empty() ? "" : "; ") + mistake;
    return problem(what,
                   config.limits_file + ": " + all + ": nothing due is deployed while it is so",
                   "edit " + config.limits_file + " (nodefarmd(8) lists its rules)");
  }
  if (read.policy.empty()) return ok(what, "none (" + config.limits_file + " sets them)");
  return ok(what, config.limits_file);
}

}  // namespace

// Returns the checks in the order in which they are printed. The entries of a braced list are
// evaluated from left to right, so they also run one after another in that order, and a slow probe
// holds up those after it.
std::vector<checkup> check_setup(runtime& ctx) {
  const settings& config = ctx.config;
  const bool operator_there = find_account(config.operator_account).has_value();
  std::string busy;
  // The daemon is asked once and the answer shared, so that the daemon, service and metrics checks
  // all judge the same reply.
  const std::optional<daemon_life> life = daemon_alive(config, &busy);
  const bool arm_asked = any_asks_for_arm(config);
  inventory_nodes listed;
  listed.hosts = read_known_nodes(config, listed.why);
  // The list is used only by checks that act as the operator, so without the account the
  // descriptions and records are not read for it.
  const std::vector<std::string> nodes =
      operator_there ? known_nodes(config, listed) : std::vector<std::string>{};
  // Takes the check as a function so that it doesn't run at all when the account is missing; a
  // finished checkup as the argument would have been worked out before the test. `what` has to
  // repeat the name the check gives itself, so that a skipped line carries the same name.
  const auto as_operator = [&](const char* what, const std::function<checkup()>& check) {
    return operator_there ? check() : no_operator(what, config);
  };
  return {check_account(config),
          check_drop_dir(config),
          check_root_dir("inventory directory", config.inventory_dir,
                         "mkdir -p " + without_trailing_slash(config.inventory_dir)),
          check_testbed_nodes(config, listed),
          check_playbook(config),
          check_program("ansible-playbook", "ansible-core"),
          only_for_arm(check_program("docker", "docker.io"), arm_asked),
          only_for_arm(check_image(config), arm_asked),
          as_operator("ssh to the nodes", [&] { return check_nodes(config, nodes); }),
          as_operator("warm ssh connections", [&] { return check_connections(config, nodes); }),
          as_operator("playbook summary", [&] { return check_summary(config); }),
          check_notices(config),
          check_power(config, listed),
          check_limits(config),
          check_state_dir(config),
          check_containment(config),
          check_daemon(config, life, busy),
          check_service(life),
          check_metrics(config, life, ctx.now())};
}

namespace {

// These words are also the JSON form's "verdict" values, so changing one changes what programs
// reading that output see. Skipped leaves the switch for the last return, which gives each path a
// value.
std::string verdict_name(result verdict) {
  switch (verdict) {
    case result::ok:
      return "ok";
    case result::problem:
      return "problem";
    case result::warning:
      return "warning";
    case result::skipped:
      break;
  }
  return "skipped";
}

// Padded so that the checks' names line up.
std::string verdict_word(result verdict) {
  std::string word = verdict_name(verdict);
  // Eight columns hold the longest words, of seven letters, and one blank, so "ok" is followed by
  // six blanks. resize would cut a longer word, so a new verdict may need a wider column.
  word.resize(8, ' ');
  return word;
}

}  // namespace

// One line for a person to read: the padded verdict, the name, the detail and, unless the check
// passed, the remedy in brackets. A missing playbook starts "problem playbook: " and ends with
// "(fix: install -o ...)".
std::string checkup_line(const checkup& check) {
  std::string line = std::string(verdict_word(check.result)) + check.what + ": " + check.detail;
  if (check.result != result::ok && !check.fix.empty()) line += " (fix: " + check.fix + ")";
  return line;
}

// Runs all the checks before it prints anything, then returns ok unless at least one is a problem;
// warnings and skipped checks don't count.
int doctor(runtime& ctx, bool json) {
  const std::vector<checkup> checks = check_setup(ctx);
  bool all_well = true;
  for (const checkup& check : checks) all_well = all_well && check.result != result::problem;
  if (json) {
    *ctx.out << "[";
    // Writes one object a line, with the comma put before each but the first so that none trails
    // at the end. An empty remedy becomes null, which lets a reader tell it from a text.
    for (std::size_t i = 0; i < checks.size(); ++i) {
      const checkup& check = checks[i];
      *ctx.out << (i ? ",\n " : "") << "{\"check\":" << json_string(check.what)
               << ",\"verdict\":" << json_string(verdict_name(check.result))
               << ",\"detail\":" << json_string(check.detail)
               << ",\"fix\":" << (check.fix.empty() ? "null" : json_string(check.fix)) << "}";
    }
    *ctx.out << "]\n";
  } else {
    for (const checkup& check : checks) *ctx.out << checkup_line(check) << '\n';
  }
  return all_well ? companion_exit::ok : companion_exit::refused;
}

}  // namespace nodefarm
