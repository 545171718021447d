/*
 * Makes the description text and the name for deploying some nodes of an earlier deployment again.
 * retry_text copies the old text line by line without the lines it replaces, adds the new ones,
 * then parses its own result to confirm the node list. retry_name counts up from the base that
 * retry_base finds.
 */
#include "retry.hpp"

#include <algorithm>

#include "experiment.hpp"

namespace nodefarm {
namespace {

constexpr std::string_view retry_infix = ".retry";

bool replaced_key(std::string_view line) {
  const std::optional<keyed_line> split = split_line(line);
  return split && (split->key == "nodes" || split->key == "date" || split->key == "retries");
}

// Items "LINE@NODE", the first kept as it is and every other after ", ",
// whose one blank the reader drops: each line reads back as it was.
std::string node_list_line(const std::vector<node_entry>& nodes) {
  std::string text = "nodes: [";
  bool first = true;
  for (const node_entry& node : nodes) {
    for (const std::string& line : node.config_lines) {
      text += (first ? "" : ", ") + line + "@" + node.address;
      first = false;
    }
  }
  return text + "]";
}

}  // namespace

std::optional<std::string> retry_text(std::string_view text, const std::vector<std::string>& nodes,
                                      const std::string& date, const std::string& record) {
  std::vector<node_entry> kept;
  // The kept nodes follow the description's order, and an address it lacks adds nothing.
  for (const node_entry& node : parse_description(text).nodes) {
    if (std::find(nodes.begin(), nodes.end(), node.address) != nodes.end()) kept.push_back(node);
  }
  std::string result;
  bool listed = false;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    const std::string_view line =
        text.substr(0, newline == std::string_view::npos ? text.size() : newline + 1);
    text.remove_prefix(line.size());
    if (!replaced_key(line)) {
      result += line;
      continue;
    }
    // The merged list takes the place of the first nodes line; later ones are dropped.
    // replaced_key has already shown that the line splits.
    if (!listed && split_line(line)->key == "nodes") {
      result += node_list_line(kept) + "\n";
      listed = true;
    }
  }
  // Without this, an appended line would run on from an unfinished last one.
  if (!result.empty() && result.back() != '\n') result += '\n';
  if (!listed) result += node_list_line(kept) + "\n";
  result += "date: " + date + "\nretries: " + record + "\n";
  if (parse_description(result).nodes != kept) return std::nullopt;
  return result;
}

std::string retry_base(const std::string& name) {
  std::string base = name;
  if (const auto at = base.rfind(retry_infix); at != std::string::npos) {
    const std::string_view number = std::string_view(base).substr(at + retry_infix.size());
    // "exp7.retry12" gives "exp7", while "exp7.retry" and "exp7.retryx" stay whole.
    if (!number.empty() &&
        std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      base.erase(at);
    }
  }
  return base;
}

std::string retry_name(const std::string& name,
                       const std::function<bool(const std::string&)>& taken) {
  const std::string base = retry_base(name);
  for (int n = 1;; ++n) {
    std::string candidate = base + std::string(retry_infix) + std::to_string(n);
    if (!taken(candidate)) return candidate;
  }
}

}  // namespace nodefarm
