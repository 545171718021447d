#include <csignal>
#include <iostream>
#include <optional>
#include <string_view>

#include <unistd.h>

#include "journal.hpp"
#include "polling.hpp"

#ifndef NODEFARM_VERSION
#define NODEFARM_VERSION "unknown"
#endif

int main(int argc, char** argv) {
  // The daemon takes no options; anything given by mistake (a --help, a
  // path) must not start a second poller beside the service.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::cout << "nodefarmd " << NODEFARM_VERSION << '\n';
    return 0;
  }
  // Asked for, the usage is an answer, as --version is.
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    std::cout << "usage: nodefarmd (no arguments; see nodefarmd(8))\n";
    return 0;
  }
  if (argc > 1) {
    std::cerr << "usage: nodefarmd (no arguments; see nodefarmd(8))\n";
    return 2;
  }
  nodefarm::context daemon;
  // Where systemd made a stream the journal's, its lines go there with
  // their fields instead: the same text, once.
  // Made only then: a journal's stream keeps the names of the descriptions
  // read, for their lines' fields.
  std::optional<nodefarm::journal_buf> journal_out, journal_err;
  std::optional<std::ostream> to_journal_out, to_journal_err;
  if (nodefarm::is_journal_stream(STDOUT_FILENO)) {
    daemon.out = &to_journal_out.emplace(&journal_out.emplace(LOG_INFO));
  }
  if (nodefarm::is_journal_stream(STDERR_FILENO)) {
    daemon.err = &to_journal_err.emplace(&journal_err.emplace(LOG_WARNING));
  }
  const int status = nodefarm::poll_forever(daemon);
  if (nodefarm::stop_requested()) {
    // Ended by the signal, as a service manager expects of a clean stop.
    std::signal(SIGTERM, SIG_DFL);
    std::raise(SIGTERM);
  }
  return status;
}
