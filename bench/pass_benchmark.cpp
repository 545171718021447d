// What one pass over the drop directory costs, against its floor: a loop
// that lists the same directory and opens, reads and closes the same files.
// Reports figures; it sets no target and fails on none.
//
// Usage: pass_benchmark [COUNT...]   (default 100 1000 10000)
//        pass_benchmark retention RECORDS   (a pass that starts the retention
//        rule over RECORDS ended records, 30 days old and more, against one
//        that does not, how long the rule's copy takes beside it, a later
//        pass and a pass a minute on, when the figures are kept again)
// The daemon's standard output is sent to /dev/null, as a journal would
// take it, so that its writes are counted too.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "polling.hpp"
#include "record.hpp"
#include "sys.hpp"

namespace {

struct cost {
  double cpu_ms;
  double wall_ms;
};

double cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void keep_best(cost& best, const std::function<void()>& run) {
  const double cpu = cpu_seconds();
  const auto wall = std::chrono::steady_clock::now();
  run();
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - wall;
  best.cpu_ms = std::min(best.cpu_ms, (cpu_seconds() - cpu) * 1000);
  best.wall_ms = std::min(best.wall_ms, elapsed.count());
}

// The best of `rounds` runs, per run.
cost measure(int rounds, const std::function<void()>& run) {
  cost best{1e300, 1e300};
  for (int i = 0; i < rounds; ++i) keep_best(best, run);
  return best;
}

// The best of each, their runs taken in turns: on a shared machine a burst
// of someone else's load then falls on both sides of the ratio alike.
std::pair<cost, cost> measure_in_turns(int rounds, const std::function<void()>& first,
                                       const std::function<void()>& second) {
  std::pair<cost, cost> best{{1e300, 1e300}, {1e300, 1e300}};
  for (int i = 0; i < rounds; ++i) {
    keep_best(best.first, first);
    keep_best(best.second, second);
  }
  return best;
}

void floor_pass(const std::string& dir) {
  const nodefarm::unique_dir listing(::opendir(dir.c_str()));
  char buffer[65536];
  while (const dirent* entry = ::readdir(listing.get())) {
    if (entry->d_type != DT_REG) continue;
    const nodefarm::unique_fd fd(::open((dir + entry->d_name).c_str(), O_RDONLY | O_CLOEXEC));
    while (::read(fd.get(), buffer, sizeof buffer) > 0) {
    }
  }
}

// A scratch tree whose drop directory the caller fills, removed at the end.
struct bench_tree {
  bench_tree() {
    char pattern[] = "/tmp/nodefarm-bench-XXXXXX";
    root = std::string(::mkdtemp(pattern)) + "/";
    ctx.config = nodefarm::settings_under(root, root + "ansible/");
    // A minute on, so that the files just written count as settled.
    ctx.now = [] { return std::time(nullptr) + 60; };
    std::filesystem::create_directories(ctx.config.drop_dir);
  }
  ~bench_tree() { std::filesystem::remove_all(root); }
  bench_tree(const bench_tree&) = delete;
  bench_tree& operator=(const bench_tree&) = delete;
  std::ofstream file(int i) const {
    return std::ofstream(ctx.config.drop_dir + "exp" + std::to_string(i));
  }

  std::string root;
  nodefarm::context ctx;
};

// A pass over `descriptions` pending files of `nodes` nodes each.
cost pass_over(int descriptions, int nodes) {
  bench_tree tree;
  for (int d = 0; d < descriptions; ++d) {
    std::ofstream file = tree.file(d);
    file << "exp_id: " << d
         << "\ndate: 2999-01-01T10:00\ntime: 1:30\narch: x86\ndir: run\nnodes: [";
    for (int n = 0; n < nodes; ++n)
      file << (n ? ", " : "") << "rate=" << n << "@node" << d << "-" << n;
    file << "]\n";
  }
  return measure(5, [&] { nodefarm::check_files(tree.ctx); });
}

}  // namespace

// A pass over 100 pending descriptions beside `records` ended records of
// 2 to 400 days ago (their logs too), the first starting the retention
// rule's copy, the second not.
int retention_beside_a_pass(int records, std::FILE* report) {
  bench_tree tree;
  nodefarm::context& ctx = tree.ctx;
  for (int i = 0; i < 100; ++i) {
    tree.file(i) << "exp_id: " << i << "\ndate: 2999-01-01T10:00\ntime: 1:30\ndir: d\n"
                 << "nodes: [a@node1]\n";
  }
  const std::string dir = nodefarm::records_dir(ctx.config) + "/";
  std::filesystem::create_directories(dir);
  const std::time_t now = std::time(nullptr);
  for (int i = 0; i < records; ++i) {
    const std::string name =
        dir + "2026" + std::to_string(100000 + i) + "-exp_" + std::to_string(i);
    std::ofstream(name + ".record")
        << "description: done" << i % 1000 << "\nexp_id: " << i << "\ndue: 1\nbegan: 1\n"
        << "sequence: " << i + 1 << "\nnode: node1 exit 0\ninventory: x written\n"
        << "playbook pid: 1\nplaybook process start: 1\nplaybook: exit 0\nended: 2\n";
    std::ofstream(name + ".log") << "PLAY\n";
    const std::time_t age = now - (2 + i % 400) * 86400;
    const timespec times[2] = {{age, 0}, {age, 0}};
    for (const char* suffix : {".record", ".log"}) {
      ::utimensat(AT_FDCWD, (name + suffix).c_str(), times, 0);
    }
  }
  const auto timed = [](nodefarm::context& daemon) {
    const auto began = std::chrono::steady_clock::now();
    nodefarm::check_files(daemon);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began)
        .count();
  };
  // A daemon's first pass reads every record for its notices and figures
  // either way: one whose rule is not due yet against one whose rule is.
  nodefarm::context not_due;
  not_due.config = ctx.config;
  not_due.now = ctx.now;
  not_due.pruned_at = ctx.now();
  const double without = timed(not_due);
  const double with_rule = timed(ctx);
  const auto copy_began = std::chrono::steady_clock::now();
  int status = 0;
  if (ctx.prune_job > 0) ::waitpid(ctx.prune_job, &status, 0);
  const double copy_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - copy_began)
          .count();
  const double later = timed(ctx);
  // The minute's pass: the figures are kept again once a minute, over the
  // same unchanged records. The best of three minutes.
  double minute = 1e300;
  for (int i = 1; i <= 3; ++i) {
    ctx.now = [i] { return std::time(nullptr) + 60 + 61 * i; };
    minute = std::min(minute, timed(ctx));
  }
  std::fprintf(report,
               "%d records: a daemon's first pass %.0f ms with the retention rule due, %.0f ms "
               "without; the rule's copy went on %.0f ms after its pass; a later pass %.1f ms; "
               "a pass a minute on, its figures kept again, %.1f ms\n",
               records, with_rule, without, copy_ms, later, minute);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "retention") {
    std::FILE* report = ::fdopen(::dup(1), "w");
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    return retention_beside_a_pass(std::atoi(argv[2]), report);
  }
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {100, 1000, 10000};

  const int saved_out = ::dup(1);
  const int null = ::open("/dev/null", O_WRONLY);
  std::FILE* report = ::fdopen(saved_out, "w");
  std::fprintf(report, "%8s %12s %12s %12s %12s %8s\n", "pending", "pass cpu ms", "pass wall ms",
               "floor cpu ms", "floor wall", "ratio");
  for (const int count : counts) {
    bench_tree tree;
    nodefarm::context& ctx = tree.ctx;
    for (int i = 0; i < count; ++i) {
      tree.file(i) << "exp_id: " << i << "\nname: benchmark run " << i
                   << "\ndate: 2999-01-01T10:00\ntime: 1:30\narch: x86\ndir: run" << i
                   << "\nnodes: [rate=10@node1, rate=20@node2, mode=fast@node3]\n";
    }
    const int rounds = std::max(25, 20000 / count);
    ::dup2(null, 1);
    const auto [pass, floor] = measure_in_turns(
        rounds, [&] { nodefarm::check_files(ctx); }, [&] { floor_pass(ctx.config.drop_dir); });
    std::fflush(stdout);
    std::fprintf(report, "%8d %12.2f %12.2f %12.2f %12.2f %8.2f\n", count, pass.cpu_ms,
                 pass.wall_ms, floor.cpu_ms, floor.wall_ms, pass.cpu_ms / floor.cpu_ms);
    std::fflush(report);
  }
  // Many nodes in one description cost what as many nodes in several do.
  ::dup2(null, 1);
  const cost one = pass_over(1, 16000);
  const cost several = pass_over(16, 1000);
  std::fflush(stdout);
  std::fprintf(report,
               "one description of 16,000 nodes: %.2f ms cpu; 16 of 1,000: %.2f ms; ratio %.2f\n",
               one.cpu_ms, several.cpu_ms, one.cpu_ms / several.cpu_ms);
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::fprintf(report, "peak resident memory of this benchmark: %ld KiB\n", usage.ru_maxrss);
  return 0;
}
