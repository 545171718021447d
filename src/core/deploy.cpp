#include "deploy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <ostream>
#include <sstream>

#include "report.hpp"
#include "roster.hpp"
#include "sys.hpp"
#include "text.hpp"

namespace nodefarm {
namespace {

command compile_command(const experiment& exp, const settings& config) {
  return command{"docker",
                 {"run", "--rm", "-v", config.sources_dir + ":/exp", "-e",
                  "SRC_NAME=" + exp.file.value_or(""), "-e", "SRC_DIR=" + exp.dir.value_or(""),
                  "--name", compile_container_name(*exp.exp_id), config.compiler_image}};
}

// Whether a `docker` command went well, its output in `out`; in a cage of
// its own where there is `contain`.
bool docker(std::vector<std::string> args, const settings& config, const containment& contain,
            std::ostream& out, std::ostream& err) {
  foreground_options options;
  options.contain = &contain;
  options.cage_name = "docker";
  options.time_limit = std::chrono::seconds(30);
  options.kill_grace = config.kill_grace;
  options.even_when_stopping = true;
  std::ostringstream quiet;  // "No such container" once it has gone by itself
  options.out = &out;
  options.err = &quiet;
  return ended_well(run_foreground({command{"docker", std::move(args)}}, options, err).front());
}

// The container runs under the engine, not under the `docker run` client
// that the time limit or the stop ends: it is removed by its name, whether
// it runs or was only created, and looked for again, since the engine may
// still be making it for a client that is gone.
void end_container(const std::string& name, const settings& config, const containment& contain,
                   std::ostream& err) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::ostringstream ignored, left;
    docker({"rm", "-f", name}, config, contain, ignored, err);
    if (docker({"ps", "-a", "-q", "--filter", "name=^" + name + "$"}, config, contain, left, err) &&
        left.str().empty()) {
      return;
    }
    ::sleep(1);
  }
}

command push_command(const experiment& exp, const node_entry& node, const settings& config) {
  const std::string dir = node_dir(*exp.exp_id);
  const std::string remote = "mkdir " + dir + " && cat > " + dir + "/config_experimentation.txt";
  const std::string line = "printf '%s\\n' " + shell_quote(node_text(node)) + " | ssh " +
                           shell_quote(config.node_account + "@" + node.address) + " " +
                           shell_quote(remote);
  return operator_command(line, config);
}

std::string inventory_text(const experiment& exp, const settings& config) {
  std::string text = "[" + group_name(*exp.exp_id) + "]\n";
  for (const node_entry& node : exp.nodes) {
    text += node.address + " ansible_user=" + config.node_account + "\n";
  }
  return text;
}

std::string playbook_line(const experiment& exp, std::int64_t seconds,
                          const std::string& inventory_path, const settings& config) {
  const std::string variables = "servernames=" + group_name(*exp.exp_id) +
                                " exp_duration=" + std::to_string(seconds) +
                                " binary_dir=" + exp.dir.value_or("") + " exp_name=" + exp.exp_name;
  return "ansible-playbook " + shell_quote(config.playbook_path) + " -i " +
         shell_quote(inventory_path) + " -e " + shell_quote(variables);
}

// The kernel's MAX_ARG_STRLEN (32 pages), the terminating NUL included.
constexpr std::size_t longest_argument = 131072;
// ARG_MAX is a quarter of the stack limit, 2 MiB by default; half of that
// leaves room for the environment, which differs between the service and a
// shell running `nodefarm check`.
constexpr std::size_t all_arguments = 1024 * 1024;

std::optional<std::string> command_size_problem(const command& cmd) {
  std::size_t total = cmd.program.size() + 1 + sizeof(char*);
  std::size_t longest = cmd.program.size() + 1;
  for (const std::string& arg : cmd.args) {
    total += arg.size() + 1 + sizeof(char*);
    longest = std::max(longest, arg.size() + 1);
  }
  if (longest > longest_argument) {
    return "would pass an argument of " + std::to_string(longest) + " bytes; the kernel takes " +
           std::to_string(longest_argument) + " at most";
  }
  if (total > all_arguments) {
    return "would pass " + std::to_string(total) + " bytes of arguments; at most " +
           std::to_string(all_arguments) + " are allowed";
  }
  return std::nullopt;
}

std::string seconds_text(std::chrono::milliseconds limit) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s";
}

// One line for a command that did not end well, the description's name
// first; nothing for one that did, or one that never started (the runner
// said so already).
void report_outcome(const command_outcome& outcome, const std::string& description,
                    const std::string& what, std::chrono::milliseconds limit, std::ostream& err,
                    const std::string& node = "") {
  if (!outcome.started || ended_well(outcome)) return;
  const std::string shown = escape_for_display(description);
  const std::string who = shown + ": " + what;
  const line_fields fields{LOG_ERR, shown, std::nullopt, node, {}};
  if (outcome.timed_out) {
    emit(err,
         who + " was stopped at its time limit of " + seconds_text(limit) + " (" +
             describe_end(outcome.wait_status) + ")\n",
         fields);
  } else {
    emit(err, who + " ended with " + describe_end(outcome.wait_status) + "\n", fields);
  }
}

void report_inventory(const deployment_plan& plan, int error, std::ostream& err) {
  emit(err, escape_for_display(plan.description) + ": cannot write the inventory " +
                plan.inventory_path + ": " + std::strerror(error) + "\n");
}

}  // namespace

command clean_command(std::int64_t exp_id, const std::string& address, const settings& config) {
  const std::string line = "ssh " + shell_quote(config.node_account + "@" + address) + " " +
                           shell_quote("rm -rf " + node_dir(exp_id));
  return operator_command(line, config);
}

int binary_not_present(const experiment& exp, const settings& config) {
  const std::string path = config.sources_dir + exp.dir.value_or("") + "/out.bin";
  struct stat status {};
  return ::fstatat(AT_FDCWD, path.c_str(), &status, 0) == 0 ? 0 : 1;
}

std::string node_text(const node_entry& node) {
  std::string text;
  for (std::size_t i = 0; i < node.config_lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += node.config_lines[i];
  }
  return text;
}

deployment_plan plan_deployment(const experiment& exp, const settings& config) {
  deployment_plan plan;
  plan.description = exp.exp_name;
  // out.bin is only looked for when arch asks for the compile step.
  if (asks_for_arm(exp) && binary_not_present(exp, config) == 1) {
    plan.compile = compile_command(exp, config);
    plan.compile_container = compile_container_name(*exp.exp_id);
  }
  plan.seconds = process_time(exp);
  for (const node_entry& node : exp.nodes) {
    plan.pushes.push_back(node_push{node.address, node_text(node) + "\n",
                                    push_command(exp, node, config),
                                    clean_command(*exp.exp_id, node.address, config)});
  }
  plan.inventory_path = inventory_path(config, *exp.exp_id);
  plan.inventory_text = inventory_text(exp, config);
  plan.exp_id = exp.exp_id;
  plan.clean_after = !keeps_node_files(exp);
  plan.playbook_line = playbook_line(exp, plan.seconds, plan.inventory_path, config);
  plan.playbook = operator_command(plan.playbook_line, config);
  return plan;
}

std::vector<problem> command_problems(const deployment_plan& plan) {
  std::vector<problem> problems;
  const auto check = [&problems](const command& cmd, std::string what) {
    if (auto reason = command_size_problem(cmd)) {
      problems.push_back(problem{"command", what + " " + *reason, std::nullopt});
    }
  };
  if (plan.compile) check(*plan.compile, "the compile command");
  for (const node_push& push : plan.pushes) {
    check(push.cmd, "the push to " + escape_for_display(push.address));
  }
  check(plan.playbook, "the playbook command");
  return problems;
}

// Whether any command could come near the kernel's limits: quoting makes a
// value at most four times longer, and the rest of a command line is short.
// No command holds more than one node's lines (each push has its own), so
// a description of 16,000 small nodes is as far below as one of a few.
// Most descriptions are far below, and need no plan to say so at every pass.
bool could_be_too_long(const experiment& exp, const settings& config) {
  const std::size_t values = exp.dir.value_or("").size() + exp.file.value_or("").size() +
                             exp.exp_name.size() + config.sources_dir.size() +
                             config.playbook_path.size() + config.inventory_dir.size();
  std::size_t longest_node = 0;
  for (const node_entry& node : exp.nodes) {
    std::size_t size = node.address.size() + node.config_lines.size();
    for (const std::string& line : node.config_lines) size += line.size();
    longest_node = std::max(longest_node, size);
  }
  constexpr std::size_t margin = 4096;
  return 4 * (values + longest_node) + margin > std::min(longest_argument, all_arguments);
}

std::vector<problem> deployment_problems(const experiment& exp, const settings& config) {
  std::vector<problem> problems = deployability_problems(exp, config);
  if (problems.empty() && could_be_too_long(exp, config)) {
    problems = command_problems(plan_deployment(exp, config));
  }
  return problems;
}

void add_compile(foreground_pool& pool, const deployment_plan& plan, const settings& config,
                 std::ostream& out, std::ostream& err, record_writer& record,
                 const containment& contain, std::function<void()> then) {
  if (!plan.compile) {
    record.compile(std::nullopt);
    then();
    return;
  }
  foreground_options options;
  options.time_limit = config.compile_time_limit;
  options.kill_grace = config.kill_grace;
  options.group = plan.description;
  options.contain = &contain;
  // As it comes to the daemon's output, and into the deployment's log, where
  // experimenters can read it.
  options.out = &out;
  options.err = &err;
  options.keep_limit = config.log_head_limit;
  pool.add(
      *plan.compile, options, "compile-" + plan.description + "-0", false,
      [&plan, &config, &err, &record, &contain, then = std::move(then)](
          const command_outcome& outcome, std::string& kept) {
        record.keep_output("the compile's output (" + recorded_end_of(outcome).text + ")", kept);
        if (outcome.timed_out || stop_requested()) {
          end_container(plan.compile_container, config, contain, err);
        }
        report_outcome(outcome, plan.description, "the compile", config.compile_time_limit, err);
        record.compile(outcome);
        then();
      });
}

void add_pushes(foreground_pool& pool, const deployment_plan& plan, const settings& config,
                std::ostream& out, std::ostream& err, record_writer& record,
                const containment& contain, const std::set<std::string>& first,
                std::function<void()> then) {
  struct progress {
    std::vector<command_outcome> outcomes;
    std::vector<std::string> kept;
    std::size_t left = 0;
  };
  auto done = std::make_shared<progress>();
  done->outcomes.resize(plan.pushes.size());
  done->kept.resize(plan.pushes.size());
  done->left = plan.pushes.size();
  // Kept in table order once all have ended, whatever order they ran in.
  auto all_ended = [&plan, &config, &err, &record, done, then = std::move(then)]() {
    for (std::size_t i = 0; i < done->outcomes.size(); ++i) {
      const command_outcome& outcome = done->outcomes[i];
      report_outcome(outcome, plan.description, "the push to " + plan.pushes[i].address,
                     config.push_time_limit, err, plan.pushes[i].address);
      record.node(plan.pushes[i].address, outcome);
      if (outcome.started && !ended_well(outcome)) {
        record.keep_output(
            "the push to " + plan.pushes[i].address + " (" + recorded_end_of(outcome).text + ")",
            done->kept[i]);
      }
    }
    then();
  };
  if (plan.pushes.empty()) {
    all_ended();
    return;
  }
  foreground_options options;
  options.time_limit = config.push_time_limit;
  options.kill_grace = config.kill_grace;
  options.group = plan.description;
  options.out = &out;
  options.err = &err;
  options.contain = &contain;
  options.keep_limit = 16 * 1024;
  options.leftovers_cage = ssh_connections_cage;
  // A node that did not answer before the start goes first: its time-out
  // then runs beside the other pushes rather than after them.
  std::vector<std::size_t> order;
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < plan.pushes.size(); ++i) {
      if (first.contains(plan.pushes[i].address) == (pass == 0)) order.push_back(i);
    }
  }
  // A push whose mkdir failed found the node's ~/exp_N, which an earlier
  // deployment of the exp_id left (none of it runs: the exp_id is held
  // until its playbook is over): it is removed, and the push made again,
  // once.
  const auto found_earlier = [](const command_outcome& outcome) {
    return outcome.started && !outcome.timed_out && WIFEXITED(outcome.wait_status) &&
           WEXITSTATUS(outcome.wait_status) == 1;
  };
  for (const std::size_t i : order) {
    const std::string name = "push-" + plan.description + "-" + std::to_string(i);
    const auto ended = [done, i, all_ended](const command_outcome& outcome, std::string& kept) {
      done->outcomes[i] = outcome;
      done->kept[i] = std::move(kept);
      if (--done->left == 0) all_ended();
    };
    pool.add(plan.pushes[i].cmd, options, name, true,
             [&pool, &plan, &record, options, name, i, ended, found_earlier](
                 const command_outcome& outcome, std::string& kept) {
               if (!found_earlier(outcome)) return ended(outcome, kept);
               const node_push& push = plan.pushes[i];
               pool.add(push.clean, options, name + "-clean", true,
                        [&pool, &record, &push, options, name, ended, first = outcome,
                         first_kept = kept](const command_outcome& cleaned, std::string&) mutable {
                          if (!ended_well(cleaned)) {
                            record.warning(push.address +
                                           " holds the directory of an earlier deployment of "
                                           "this exp_id, which could not be removed (" +
                                           recorded_end_of(cleaned).text + ")");
                            return ended(first, first_kept);
                          }
                          record.warning(push.address +
                                         " held the directory of an earlier "
                                         "deployment of this exp_id: removed before the push");
                          pool.add(push.cmd, options, name + "-again", true, ended);
                        });
             });
  }
}

void compile_step(const deployment_plan& plan, const settings& config, std::ostream& out,
                  std::ostream& err, record_writer& record, const containment& contain) {
  foreground_pool pool(1);
  add_compile(pool, plan, config, out, err, record, contain, [] {});
  pool.run(err);
}

void push_node_configs(const deployment_plan& plan, const settings& config, std::ostream& out,
                       std::ostream& err, record_writer& record, const containment& contain) {
  foreground_pool pool(config.push_fanout);
  add_pushes(pool, plan, config, out, err, record, contain, {}, [] {});
  pool.run(err);
}

void remove_leftover_containers(const settings& config, const containment& contain,
                                std::ostream& err) {
  std::ostringstream names;
  std::ostringstream not_started;  // no engine, no container
  if (!docker({"ps", "-a", "--filter", std::string("name=^") + compile_container_prefix, "--format",
               "{{.Names}}"},
              config, contain, names, not_started)) {
    return;
  }
  std::istringstream lines(names.str());
  for (std::string name; std::getline(lines, name);) {
    if (!name.starts_with(compile_container_prefix)) continue;
    std::ostringstream ignored;
    const bool removed = docker({"rm", "-f", name}, config, contain, ignored, err);
    emit(err, "nodefarmd: " + std::string(removed ? "removed" : "could not remove") +
                  " the compile container " + escape_for_display(name) +
                  " that a daemon killed before it could end it left behind\n");
  }
}

inventory_draft::inventory_draft(unique_fd dir, std::string temporary, std::string name)
    : dir_(std::move(dir)), temporary_(std::move(temporary)), name_(std::move(name)) {}

inventory_draft::~inventory_draft() {
  if (dir_ && !temporary_.empty()) ::unlinkat(dir_.get(), temporary_.c_str(), 0);
}

bool inventory_draft::commit() {
  if (::renameat(dir_.get(), temporary_.c_str(), dir_.get(), name_.c_str()) != 0) return false;
  temporary_.clear();
  ::fsync(dir_.get());
  return true;
}

namespace {

constexpr std::size_t draft_word_length = 12;

std::string inventory_draft_name(const std::string& name) {
  return "." + name + "." + random_word(draft_word_length);
}

// ".exp_N.hosts.WORD", as inventory_draft_name makes them.
bool is_inventory_draft(std::string_view name) {
  constexpr std::string_view prefix = ".exp_", middle = ".hosts.";
  if (!name.starts_with(prefix) || name.size() < prefix.size() + middle.size() + draft_word_length)
    return false;
  const std::string_view word = name.substr(name.size() - draft_word_length);
  const std::string_view number =
      name.substr(prefix.size(), name.size() - prefix.size() - middle.size() - draft_word_length);
  if (name.substr(name.size() - draft_word_length - middle.size(), middle.size()) != middle ||
      number.empty()) {
    return false;
  }
  const auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  return std::all_of(word.begin(), word.end(), alnum) &&
         std::all_of(number.begin() + (number.front() == '-' ? 1 : 0), number.end(), digit);
}

}  // namespace

std::size_t remove_inventory_drafts(const settings& config) {
  const unique_fd dir(
      ::open(config.inventory_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return 0;
  std::vector<std::string> drafts;
  for_each_regular_file(dir.get(), [&](const std::string& name) {
    if (is_inventory_draft(name)) drafts.push_back(name);
    return true;
  });
  std::size_t removed = 0;
  for (const std::string& name : drafts) removed += ::unlinkat(dir.get(), name.c_str(), 0) == 0;
  return removed;
}

std::optional<inventory_draft> prepare_inventory(const deployment_plan& plan, std::ostream& err) {
  const auto slash = plan.inventory_path.rfind('/');
  const std::string dir_path = plan.inventory_path.substr(0, slash + 1);
  const std::string name = plan.inventory_path.substr(slash + 1);
  unique_fd dir(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    report_inventory(plan, errno, err);
    return std::nullopt;
  }
  // A fresh name the daemon makes itself: nothing planted in the directory
  // (a link above all) is ever written through.
  std::string temporary;
  unique_fd fd;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    temporary = inventory_draft_name(name);
    fd = unique_fd(::openat(dir.get(), temporary.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) {
    report_inventory(plan, errno, err);
    return std::nullopt;
  }
  inventory_draft draft(std::move(dir), temporary, name);
  // The playbook runs as the operator: readable by everyone, whatever the
  // daemon's umask.
  if (!write_all(fd.get(), plan.inventory_text) || ::fchmod(fd.get(), 0644) != 0 ||
      ::fsync(fd.get()) != 0 || !fd.close()) {
    report_inventory(plan, errno, err);
    return std::nullopt;
  }
  return draft;
}

bool commit_inventory(inventory_draft& draft, const deployment_plan& plan, std::ostream& err,
                      record_writer& record) {
  if (draft.commit()) {
    record.inventory_written(plan.inventory_path);
    return true;
  }
  const int error = errno;
  report_inventory(plan, error, err);
  record.inventory_not_written(plan.inventory_path, error);
  return false;
}

bool write_inventory(const deployment_plan& plan, std::ostream& err) {
  std::optional<inventory_draft> draft = prepare_inventory(plan, err);
  record_writer none;
  return draft && commit_inventory(*draft, plan, err, none);
}

command console_command(std::int64_t exp_id, const std::string& node, const std::string& line,
                        const settings& config) {
  const std::string dir = config.results_dir + group_name(exp_id) + "/" + node;
  // Capped by the shell's file size limit (in 512-byte blocks): a console
  // past it ends, and what it said so far stays, written as it came.
  const std::size_t blocks = std::max<std::size_t>(config.log_head_limit / 512, 1);
  return operator_command("mkdir -p " + shell_quote(dir) + " && ulimit -f " +
                              std::to_string(blocks) + " && (" + line + ") </dev/null >" +
                              shell_quote(dir + "/console.txt") + " 2>&1",
                          config);
}

background_start begin_playbook(const deployment_plan& plan, const settings& config,
                                std::ostream& err, record_writer& record,
                                const containment& contain, const wall_clock& now, int gate_fd) {
  if (!plan.playbook_line.empty()) record.playbook_line(plan.playbook_line);
  background_keeping keeping = record.playbook_keeping(plan.seconds, contain, now);
  // Once the playbook is over (it brought the results home), what the
  // pushes put on the nodes goes, unless the description keeps it.
  if (plan.clean_after && plan.exp_id) {
    const std::vector<std::string>& nodes = record.pushed();
    for (const std::string& node : nodes) {
      keeping.after.push_back(clean_command(*plan.exp_id, node, config));
    }
    keeping.after_fanout = config.push_fanout;
    keeping.after_limit = config.push_time_limit;
    // A node that could not be cleaned is marked out of service for the
    // operator (unless a mark is there already), not silently given to the
    // next deployment with what is left on it.
    keeping.after_ended = [write = record.cleaned_writer(), nodes, config, now,
                           name = plan.description, exp_id = *plan.exp_id](
                              std::size_t index, const command_outcome& outcome) {
      write(nodes[index], outcome);
      if (ended_well(outcome)) return;
      const std::string reason = "nodefarmd could not remove " + node_dir(exp_id) + " of " +
                                 escape_for_display(name) + " (" + recorded_end_of(outcome).text +
                                 "); see nodefarm status " + escape_for_display(name);
      std::string error;
      if (!update_drains(
              config,
              [&](std::vector<drain_mark>& marks) {
                if (std::none_of(marks.begin(), marks.end(),
                                 [&](const drain_mark& m) { return m.node == nodes[index]; })) {
                  marks.push_back({nodes[index], now(), std::nullopt, "nodefarmd", reason});
                }
              },
              error)) {
        emit(std::cerr, escape_for_display(name) + ": cannot mark " + nodes[index] +
                            " out of service: " + error + "\n");
      }
    };
  }
  // Each pushed node's console, where the inventory gives one, kept beside
  // its results for as long as the playbook runs.
  if (plan.exp_id) {
    const std::map<std::string, std::string> consoles = read_known_consoles(config);
    for (const std::string& node : record.pushed()) {
      const auto console = consoles.find(node);
      if (console == consoles.end() || node == "." || node == "..") continue;
      keeping.beside.push_back(console_command(*plan.exp_id, node, console->second, config));
    }
  }
  keeping.gate_fd = gate_fd;
  return begin_background(plan.playbook, plan.description, err, keeping);
}

}  // namespace nodefarm
