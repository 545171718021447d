#include "runner.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <ostream>

extern char** environ;

namespace nodefarm {
namespace {

// A spawn, rather than a copy of the daemon followed by a program start:
// nothing the daemon has buffered can be written twice, and a program that
// can't be started is reported to us instead of vanishing in a child.
pid_t spawn(const command& cmd, std::ostream& err) {
  std::vector<char*> argv;
  argv.reserve(cmd.args.size() + 2);
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const std::string& arg : cmd.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int error =
      ::posix_spawnp(&pid, cmd.program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (error != 0) {
    err << "Cannot start " << cmd.program << ": " << std::strerror(error) << '\n' << std::flush;
    return -1;
  }
  return pid;
}

std::string describe_end(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    return "signal " + std::to_string(WTERMSIG(status)) + " (" + ::strsignal(WTERMSIG(status)) +
           ")";
  }
  return "status " + std::to_string(status);
}

}  // namespace

int exec_prog(const command& cmd, std::ostream& err) {
  const pid_t pid = spawn(cmd, err);
  if (pid < 0) return 1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return 0;
}

int exec_prog_background(const command& cmd, const std::string& label, background_jobs& jobs,
                         std::ostream& err) {
  const pid_t pid = spawn(cmd, err);
  if (pid > 0) jobs.emplace(pid, label);
  return 1;
}

void reap_background(background_jobs& jobs, std::ostream& err) {
  for (auto job = jobs.begin(); job != jobs.end();) {
    int status = 0;
    const pid_t ended = ::waitpid(job->first, &status, WNOHANG);
    if (ended == 0 || (ended < 0 && errno == EINTR)) {
      ++job;
      continue;
    }
    if (ended == job->first) {
      err << "Background command for " << job->second << " ended with " << describe_end(status)
          << '\n'
          << std::flush;
    }
    job = jobs.erase(job);
  }
}

command operator_command(const std::string& line, const settings& config) {
  return command{"runuser", {"-l", config.operator_account, "-c", line}};
}

std::string shell_quote(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

}  // namespace nodefarm
