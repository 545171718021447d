#include "retention.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <set>

#include "state_dir.hpp"
#include "sys.hpp"
#include "usage_entry.hpp"

namespace nodefarm {
namespace {

std::string counted(std::size_t n, const char* what) {
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

std::string mebibytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

}  // namespace

pruning plan_pruning(const std::vector<kept_deployment>& deployments, std::time_t now,
                     std::time_t log_age, std::time_t record_age, std::uint64_t logs_limit) {
  pruning plan;
  std::set<std::string> seen;  // descriptions whose latest deployment came already
  std::uint64_t total = 0;
  for (const kept_deployment& d : deployments) total += d.log_bytes;
  std::vector<const kept_deployment*> by_size;  // newest first
  const auto drop = [&](const kept_deployment& d, std::vector<std::string>& into) {
    into.push_back(d.record);
    plan.log_bytes += d.log_bytes;
    total -= d.log_bytes;
  };
  for (const kept_deployment& d : deployments) {
    const bool latest = seen.insert(d.description).second;
    if (d.live) continue;
    // A name's latest keeps its record and, within the total, its log; past
    // the total, its log is as old as it is, or an account that submits
    // under ever new names would keep every log.
    if (latest) {
      if (d.log_bytes > 0) by_size.push_back(&d);
      continue;
    }
    if (now - d.record_time > record_age) {
      drop(d, plan.records);
    } else if (d.log_bytes > 0 && now - d.log_time > log_age) {
      drop(d, plan.logs);
    } else if (d.log_bytes > 0) {
      by_size.push_back(&d);
    }
  }
  for (auto it = by_size.rbegin(); it != by_size.rend() && total > logs_limit; ++it) {
    drop(**it, plan.logs);
  }
  return plan;
}

namespace {

// What a log holds is what it takes on disk: its middle may be punched out.
std::uint64_t log_bytes_of(const struct stat& status) {
  return static_cast<std::uint64_t>(status.st_blocks) * 512;
}

}  // namespace

std::uint64_t log_bytes_on_disk(int records_dir, const std::string& record_file) {
  struct stat status {};
  if (::fstatat(records_dir, log_file_name(record_file).c_str(), &status, AT_SYMLINK_NOFOLLOW) !=
          0 ||
      !S_ISREG(status.st_mode)) {
    return 0;
  }
  return log_bytes_of(status);
}

std::vector<kept_deployment> deployments_to_prune(const settings& config) {
  std::vector<kept_deployment> found;
  for_each_record(config, [&found](int dir, const deployment_record& record) {
    kept_deployment d;
    d.record = record.file;
    d.description = record.description;
    d.sequence = record.sequence.value_or(0);
    const deployment_state state = state_of(record);
    d.live = state == deployment_state::deploying || state == deployment_state::running;
    struct stat status {};
    if (::fstatat(dir, record.file.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
      d.record_time = status.st_mtim.tv_sec;
    }
    if (::fstatat(dir, log_file_name(record.file).c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(status.st_mode)) {
      d.log_time = status.st_mtim.tv_sec;
      d.log_bytes = log_bytes_of(status);
    }
    found.push_back(std::move(d));
  });
  std::sort(found.begin(), found.end(), [](const kept_deployment& a, const kept_deployment& b) {
    return newer_first({a.sequence, a.record}, {b.sequence, b.record});
  });
  return found;
}

void prune(const settings& config, const pruning& plan, std::time_t now, std::ostream& out) {
  if (plan.logs.empty() && plan.records.empty()) return;
  const unique_fd dir = open_records_dir(config);
  if (!dir) return;
  std::size_t logs = 0, records = 0;
  for (const std::string& record : plan.logs) {
    if (::unlinkat(dir.get(), log_file_name(record).c_str(), 0) != 0) continue;
    ++logs;
    // The log is gone all the same, and status finds none to show.
    (void)append_log_pruned(config, record, now);
  }
  // What each record counted for in usage, kept first, in one write: a
  // stop between the two counts it again at most, and usage reads it once
  // by its record's name.
  std::string counted_for;
  for (const std::string& record : plan.records) {
    if (const auto read = read_record(dir.get(), record)) {
      if (const auto entry = usage_entry_of(*read)) counted_for += usage_entry_line(*entry);
    }
  }
  // A full disk is what pruning is for: the records go all the same, and
  // what their usage is lost is said.
  if (!counted_for.empty() && !append_kept(config, kept_file::pruned_usage, counted_for)) {
    out << "cannot keep what the pruned records counted for in "
        << kept_path(config, kept_file::pruned_usage) << " (" << std::strerror(errno)
        << "): nodefarm usage no longer counts them\n"
        << std::flush;
  }
  for (const std::string& record : plan.records) {
    // What is counted is the record: a log that can't go stays behind
    // without one.
    (void)::unlinkat(dir.get(), log_file_name(record).c_str(), 0);
    if (::unlinkat(dir.get(), record.c_str(), 0) == 0) ++records;
  }
  out << "pruned " << counted(logs, "log") << " and " << counted(records, "record") << " ("
      << mebibytes(plan.log_bytes) << " of logs) from " << records_dir(config) << '\n'
      << std::flush;
}

}  // namespace nodefarm
