// The drop directory: which of its names the daemon takes up, and the one
// way it is opened and listed, by the daemon's pass and by every command of
// the companion alike. It is someone else's directory: it is opened once,
// never through a link, and reached only through that descriptor.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "experiment.hpp"
#include "settings.hpp"
#include "sys.hpp"

namespace nodefarm {

// The one rule of which names the daemon takes up: those without the
// started suffix anywhere in them.
bool is_pending_name(std::string_view name, const settings& config);

// For a name that the daemon's rename made (a pending name followed by the
// suffix), that pending name; nullopt for any other name. A name holding
// the suffix elsewhere (notes.started.txt) is neither pending nor started.
std::optional<std::string> started_base(std::string_view name, const settings& config);

// The drop directory, opened with O_DIRECTORY|O_NOFOLLOW: a link in its
// place is refused ("Not a directory"). An empty descriptor, with errno,
// when it can't be opened.
unique_fd open_drop_dir(const settings& config);

struct listed_description {
  std::string name;  // without the started suffix for a started one
  bool started = false;
  std::optional<experiment> exp;  // exp_name set; nullopt when it can't be read
  std::string text;
  std::string reason;       // why it could not be read
  struct stat identity {};  // the file as it was listed (a started one: ctime is its rename)
};

// The pending descriptions, and the started ones too when asked, each read
// with the size cap; nullopt (with errno) when the directory can't be opened.
std::optional<std::vector<listed_description>> list_descriptions(const settings& config,
                                                                 bool with_started);

// Each of them in turn, read as it comes, for what needs one at a time and
// not all of them at once; false (with errno) when the directory can't be
// opened or listed.
bool for_each_description(const settings& config, bool with_started,
                          const std::function<void(listed_description&)>& each);

// The same, leaving out what can't be read and a directory that can't be
// opened: for the commands that look at what is booked.
std::vector<listed_description> readable_descriptions(const settings& config, bool with_started);

}  // namespace nodefarm
