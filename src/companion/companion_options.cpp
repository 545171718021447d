/*
 * Turns the words of a command line into an invocation, and cuts one command's help out of the
 * usage text. read_command_line goes through the words once, looking up in option_table which
 * field an option fills and taking the other words as command and operands. The options are
 * checked against the command only after that pass, since an option may stand before it. What the
 * testbed request shares with the invocation is copied over last, once nothing can change any
 * more.
 */
#include "companion_options.hpp"

#include <algorithm>
#include <ostream>
#include <string_view>

#include "text.hpp"

#ifndef NODEFARM_VERSION
// Used when the build defines no version, so that --version still prints a line.
#define NODEFARM_VERSION "unknown"
#endif

namespace nodefarm {

using namespace companion_exit;

namespace {

// With no command given the name is empty and matches no list, so `nodefarm --json` alone gets the
// refusal of --json.
bool is(const invocation& call, std::initializer_list<std::string_view> commands) {
  return std::find(commands.begin(), commands.end(), call.name) != commands.end();
}

// One option: its name, where its value goes (none: a switch), whether it
// was given, whether the command given may take it, and what is said when
// it may not. Checked in the table's order, so the first refusal said is
// the first row's.
struct option_rule {
  std::string_view name;
  // Exactly one of value, testbed_value and flag is set in each row: given() and read_command_line
  // test the others and then use testbed_value without a null check.
  std::string invocation::*value = nullptr;
  std::string testbed_request::*testbed_value = nullptr;
  bool invocation::*flag = nullptr;
  bool (*allowed)(const invocation& call) = nullptr;  // null: any command
  std::string_view refusal;
};

bool nodes_only(const invocation& c) {
  return is(c, {"nodes"});
}
bool when_only(const invocation& c) {
  return is(c, {"when"});
}
bool drain_only(const invocation& c) {
  return is(c, {"drain"});
}

// The --raw row looks only at `log`, not at the command: `queue --log --raw` passes it and is
// refused by the --log row, which is what ties both switches to status.
const option_rule option_table[] = {
    {"--json", nullptr, nullptr, &invocation::json,
     [](const invocation& c) {
       // Keep this list and the refusal below in step; the text is all the user sees of the rule.
       return is(c, {"queue", "status", "check", "doctor", "nodes", "when", "results", "usage"});
     },
     "--json is for check, queue, status, doctor, nodes, when, results and usage only"},
    {"--listen", &invocation::listen, nullptr, nullptr,
     [](const invocation& c) { return is(c, {"web"}); }, "--listen is for web only"},
    {"--from", nullptr, &testbed_request::from, nullptr, nodes_only,
     "an option given is for nodes only"},
    {"--hours", nullptr, &testbed_request::hours, nullptr, nodes_only,
     "an option given is for nodes only"},
    {"--days", nullptr, &testbed_request::days, nullptr, nodes_only,
     "an option given is for nodes only"},
    {"--time", nullptr, &testbed_request::time, nullptr, when_only,
     "an option given is for when only"},
    {"--after", nullptr, &testbed_request::after, nullptr, when_only,
     "an option given is for when only"},
    {"--nodes-of", nullptr, &testbed_request::nodes_of, nullptr, when_only,
     "an option given is for when only"},
    {"--until", nullptr, &testbed_request::until, nullptr,
     [](const invocation& c) {
       return is(c, {"drain", "usage"});
     },
     "--until is for drain and usage only"},
    {"--reason", nullptr, &testbed_request::reason, nullptr, drain_only,
     "an option given is for drain only"},
    {"--log", nullptr, nullptr, &invocation::log,
     [](const invocation& c) { return is(c, {"status"}); }, "--log is for status only"},
    {"--ics", nullptr, nullptr, &invocation::ics, nodes_only, "--ics is for nodes only"},
    {"--owner", &invocation::owner, nullptr, nullptr,
     [](const invocation& c) {
       // Both switches are final when this runs, so `status --owner ACCOUNT --log` is refused
       // whatever the order of its words.
       return (is(c, {"status"}) && !c.log) || (is(c, {"nodes"}) && c.ics);
     },
     "--owner is for status (not --log) and nodes --ics only"},
    {"--since", &invocation::since, nullptr, nullptr,
     [](const invocation& c) { return (is(c, {"status"}) && !c.log) || is(c, {"usage"}); },
     "--since is for status (not --log) and usage only"},
    {"--by", &invocation::by, nullptr, nullptr,
     [](const invocation& c) { return is(c, {"usage"}); }, "--by is for usage only"},
    {"--raw", nullptr, nullptr, &invocation::raw, [](const invocation& c) { return c.log; },
     "--raw is for status --log only"},
    {"--at", &invocation::at, nullptr, nullptr,
     [](const invocation& c) { return is(c, {"retry"}); }, "--at is for retry only"},
    {"--timeout", &invocation::timeout, nullptr, nullptr,
     [](const invocation& c) { return is(c, {"wait"}); }, "--timeout is for wait only"},
    {"--dry-run", nullptr, nullptr, &invocation::dry_run,
     [](const invocation& c) { return is(c, {"prune"}); },
     "--dry-run and --older-than are for prune only"},
    {"--older-than", &invocation::older_than, nullptr, nullptr,
     [](const invocation& c) { return is(c, {"prune"}); },
     "--dry-run and --older-than are for prune only"},
    {"--force", nullptr, nullptr, &invocation::force, nullptr, ""},
};

// One example of each command, for its own --help.
constexpr std::pair<std::string_view, std::string_view> examples[] = {
    {"check", "nodefarm check exp7"},
    {"submit", "nodefarm submit exp7.txt exp7"},
    {"queue", "nodefarm queue"},
    {"cancel", "nodefarm cancel exp7"},
    {"status", "nodefarm status exp7"},
    {"retry", "nodefarm retry exp7 node3"},
    {"wait", "nodefarm wait --timeout 2h exp7"},
    {"stop", "nodefarm stop exp7"},
    {"results", "nodefarm results exp7"},
    {"prune", "sudo nodefarm prune --dry-run"},
    {"doctor", "sudo nodefarm doctor"},
    {"nodes", "nodefarm nodes --days 2 node1 node2"},
    {"when", "nodefarm when --nodes-of exp7"},
    {"usage", "nodefarm usage --by node --since 2026-12-01T00:00"},
    {"drain", "nodefarm drain node3 --until 2026-12-28T09:00 --reason \"fan broken\""},
    {"undrain", "nodefarm undrain node3"},
    {"power", "nodefarm power node3 cycle"},
    {"web", "nodefarm web --listen 127.0.0.1:8470"},
};

// Matches the whole word, so `--json=1` finds no row and ends as an unknown option.
const option_rule* rule_named(std::string_view name) {
  for (const option_rule& rule : option_table) {
    if (rule.name == name) return &rule;
  }
  return nullptr;
}

// A value counts as given when its string is not empty, so an empty value looks the same as no
// option at all.
bool given(const option_rule& rule, const invocation& call) {
  if (rule.flag) return call.*rule.flag;
  if (rule.value) return !(call.*rule.value).empty();
  return !(call.testbed.*rule.testbed_value).empty();
}

}  // namespace

// Gathers every entry headed by `name`, so a command that the usage lists in two forms shows both.
std::string command_help(std::string_view usage, std::string_view name) {
  // A command's part of the usage: its first line begins with two blanks
  // and its name, and it goes on while lines are indented deeper.
  std::string part;
  bool in = false;
  for (std::size_t at = 0; at < usage.size();) {
    // The last line may lack a newline: find then gives npos, min brings it back to the size, and
    // `at` passes the end and stops the loop.
    const std::size_t end = std::min(usage.find('\n', at), usage.size());
    const std::string_view line = usage.substr(at, end - at);
    at = end + 1;
    // In `  wait NAME` the third character is `w`, so an entry begins; a third blank there marks a
    // line that continues the entry above it.
    const bool heads = line.size() > 2 && line.starts_with("  ") && line[2] != ' ';
    if (heads) {
      // If the name ends its line, find gives npos and the count, still huge after the
      // subtraction, takes the rest of the line.
      const std::string_view word = line.substr(2, line.find(' ', 2) - 2);
      in = word == name;
    } else if (!line.starts_with("   ")) {
      in = false;
    }
    if (in) part += std::string(line) + "\n";
  }
  // Empty tells read_command_line to show the whole usage instead.
  if (part.empty()) return part;
  // Dropping the entry's two leading blanks lets the name follow the program's own part directly.
  std::string text = "Usage: nodefarm [--drop-dir DIR] " + part.substr(2);
  for (const auto& [command, example] : examples) {
    if (command == name) text += "\nExample:\n  " + std::string(example) + "\n";
  }
  return text + "\nSee nodefarm --help for every command, and man nodefarm.\n";
}

// Acts on --help and --version at the word where it meets them: mistakes later on the line go
// unsaid, and --help before the command shows the whole usage.
std::optional<int> read_command_line(const std::vector<std::string>& args, invocation& call,
                                     runtime& ctx, const char* usage) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      // After a command, that command's part alone.
      const std::string part = call.name.empty() ? std::string() : command_help(usage, call.name);
      *ctx.out << (part.empty() ? std::string(usage) : part);
      return ok;
    }
    if (arg == "--version") {
      *ctx.out << "nodefarm " << NODEFARM_VERSION << '\n';
      return ok;
    }
    // Handled apart from the table, whose rows point only into an invocation, while this changes
    // ctx.config. In the form with `=`, the directory begins after 11 characters.
    if (arg == "--drop-dir" || arg.starts_with("--drop-dir=")) {
      if (arg == "--drop-dir" && i + 1 == args.size()) {
        *ctx.err << "nodefarm: --drop-dir needs a directory\n";
        return usage_error;
      }
      ctx.config.drop_dir = with_slash(arg == "--drop-dir" ? args[++i] : arg.substr(11));
    } else if (const option_rule* rule = rule_named(arg)) {
      if (rule->flag) {
        call.*rule->flag = true;
        continue;
      }
      // The next word is taken as the value whatever it looks like, even with a leading dash, and
      // a repeated option keeps its last value.
      if (i + 1 == args.size()) {
        *ctx.err << "nodefarm: " << arg << " needs a value\n";
        return usage_error;
      }
      (rule->value ? call.*rule->value : call.testbed.*rule->testbed_value) = args[++i];
    } else if (arg.starts_with("-") && arg != "-") {
      *ctx.err << "nodefarm: unknown option " << escape_for_display(arg)
               << " (see nodefarm --help)\n";
      return usage_error;
    } else if (call.name.empty()) {
      // The name is not compared with a list of commands here. A lone `-` counts as an ordinary
      // word, so it can be a name or an operand.
      call.name = arg;
    } else {
      call.operands.push_back(arg);
    }
  }
  // Rows without `allowed`, such as --force, pass with every command.
  for (const option_rule& rule : option_table) {
    if (rule.allowed && given(rule, call) && !rule.allowed(call)) {
      *ctx.err << "nodefarm: " << rule.refusal << '\n';
      return usage_error;
    }
  }
  // Copied after the loop because operands and switches are still being gathered until the last
  // word.
  call.testbed.nodes = call.operands;
  call.testbed.json = call.json;
  call.testbed.ics = call.ics;
  call.testbed.owner = call.owner;
  return std::nullopt;
}

}  // namespace nodefarm
