#include "recap.hpp"

#include <map>

namespace nodefarm {
namespace {

constexpr std::string_view recap_heading = "PLAY RECAP";

// ansible colours its summary when told to (ANSIBLE_FORCE_COLOR): the
// escape sequences are dropped so that a coloured line reads as a plain one.
std::string without_colours(std::string_view line) {
  std::string plain;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      i += 2;
      while (i < line.size() && !(line[i] >= '@' && line[i] <= '~')) ++i;
      continue;
    }
    plain += line[i];
  }
  return plain;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> found;
  std::size_t at = 0;
  while (true) {
    at = line.find_first_not_of(" \t\r", at);
    if (at == std::string_view::npos) return found;
    const std::size_t end = std::min(line.find_first_of(" \t\r", at), line.size());
    found.push_back(line.substr(at, end - at));
    at = end;
  }
}

bool all_digits(std::string_view text) {
  if (text.empty() || text.size() > 18) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "HOST : ok=N changed=N unreachable=N failed=N ..." (older ansible has no
// skipped, rescued or ignored; each count it has must be a number).
std::optional<host_summary> host_line(std::string_view line) {
  const std::vector<std::string_view> parts = words(line);
  if (parts.size() < 6 || parts[1] != ":") return std::nullopt;
  std::map<std::string_view, std::string_view> counts;
  for (std::size_t i = 2; i < parts.size(); ++i) {
    const auto equals = parts[i].find('=');
    if (equals == std::string_view::npos || !all_digits(parts[i].substr(equals + 1))) {
      return std::nullopt;
    }
    counts[parts[i].substr(0, equals)] = parts[i].substr(equals + 1);
  }
  for (const char* needed : {"ok", "changed", "unreachable", "failed"}) {
    if (counts.count(needed) == 0) return std::nullopt;
  }
  const auto some = [&counts](const char* what) {
    return counts[what].find_first_not_of('0') != std::string_view::npos;
  };
  host_summary summary{std::string(parts[0]), host_result::ok};
  if (some("unreachable")) {
    summary.result = host_result::unreachable;
  } else if (some("failed")) {
    summary.result = host_result::failed;
  }
  return summary;
}

// What ansible prints of a play or a task while it runs (the default,
// yaml and debug callbacks' banners and results, the minimal and oneline
// callbacks' "HOST | STATUS"): never after its closing summary.
bool is_task_output(std::string_view line) {
  for (const char* start : {"PLAY [", "TASK [", "RUNNING HANDLER [", "ok: [", "changed: [",
                            "fatal: [", "failed: [", "skipping: [", "included: ["}) {
    if (line.starts_with(start)) return true;
  }
  const std::vector<std::string_view> parts = words(line);
  if (parts.size() < 3 || parts[1] != "|") return false;
  for (const char* status : {"SUCCESS", "CHANGED", "FAILED", "FAILED!", "UNREACHABLE!"}) {
    if (parts[2] == status) return true;
  }
  return false;
}

// Where the summary's heading line begins, if the line holds it: after a
// blank line, as ansible's banner puts it (a task's own output under it
// rarely is), or at the very start of what is read.
bool heading_at(std::string_view output, std::size_t at, std::size_t& begin) {
  const std::size_t line_start = output.rfind('\n', at);
  begin = line_start == std::string_view::npos ? 0 : line_start + 1;
  if (!without_colours(output.substr(begin, at - begin + recap_heading.size()))
           .starts_with(recap_heading)) {
    return false;
  }
  if (begin == 0) return true;
  const std::size_t before =
      begin - 1 == 0 ? std::string_view::npos : output.rfind('\n', begin - 2);
  const std::size_t previous = before == std::string_view::npos ? 0 : before + 1;
  return words(without_colours(output.substr(previous, begin - 1 - previous))).empty();
}

// Whether anything a play or task prints comes after `from`: a summary
// that more of the playbook follows is some task's output, not ansible's.
bool task_output_after(std::string_view output, std::size_t from) {
  for (std::size_t at = output.find('\n', from); at != std::string_view::npos;) {
    const std::size_t end = output.find('\n', at + 1);
    const std::string_view line =
        output.substr(at + 1, (end == std::string_view::npos ? output.size() : end) - at - 1);
    if (is_task_output(without_colours(line))) return true;
    at = end;
  }
  return false;
}

}  // namespace

const char* result_name(host_result result) {
  switch (result) {
    case host_result::ok:
      return "ok";
    case host_result::failed:
      return "failed";
    case host_result::unreachable:
      return "unreachable";
  }
  return "failed";
}

std::optional<host_result> result_of_name(std::string_view name) {
  for (const host_result result :
       {host_result::ok, host_result::failed, host_result::unreachable}) {
    if (name == result_name(result)) return result;
  }
  return std::nullopt;
}

std::optional<std::vector<host_summary>> read_recap(std::string_view output) {
  // The last heading that begins a line after a blank one: a playbook that
  // prints the words itself, earlier, is not taken for its summary; and
  // one that the playbook's output goes on after is a task's, not the
  // summary ansible prints last (under a callback that prints none, such
  // as minimal, there is then no summary at all).
  std::size_t heading = std::string_view::npos;
  for (std::size_t at = output.rfind(recap_heading); at != std::string_view::npos;
       at = at == 0 ? std::string_view::npos : output.rfind(recap_heading, at - 1)) {
    std::size_t begin = 0;
    if (heading_at(output, at, begin)) {
      heading = begin;
      break;
    }
  }
  if (heading == std::string_view::npos || task_output_after(output, heading)) return std::nullopt;
  std::vector<host_summary> hosts;
  std::size_t at = output.find('\n', heading);
  while (at != std::string_view::npos) {
    const std::size_t begin = at + 1;
    const std::size_t end = output.find('\n', begin);
    if (end == std::string_view::npos) break;  // cut short: no host
    const std::string line = without_colours(output.substr(begin, end - begin));
    if (words(line).empty()) {
      if (!hosts.empty()) break;  // the blank line after the summary
    } else if (const auto host = host_line(line)) {
      hosts.push_back(*host);
    } else {
      break;
    }
    at = end;
  }
  return hosts;
}

}  // namespace nodefarm
