// The time from a due pass to its playbook's start, on a testbed of real
// sshd nodes (run by bench/deploy inside tests/e2e/testbed): for 1, 16, 64
// and 128 nodes, pushes one after the other (push_fanout 1) and side by
// side (16), min/median/max over three runs; what a dead node and a hung
// one add; and the CPU one push costs on the control host and on its node.
// Figures only.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "deploy.hpp"
#include "polling.hpp"

namespace {

int next_exp_id = 5000;

double seconds_of(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double children_cpu() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

// What the nodes' sshd listeners have collected of their finished sessions.
double sshd_cpu(int nodes) {
  double total = 0;
  for (int i = 1; i <= nodes; ++i) {
    std::ifstream pid_file("/run/sshd-node" + std::to_string(i) + ".pid");
    std::string pid;
    if (!(pid_file >> pid)) continue;
    std::ifstream stat_file("/proc/" + pid + "/stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> values;
    for (std::string field; fields >> field;) values.push_back(field);
    // Fields 16 and 17 of stat (cutime, cstime) are values 13 and 14 here.
    if (values.size() > 14) total += std::stod(values[13]) + std::stod(values[14]);
  }
  return total / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string node_list(const std::vector<std::string>& nodes) {
  std::string list;
  for (const std::string& node : nodes) list += (list.empty() ? "" : ", ") + ("x@" + node);
  return "[" + list + "]";
}

// One due pass over a description for `nodes`; the playbook it starts is
// ended at once, since only its start is measured.
double one_deployment(const std::vector<std::string>& nodes, std::size_t fanout) {
  nodefarm::context ctx;
  ctx.config.push_fanout = fanout;
  char pattern[] = "/tmp/nodefarm-deploy-bench-XXXXXX";
  ctx.config.drop_dir = std::string(::mkdtemp(pattern)) + "/";
  std::ostringstream out, err;
  ctx.out = &out;
  ctx.err = &err;
  std::ofstream(ctx.config.drop_dir + "bench")
      << "exp_id: " << next_exp_id++ << "\ndate: 2001-01-01T00:00\ntime: 0:00\ndir: d\n"
      << "nodes: " << node_list(nodes) << "\n";
  ctx.now = [] { return std::time(nullptr) + 60; };
  const auto began = std::chrono::steady_clock::now();
  nodefarm::check_files(ctx);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
  for (const auto& [pid, label] : ctx.jobs) ::killpg(pid, SIGKILL);
  for (const auto& [pid, label] : ctx.jobs) ::waitpid(pid, nullptr, 0);
  std::remove((ctx.config.drop_dir + "bench.started").c_str());
  ::rmdir(ctx.config.drop_dir.c_str());
  return took.count();
}

std::vector<std::string> first_nodes(int count) {
  std::vector<std::string> nodes;
  for (int i = 1; i <= count; ++i) nodes.push_back("node" + std::to_string(i));
  return nodes;
}

struct spread {
  double min, median, max;
};

spread three_runs(const std::vector<std::string>& nodes, std::size_t fanout) {
  std::vector<double> runs;
  for (int i = 0; i < 3; ++i) runs.push_back(one_deployment(nodes, fanout));
  std::sort(runs.begin(), runs.end());
  return spread{runs[0], runs[1], runs[2]};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: deploy_benchmark NODES (inside a testbed of NODES + 2 nodes)\n");
    return 2;
  }
  const int available = std::stoi(argv[1]);
  std::printf("machine: %ld cores\n\n", ::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("due pass to playbook start, seconds (min / median / max of 3):\n");
  std::printf("%6s %26s %26s %8s\n", "nodes", "push_fanout 1", "push_fanout 16", "ratio");
  std::vector<double> side_by_side;
  for (const int count : {1, 16, 64, 128}) {
    if (count > available) break;
    const spread one = three_runs(first_nodes(count), 1);
    const spread many = three_runs(first_nodes(count), 16);
    side_by_side.push_back(many.median);
    std::printf("%6d %8.2f / %6.2f / %6.2f %8.2f / %6.2f / %6.2f %7.1fx\n", count, one.min,
                one.median, one.max, many.min, many.median, many.max, one.median / many.median);
    std::fflush(stdout);
  }

  // One push's CPU: control host (runuser's login shell, ssh) and node (sshd).
  const std::vector<std::string> sixteen = first_nodes(16);
  const double control_before = children_cpu(), node_before = sshd_cpu(available);
  one_deployment(sixteen, 16);
  const double control = (children_cpu() - control_before) / 16;
  const double node = (sshd_cpu(available) - node_before) / 16;
  std::printf("\nCPU of one push: %.3f s on the control host, %.3f s on its node\n", control, node);
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  for (const int count : {64, 128}) {
    if (count > available) break;
    std::printf("floor for %d nodes on this machine (N x CPU / %ld cores): %.2f s\n", count, cores,
                count * (control + node) / static_cast<double>(cores));
  }

  // What faulty nodes add to 16 good ones: node(N+1) is dead (its sshd
  // gone: refused), node(N+2) hung (its sshd stopped: the connection is
  // taken and nothing is said, until ConnectTimeout).
  std::vector<std::string> with_dead = sixteen, with_hung = sixteen;
  with_dead.push_back("node" + std::to_string(available + 1));
  with_hung.push_back("node" + std::to_string(available + 2));
  std::printf("\nwhat one faulty node adds to 16 good ones, seconds (median of 3):\n");
  std::printf("%10s %14s %15s\n", "node", "push_fanout 1", "push_fanout 16");
  const double base_one = three_runs(sixteen, 1).median;
  const double base_many = three_runs(sixteen, 16).median;
  for (const auto& [label, nodes] : {std::pair{"dead", with_dead}, std::pair{"hung", with_hung}}) {
    std::printf("%10s %14.2f %15.2f\n", label, three_runs(nodes, 1).median - base_one,
                three_runs(nodes, 16).median - base_many);
  }
  return 0;
}
