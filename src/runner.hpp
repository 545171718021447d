// Starting outside programs: in the foreground, in the background, under the
// operator account, and the quoting that keeps a value one shell word.
#pragma once

#include <sys/types.h>

#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "settings.hpp"

namespace nodefarm {

// A program looked up in the search path, and its arguments, each handed to
// it unaltered: no shell stands in between.
struct command {
  std::string program;
  std::vector<std::string> args;

  bool operator==(const command&) const = default;
};

// Background processes still running, by process id, with the description
// name each was started for.
using background_jobs = std::map<pid_t, std::string>;

// Runs `cmd` with the daemon's standard streams and environment, and waits
// for it. 0 once it ran (whatever its exit status), 1 when it could not be
// started; that is reported on `err` with the program's name and the reason.
int exec_prog(const command& cmd, std::ostream& err);

// Starts `cmd` and returns 1 at once. The process is remembered in `jobs`
// under `label` so that `reap_background` can collect and report it.
int exec_prog_background(const command& cmd, const std::string& label, background_jobs& jobs,
                         std::ostream& err);

// Collects every finished background process without waiting for the others,
// writing one line on `err` for each: which description it was for and how it
// ended.
void reap_background(background_jobs& jobs, std::ostream& err);

// `line` run by a login shell of the operator account.
command operator_command(const std::string& line, const settings& config);

// `text` as exactly one word for a POSIX shell.
std::string shell_quote(std::string_view text);

}  // namespace nodefarm
