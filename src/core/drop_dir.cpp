/*
 * Reads the drop directory into records of name, text, parsed fields and file identity.
 * for_each_description opens the directory once, sorts its names by the suffix rule and reads the
 * files through that same descriptor; list_descriptions collects the records and
 * readable_descriptions filters them. A file that can't be read is still handed over, without an
 * experiment, so callers must check exp before using it.
 */
#include "drop_dir.hpp"

#include <dirent.h>
#include <fcntl.h>

namespace nodefarm {

bool is_pending_name(std::string_view name, const settings& config) {
  return name.find(config.started_suffix) == std::string_view::npos;
}

std::optional<std::string> started_base(std::string_view name, const settings& config) {
  const std::string& suffix = config.started_suffix;
  if (!name.ends_with(suffix)) return std::nullopt;
  const std::string_view base = name.substr(0, name.size() - suffix.size());
  // With the suffix ".started", "a.started" gives "a", while ".started" leaves nothing and
  // "a.started.started" leaves "a.started", which still holds the suffix: both give nullopt.
  if (base.empty() || !is_pending_name(base, config)) return std::nullopt;
  return std::string(base);
}

unique_fd open_drop_dir(const settings& config) {
  // Without its trailing slash: with it, a link in its place would be
  // followed even under O_NOFOLLOW.
  const std::string drop = without_trailing_slash(config.drop_dir);
  return unique_fd(::open(drop.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

namespace {

listed_description read_listed(int dir_fd, const std::string& file, std::string name, bool started,
                               const settings& config) {
  listed_description listed;
  listed.name = std::move(name);
  listed.started = started;
  description_read read = read_description(dir_fd, file, config.description_size_limit);
  listed.identity = read.identity;
  if (!read.text) {
    // An open that failed, as on a link, left the identity zeroed; it is taken from the name
    // instead, without following the link.
    listed.reason = read.reason;
    ::fstatat(dir_fd, file.c_str(), &listed.identity, AT_SYMLINK_NOFOLLOW);
    return listed;
  }
  listed.text = std::move(*read.text);
  listed.exp = parse_description(listed.text);
  listed.exp->exp_name = listed.name;
  return listed;
}

}  // namespace

bool for_each_description(const settings& config, bool with_started,
                          const std::function<void(listed_description&)>& each) {
  const unique_fd dir = open_drop_dir(config);
  if (!dir) return false;
  return for_each_regular_file(dir.get(), [&](const std::string& file) {
    if (is_pending_name(file, config)) {
      listed_description listed = read_listed(dir.get(), file, file, false, config);
      each(listed);
    } else if (std::optional<std::string> base = started_base(file, config); base && with_started) {
      // The file is opened under its name on disk, suffix included; the record carries the base.
      listed_description listed = read_listed(dir.get(), file, std::move(*base), true, config);
      each(listed);
    }
    return true;
  });
}

std::optional<std::vector<listed_description>> list_descriptions(const settings& config,
                                                                 bool with_started) {
  std::vector<listed_description> found;
  if (!for_each_description(config, with_started, [&found](listed_description& listed) {
        found.push_back(std::move(listed));
      })) {
    // A listing that fails midway also drops the records already collected.
    return std::nullopt;
  }
  return found;
}

std::vector<listed_description> readable_descriptions(const settings& config, bool with_started) {
  // In place: 10,000 descriptions are never held twice.
  std::vector<listed_description> readable =
      list_descriptions(config, with_started).value_or(std::vector<listed_description>{});
  // An empty file stays: it parses to an experiment with its fields unset.
  std::erase_if(readable, [](const listed_description& listed) { return !listed.exp; });
  return readable;
}

}  // namespace nodefarm
