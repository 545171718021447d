#include "polling.hpp"

int main() {
  nodefarm::context daemon;
  return nodefarm::poll_forever(daemon);
}
