// Fuzzes the description reader, the deployability checks and the plan.
// Beyond "no crash": whatever passes the checks must render into exactly one
// inventory line per node, exactly four playbook assignments, and shell
// lines that a POSIX shell splits back into exactly the intended words.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <cstdio>
#include <sstream>

#include "companion.hpp"
#include "deploy.hpp"
#include "experiment.hpp"
#include "polling.hpp"
#include "property.hpp"

namespace {

using nodefarm::command;

using fuzzing::require;
using fuzzing::violated;

// How a POSIX shell splits a simple line into words and operators: blanks
// separate, single quotes keep everything up to the next one, a backslash
// outside quotes keeps the next character, and |, && and > stand alone.
// Any other character special to the shell (unquoted) makes the line
// unacceptable, since it would do more than pass words.
std::optional<std::vector<std::string>> shell_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ') {
      if (in_word) words.push_back(std::exchange(word, {}));
      in_word = false;
    } else if (c == '\'') {
      const auto end = line.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      word.append(line.substr(i + 1, end - i - 1));
      in_word = true;
      i = end;
    } else if (c == '\\') {
      if (i + 1 == line.size()) return std::nullopt;
      word += line[++i];
      in_word = true;
    } else if ((c == '|' || c == '>') && !in_word) {
      words.emplace_back(1, c);
    } else if (c == '&' && !in_word && i + 1 < line.size() && line[i + 1] == '&') {
      words.emplace_back("&&");
      ++i;
    } else if (std::string_view("\"$`;&|<>()*?[]#\t\n{}=").find(c) != std::string_view::npos &&
               !(c == '=' && in_word)) {
      return std::nullopt;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

std::vector<std::string> split(std::string_view text, char at) {
  std::vector<std::string> parts;
  while (true) {
    const auto cut = text.find(at);
    parts.emplace_back(text.substr(0, cut));
    if (cut == std::string_view::npos) return parts;
    text.remove_prefix(cut + 1);
  }
}

void check_operator_command(const command& cmd) {
  require(cmd.program == "runuser" && cmd.args.size() == 4 && cmd.args[0] == "-l" &&
              cmd.args[1] == "benchop" && cmd.args[2] == "-c",
          "runuser -l benchop -c LINE");
}

void check_plan(const nodefarm::experiment& exp) {
  const nodefarm::deployment_plan plan = nodefarm::plan_deployment(exp, nodefarm::builtin_settings);
  const std::string group = "exp_" + std::to_string(*exp.exp_id);

  const std::vector<std::string> lines = split(plan.inventory_text, '\n');
  require(lines.size() == exp.nodes.size() + 2 && lines.back().empty(),
          "one inventory line per node after the header");
  require(lines[0] == "[" + group + "]", "the inventory header");
  for (std::size_t i = 0; i < exp.nodes.size(); ++i) {
    const std::vector<std::string> fields = split(lines[i + 1], ' ');
    require(
        fields.size() == 2 && fields[0] == exp.nodes[i].address && fields[1] == "ansible_user=pi",
        "a host line is the address and one setting");
  }

  require(plan.pushes.size() == exp.nodes.size(), "one push per node");
  const std::string remote =
      "mkdir ~/" + group + " && cat > ~/" + group + "/config_experimentation.txt";
  for (std::size_t i = 0; i < exp.nodes.size(); ++i) {
    check_operator_command(plan.pushes[i].cmd);
    const auto words = shell_words(plan.pushes[i].cmd.args[3]);
    require(
        words &&
            *words == std::vector<std::string>{"printf", "%s\\n", nodefarm::node_text(exp.nodes[i]),
                                               "|", "ssh", "pi@" + exp.nodes[i].address, remote},
        "the push line splits into its intended words");
    const auto remote_words = shell_words(remote);
    require(
        remote_words &&
            *remote_words == std::vector<std::string>{"mkdir", "~/" + group, "&&", "cat", ">",
                                                      "~/" + group + "/config_experimentation.txt"},
        "the remote command splits into its intended words");
  }

  check_operator_command(plan.playbook);
  const auto words = shell_words(plan.playbook.args[3]);
  require(words && words->size() == 6 && (*words)[0] == "ansible-playbook" &&
              (*words)[1] == "/home/benchop/NODEFARM/ansible.yml" && (*words)[2] == "-i" &&
              (*words)[3] == plan.inventory_path && (*words)[4] == "-e",
          "the playbook line splits into its intended words");
  const std::vector<std::string> assignments = split((*words)[5], ' ');
  const char* const names[] = {"servernames=", "exp_duration=", "binary_dir=", "exp_name="};
  const std::string values[] = {group, std::to_string(plan.seconds), *exp.dir, exp.exp_name};
  require(assignments.size() == 4, "four playbook assignments");
  for (std::size_t i = 0; i < 4; ++i) {
    require(assignments[i] == names[i] + values[i], "each assignment is its name and value");
    require(
        assignments[i].find_first_of("'\"{}=", std::string(names[i]).size()) == std::string::npos,
        "no value holds quotes, braces or another assignment");
  }
  if (plan.compile) {
    require(plan.compile->args.size() == 11 && plan.compile->args[5] == "SRC_NAME=" + *exp.file &&
                plan.compile->args[7] == "SRC_DIR=" + *exp.dir &&
                plan.compile->args[9] == "nodefarm-" + group,
            "the container gets the file, the directory and its name");
  }
}

// A drop directory of this process's own, for the verdict property.
const std::string& scratch_drop() {
  static const std::string drop = [] {
    char pattern[] = "/tmp/nodefarm-fuzz-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) violated("a scratch directory");
    return std::string(pattern) + "/";
  }();
  return drop;
}

bool is_file_name(const std::string& name) {
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
         name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

// What `nodefarm check` says of the file is what one pass of the daemon does
// with it: no problem exactly when the pass takes it to the time check (a
// mistake or a conflict may still make check fail, but never pass one the
// daemon refuses). The clock stands long before any date, so nothing is
// ever due and nothing runs.
void check_verdict_matches_a_pass(const std::string& name, std::string_view text) {
  if (!is_file_name(name)) return;
  const std::string path = scratch_drop() + name;
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return;
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);

  nodefarm::context ctx;
  ctx.config = nodefarm::settings_under(scratch_drop() + "../", "/nonexistent/");
  ctx.config.drop_dir = scratch_drop();
  ctx.now = [] { return static_cast<std::time_t>(-(1LL << 50)); };
  std::ostringstream out, err;
  ctx.out = &out;
  ctx.err = &err;
  require(nodefarm::check_files(ctx), "the pass lists the drop directory");
  const bool daemon_takes_it = out.str().find("NOW : ") != std::string::npos;
  std::ostringstream check_out, check_err;
  ctx.out = &check_out;
  ctx.err = &check_err;
  const int status = nodefarm::run_companion({"check", path}, ctx, false);
  std::remove(path.c_str());
  require(status == 0 || status == 1, "check reads what the daemon reads");
  const bool no_problem = check_out.str().find("\nproblems: none\n") != std::string::npos;
  require(no_problem == daemon_takes_it, "check's verdict is what a pass does");
  require(status == 1 || no_problem, "check never passes what the daemon refuses");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line names the description; the rest is its text.
  const auto newline = input.find('\n');
  nodefarm::experiment exp = nodefarm::parse_description(
      newline == std::string_view::npos ? input : input.substr(newline + 1));
  exp.exp_name = std::string(input.substr(0, newline == std::string_view::npos ? 0 : newline));
  if (exp.exp_name.empty()) exp.exp_name = "exp";

  for (const nodefarm::node_entry& node : exp.nodes) {
    require(!node.config_lines.empty(), "a node has at least one line");
  }
  const std::vector<nodefarm::problem> problems = nodefarm::deployability_problems(exp);
  for (const nodefarm::problem& p : problems) {
    const std::string line = nodefarm::format_problem(exp.exp_name, p);
    require(line.find('\n') == std::string::npos && line.find('\r') == std::string::npos,
            "a problem report stays on one line");
  }
  if (problems.empty()) check_plan(exp);
  check_verdict_matches_a_pass(exp.exp_name, newline == std::string_view::npos
                                                 ? std::string_view()
                                                 : input.substr(newline + 1));
  return 0;
}
