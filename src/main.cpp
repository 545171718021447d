#include <csignal>
#include <iostream>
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
  nodefarm::journal_buf journal_out(LOG_INFO), journal_err(LOG_WARNING);
  std::ostream to_journal_out(&journal_out), to_journal_err(&journal_err);
  if (nodefarm::is_journal_stream(STDOUT_FILENO)) daemon.out = &to_journal_out;
  if (nodefarm::is_journal_stream(STDERR_FILENO)) daemon.err = &to_journal_err;
  const int status = nodefarm::poll_forever(daemon);
  if (nodefarm::stop_requested()) {
    // Ended by the signal, as a service manager expects of a clean stop.
    std::signal(SIGTERM, SIG_DFL);
    std::raise(SIGTERM);
  }
  return status;
}
