/*
 * Turns one experiment into a plan of commands and texts, then carries that plan out. Making the
 * plan runs no command and writes nothing; it only tries to open out.bin. The stages then read the
 * finished plan alone: compile, node pushes, inventory, playbook. The inventory must be written
 * before the playbook starts, because the playbook command names that path.
 */
#include "deploy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>

#include "handles.hpp"
#include "schedule.hpp"

namespace nodefarm {
namespace {

std::string group_name(const experiment& exp) {
  // exp_id must be set, since it is dereferenced unchecked. An id of 42 gives "exp_42", which
  // names the directory on the node, the inventory group and the inventory file, so all three
  // change together.
  return "exp_" + std::to_string(*exp.exp_id);
}

command compile_command(const experiment& exp, const settings& config) {
  return command{
      "docker",
      {"run", "--rm", "-v", config.sources_dir + ":/exp", "-e", "SRC_NAME=" + exp.file.value_or(""),
       "-e", "SRC_DIR=" + exp.dir.value_or(""), config.compiler_image}};
}

command push_command(const experiment& exp, const node_entry& node, const settings& config) {
  const std::string dir = "~/" + group_name(exp);
  const std::string remote = "mkdir " + dir + " && cat > " + dir + "/config_experimentation.txt";
  // Quoted twice over: the local shell passes `remote` to ssh as one word, so the tilde, && and
  // the redirection act on the node. cat runs only if mkdir succeeded.
  const std::string line = "printf '%s\\n' " + shell_quote(node_text(node)) + " | ssh " +
                           shell_quote(config.node_account + "@" + node.address) + " " +
                           shell_quote(remote);
  return operator_command(line, config);
}

std::string inventory_text(const experiment& exp, const settings& config) {
  std::string text = "[" + group_name(exp) + "]\n";
  for (const node_entry& node : exp.nodes) {
    text += node.address + " ansible_user=" + config.node_account + "\n";
  }
  return text;
}

command playbook_command(const experiment& exp, std::int64_t seconds,
                         const std::string& inventory_path, const settings& config) {
  const std::string variables = "servernames=" + group_name(exp) +
                                " exp_duration=" + std::to_string(seconds) +
                                " binary_dir=" + exp.dir.value_or("") + " exp_name=" + exp.exp_name;
  const std::string line = "ansible-playbook " + shell_quote(config.playbook_path) + " -i " +
                           shell_quote(inventory_path) + " -e " + shell_quote(variables);
  return operator_command(line, config);
}

}  // namespace

int binary_not_present(const experiment& exp, const settings& config) {
  const std::string path = config.sources_dir + exp.dir.value_or("") + "/out.bin";
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO.
  const unique_fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  return fd ? 0 : 1;
}

std::string node_text(const node_entry& node) {
  std::string text;
  for (std::size_t i = 0; i < node.config_lines.size(); ++i) {
    // Newlines go between lines only: "a" and "b" give "a\nb", and no lines give an empty text.
    if (i > 0) text += '\n';
    text += node.config_lines[i];
  }
  return text;
}

deployment_plan plan_deployment(const experiment& exp, const settings& config) {
  deployment_plan plan;
  // out.bin is only looked for when arch asks for the compile step.
  if (exp.arch == "arm" && binary_not_present(exp, config) == 1) {
    plan.compile = compile_command(exp, config);
  }
  plan.seconds = process_time(exp);
  for (const node_entry& node : exp.nodes) {
    plan.pushes.push_back(
        node_push{node.address, node_text(node) + "\n", push_command(exp, node, config)});
  }
  // No separator is inserted, so inventory_dir has to end with its own slash.
  plan.inventory_path = config.inventory_dir + group_name(exp) + ".hosts";
  plan.inventory_text = inventory_text(exp, config);
  plan.playbook = playbook_command(exp, plan.seconds, plan.inventory_path, config);
  return plan;
}

void compile_step(const deployment_plan& plan, std::ostream& err) {
  if (plan.compile) exec_prog(*plan.compile, err);
}

void push_node_configs(const deployment_plan& plan, std::ostream& err) {
  for (const node_push& push : plan.pushes) exec_prog(push.cmd, err);
}

bool write_inventory(const deployment_plan& plan, std::ostream& err) {
  const auto report = [&](int error) {
    err << "Cannot write the inventory " << plan.inventory_path << ": " << std::strerror(error)
        << '\n'
        << std::flush;
    return false;
  };
  unique_fd fd(::open(plan.inventory_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return report(errno);
  if (!write_all(fd.get(), plan.inventory_text)) return report(errno);
  // Closed explicitly because a write error may surface only at close.
  if (!fd.close()) return report(errno);
  return true;
}

void launch_playbook(const deployment_plan& plan, const std::string& description_name,
                     background_jobs& jobs, std::ostream& err) {
  exec_prog_background(plan.playbook, description_name, jobs, err);
}

}  // namespace nodefarm
