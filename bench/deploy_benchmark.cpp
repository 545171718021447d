// The time from a due pass to its playbook's start, on a testbed of real
// sshd nodes (run by bench/deploy inside tests/e2e/testbed, whose operator
// keeps connections warm with ControlMaster): for 1, 16, 64 and 128 nodes,
// cold (no connection open: each push opens its own) and warm (the nodes
// checked before the start, as the daemon does a minute ahead), against the
// floor max(one push, the pushes' CPU / cores); 50 one-node descriptions
// due in one pass; and one hung node placed last in a 64-node list. The
// playbook is one that is not there: ansible-playbook ends at once, and it
// is waited for outside the measurement, so that only the pushes count;
// then the sample playbook from the due pass to its program on every node;
// last, on the real clock and the daemon's own cadence of passes, from the
// due second to the program on every node, against the same playbook run
// by hand as the operator.
// CPU is read off /proc, the control host's (the pass, runuser, the login
// shells, ssh and its masters) apart from the nodes' (every sshd). Figures
// only. BENCH_ONLY=real, BENCH_ONLY=sample or BENCH_ONLY=cadence runs that
// case alone; BENCH_ONLY=sample-tuned the sample with examples/ansible.cfg
// alone.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <iostream>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "deploy.hpp"
#include "experiment.hpp"
#include "node_check.hpp"
#include "polling.hpp"
#include "runner.hpp"
#include "spawn.hpp"

namespace {

int next_exp_id = 5000;

struct cpu_split {
  double control = 0;  // every process but sshd, the benchmark too
  double nodes = 0;    // every sshd: the listeners' ended sessions and the live ones
};

// What the processes of this pid namespace have used, their ended children
// included: a process that ended and was collected counts in its parent.
cpu_split cpu_now() {
  cpu_split split;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat_file(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> values;
    for (std::string field; fields >> field;) values.push_back(field);
    // Fields 14 to 17 of stat (utime, stime, cutime, cstime).
    if (values.size() < 15) continue;
    double used = 0;
    for (int i = 11; i <= 14; ++i) used += std::stod(values[static_cast<std::size_t>(i)]);
    (comm == "sshd" ? split.nodes : split.control) += used / tick;
  }
  return split;
}

// The SSH masters the checks and pushes left (ours: this namespace's), and
// their sockets: after this no connection is open.
void end_connections() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline_file(entry.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(cmdline_file)), {});
    if (cmdline.starts_with("ssh: ") && cmdline.find("[mux]") != std::string::npos) {
      ::kill(std::stoi(name), SIGTERM);
    }
  }
  ::usleep(200000);
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/home/benchop/.ssh", ignored)) {
    if (entry.path().filename().string().starts_with("cm-"))
      std::filesystem::remove(entry, ignored);
  }
  // Ours, by this subreaper: collected so that their CPU is counted.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

std::string node_list(const std::vector<std::string>& nodes) {
  std::string list;
  for (const std::string& node : nodes) list += (list.empty() ? "" : ", ") + ("x@" + node);
  return "[" + list + "]";
}

struct measured {
  double seconds = 0;
  cpu_split cpu;
};

// One due pass over descriptions of `lists` (each a description), from its
// start to its last playbook's start. Warm, the nodes were checked half a
// minute before the start, as the daemon checks them, and what was found
// kept; cold, no connection is open.
// With `running`, the time goes on past the pass until it holds for the
// first description's exp_id (or a minute has passed).
measured one_pass(const std::vector<std::vector<std::string>>& lists, bool warm,
                  const std::string& playbook = "/nonexistent/bench.yml",
                  const std::function<bool(int exp_id)>& running = nullptr) {
  if (!warm) end_connections();
  nodefarm::context ctx;
  char pattern[] = "/tmp/nodefarm-deploy-bench-XXXXXX";
  ctx.config.drop_dir = std::string(::mkdtemp(pattern)) + "/";
  ctx.config.playbook_path = playbook;
  // Due at the next minute, on a clock a second past it.
  const std::time_t start = (std::time(nullptr) / 60 + 1) * 60;
  ctx.now = [start] { return start + 1; };
  std::ostringstream out, err;
  ctx.out = &out;
  ctx.err = &err;
  std::vector<std::string> all;
  const int first_exp_id = next_exp_id;
  for (const std::vector<std::string>& nodes : lists) {
    const std::string name = "bench" + std::to_string(next_exp_id);
    std::ofstream(ctx.config.drop_dir + name)
        << "exp_id: " << next_exp_id++ << "\ndate: " << nodefarm::description_date(start)
        << "\ntime: 0:05\ndir: d\n"
        << "nodes: " << node_list(nodes) << "\n";
    all.insert(all.end(), nodes.begin(), nodes.end());
  }
  if (warm &&
      !nodefarm::keep_node_checks(nodefarm::check_nodes(all, ctx.config, ctx.contain, start - 30),
                                  ctx.config, start - 30)) {
    std::cerr << "deploy_benchmark: the warm checks could not be kept\n";
  }
  const cpu_split before = cpu_now();
  const auto began = std::chrono::steady_clock::now();
  nodefarm::check_files(ctx);
  while (running && !running(first_exp_id) &&
         std::chrono::steady_clock::now() - began < std::chrono::minutes(1)) {
    ::usleep(10 * 1000);
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
  const cpu_split after = cpu_now();
  // The playbooks, which end at once, outside the measurement.
  for (const auto& [pid, label] : ctx.jobs) ::waitpid(pid, nullptr, 0);
  std::error_code ignored;
  std::filesystem::remove_all(ctx.config.drop_dir, ignored);
  return {took.count(), {after.control - before.control, after.nodes - before.nodes}};
}

std::vector<std::string> first_nodes(int count) {
  std::vector<std::string> nodes;
  for (int i = 1; i <= count; ++i) nodes.push_back("node" + std::to_string(i));
  return nodes;
}

// The median of three by time, with that run's CPU.
measured median_of_three(const std::function<measured()>& run) {
  std::vector<measured> runs;
  for (int i = 0; i < 3; ++i) runs.push_back(run());
  std::sort(runs.begin(), runs.end(),
            [](const measured& a, const measured& b) { return a.seconds < b.seconds; });
  return runs[1];
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Whether every one of `count` nodes has the program's first line of
// `exp_id` (its output.txt there, under the testbed's node homes).
bool program_on_every_node(const std::string& homes, int count, int exp_id) {
  for (int i = 1; i <= count; ++i) {
    std::error_code missing;
    const std::string output =
        homes + "/node" + std::to_string(i) + "/exp_" + std::to_string(exp_id) + "/output.txt";
    if (std::filesystem::file_size(output, missing) == 0 || missing) return false;
  }
  return true;
}

// Seconds from `from` (the wall clock's) until `done` holds, looked at
// every 5 ms, at most 90 s (then -1).
double seconds_until(double from, const std::function<bool()>& done) {
  const double give_up = wall_seconds() + 90;
  while (!done()) {
    if (wall_seconds() > give_up) return -1;
    ::usleep(5000);
  }
  return wall_seconds() - from;
}

struct cadence_run {
  double daemon = 0;   // from the due second, the daemon's own passes on the real clock
  double by_hand = 0;  // the same playbook line, run as the operator in a login shell
};

// A description of the first `count` nodes due at a minute's start, the
// daemon's turns begun `ahead` seconds before it on the real clock (its
// first pass at its start, then its own pauses), warm as a daemon that has
// run for a while is; then, with what the pushes left kept (`keep: yes`),
// the same playbook line as the operator, its output removed first.
cadence_run one_cadence_run(int count, int ahead, const std::string& sample,
                            const std::string& homes) {
  nodefarm::context ctx;
  char pattern[] = "/tmp/nodefarm-cadence-bench-XXXXXX";
  ctx.config.drop_dir = std::string(::mkdtemp(pattern)) + "/";
  ctx.config.playbook_path = sample;
  std::ostringstream out, err;
  ctx.out = &out;
  ctx.err = &err;
  std::time_t start = (std::time(nullptr) / 60 + 1) * 60;
  if (static_cast<double>(start) - wall_seconds() < ahead + 1) start += 60;
  const int exp_id = next_exp_id++;
  const std::string text =
      "exp_id: " + std::to_string(exp_id) + "\ndate: " + nodefarm::description_date(start) +
      "\ntime: 0:05\ndir: d\nkeep: yes\nnodes: " + node_list(first_nodes(count)) + "\n";
  std::ofstream(ctx.config.drop_dir + "cadence" + std::to_string(exp_id)) << text;
  (void)nodefarm::keep_node_checks(
      nodefarm::check_nodes(first_nodes(count), ctx.config, ctx.contain, std::time(nullptr)),
      ctx.config, std::time(nullptr));
  while (wall_seconds() < static_cast<double>(start - ahead)) ::usleep(5000);
  cadence_run run;
  std::thread watch([&] {
    run.daemon = seconds_until(static_cast<double>(start),
                               [&] { return program_on_every_node(homes, count, exp_id); });
    nodefarm::request_stop();
  });
  while (!nodefarm::stop_requested()) (void)nodefarm::guarded_turn(ctx);
  watch.join();
  nodefarm::reset_stop_request();
  for (const auto& [pid, label] : ctx.jobs) ::waitpid(pid, nullptr, 0);
  // By hand: the very line, its inventory as the daemon wrote it.
  const nodefarm::deployment_plan plan =
      nodefarm::plan_deployment(nodefarm::parse_description(text), ctx.config);
  std::ofstream(plan.inventory_path) << plan.inventory_text;
  for (int i = 1; i <= count; ++i) {
    std::error_code ignored;
    std::filesystem::remove(
        homes + "/node" + std::to_string(i) + "/exp_" + std::to_string(exp_id) + "/output.txt",
        ignored);
  }
  const double began = wall_seconds();
  const nodefarm::command hand = nodefarm::operator_command(plan.playbook_line, ctx.config);
  std::vector<char*> argv{const_cast<char*>(hand.program.c_str())};
  for (const std::string& arg : hand.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  run.by_hand = seconds_until(began, [&] { return program_on_every_node(homes, count, exp_id); });
  ::waitpid(pid, nullptr, 0);
  std::error_code ignored;
  std::filesystem::remove_all(ctx.config.drop_dir, ignored);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 5) {
    std::fprintf(stderr,
                 "usage: deploy_benchmark NODES [SAMPLE-PLAYBOOK ANSIBLE-CFG NODE-HOMES] (inside a "
                 "testbed of NODES + 2 nodes)\n");
    return 2;
  }
  const int available = std::stoi(argv[1]);
  // The cores it may run on, so that a run held to two (taskset) says two.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const long cores = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0
                         ? CPU_COUNT(&allowed)
                         : ::sysconf(_SC_NPROCESSORS_ONLN);
  // The figures alone on standard output: the playbooks' output, which the
  // processes that wait for them copy there, goes nowhere.
  FILE* report = ::fdopen(::dup(STDOUT_FILENO), "w");
  const int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (report == nullptr || nowhere < 0 || ::dup2(nowhere, STDOUT_FILENO) < 0) return 1;
  // The masters that ssh leaves come to us, so that ending them counts
  // their CPU here.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  std::filesystem::create_directories(nodefarm::builtin_settings.state_dir);
  std::fprintf(report, "machine: %ld cores, push_fanout %zu\n\n", cores,
               nodefarm::builtin_settings.push_fanout);
  std::fprintf(report, "due pass to playbook start, seconds (median of 3), and its CPU:\n");
  std::fprintf(report, "%6s %6s %9s %12s %10s %9s %7s\n", "nodes", "", "seconds", "control CPU",
               "nodes CPU", "floor", "ratio");
  const char* only_env = std::getenv("BENCH_ONLY");
  const std::string only = only_env ? only_env : "";
  for (const bool warm : {false, true}) {
    if (!only.empty()) break;
    const measured one = median_of_three([&] { return one_pass({first_nodes(1)}, warm); });
    for (const int count : {1, 16, 64, 128}) {
      if (count > available) break;
      const measured m = median_of_three([&] { return one_pass({first_nodes(count)}, warm); });
      const double floor =
          std::max(one.seconds, (m.cpu.control + m.cpu.nodes) / static_cast<double>(cores));
      std::fprintf(report, "%6d %6s %9.3f %12.3f %10.3f %9.3f %6.2fx\n", count,
                   warm ? "warm" : "cold", m.seconds, m.cpu.control, m.cpu.nodes, floor,
                   m.seconds / floor);
      std::fflush(report);
    }
  }

  std::fprintf(report,
               "\n50 one-node descriptions due in one pass, seconds to the last playbook:\n");
  for (const bool warm : {false, true}) {
    if (!only.empty()) break;
    std::vector<std::vector<std::string>> lists;
    for (int i = 1; i <= 50; ++i) lists.push_back({"node" + std::to_string(i)});
    const measured m = median_of_three([&] { return one_pass(lists, warm); });
    std::fprintf(report, "%6s %9.3f (control CPU %.3f, nodes CPU %.3f)\n", warm ? "warm" : "cold",
                 m.seconds, m.cpu.control, m.cpu.nodes);
    std::fflush(report);
  }

  // Real playbooks, each running a task on its nodes: a pass's playbooks
  // (each its own Python) must not slow the pushes behind them.
  const std::string real_playbook = "/tmp/nodefarm-deploy-bench.yml";
  std::ofstream(real_playbook) << "- hosts: all\n  gather_facts: false\n  tasks:\n"
                                  "    - command: \"true\"\n";
  if (available >= 50 && (only.empty() || only == "real")) {
    std::fprintf(report,
                 "\nreal playbooks (a task on each node), warm, seconds to the last .started "
                 "(median of 3):\n");
    std::vector<std::vector<std::string>> lists;
    for (int i = 1; i <= 50; ++i) lists.push_back({"node" + std::to_string(i)});
    // Side by side, one of each in turn; their playbooks end outside the
    // measurement.
    std::vector<measured> many_runs, one_runs;
    for (int i = 0; i < 3; ++i) {
      many_runs.push_back(one_pass(lists, true, real_playbook));
      one_runs.push_back(one_pass({first_nodes(50)}, true, real_playbook));
    }
    const auto median = [](std::vector<measured> runs) {
      std::sort(runs.begin(), runs.end(),
                [](const measured& a, const measured& b) { return a.seconds < b.seconds; });
      return runs[1];
    };
    const measured many = median(many_runs);
    const measured one = median(one_runs);
    std::fprintf(report,
                 "  50 one-node descriptions %9.3f\n  one 50-node description  %9.3f\n"
                 "  ratio %.2fx\n",
                 many.seconds, one.seconds, many.seconds / one.seconds);
    std::fflush(report);
  }

  // What experimenters wait for: from the due pass to their program's
  // first line on every node (its output.txt there), through the sample
  // playbook, warm; with Ansible's own defaults (5 hosts at a time, its
  // own connections) and with the sample's ansible.cfg.
  if (argc == 5 && (only.empty() || only.starts_with("sample"))) {
    const std::string sample = argv[2];
    const std::string homes = argv[4];
    std::ifstream given(argv[3]);
    const std::string tuned((std::istreambuf_iterator<char>(given)),
                            std::istreambuf_iterator<char>());
    const std::string defaults = tuned.substr(0, tuned.find("\nforks") + 1);
    std::fprintf(report,
                 "\nthe sample playbook, warm: due pass to the program's first line on every "
                 "node, seconds (median of 3), and the CPU with the sample's cfg:\n%6s %18s %18s\n",
                 "nodes", "Ansible's defaults", "examples/ansible.cfg");
    for (const int count : {1, 16, 64}) {
      if (count > available) break;
      cpu_split tuned_cpu;
      std::fprintf(report, "%6d", count);
      for (const std::string* cfg : {&defaults, &tuned}) {
        if (only == "sample-tuned" && cfg == &defaults) {
          std::fprintf(report, " %18s", "-");
          continue;
        }
        std::ofstream("/home/benchop/.ansible.cfg") << *cfg;
        const auto all_running = [&](int exp_id) {
          for (int i = 1; i <= count; ++i) {
            std::error_code missing;
            const std::string output = homes + "/node" + std::to_string(i) + "/exp_" +
                                       std::to_string(exp_id) + "/output.txt";
            if (std::filesystem::file_size(output, missing) == 0 || missing) return false;
          }
          return true;
        };
        const measured m = median_of_three(
            [&] { return one_pass({first_nodes(count)}, true, sample, all_running); });
        std::fprintf(report, " %18.3f", m.seconds);
        std::fflush(report);
        if (cfg == &tuned) tuned_cpu = m.cpu;
      }
      // Beside a real testbed's, these nodes' sshd and modules share the
      // control host's cores.
      std::fprintf(report, "   (control CPU %.1f s, nodes CPU %.1f s)\n", tuned_cpu.control,
                   tuned_cpu.nodes);
    }
    std::ofstream("/home/benchop/.ansible.cfg") << tuned;
  }

  // What a user waits for on the real clock: the due second to the program
  // on every node, the daemon's passes at their own cadence, begun 2, 6 or
  // 10 s before the minute; beside the same playbook run by hand.
  if (argc == 5 && (only.empty() || only == "cadence")) {
    const std::string sample = argv[2];
    const std::string homes = argv[4];
    std::fprintf(report,
                 "\nthe real clock, examples/ansible.cfg: from the due second to the program on "
                 "every node, seconds (median of 3), and the same playbook by hand:\n%6s %9s %9s "
                 "%7s %11s\n",
                 "nodes", "daemon", "by hand", "ratio", "vs 1 node");
    double one_node = 0;
    for (const int count : {1, 16, 64}) {
      if (count > available) break;
      std::vector<double> daemon, hand;
      for (const int ahead : {2, 6, 10}) {
        const cadence_run run = one_cadence_run(count, ahead, sample, homes);
        daemon.push_back(run.daemon);
        hand.push_back(run.by_hand);
      }
      std::sort(daemon.begin(), daemon.end());
      std::sort(hand.begin(), hand.end());
      if (count == 1) one_node = daemon[1];
      std::fprintf(report, "%6d %9.3f %9.3f %6.2fx %10.2fx\n", count, daemon[1], hand[1],
                   daemon[1] / hand[1], daemon[1] / one_node);
      std::fflush(report);
    }
  }

  // node(N+2)'s sshd is stopped: the connection is taken and nothing is
  // said, until ConnectTimeout. Placed last in 64, it starts in the last
  // wave of pushes when nothing is known of it; checked before the start,
  // it is pushed first.
  if (available >= 64 && only.empty()) {
    std::vector<std::string> with_hung = first_nodes(63);
    with_hung.push_back("node" + std::to_string(available + 2));
    const measured base = one_pass({first_nodes(63)}, true);
    const measured cold = one_pass({with_hung}, false);
    const measured warm = one_pass({with_hung}, true);
    std::fprintf(report, "\none hung node last of 64, seconds (63 good ones alone, warm: %.3f):\n",
                 base.seconds);
    std::fprintf(report, "%6s %9.3f\n%6s %9.3f (checked before the start: pushed first)\n", "cold",
                 cold.seconds, "warm", warm.seconds);
  }
  end_connections();
  return 0;
}
