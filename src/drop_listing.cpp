/*
 * Lists the drop directory by path and returns its parsed descriptions in the order readdir gives
 * them. An entry must pass the name test, then the file type test, then the read; one that fails
 * is skipped silently. A directory that can't be opened gives an empty vector, just as an empty
 * one does.
 */
#include "drop_listing.hpp"

#include <dirent.h>

#include "polling.hpp"
#include "sys.hpp"

namespace nodefarm {

std::vector<listed_description> read_drop_directory(const settings& config, bool with_started) {
  std::vector<listed_description> found;
  const unique_dir listing(::opendir(config.drop_dir.c_str()));
  if (!listing) return found;
  const std::string& suffix = config.started_suffix;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string name = entry->d_name;
    const bool started = !is_pending_name(name, config);
    if ((started && !(with_started && name.ends_with(suffix))) ||
        !listed_as_regular_file(::dirfd(listing.get()), entry->d_name, entry->d_type)) {
      continue;
    }
    std::string reason;
    // The path is joined without a separator, so config.drop_dir must end in a slash.
    std::optional<std::string> text =
        read_description_text(config.drop_dir + name, reason, config.description_size_limit);
    if (!text) continue;
    listed_description listed;
    listed.name = started ? name.substr(0, name.size() - suffix.size()) : name;
    listed.started = started;
    listed.exp = parse_description(*text);
    listed.exp.exp_name = listed.name;
    listed.text = std::move(*text);
    found.push_back(std::move(listed));
  }
  return found;
}

}  // namespace nodefarm
