#include <csignal>

#include "polling.hpp"

int main() {
  nodefarm::context daemon;
  const int status = nodefarm::poll_forever(daemon);
  if (nodefarm::stop_requested()) {
    // Ended by the signal, as a service manager expects of a clean stop.
    std::signal(SIGTERM, SIG_DFL);
    std::raise(SIGTERM);
  }
  return status;
}
