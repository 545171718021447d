/*
 * Reads the known nodes from an INI-style inventory, suggests the node a mistyped name may have
 * meant, and keeps the marks of nodes out of service. read_known_nodes passes the file's text to
 * inventory_hosts, which spreads host ranges into single names. The marks are stored as lines of
 * five fields parted by tabs; update_drains reads, changes and rewrites the whole list under a
 * lock, and drained_during searches it for a span of time. Nothing is escaped on writing, so node
 * and reason must be ones that unfit_mark accepts.
 */
#include "roster.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "state_dir.hpp"
#include "sys.hpp"
#include "text.hpp"

namespace nodefarm {
namespace {

constexpr std::size_t inventory_size_limit = 4 * 1024 * 1024;
// Far above any testbed: a range that would spread wider is taken as it is.
constexpr std::size_t most_hosts = 100000;
constexpr std::size_t longest_reason = 200;

// The result is a view into the caller's text and lives no longer than that text. The casts matter
// because isspace is undefined for negative values.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

// Empty parts are kept, so "a::b" gives three parts and an empty text gives one. The callers that
// count fields rely on this.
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

// An empty text is refused, so what passes can go to stoll, provided its length is bounded as
// well.
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
  });
}

// The values of one range, "01:03" or "a:c" with an optional ":STEP"; none
// when it is no range.
std::vector<std::string> range_values(std::string_view range) {
  const std::vector<std::string> parts = split(range, ':');
  if (parts.size() != 2 && parts.size() != 3) return {};
  long long step = 1;
  if (parts.size() == 3) {
    // Six digits at most, so that the step also fits the int used for letters.
    if (!all_digits(parts[2]) || parts[2].size() > 6) return {};
    step = std::stoll(parts[2]);
    // A step of 0 would never reach the end of the range.
    if (step < 1) return {};
  }
  std::vector<std::string> values;
  // Nine digits at most keep stoll from throwing.
  if (all_digits(parts[0]) && all_digits(parts[1]) && parts[0].size() <= 9 &&
      parts[1].size() <= 9) {
    // A leading zero gives every value the first one's width.
    const std::size_t width = parts[0].size() > 1 && parts[0][0] == '0' ? parts[0].size() : 0;
    // Both ends are included: "08:10" gives 08, 09 and 10, and "1:6:2" gives 1, 3 and 5. A range
    // that runs backwards gives nothing, and the caller then keeps the pattern as written.
    for (long long i = std::stoll(parts[0]); i <= std::stoll(parts[1]); i += step) {
      std::string value = std::to_string(i);
      if (value.size() < width) value.insert(0, width - value.size(), '0');
      values.push_back(std::move(value));
      if (values.size() > most_hosts) return {};
    }
  } else if (parts[0].size() == 1 && parts[1].size() == 1 &&
             std::isalpha(static_cast<unsigned char>(parts[0][0])) &&
             std::isalpha(static_cast<unsigned char>(parts[1][0]))) {
    // Letters go by character code, both ends included: "a:e:2" gives a, c and e.
    for (int c = parts[0][0]; c <= parts[1][0]; c += static_cast<int>(step)) {
      values.emplace_back(1, static_cast<char>(c));
    }
  }
  return values;
}

// A host pattern with its ranges spread out.
void spread(const std::string& pattern, std::vector<std::string>& out) {
  const std::size_t open = pattern.find('[');
  // Without a '[' this is npos too, so the one test below covers both missing brackets.
  const std::size_t close = open == std::string::npos ? open : pattern.find(']', open);
  if (close == std::string::npos) {
    out.push_back(pattern);
    return;
  }
  const std::vector<std::string> values = range_values(pattern.substr(open + 1, close - open - 1));
  if (values.empty()) {
    out.push_back(pattern);
    return;
  }
  for (const std::string& value : values) {
    if (out.size() > most_hosts) return;
    // Only the first range is replaced here and the call spreads the rest: "n[1:2][a:b]" gives
    // n1a, n1b, n2a, n2b. The recursion ends because each replacement takes away a '[' and the
    // values hold none.
    spread(pattern.substr(0, open) + value + pattern.substr(close + 1), out);
  }
}

// A host word without its ":PORT" (an IPv6 address has more colons).
std::string without_port(const std::string& word) {
  // "node1:2222" becomes "node1". A range such as "n[1:3]" has a single colon too, but "3]" is not
  // all digits, so it is left whole.
  const std::size_t colon = word.find(':');
  if (colon == std::string::npos || word.find(':', colon + 1) != std::string::npos) return word;
  return all_digits(std::string_view(word).substr(colon + 1)) ? word.substr(0, colon) : word;
}

// `gid` is written only when the account is found. An account that doesn't exist is not an error
// for getpwnam_r, which returns 0 with a null result, hence the second test.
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

// Gives each host once, in the order of first appearance. `problem` is set only when the text is
// refused, so the caller must pass it in empty to tell that from a text without hosts.
std::vector<std::string> inventory_hosts(std::string_view text, std::string& problem) {
  std::vector<std::string> hosts;
  std::unordered_set<std::string> seen;
  bool in_hosts = true;  // the hosts before any group are "ungrouped"
  bool first = true;
  for (const std::string& raw : split(text, '\n')) {
    std::string_view line = trimmed(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    // Only the first line that is neither blank nor a comment is tested: one ending in ':' with no
    // '=' or '[', such as "all:", marks the text as YAML.
    if (first && line.back() == ':' && line.find('=') == std::string_view::npos &&
        line.find('[') == std::string_view::npos) {
      problem = "is in YAML form, which nodefarm does not read";
      return {};
    }
    first = false;
    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      const std::string_view group = line.substr(1, close == line.npos ? line.npos : close - 1);
      // Lines under "[web:vars]" are settings and those under "[web:children]" are group names, so
      // they are skipped until the next header.
      in_hosts = group.find(':') == std::string_view::npos;  // not :vars, not :children
      continue;
    }
    if (!in_hosts) continue;
    // What follows the first blank on a host's line is its variables, which are dropped.
    const std::size_t end = line.find_first_of(" \t");
    const std::string word = without_port(std::string(line.substr(0, end)));
    std::vector<std::string> spread_out;
    spread(word, spread_out);
    for (std::string& host : spread_out) {
      if (hosts.size() >= most_hosts) return hosts;
      if (seen.insert(host).second) hosts.push_back(std::move(host));
    }
  }
  return hosts;
}

std::optional<std::vector<std::string>> read_known_nodes(const settings& config,
                                                         std::string& problem) {
  const std::optional<std::string> text =
      read_small_file(AT_FDCWD, config.known_nodes_file, inventory_size_limit);
  if (!text) {
    // A missing file leaves `problem` empty, so the caller can tell having no inventory from
    // having one that can't be read.
    if (errno != ENOENT) problem = std::string("could not be read (") + std::strerror(errno) + ")";
    return std::nullopt;
  }
  std::vector<std::string> hosts = inventory_hosts(*text, problem);
  if (!problem.empty()) return std::nullopt;
  return hosts;
}

std::optional<std::string> nearest_node(const std::string& node,
                                        const std::vector<std::string>& known) {
  const auto lowered = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  const std::string folded = lowered(node);
  // A name that differs only in case wins over the guesses below: "Node8" finds "node8".
  for (const std::string& candidate : known) {
    if (lowered(candidate) == folded) return candidate;
  }
  // Of the names one edit away, one whose only difference is a character
  // that looks like another ("nodeB" for "node8"); else the one such name.
  const auto look_alike = [](char a, char b) {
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
      // Equal names were returned above, so with equal lengths mismatch stops at a real character
      // and both iterators can be read.
      const auto differ = std::mismatch(node.begin(), node.end(), candidate.begin());
      if (look_alike(*differ.first, *differ.second)) return candidate;
    }
    near.push_back(&candidate);
  }
  // Several equally near names give no suggestion: "node3" with node1 and node2 known could mean
  // either.
  if (near.size() == 1) return *near.front();
  return std::nullopt;
}

// The fields are node, start, end or "-" for no end yet, who set the mark, and the reason. A line
// that doesn't fit is skipped, as is the empty part after the last line break. Eighteen digits at
// most keep stoll in range.
std::vector<drain_mark> parse_drains(std::string_view text) {
  std::vector<drain_mark> marks;
  for (const std::string& line : split(text, '\n')) {
    const std::vector<std::string> fields = split(line, '\t');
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

std::string drains_text(const std::vector<drain_mark>& marks) {
  std::string text;
  for (const drain_mark& mark : marks) {
    text += mark.node + "\t" + std::to_string(mark.since) + "\t" +
            (mark.until ? std::to_string(*mark.until) : std::string("-")) + "\t" + mark.by + "\t" +
            mark.reason + "\n";
  }
  return text;
}

std::optional<std::string> unfit_mark(const std::string& node, const std::string& reason) {
  // Tab and line break, which part the fields and lines of the stored marks, count as control
  // characters. The cast keeps bytes above 0x7f, as in UTF-8 text, from comparing as negative and
  // being refused.
  const auto has_control = [](const std::string& text) {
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
  // Without the account `gid` keeps its 0, since operator_uid leaves it untouched.
  const uid_t uid = operator_uid(config, gid).value_or(0);
  return static_cast<bool>(make_subdir(config, state_subdir::drains, 0755, std::pair{uid, gid}));
}

bool update_drains(const settings& config,
                   const std::function<void(std::vector<drain_mark>&)>& change,
                   std::string& error) {
  // One change at a time: each reads the marks the one before wrote.
  const unique_fd lock = lock_kept(config, kept_file::drain_marks);
  if (!lock) {
    error = subdir_path(config, state_subdir::drains) + "/: " + std::strerror(errno);
    return false;
  }
  // Read only once the lock is held, which lasts until the return. Marks read earlier could be out
  // of date, and writing them back would undo another's change.
  std::vector<drain_mark> marks = read_drains(config);
  change(marks);
  if (!write_kept(config, kept_file::drain_marks, drains_text(marks))) {
    error = kept_path(config, kept_file::drain_marks) + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Finds the first mark that overlaps the span; touching ends don't count. For 100 to 200, a mark
// that ends at 100 or starts at 200 is passed over, and one since 150 without an end matches. The
// pointer leads into `marks` and is good only while that vector is unchanged.
const drain_mark* drained_during(const std::vector<drain_mark>& marks, const std::string& node,
                                 std::time_t from, std::time_t to) {
  for (const drain_mark& mark : marks) {
    if (mark.node == node && mark.since < to && (!mark.until || from < *mark.until)) return &mark;
  }
  return nullptr;
}

}  // namespace nodefarm
