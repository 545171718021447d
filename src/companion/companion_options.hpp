// How the companion reads its command line: the options, each with the
// commands it is for, in one table, and what a command line asked for.
#pragma once

#include "companion_side.hpp"

#include <optional>
#include <string>
#include <vector>

#include "companion_testbed.hpp"
#include "runtime.hpp"

namespace nodefarm {

// Every status a command exits with; nodefarm(1) and the usage's last line
// say each.
namespace companion_exit {
constexpr int ok = 0;
constexpr int refused = 1;      // refused, failed, not known, or problems found
constexpr int usage_error = 2;  // a usage error, or what can't be read
constexpr int timed_out = 3;    // wait: no end within its --timeout
}  // namespace companion_exit

// What a command line asked for.
struct invocation {
  std::string name;
  std::vector<std::string> operands;
  bool json = false;
  bool log = false;
  bool raw = false;
  bool force = false;
  std::string at;          // retry --at DATE
  std::string timeout;     // wait --timeout DURATION
  std::string older_than;  // prune --older-than DURATION
  std::string listen;      // web --listen ADDRESS:PORT
  std::string owner;       // status --owner ACCOUNT, nodes --ics --owner ACCOUNT
  bool ics = false;        // nodes --ics
  std::string since;       // status --since DATE, usage --since DATE
  std::string by;          // usage --by account|node|group
  bool dry_run = false;
  testbed_request testbed;  // nodes, when, drain
};

// Reads `args` (without the program name) into `call`, in order: the
// options of the table wherever they stand, the first other word as the
// command, the rest as its operands; then each option given is checked
// against the command. `--drop-dir` changes `ctx.config`. nullopt when the
// command is to run; otherwise the exit status, having said why (or shown
// the help or the version, for `usage`).
std::optional<int> read_command_line(const std::vector<std::string>& args, invocation& call,
                                     runtime& ctx, const char* usage);

// The part of `usage` about the command `name`, with one example, as its
// own --help shows it; "" for no such command.
std::string command_help(std::string_view usage, std::string_view name);

}  // namespace nodefarm
