/*
 * Starts a deployment for each usable description found in the drop directory, pass after pass
 * with a pause between. check_files lists the directory and hands regular files not yet marked as
 * started to handle_description, which reads, checks, processes and finally renames them. The
 * file's name carries that progress from one pass to the next.
 */
#include "polling.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>

#include "handles.hpp"

namespace nodefarm {
namespace {

void handle_description(const std::string& name, context& ctx) {
  const std::string path = ctx.config.drop_dir + name;
  std::optional<experiment> exp = read_file(path, *ctx.err);
  if (!exp) return;
  exp->exp_name = name;

  const std::vector<problem> problems = deployability_problems(*exp, ctx.config);
  if (!problems.empty()) {
    for (const problem& p : problems) *ctx.err << format_problem(name, p) << '\n';
    *ctx.err << std::flush;
    return;
  }
  // A nonzero result leaves the name unchanged, so the next pass takes the description up again.
  if (process_exp(*exp, ctx) != 0) return;

  const std::string started = path + ctx.config.started_suffix;
  if (::rename(path.c_str(), started.c_str()) != 0) {
    *ctx.err << "Cannot rename " << escape_for_display(name) << " to "
             << escape_for_display(name + ctx.config.started_suffix) << ": " << std::strerror(errno)
             << '\n'
             << std::flush;
  }
}

}  // namespace

// The type from the listing usually spares a system call. A symbolic link is refused either way,
// since lstat looks at the link and not at its target.
bool listed_as_regular_file(const std::string& path, unsigned char listed_type) {
  if (listed_type != DT_UNKNOWN) return listed_type == DT_REG;
  // Some file systems leave the type to be asked for.
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool check_files(context& ctx) {
  reap_background(ctx.jobs, *ctx.err);
  const unique_dir listing(::opendir(ctx.config.drop_dir.c_str()));
  if (!listing) {
    *ctx.err << "Dossier toflash non trouvable: " << std::strerror(errno) << '\n' << std::flush;
    return false;
  }
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string name = entry->d_name;
    // The suffix counts wherever it stands in the name, not just at the end.
    if (name.find(ctx.config.started_suffix) != std::string::npos) continue;
    if (!listed_as_regular_file(ctx.config.drop_dir + name, entry->d_type)) continue;
    handle_description(name, ctx);
  }
  return true;
}

int poll_forever(context& ctx) {
  while (check_files(ctx)) ::sleep(static_cast<unsigned>(ctx.config.poll_interval.count()));
  return 1;
}

}  // namespace nodefarm
