#include "experiment.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <ostream>
#include <unordered_map>

#include "report.hpp"
#include "sys.hpp"
#include "text.hpp"

namespace nodefarm {
namespace {

// The value of a scalar line: the format puts one blank after the colon,
// and that first character is dropped whatever it is.
std::string scalar_value(std::string_view raw) {
  return raw.empty() ? std::string() : std::string(raw.substr(1));
}

// Each address's row in exp.nodes: looked for along the rows while they are
// few (most lists name a handful of nodes, and a pass reads every pending
// description), through an index once they are many, so that a list of
// 16,000 nodes costs as many lookups, not their square.
struct node_rows {
  static constexpr std::size_t few = 32;
  std::unordered_map<std::string, std::size_t> index;  // empty while few

  std::optional<std::size_t> find(const experiment& exp, std::string_view address) {
    if (index.empty() && exp.nodes.size() > few) {
      for (std::size_t i = 0; i < exp.nodes.size(); ++i) index.emplace(exp.nodes[i].address, i);
    }
    if (index.empty()) {
      for (std::size_t i = 0; i < exp.nodes.size(); ++i) {
        if (exp.nodes[i].address == address) return i;
      }
      return std::nullopt;
    }
    const auto row = index.find(std::string(address));
    if (row == index.end()) return std::nullopt;
    return row->second;
  }
  void added(const experiment& exp) {
    if (!index.empty()) index.emplace(exp.nodes.back().address, exp.nodes.size() - 1);
  }
};

void add_node_item(std::string_view item, experiment& exp, node_rows& rows) {
  const auto first = item.find_first_not_of('@');
  item.remove_prefix(first == std::string_view::npos ? item.size() : first);
  const auto at = item.find('@');
  const std::string_view line = item.substr(0, at);
  std::string_view address;
  if (at != std::string_view::npos) {
    address = item.substr(at + 1);
    address = address.substr(0, address.find('@'));
  }
  // An item without an address still makes a row (with an empty address),
  // so that the checks can name the mistake instead of losing the node.
  if (const std::optional<std::size_t> row = rows.find(exp, address)) {
    exp.nodes[*row].config_lines.emplace_back(line);
    return;
  }
  exp.nodes.push_back(node_entry{std::string(address), {std::string(line)}});
  rows.added(exp);
}

void add_node_list(std::string_view raw, experiment& exp) {
  node_rows rows;
  const std::vector<std::string_view> items = node_list_items(raw);
  // Every pending description of every pass is read so: one allocation for
  // its rows, not one per doubling. Only for its first list: reserving
  // exactly at each of many lines would copy the rows at each.
  if (exp.nodes.empty()) exp.nodes.reserve(items.size());
  for (const std::string_view item : items) add_node_item(item, exp, rows);
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool only_chars(std::string_view text, std::string_view extra) {
  for (char c : text) {
    if (!is_ascii_alnum(c) && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool is_plain_name(std::string_view name) {
  return !name.empty() && only_chars(name, "._-");
}

// A path that stays inside the directory it is joined to.
bool is_plain_relative_path(std::string_view path) {
  while (true) {
    const auto slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    if (!is_plain_name(name) || name == "." || name == "..") return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

bool is_plain_address(std::string_view address) {
  return !address.empty() && address.front() != '-' && only_chars(address, "._:-");
}

// Ansible reads "host:port" in an inventory line, while ssh takes the whole
// text as a host name: only an IPv6 address may hold a colon.
bool colon_is_allowed(const std::string& address) {
  in6_addr parsed{};
  return address.find(':') == std::string::npos ||
         ::inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

// Why Ansible would not read the inventory line of `address` as that one
// host with its ansible_user: a colon at the end starts a port for it, and
// a host named as a group of the inventory loses its variables to the
// group (or shares its name with it).
std::optional<std::string> inventory_misreads(const std::string& address,
                                              std::optional<std::int64_t> exp_id) {
  if (address.ends_with(':')) {
    return "an IPv6 address must not end in \"::\" (Ansible reads the last colon as the start of "
           "a port and cannot read the inventory); write its last group, as in 2001:db8::0";
  }
  if (address == "all" || address == "ungrouped" ||
      (exp_id && address.starts_with("exp_") && address == group_name(*exp_id))) {
    return "a node may not be named as a group of its inventory (Ansible would take it for the "
           "group, and the node would lose its ansible_user)";
  }
  return std::nullopt;
}

std::optional<std::string> duration_problem(std::string_view time) {
  const duration_parts parts = split_duration(time);
  if (!parts.minutes) return "has no colon between hours and minutes";
  if (parts.minutes->empty()) return "has nothing after its colon";
  const std::int64_t seconds = duration_seconds(parts);
  if (seconds < std::numeric_limits<std::int32_t>::min() ||
      seconds > std::numeric_limits<std::int32_t>::max()) {
    return "gives a number of seconds outside the signed 32-bit range";
  }
  return std::nullopt;
}

constexpr std::size_t name_max = 255;  // NAME_MAX of Linux file systems

const char* const plain_path_rule =
    "must be a relative path of names made of ASCII letters, digits and . - _ "
    "separated by single /, with no . or .. name";

}  // namespace

std::vector<std::string_view> node_list_items(std::string_view raw) {
  std::vector<std::string_view> items;
  if (raw.size() < 2) return items;
  std::string_view list = raw.substr(2);  // the blank after the colon and '['
  list = list.substr(0, list.find(']'));
  items.reserve(static_cast<std::size_t>(std::count(list.begin(), list.end(), ',')) + 1);
  bool first = true;
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    if (item.empty()) continue;
    if (!first && item.front() == ' ') item.remove_prefix(1);
    first = false;
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

std::int64_t leading_integer(std::string_view text) {
  constexpr std::int64_t limit = 1'000'000'000'000'000;
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = std::min(limit, value * 10 + (text[i] - '0'));
  }
  return negative ? -value : value;
}

duration_parts split_duration(std::string_view time) {
  const auto start = time.find_first_not_of(':');
  time.remove_prefix(start == std::string_view::npos ? time.size() : start);
  const auto colon = time.find(':');
  if (colon == std::string_view::npos) return duration_parts{time, std::nullopt};
  return duration_parts{time.substr(0, colon), time.substr(colon + 1)};
}

std::int64_t duration_seconds(const duration_parts& parts) {
  return leading_integer(parts.hours) * 3600 + leading_integer(parts.minutes.value_or("")) * 60;
}

std::int64_t process_time(const experiment& exp) {
  const std::string time = exp.time.value_or("");
  return duration_seconds(split_duration(time));
}

std::optional<keyed_line> split_line(std::string_view line) {
  const auto start = line.find_first_not_of(':');
  if (start == std::string_view::npos) return std::nullopt;
  line.remove_prefix(start);
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view raw = line.substr(colon + 1);
  return keyed_line{line.substr(0, colon), raw.substr(0, raw.find('\n'))};
}

void process_line(std::string_view line, experiment& exp) {
  const std::optional<keyed_line> split = split_line(line);
  if (!split) return;
  const std::string_view key = split->key;
  const std::string_view raw = split->raw;

  if (key == "date") {
    exp.date = scalar_value(raw);
  } else if (key == "name") {
    exp.name = scalar_value(raw);
  } else if (key == "dir") {
    exp.dir = scalar_value(raw);
  } else if (key == "arch") {
    exp.arch = scalar_value(raw);
  } else if (key == "time") {
    exp.time = scalar_value(raw);
  } else if (key == "file") {
    exp.file = scalar_value(raw);
  } else if (key == "exp_id") {
    exp.exp_id = leading_integer(scalar_value(raw));
  } else if (key == "nodes") {
    add_node_list(raw, exp);
  } else if (key == "retries") {
    exp.retries = scalar_value(raw);
  } else if (key == "notify") {
    exp.notify = scalar_value(raw);
  } else if (key == "keep") {
    exp.keep = scalar_value(raw);
  }
}

experiment parse_description(std::string_view text) {
  experiment exp;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    const auto length = newline == std::string_view::npos ? text.size() : newline + 1;
    process_line(text.substr(0, length), exp);
    text.remove_prefix(length);
  }
  return exp;
}

description_read read_description(int dir_fd, const std::string& name, std::size_t limit) {
  description_read result;
  const auto fail = [&result](const char* why) {
    result.reason = why;
    return std::move(result);
  };
  // The listing may be stale: whatever now stands under the name could be a
  // link to a file outside the drop directory, or a FIFO that would block
  // the pass for ever.
  const unique_fd fd(
      ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return fail(std::strerror(errno));
  if (::fstat(fd.get(), &result.identity) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(result.identity.st_mode)) return fail("Not a regular file");
  const auto size = static_cast<std::size_t>(std::max<off_t>(0, result.identity.st_size));
  if (size > limit) {
    result.too_large = true;
    result.reason = "is " + std::to_string(size) + " bytes, more than the " +
                    std::to_string(limit) + " a description may hold; not read";
    return result;
  }

  // Read it whole in one go: a regular file gives less than asked only at its
  // end, so asking one byte more than its size ends the read without a
  // further call for the end, unless it has grown meanwhile; never more
  // than the limit and one byte, whatever it grows to.
  std::string text;
  std::size_t length = 0;
  std::size_t want = size + 1;
  while (true) {
    text.resize(length + want);
    const ssize_t got = ::read(fd.get(), text.data() + length, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    length += static_cast<std::size_t>(got);
    if (length > limit) {
      result.too_large = true;
      result.reason = "grew past the " + std::to_string(limit) +
                      " bytes a description may hold while it was read";
      return result;
    }
    if (static_cast<std::size_t>(got) < want) break;
    want = std::min<std::size_t>(65536, limit + 1 - length);
  }
  text.resize(length);
  result.text = std::move(text);
  return result;
}

std::optional<std::string> read_description_text(const std::string& path, std::string& reason,
                                                 std::size_t limit) {
  description_read read = read_description(AT_FDCWD, path, limit);
  reason = read.reason;
  return std::move(read.text);
}

std::optional<experiment> read_file(int dir_fd, const std::string& name, std::size_t limit,
                                    std::ostream& err, struct stat* identity) {
  const description_read read = read_description(dir_fd, name, limit);
  if (read.too_large) {
    emit(err, escape_for_display(name) + ": " + read.reason + "\n");
    return std::nullopt;
  }
  if (!read.text) {
    emit(err, "Error while opening the file.\n: " + read.reason + "\n");
    return std::nullopt;
  }
  if (identity != nullptr) *identity = read.identity;
  return parse_description(*read.text);
}

void print_exp(const experiment& exp, std::ostream& out) {
  const auto shown = [](const std::optional<std::string>& text) -> const std::string& {
    static const std::string absent = "(null)";
    return text ? *text : absent;
  };
  out << "== EXP[" << exp.exp_id.value_or(0) << "] : " << exp.exp_name << " ==\n"
      << shown(exp.date) << " during " << shown(exp.time) << " with the file " << shown(exp.file)
      << " (" << shown(exp.arch) << ") on the " << exp.nodes.size() << " nodes :\n";
  for (const node_entry& node : exp.nodes) {
    out << "* " << node.address << '\n';
    for (const std::string& line : node.config_lines) out << "    - " << line << '\n';
  }
  out << std::flush;
}

namespace {

std::string without_blanks(const std::string& text) {
  std::string kept;
  for (const char c : text) {
    if (c != ' ' && c != '\t') kept += c;
  }
  return kept;
}

}  // namespace

bool keeps_node_files(const experiment& exp) {
  return exp.keep && without_blanks(*exp.keep) == "yes";
}

std::string notice_setting(const experiment& exp) {
  const std::string value = without_blanks(exp.notify.value_or("end"));
  if (value == "none") return "none";
  if (value == "start,end" || value == "end,start") return "start, end";
  return "end";
}

bool notice_setting_reads(const std::string& value) {
  const std::string bare = without_blanks(value);
  return bare == "none" || bare == "end" || bare == "start,end" || bare == "end,start";
}

std::string group_name(std::int64_t exp_id) {
  return "exp_" + std::to_string(exp_id);
}

std::string node_dir(std::int64_t exp_id) {
  return "~/" + group_name(exp_id);
}

std::string inventory_path(const settings& config, std::int64_t exp_id) {
  return config.inventory_dir + group_name(exp_id) + ".hosts";
}

std::string compile_container_name(std::int64_t exp_id) {
  return compile_container_prefix + std::to_string(exp_id);
}

bool asks_for_arm(const experiment& exp) {
  return exp.arch == "arm";
}

std::optional<node_pick> node_pick_of(std::string_view address) {
  const std::size_t of = address.find(" of ");
  if (of == std::string_view::npos || of == 0 || of > 4) return std::nullopt;
  node_pick pick;
  for (const char c : address.substr(0, of)) {
    if (c < '0' || c > '9') return std::nullopt;
    pick.count = pick.count * 10 + static_cast<std::size_t>(c - '0');
  }
  pick.group = std::string(address.substr(of + 4));
  if (pick.count == 0 || !is_plain_name(pick.group)) return std::nullopt;
  return pick;
}

std::vector<problem> deployability_problems(const experiment& exp, const settings& config) {
  std::vector<problem> problems;
  const auto add = [&problems](std::string key, std::string reason,
                               std::optional<std::string> value = std::nullopt) {
    problems.push_back(problem{std::move(key), std::move(reason), std::move(value)});
  };
  const bool compiles = asks_for_arm(exp);

  // A name that can't take the suffix could never be marked started, and
  // would be deployed again at every pass.
  const std::size_t longest = name_max - config.started_suffix.size();
  if (!is_plain_name(exp.exp_name)) {
    add("description name", "may hold only ASCII letters, digits and . - _", exp.exp_name);
  } else if (exp.exp_name.size() > longest) {
    add("description name",
        "is too long to be marked started (at most " + std::to_string(longest) + " characters)",
        exp.exp_name);
  }
  if (!exp.date) {
    add("date", "is missing");
  } else if (*exp.date == asap_date) {
    add("date",
        "asap is for nodefarm submit to fix: submit the description, which writes the "
        "earliest start at which its nodes are free");
  }
  if (!exp.exp_id) {
    add("exp_id", "is missing");
  } else if (*exp.exp_id < std::numeric_limits<std::int32_t>::min() ||
             *exp.exp_id > std::numeric_limits<std::int32_t>::max()) {
    add("exp_id", "is outside the signed 32-bit range", std::to_string(*exp.exp_id));
  }
  if (!exp.time) {
    add("time", "is missing");
  } else if (auto reason = duration_problem(*exp.time)) {
    add("time", std::move(*reason), *exp.time);
  }
  if (!exp.dir) {
    add("dir", "is missing");
  } else if (!is_plain_relative_path(*exp.dir)) {
    add("dir", plain_path_rule, *exp.dir);
  }
  if (compiles) {
    if (!exp.file) {
      add("file", "is missing (arch arm compiles it)");
    } else if (!is_plain_relative_path(*exp.file)) {
      add("file", plain_path_rule, *exp.file);
    }
  }
  for (const node_entry& node : exp.nodes) {
    if (node.address.empty()) {
      add("nodes", "an item has no address after its @", node.config_lines.front());
    } else if (node_pick_of(node.address)) {
      add("nodes",
          "nodes asked for by count are for nodefarm submit to choose: submit the description, "
          "which writes the nodes it chose",
          node.address);
    } else if (!is_plain_address(node.address)) {
      add("nodes",
          "a node address may hold only ASCII letters, digits and . - _ : and must not start "
          "with -",
          node.address);
    } else if (!colon_is_allowed(node.address)) {
      add("nodes",
          "a node address may hold a colon only as an IPv6 address (Ansible would read host:port)",
          node.address);
    } else if (auto reason = inventory_misreads(node.address, *exp.exp_id)) {
      add("nodes", std::move(*reason), node.address);
    }
    for (const std::string& line : node.config_lines) {
      if (line.find('\0') != std::string::npos) {
        add("nodes", "a configuration line holds a NUL byte", line);
      }
    }
  }
  return problems;
}

std::string problem_text(const problem& p) {
  std::string text = p.key + ": " + p.reason;
  if (p.value) text += ": \"" + escape_for_display(*p.value) + "\"";
  return text;
}

std::string format_problem(std::string_view description_name, const problem& p) {
  return escape_for_display(description_name) + ": " + problem_text(p);
}

}  // namespace nodefarm
