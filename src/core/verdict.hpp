// What the daemon made of each pending description that it did not deploy:
// refused (it can never be deployed as it is) or failing (due, but its
// deployment could not be made), since when and for how many passes. The
// daemon keeps it in the state directory, where experimenters, who usually
// can't read its journal, see it through `nodefarm status` and `queue`; it
// is rewritten only when it changes, and at most once a minute otherwise.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "settings.hpp"

namespace nodefarm {

struct verdict {
  std::string description;  // the name, as escape_for_display shows it
  std::string file;         // file_identity of the file judged
  std::string kind;         // "refused" or "failing"
  std::string reason;       // one line
  std::time_t since = 0;    // the first pass that judged it so
  std::time_t last = 0;     // the latest
  std::int64_t passes = 0;
  std::string owner;  // the file's owner, who is told of it
};

// Whether two verdicts say the same of the same file (when and how often
// aside).
bool same_judgement(const verdict& a, const verdict& b);

// The verdict on the same file in `verdicts`, or nullptr.
const verdict* judged_before(const std::vector<verdict>& verdicts, const verdict& now);

// This pass's verdicts, each carrying on the one before it on the same
// file: its `since` kept, one pass more. Descriptions no longer judged (now
// deployed, removed, or mended) are gone.
std::vector<verdict> carry_on(const std::vector<verdict>& before, std::vector<verdict> now,
                              std::time_t when);

std::string verdicts_text(const std::vector<verdict>& verdicts);
std::vector<verdict> parse_verdicts(const std::string& text);

// In the state directory, written whole; false (with errno) when it can't be.
[[nodiscard]] bool write_verdicts(const settings& config, const std::vector<verdict>& verdicts);
// None kept any more: true when none is left, whether there were or not.
[[nodiscard]] bool remove_verdicts(const settings& config);
// What the daemon last wrote; none when there is nothing to read.
std::vector<verdict> read_verdicts(const settings& config);

}  // namespace nodefarm
