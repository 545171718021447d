/*
 * Turns what `ansible-inventory --list` prints into host names and console commands, keeps that
 * answer as text, and reads, checks and rewrites the marks of drained nodes. The kept answer opens
 * with the identity of the inventory file it was made from, and readers take it only while that
 * identity still matches. `keep_known_nodes` writes it; `read_known_nodes` falls back to asking
 * Ansible itself, while `read_known_consoles` makes do with what is kept. Drain marks are one
 * tab-separated line each, and `update_drains` changes them by reading, editing and rewriting the
 * whole text under one lock.
 */
#include "roster.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "runner.hpp"
#include "state_dir.hpp"
#include "sys.hpp"
#include "text.hpp"

namespace nodefarm {
namespace {

// Far above any testbed: what Ansible lists beyond it is not taken.
constexpr std::size_t most_hosts = 100000;
// Applied by `unfit_mark` before a mark is made; `parse_drains` doesn't check it, so lowering it
// leaves marks already kept readable.
constexpr std::size_t longest_reason = 200;

// The result is a view into `text`, so it must not outlive the string behind it. The casts matter:
// `isspace` is undefined for a negative `char`, which a non-ASCII byte can be.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

// Empty parts are kept, and there is at least one part: "a\n" split by newline gives "a" and "",
// and an empty text gives one empty string. `parse_drains` counts on this to find five fields even
// where one is empty.
std::vector<std::string> split(std::string_view text, char by) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  while (true) {
    const std::size_t at = text.find(by, from);
    parts.emplace_back(text.substr(from, at == std::string_view::npos ? text.npos : at - from));
    if (at == std::string_view::npos) return parts;
    from = at + 1;
  }
}

// False for an empty text as well as for a sign or a space, so what passes can go to `stoll`
// without its "no conversion" exception.
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
  });
}

// Sets `gid` only on success, so a caller's starting value stands when the account is missing. A
// failed lookup and an unknown account give the same empty result. The strings in `entry` point
// into `buffer`; only the numbers may leave this function.
std::optional<uid_t> operator_uid(const settings& config, gid_t& gid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwnam_r(config.operator_account.c_str(), &entry, buffer.data(), buffer.size(), &found) !=
          0 ||
      found == nullptr) {
    return std::nullopt;
  }
  gid = entry.pw_gid;
  return entry.pw_uid;
}

}  // namespace

namespace {

// From `top` down, each group once (children may loop), as Ansible orders
// them.
std::vector<std::string> hosts_below(const nlohmann::json& list, const std::string& top) {
  std::vector<std::string> hosts;
  std::unordered_set<std::string> seen, groups_seen;
  // A stack, so the walk goes deep first: a group's own hosts, then its first child with
  // everything below that, then the next child.
  std::vector<std::string> groups{top};
  while (!groups.empty()) {
    const std::string group = std::move(groups.back());
    groups.pop_back();
    // Without this, two groups that are each other's children would keep the loop going forever.
    if (!groups_seen.insert(group).second) continue;
    const auto it = list.find(group);
    if (it == list.end() || !it->is_object()) continue;
    if (const auto members = it->find("hosts"); members != it->end() && members->is_array()) {
      for (const nlohmann::json& host : *members) {
        // The limit is tested before the name goes into `seen`. A host that several groups list
        // stays at the place where it was first met.
        if (host.is_string() && hosts.size() < most_hosts &&
            seen.insert(host.get<std::string>()).second) {
          hosts.push_back(host.get<std::string>());
        }
      }
    }
    if (const auto children = it->find("children"); children != it->end() && children->is_array()) {
      // Pushed in reverse because the last one pushed is taken first: for children [a, b], b goes
      // on the stack, then a, and a is walked before b.
      for (auto child = children->rbegin(); child != children->rend(); ++child) {
        if (child->is_string()) groups.push_back(child->get<std::string>());
      }
    }
  }
  return hosts;
}

}  // namespace

// Maps each host to its value of the variable `name`. Broken JSON gives an empty map: with these
// arguments `parse` returns a discarded value instead of throwing, and that is no object. Hosts
// whose value is an empty string, a fraction, a boolean or a list are left out.
std::map<std::string, std::string> inventory_host_vars(std::string_view json,
                                                       std::string_view name) {
  std::map<std::string, std::string> found;
  const nlohmann::json list = nlohmann::json::parse(json, nullptr, false);
  if (!list.is_object()) return found;
  const auto meta = list.find("_meta");
  if (meta == list.end() || !meta->is_object()) return found;
  const auto vars = meta->find("hostvars");
  if (vars == meta->end() || !vars->is_object()) return found;
  for (const auto& [host, values] : vars->items()) {
    if (!values.is_object()) continue;
    const auto value = values.find(std::string(name));
    if (value == values.end()) continue;
    // INI's nodefarm_x=30 reaches JSON as a number.
    if (value->is_string() && !value->get<std::string>().empty()) {
      found.emplace(host, value->get<std::string>());
    } else if (value->is_number_integer()) {
      // `dump()` writes an integer as its plain digits, so 30 is found as "30", just as a quoted
      // value would be.
      found.emplace(host, value->dump());
    }
  }
  return found;
}

// An empty result means there is no such group; a group that exists but has no hosts gives an
// empty list. "_meta" is refused by name because it is an object beside the groups, holding
// variables rather than members.
std::optional<std::vector<std::string>> inventory_group_hosts(std::string_view json,
                                                              const std::string& group) {
  const nlohmann::json list = nlohmann::json::parse(json, nullptr, false);
  if (list.is_discarded() || !list.is_object() || group == "_meta") return std::nullopt;
  const auto it = list.find(group);
  if (it == list.end() || !it->is_object()) return std::nullopt;
  return hosts_below(list, group);
}

std::optional<std::vector<std::string>> inventory_list_hosts(std::string_view json,
                                                             std::string& problem) {
  const nlohmann::json list = nlohmann::json::parse(json, nullptr, false);
  if (list.is_discarded() || !list.is_object()) {
    problem = "ansible-inventory --list gave no JSON object";
    return std::nullopt;
  }
  // From "all" down; then whatever only _meta names.
  std::vector<std::string> hosts = hosts_below(list, "all");
  std::unordered_set<std::string> seen(hosts.begin(), hosts.end());
  // Shares `seen` and the limit with the hosts already found, so the names from _meta only add to
  // the end and never reorder what the groups gave.
  const auto add = [&](const std::string& name) {
    if (hosts.size() < most_hosts && seen.insert(name).second) hosts.push_back(name);
  };
  if (const auto meta = list.find("_meta"); meta != list.end() && meta->is_object()) {
    if (const auto vars = meta->find("hostvars"); vars != meta->end() && vars->is_object()) {
      for (const auto& [host, unused] : vars->items()) add(host);
    }
  }
  return hosts;
}

// Returns "" unless one of the messages says the inventory could not be parsed, so ordinary
// warnings, such as deprecations, don't turn a good listing into a problem.
std::string inventory_complaint(std::string_view warnings) {
  // Its lines are wrapped at the terminal's width: one text again, then
  // one message per "[WARNING]:" or "ERROR!".
  std::string text;
  // Joining with single spaces lets the searches below find a phrase that was wrapped: "with ini"
  // on one line and "plugin: ..." on the next become "with ini plugin: ...".
  for (const std::string& line : split(warnings, '\n')) {
    const std::string_view part = trimmed(line);
    if (part.empty()) continue;
    if (!text.empty()) text += ' ';
    text += part;
  }
  std::vector<std::string> messages;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t warning = text.find("[WARNING]:", at);
    const std::size_t error = text.find("ERROR!", at);
    // `npos` is the largest value of its type, so `min` picks the marker that is there when the
    // other is missing, and gives `npos` only when both are.
    const std::size_t start = std::min(warning, error);
    if (start == std::string::npos) break;
    // 10 and 6 are the lengths of "[WARNING]:" and "ERROR!". The message runs from there to the
    // next marker of either kind, or to the end of the text.
    const std::size_t body = start + (start == warning ? 10 : 6);
    const std::size_t next = std::min(text.find("[WARNING]:", body), text.find("ERROR!", body));
    std::string message(trimmed(std::string_view(text).substr(
        body, next == std::string::npos ? std::string::npos : next - body)));
    if (message.starts_with("* ")) message.erase(0, 2);
    messages.push_back(std::move(message));
    at = next == std::string::npos ? text.size() : next;
  }
  const bool unread = std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
    return m.starts_with("Unable to parse") || m.starts_with("No inventory was parsed");
  });
  if (!unread) return "";
  // The plugin's reason for the file's own form says most: the INI
  // plugin's, else the first reason given.
  for (const char* plugin : {"with ini plugin: ", "with yaml plugin: ", "plugin: "}) {
    for (const std::string& message : messages) {
      if (const std::size_t at = message.find(plugin); at != std::string::npos) {
        return message.substr(at + std::strlen(plugin));
      }
    }
  }
  // `messages` can't be empty here, since `unread` needed one of them to match.
  return messages.front();
}

// Either `hosts` is filled or `problem` says why not, worded to follow the inventory's name. The
// checks below go from the outside in: not started, out of time, not parsed, failed, no JSON
// object.
inventory_answer ask_ansible_inventory(const settings& config, const containment* contain) {
  inventory_answer answer;
  // As the daemon does, root asks as the operator account, whose Ansible
  // settings are the ones deployments run with; anyone else as themself.
  // Never root itself: Ansible as root would obey an ansible.cfg of the
  // directory it was started in, which another account may have put there.
  gid_t gid = 0;
  const bool as_root = ::geteuid() == 0;
  // Only whether the account exists matters here; the `gid` it fills in is not used further.
  if (as_root && !operator_uid(config, gid)) {
    answer.problem = "cannot be listed: there is no operator account " + config.operator_account +
                     " to ask Ansible as (root does not run it itself)";
    return answer;
  }
  // For the operator the command is one string, so the path is quoted to stay one word. In the
  // other form the arguments are separate already, and quotes would become part of the file name.
  const command ask =
      as_root
          ? operator_command(
                "ansible-inventory -i " + shell_quote(config.known_nodes_file) + " --list", config)
          : command{"ansible-inventory", {"-i", config.known_nodes_file, "--list"}};
  std::ostringstream out, err;
  foreground_options options;
  options.time_limit = config.known_nodes_time_limit;
  options.kill_grace = std::chrono::seconds(2);
  options.out = &out;
  options.err = &err;
  options.even_when_stopping = true;
  options.contain = contain;
  options.cage_name = "inventory";
  // Its own (empty) input: Ansible refuses a standard input that another
  // command (ssh) has made non-blocking, as a shared one may be.
  options.input = std::string();
  // What `run_foreground` writes here is dropped; `started` below decides, and `problem` carries
  // the message.
  std::ostringstream unstarted;
  const command_outcome outcome = run_foreground({ask}, options, unstarted).front();
  if (!outcome.started) {
    answer.problem = "cannot be listed: ansible-inventory could not be started";
    return answer;
  }
  if (outcome.timed_out) {
    answer.problem = "cannot be listed: ansible-inventory gave no answer within " +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                        config.known_nodes_time_limit)
                                        .count()) +
                     " s";
    return answer;
  }
  // Comes before the exit status because Ansible can warn that it parsed nothing and still exit
  // with 0, which would otherwise pass for an inventory without hosts.
  const std::string complaint = inventory_complaint(err.str());
  if (!complaint.empty()) {
    answer.problem = "cannot be read by Ansible: " + complaint;
    return answer;
  }
  // `WEXITSTATUS` means something only after a normal exit, so `WIFEXITED` is asked first; an end
  // by a signal counts as a failure too.
  if (!WIFEXITED(outcome.wait_status) || WEXITSTATUS(outcome.wait_status) != 0) {
    const std::vector<std::string> lines = split(err.str(), '\n');
    std::string last;
    // Keeps the last line that isn't blank, which leaves out the empty part after the final
    // newline.
    for (const std::string& line : lines) {
      if (!trimmed(line).empty()) last = std::string(trimmed(line));
    }
    answer.problem = "cannot be listed: ansible-inventory failed" +
                     (last.empty() ? std::string() : ": " + escape_for_display(last));
    return answer;
  }
  std::string problem;
  answer.hosts = inventory_list_hosts(out.str(), problem);
  if (!answer.hosts) answer.problem = "cannot be listed: " + problem;
  answer.json = out.str();
  answer.consoles = inventory_host_vars(answer.json, "nodefarm_console");
  return answer;
}

namespace {

// `known_nodes_text` writes these prefixes and `kept_answer` looks for them. A changed
// `identity_key` makes every kept text count as outdated, while a change to another key would
// leave its old lines silently ignored under an identity that still matches.
constexpr std::string_view identity_key = "inventory: ";
constexpr std::string_view problem_key = "problem: ";
constexpr std::string_view host_key = "host: ";
constexpr std::string_view console_key = "console: ";

// `stat` follows a symbolic link, so the identity is that of the file it leads to. On failure
// `errno` is left as `stat` set it, and `read_known_nodes` reads it; nothing that may change it
// should come in between.
std::optional<std::string> inventory_identity(const settings& config) {
  struct stat status {};
  if (::stat(config.known_nodes_file.c_str(), &status) != 0) return std::nullopt;
  return file_identity(status);
}

}  // namespace

// One item a line: the identity, then either a single "problem: " line or the "host: " lines in
// their order followed by the "console: " lines. Escaping control characters keeps a name or
// message from breaking into a second line.
std::string known_nodes_text(const std::string& identity, const inventory_answer& answer) {
  std::string text = std::string(identity_key) + identity + "\n";
  if (!answer.hosts) {
    text += std::string(problem_key) + escape_controls(answer.problem) + "\n";
    return text;
  }
  for (const std::string& host : *answer.hosts) {
    text += std::string(host_key) + escape_controls(host) + "\n";
  }
  // A command is kept as it is, or not at all: one escaped would run
  // otherwise than written.
  for (const auto& [host, line] : answer.consoles) {
    // A tab is refused by itself because it separates the host from its command in the line
    // written below.
    const auto plain = [](const std::string& text) {
      return text.find('\t') == std::string::npos && escape_controls(text) == text;
    };
    if (plain(host) && plain(line)) text += std::string(console_key) + host + "\t" + line + "\n";
  }
  return text;
}

// An empty result means the text belongs to another inventory file or state of it. A kept problem
// is a full answer, so an inventory Ansible can't read isn't asked about again until its identity
// changes.
std::optional<inventory_answer> kept_answer(std::string_view text, const std::string& identity) {
  const std::vector<std::string> lines = split(text, '\n');
  if (lines.empty() || lines.front() != std::string(identity_key) + identity) return std::nullopt;
  inventory_answer answer;
  // Starts as an empty list, so that an inventory without hosts stays different from one with a
  // problem, where the list is taken away again.
  answer.hosts.emplace();
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.starts_with(problem_key)) {
      answer.hosts.reset();
      answer.problem = line.substr(problem_key.size());
      return answer;
    }
    if (line.starts_with(host_key)) answer.hosts->push_back(line.substr(host_key.size()));
    if (line.starts_with(console_key)) {
      // The first tab ends the host; later ones would belong to the command. In "console:
      // n1\tconnect n1" the key takes 9 characters and the tab is at 11, so the host is the 2
      // characters "n1".
      const std::size_t tab = line.find('\t', console_key.size());
      if (tab != std::string::npos) {
        answer.consoles.emplace(line.substr(console_key.size(), tab - console_key.size()),
                                line.substr(tab + 1));
      }
    }
  }
  return answer;
}

bool keep_known_nodes(const settings& config, const containment* contain) {
  const std::optional<std::string> identity = inventory_identity(config);
  // With no inventory to look at, an old answer must go too; finding none to remove counts as
  // success.
  if (!identity) return remove_kept(config, kept_file::known_nodes) || errno == ENOENT;
  const inventory_answer answer = ask_ansible_inventory(config, contain);
  // Read again: an inventory that changed while Ansible read it is asked
  // again at the next pass.
  if (inventory_identity(config) != identity) return true;
  // Taken only once Ansible has answered, so that nobody waits for the lock as long as a slow
  // inventory takes.
  const unique_fd lock = lock_kept(config, kept_file::known_nodes);
  return write_kept(config, kept_file::known_nodes, known_nodes_text(*identity, answer));
}

// Never runs Ansible: with no inventory, no kept answer, an outdated one or a kept problem, the
// map is empty.
std::map<std::string, std::string> read_known_consoles(const settings& config) {
  const std::optional<std::string> identity = inventory_identity(config);
  if (!identity) return {};
  const std::optional<std::string> kept = read_kept(config, kept_file::known_nodes);
  if (!kept) return {};
  const std::optional<inventory_answer> answer = kept_answer(*kept, *identity);
  return answer ? answer->consoles : std::map<std::string, std::string>{};
}

bool known_nodes_stale(const settings& config) {
  const std::optional<std::string> identity = inventory_identity(config);
  const std::optional<std::string> kept = read_kept(config, kept_file::known_nodes);
  // Without an inventory, a leftover answer is what makes it stale, and `keep_known_nodes` then
  // removes it; with neither there is nothing to do.
  if (!identity) return kept.has_value();
  return !kept || !kept_answer(*kept, *identity);
}

// When the inventory file doesn't exist, the result is empty and `problem` is left as it was,
// which lets a caller tell "no inventory" from one that can't be read. An answer fetched here is
// used but not kept.
std::optional<std::vector<std::string>> read_known_nodes(const settings& config,
                                                         std::string& problem) {
  const std::optional<std::string> identity = inventory_identity(config);
  if (!identity) {
    if (errno != ENOENT) problem = std::string("could not be read (") + std::strerror(errno) + ")";
    return std::nullopt;
  }
  std::optional<inventory_answer> answer;
  if (const std::optional<std::string> kept = read_kept(config, kept_file::known_nodes)) {
    answer = kept_answer(*kept, *identity);
  }
  // Not kept yet for this very file (no daemon, or it has not looked
  // since the file changed): Ansible is asked now.
  if (!answer) answer = ask_ansible_inventory(config, nullptr);
  if (!answer->hosts) problem = answer->problem;
  return answer->hosts;
}

// Tries the spellings from surest to least sure: the same name apart from case, then a look-alike,
// then a single name one edit away. An exact match is returned by the first step.
std::optional<std::string> nearest_node(const std::string& node,
                                        const std::vector<std::string>& known) {
  const auto lowered = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  const std::string folded = lowered(node);
  for (const std::string& candidate : known) {
    if (lowered(candidate) == folded) return candidate;
  }
  // Of the names one edit away, one whose only difference is a character
  // that looks like another ("nodeB" for "node8"); else the one such name.
  const auto look_alike = [](char a, char b) {
    // Written in lower case to match the lowered characters, and each pair is tried both ways
    // round, so "b8" covers 8 typed for B as well as B for 8.
    static constexpr std::string_view pairs[] = {"b8", "o0", "l1", "i1", "s5",
                                                 "z2", "g6", "g9", "q9", "t7"};
    a = static_cast<char>(std::tolower(static_cast<unsigned char>(a)));
    b = static_cast<char>(std::tolower(static_cast<unsigned char>(b)));
    return std::any_of(std::begin(pairs), std::end(pairs), [a, b](std::string_view pair) {
      return (pair[0] == a && pair[1] == b) || (pair[0] == b && pair[1] == a);
    });
  };
  std::vector<const std::string*> near;
  for (const std::string& candidate : known) {
    if (!one_edit_apart(node, candidate)) continue;
    if (candidate.size() == node.size()) {
      // The lengths are equal and the names are not, or the loop above would have returned, so
      // `mismatch` stops at a real character in both.
      const auto differ = std::mismatch(node.begin(), node.end(), candidate.begin());
      if (look_alike(*differ.first, *differ.second)) return candidate;
    }
    near.push_back(&candidate);
  }
  // Two or more candidates give no suggestion: for "node3" with "node1" and "node2" known, either
  // would be a guess.
  if (near.size() == 1) return *near.front();
  return std::nullopt;
}

// A line is node, start, end or "-", who set it, and reason. Lines that don't fit are skipped, not
// reported, and since `update_drains` writes back only what was parsed, they are gone after the
// next change.
std::vector<drain_mark> parse_drains(std::string_view text) {
  std::vector<drain_mark> marks;
  for (const std::string& line : split(text, '\n')) {
    const std::vector<std::string> fields = split(line, '\t');
    // At most 18 digits keeps `stoll` from throwing: the largest such number is just under 10^18,
    // and a 64-bit integer holds about 9.2 * 10^18.
    if (fields.size() != 5 || fields[0].empty() || !all_digits(fields[1]) ||
        fields[1].size() > 18 ||
        (fields[2] != "-" && (!all_digits(fields[2]) || fields[2].size() > 18))) {
      continue;
    }
    drain_mark mark{fields[0], static_cast<std::time_t>(std::stoll(fields[1])), std::nullopt,
                    fields[3], fields[4]};
    if (fields[2] != "-") mark.until = static_cast<std::time_t>(std::stoll(fields[2]));
    marks.push_back(std::move(mark));
  }
  return marks;
}

// The counterpart of `parse_drains`: a mark from 100 with no end becomes "n7\t100\t-\tops\tbad
// disk". A tab or newline inside a field would upset the count of five; `unfit_mark` refuses both
// in the node and the reason.
std::string drains_text(const std::vector<drain_mark>& marks) {
  std::string text;
  for (const drain_mark& mark : marks) {
    text += mark.node + "\t" + std::to_string(mark.since) + "\t" +
            (mark.until ? std::to_string(*mark.until) : std::string("-")) + "\t" + mark.by + "\t" +
            mark.reason + "\n";
  }
  return text;
}

// Returns the message to show, or nothing when the mark may be made.
std::optional<std::string> unfit_mark(const std::string& node, const std::string& reason) {
  const auto has_control = [](const std::string& text) {
    // The cast keeps bytes from 0x80 up, as in UTF-8 letters, from counting as negative and so as
    // below 0x20.
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  };
  if (node.empty() || node.size() > 255 || has_control(node) || node.find(' ') != node.npos) {
    return "a node name is one word of at most 255 characters, with no control character";
  }
  if (trimmed(reason).empty()) return "--reason must say why the node is out of service";
  if (reason.size() > longest_reason || has_control(reason)) {
    return "a reason is one line of at most " + std::to_string(longest_reason) + " characters";
  }
  return std::nullopt;
}

std::vector<drain_mark> read_drains(const settings& config) {
  return parse_drains(read_kept(config, kept_file::drain_marks).value_or(""));
}

bool make_drains_dir(const settings& config) {
  // Root's alone where there is no operator account (yet).
  gid_t gid = 0;
  // Where the account is missing, `gid` keeps its 0 from above, so owner and group both fall back
  // to root.
  const uid_t uid = operator_uid(config, gid).value_or(0);
  return static_cast<bool>(make_subdir(config, state_subdir::drains, 0755, std::pair{uid, gid}));
}

// `change` edits the marks in place while the lock is held, and the lock lasts until the return,
// after the write. `error` is set only when the result is false.
bool update_drains(const settings& config,
                   const std::function<void(std::vector<drain_mark>&)>& change,
                   std::string& error) {
  // One change at a time: each reads the marks the one before wrote.
  const unique_fd lock = lock_kept(config, kept_file::drain_marks);
  if (!lock) {
    error = subdir_path(config, state_subdir::drains) + "/: " + std::strerror(errno);
    return false;
  }
  std::vector<drain_mark> marks = read_drains(config);
  change(marks);
  if (!write_kept(config, kept_file::drain_marks, drains_text(marks))) {
    error = kept_path(config, kept_file::drain_marks) + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Returns the first match in the order of `marks`, or null. The pointer leads into the caller's
// vector and is good only until that changes.
const drain_mark* drained_during(const std::vector<drain_mark>& marks, const std::string& node,
                                 std::time_t from, std::time_t to) {
  for (const drain_mark& mark : marks) {
    // Both spans leave out their end: a mark from 100 until 200 meets 150 to 250, but not 200 to
    // 300 or 50 to 100. A mark without an end covers everything after its start.
    if (mark.node == node && mark.since < to && (!mark.until || from < *mark.until)) return &mark;
  }
  return nullptr;
}

}  // namespace nodefarm
