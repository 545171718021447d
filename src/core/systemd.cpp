/*
 * Talks to systemd in two ways: over D-Bus, to put a running process into a transient scope, and
 * through sd_notify, to report readiness, status and signs of life. start_transient_scope opens
 * the connection, builds the call, sends it without blocking and then drives the bus itself until
 * on_answer has filled in a scope_answer or the deadline has passed. On the notify side,
 * tell_ready sets a flag that tell_alive reads to decide whether it still has to ask for more
 * starting time.
 */
#include "systemd.hpp"

#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>

#include <atomic>
#include <cstring>
#include <memory>

namespace nodefarm {
namespace {

using clock_type = std::chrono::steady_clock;

struct bus_unref {
  // Not flushed: a flush waits for a login that may never end.
  void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
struct message_unref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using bus_ptr = std::unique_ptr<sd_bus, bus_unref>;
using message_ptr = std::unique_ptr<sd_bus_message, message_unref>;

// sd-bus returns its errors as negative errno values, so the sign is turned before the text is
// looked up: -2 reads as error 2.
std::string failure(std::string_view what, int negative_errno) {
  return std::string(what) + ": " + std::strerror(-negative_errno);
}

// A connection, started (its login under way); nullptr and why not.
bus_ptr open_bus(const std::string& address, std::string& why) {
  sd_bus* raw = nullptr;
  int r = 0;
  if (address.empty()) {
    r = sd_bus_open_system(&raw);
    if (r < 0) why = failure("cannot reach the system bus", r);
    return bus_ptr(r < 0 ? nullptr : raw);
  }
  if ((r = sd_bus_new(&raw)) < 0) {
    why = failure("no bus", r);
    return nullptr;
  }
  // Owned from here on, so that the failing returns below release the connection.
  bus_ptr bus(raw);
  if ((r = sd_bus_set_address(bus.get(), address.c_str())) < 0 ||
      (r = sd_bus_start(bus.get())) < 0) {
    // For the message only: "unix:path=/run/bus" is shown as "/run/bus", the prefix being 10
    // characters long; any other kind of address is shown whole.
    const std::string_view path = std::string_view(address).starts_with("unix:path=")
                                      ? std::string_view(address).substr(10)
                                      : std::string_view(address);
    why = failure("cannot reach " + std::string(path), r);
    return nullptr;
  }
  return bus;
}

// Builds the StartTransientUnit request without sending it. On failure the result is null and `r`
// holds the negative errno for the caller's message.
message_ptr scope_call(sd_bus* bus, const std::string& unit, pid_t pid,
                       const std::string& description, int& r) {
  sd_bus_message* raw = nullptr;
  r = sd_bus_message_new_method_call(bus, &raw, "org.freedesktop.systemd1",
                                     "/org/freedesktop/systemd1",
                                     "org.freedesktop.systemd1.Manager", "StartTransientUnit");
  if (r < 0) return nullptr;
  message_ptr call(raw);
  const auto u = static_cast<std::uint32_t>(pid);
  // The parts must follow the method's signature in order: name and mode, the properties, then an
  // empty list of further units. "fail" refuses the start if it conflicts with a job already
  // queued, Delegate leaves the cgroup's subtree to the processes in it, and CollectMode lets
  // systemd drop the unit even after it failed.
  if ((r = sd_bus_message_append(call.get(), "ss", unit.c_str(), "fail")) < 0 ||
      (r = sd_bus_message_open_container(call.get(), 'a', "(sv)")) < 0 ||
      (r = sd_bus_message_append(call.get(), "(sv)", "PIDs", "au", 1, u)) < 0 ||
      (r = sd_bus_message_append(call.get(), "(sv)", "Delegate", "b", 1)) < 0 ||
      (r = sd_bus_message_append(call.get(), "(sv)", "CollectMode", "s", "inactive-or-failed")) <
          0 ||
      (r = sd_bus_message_append(call.get(), "(sv)", "Description", "s", description.c_str())) <
          0 ||
      (r = sd_bus_message_close_container(call.get())) < 0 ||
      (r = sd_bus_message_append(call.get(), "a(sa(sv))", 0)) < 0) {
    return nullptr;
  }
  return call;
}

// An empty `refused` means success only once `came` is true; before that nothing is known.
struct scope_answer {
  bool came = false;
  std::string refused;
};

// systemd's answer: an error with its text, or the start job's path; any
// other reply is no scope.
int on_answer(sd_bus_message* reply, void* userdata, sd_bus_error* /*unused*/) {
  auto& answer = *static_cast<scope_answer*>(userdata);
  // Set for errors too, since this is what ends the waiting loop in start_transient_scope.
  answer.came = true;
  if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
    answer.refused = error->message ? error->message : (error->name ? error->name : "an error");
    return 0;
  }
  const char* job = nullptr;
  // The job's path says that systemd has queued the start, not that the job is done.
  if (sd_bus_message_read(reply, "o", &job) < 0 || job == nullptr) {
    answer.refused = "an answer that is not a job";
  }
  return 0;
}

}  // namespace

bool systemd_is_init() {
  // lstat does not follow links, so only a real directory at this path counts.
  struct stat info {};
  return ::lstat("/run/systemd/system", &info) == 0 && S_ISDIR(info.st_mode);
}

std::string unit_name(std::string_view name, std::string_view suffix) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string unit;
  for (const char c : name) {
    // Without the cast a byte above 127 could be negative and would index outside the hex digits.
    const auto u = static_cast<unsigned char>(c);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == ':' || c == '_' || c == '.' || c == '-';
    if (plain) {
      unit += c;
    } else {
      // A space becomes \x20, and the two bytes c3 a9 become \xc3\xa9. The backslash is itself
      // escaped, as \x5c, so two different names never give the same unit name.
      unit += "\\x";
      unit += hex[u >> 4];
      unit += hex[u & 15];
    }
  }
  return unit + std::string(suffix);
}

// Gives an empty string once systemd has accepted the start, otherwise the reason in words.
std::string start_transient_scope(const std::string& address, const std::string& unit, pid_t pid,
                                  const std::string& description, std::chrono::milliseconds limit) {
  // One deadline for the login and the call alike: sd-bus's own wait for
  // a login is far longer than a deployment may wait.
  const auto deadline = clock_type::now() + limit;
  std::string why;
  const bus_ptr bus = open_bus(address, why);
  if (!bus) return why;
  int r = 0;
  const message_ptr call = scope_call(bus.get(), unit, pid, description, r);
  if (!call) return failure("cannot ask systemd", r);
  scope_answer answer;
  const auto usec = [](auto d) {
    // At least 1, because sd_bus_call_async takes 0 as its own default timeout; a remainder below
    // a microsecond would otherwise be cut to just that.
    return static_cast<std::uint64_t>(
        std::max<long long>(1, std::chrono::duration_cast<std::chrono::microseconds>(d).count()));
  };
  if ((r = sd_bus_call_async(bus.get(), nullptr, call.get(), on_answer, &answer, usec(limit))) <
      0) {
    return failure("cannot ask systemd", r);
  }
  while (!answer.came) {
    r = sd_bus_process(bus.get(), nullptr);
    if (r < 0) return failure("the connection to systemd failed", r);
    // Something was handled and more may be queued, so the bus is processed again before any
    // waiting.
    if (r > 0) continue;
    const auto left = deadline - clock_type::now();
    if (left <= clock_type::duration::zero()) return "no answer in time";
    // Returning does not mean that an answer came: the wait may just have run out, and the next
    // round checks both.
    r = sd_bus_wait(bus.get(), usec(left));
    if (r < 0) return failure("the connection to systemd failed", r);
  }
  return answer.refused;
}

namespace {

std::atomic<bool> ready{false};
// The second of the steady clock in which tell_alive last ran.
std::atomic<long long> last_alive{0};

}  // namespace

void tell_ready(const std::string& status) {
  // Set before the message goes out, so that signs of life from here on no longer ask for more
  // starting time.
  ready = true;
  (void)sd_notify(0, ("READY=1\nSTATUS=" + status).c_str());
}

void tell_status(const std::string& status) {
  (void)sd_notify(0, ("STATUS=" + status).c_str());
}

void tell_alive() {
  const long long now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_type::now().time_since_epoch())
          .count();
  // Calls within one second send one message: at 12.1 s and 12.9 s both see 12, and the second
  // returns here. The exchange is atomic, so of two threads in the same new second only one goes
  // on.
  if (last_alive.exchange(now) == now) return;
  // Two minutes more to start in, at each sign of life before the first
  // pass has ended.
  (void)sd_notify(0, ready ? "WATCHDOG=1" : "WATCHDOG=1\nEXTEND_TIMEOUT_USEC=120000000");
}

std::chrono::microseconds watchdog_interval() {
  std::uint64_t usec = 0;
  // Zero means no watchdog is asked for, and an error is treated the same. The first argument, 0,
  // leaves the watchdog variables in the environment, so a later call gets the same answer.
  if (sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(usec);
}

}  // namespace nodefarm
