/*
 * Carries the daemon's judgements from one pass to the next and turns them into text and back.
 * carry_on matches new verdicts with earlier ones through judged_before and same_judgement.
 * verdicts_text writes each as a block of "key: value" lines closed by a blank line, and
 * parse_verdicts reads such blocks. The read, write and remove functions tie that text to one kept
 * file.
 */
#include "verdict.hpp"

#include <sstream>

#include "state_dir.hpp"
#include "text.hpp"

namespace nodefarm {
namespace {

// stoll throws on no digits and on overflow, both 0 here; digits followed by other characters
// still count, so "12x" gives 12.
long long number_or_zero(const std::string& text) {
  try {
    return std::stoll(text);
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

bool same_judgement(const verdict& a, const verdict& b) {
  return a.description == b.description && a.file == b.file && a.kind == b.kind &&
         a.reason == b.reason;
}

const verdict* judged_before(const std::vector<verdict>& verdicts, const verdict& now) {
  for (const verdict& before : verdicts) {
    if (same_judgement(before, now)) return &before;
  }
  return nullptr;
}

std::vector<verdict> carry_on(const std::vector<verdict>& before, std::vector<verdict> now,
                              std::time_t when) {
  for (verdict& v : now) {
    const verdict* earlier = judged_before(before, v);
    // A changed kind or reason finds no earlier verdict and starts afresh. With one found at since
    // 100 and passes 3, a pass at 220 gives since 100, passes 4 and last 220.
    v.since = earlier ? earlier->since : when;
    v.passes = earlier ? earlier->passes + 1 : 1;
    v.last = when;
  }
  return now;
}

std::string verdicts_text(const std::vector<verdict>& verdicts) {
  std::string text;
  for (const verdict& v : verdicts) {
    // Escaped, so that a newline in the description can't start a line of its own or end the block
    // early.
    text += "description: " + escape_controls(v.description) + "\nfile: " + v.file +
            "\nverdict: " + v.kind + "\nreason: " + escape_controls(v.reason) +
            "\nsince: " + std::to_string(v.since) + "\nlast: " + std::to_string(v.last) +
            "\npasses: " + std::to_string(v.passes) +
            (v.owner.empty() ? std::string() : "\nowner: " + escape_controls(v.owner)) + "\n\n";
  }
  return text;
}

std::vector<verdict> parse_verdicts(const std::string& text) {
  std::vector<verdict> verdicts;
  std::istringstream lines(text);
  verdict current;
  bool open = false;
  const auto close = [&] {
    if (open && !current.description.empty()) verdicts.push_back(current);
    current = verdict{};
    open = false;
  };
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) {
      close();
      continue;
    }
    // Split at the first ": " only, so a reason such as "push: no route" stays whole.
    const auto colon = line.find(": ");
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon), value = line.substr(colon + 2);
    open = true;
    if (key == "description") current.description = value;
    if (key == "file") current.file = value;
    if (key == "verdict") current.kind = value;
    if (key == "reason") current.reason = value;
    if (key == "since") current.since = static_cast<std::time_t>(number_or_zero(value));
    if (key == "last") current.last = static_cast<std::time_t>(number_or_zero(value));
    if (key == "passes") current.passes = number_or_zero(value);
    if (key == "owner") current.owner = value;
  }
  // Takes in a last block that has no blank line after it.
  close();
  return verdicts;
}

bool write_verdicts(const settings& config, const std::vector<verdict>& verdicts) {
  return write_kept(config, kept_file::verdicts, verdicts_text(verdicts));
}

bool remove_verdicts(const settings& config) {
  return remove_kept(config, kept_file::verdicts);
}

std::vector<verdict> read_verdicts(const settings& config) {
  return parse_verdicts(read_kept(config, kept_file::verdicts).value_or(""));
}

}  // namespace nodefarm
