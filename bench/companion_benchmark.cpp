// What reading the testbed's state costs: `nodefarm check` of every pending
// description, `when` of two nodes and the `nodes` chart against `nodefarm
// status` of the same directory, and a daemon
// pass with a due description among many records against reading those
// records once. Reports figures; it sets no target and fails on none.
//
// Usage: companion_benchmark [COUNT...]   (default 1000 10000), each on nodes
// of their own and on 128 shared nodes
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "clock.hpp"
#include "companion.hpp"
#include "polling.hpp"
#include "record.hpp"

namespace {

double best_ms(int rounds, const std::function<void()>& run) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

// Each on nodes of its own, as experiments that were booked well: the
// conflicts found are then the cost of looking, not of printing them.
void write_description(const std::string& path, int i, const std::string& date) {
  std::ofstream(path) << "exp_id: " << i << "\nname: benchmark run " << i << "\ndate: " << date
                      << "\ntime: 1:30\narch: x86\ndir: run" << i << "\nnodes: [rate=10@node"
                      << 2 * i << ", rate=20@node" << 2 * i + 1 << "]\n";
}

// On 128 nodes that all share, as on a busy testbed: two nodes each, 64
// at a time, every slot of 64 two hours after the last, so that none
// overlaps and each node has count / 64 bookings at other times.
void write_shared_description(const std::string& path, int i, std::time_t base) {
  const int pair = i % 64;
  const std::time_t start = base + static_cast<std::time_t>(i / 64) * 2 * 3600;
  std::ofstream(path) << "exp_id: " << i << "\nname: benchmark run " << i
                      << "\ndate: " << nodefarm::description_date(start)
                      << "\ntime: 1:30\narch: x86\ndir: run" << i << "\nnodes: [rate=10@node"
                      << 2 * pair << ", rate=20@node" << 2 * pair + 1 << "]\n";
}

void write_record(const std::string& dir, int i) {
  std::ofstream(dir + "/2026010" + std::to_string(1 + i % 9) + "T" + std::to_string(100000 + i) +
                "Z-exp_" + std::to_string(i) + ".record")
      << "description: done" << i << "\nexp_id: " << i << "\ntitle: \ndue: 1\nbegan: 1\n"
      << "sequence: " << i + 1 << "\nnode: node1 exit 0\nnode: node2 exit 0\n"
      << "inventory: /etc/ansible/exp_" << i << ".hosts written\nplaybook pid: 1\n"
      << "playbook process start: 1\nplaybook: exit 0\nended: 2\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {1000, 10000};
  std::printf("%8s %7s %14s %14s %8s %10s %10s %18s %18s %8s\n", "count", "nodes", "check all ms",
              "status ms", "ratio", "when ms", "nodes ms", "due pass ms", "read records ms",
              "ratio");
  for (const bool shared : {false, true}) {
    for (const int count : counts) {
      char pattern[] = "/tmp/nodefarm-bench-XXXXXX";
      const std::string root = std::string(::mkdtemp(pattern)) + "/";
      nodefarm::context ctx;
      ctx.config = nodefarm::settings_under(root, root + "ansible/");
      ctx.now = [] { return std::time(nullptr) + 60; };
      std::filesystem::create_directories(ctx.config.drop_dir);
      std::filesystem::create_directories(nodefarm::records_dir(ctx.config));
      std::vector<std::string> check = {"check"};
      for (int i = 0; i < count; ++i) {
        const std::string path = ctx.config.drop_dir + "exp" + std::to_string(i);
        if (shared) {
          write_shared_description(path, i, std::time(nullptr) + 30 * 24 * 3600);
        } else {
          write_description(path, i, "2027-06-01T10:00");
        }
        check.push_back(path);
        write_record(nodefarm::records_dir(ctx.config), i);
      }
      std::ostringstream out, err;
      ctx.out = &out;
      ctx.err = &err;
      const int rounds = 7;
      const double checked = best_ms(rounds, [&] {
        out.str("");
        nodefarm::run_companion(check, ctx, false);
      });
      const double status = best_ms(rounds, [&] {
        out.str("");
        nodefarm::run_companion({"status"}, ctx, false);
      });
      const double when = best_ms(rounds, [&] {
        out.str("");
        nodefarm::run_companion({"when", "--time", "1:30", "node0", "node1"}, ctx, false);
      });
      const double chart = best_ms(rounds, [&] {
        out.str("");
        nodefarm::run_companion({"nodes"}, ctx, false);
      });
      // One due description whose inventory can't be written (no inventory
      // directory here): the pass reads the records for its exp_id and stops
      // there, running nothing.
      write_description(ctx.config.drop_dir + "due", count + 1, "2001-01-01T10:00");
      const double due_pass = best_ms(rounds, [&] {
        out.str("");
        err.str("");
        nodefarm::check_files(ctx);
      });
      std::filesystem::remove(ctx.config.drop_dir + "due");
      const double read = best_ms(rounds, [&] { nodefarm::read_records(ctx.config); });
      std::printf("%8d %7s %14.1f %14.1f %8.2f %10.1f %10.1f %18.1f %18.1f %8.2f\n", count,
                  shared ? "128" : "own", checked, status, checked / status, when, chart, due_pass,
                  read, due_pass / read);
      std::fflush(stdout);
      std::filesystem::remove_all(root);
    }
  }
  return 0;
}
