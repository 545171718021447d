// Speaking to systemd, where it is the system's init, in its own terms:
// a transient scope for a process that must outlive the service that
// started it (a playbook and its waiting process), asked for through
// sd-bus, and the service's readiness, status and watchdog through
// sd_notify. Outside systemd every call here is a no-op or says why not.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

namespace nodefarm {

// Whether systemd runs this system (the test sd_booted makes).
bool systemd_is_init();

// A unit name made of `name` (characters outside [A-Za-z0-9:_.-] as \xNN,
// as systemd escapes them), with `suffix`.
std::string unit_name(std::string_view name, std::string_view suffix);

// Where root reaches systemd without a bus daemon, as systemctl does; the
// system bus is asked when this can't be reached.
inline constexpr std::string_view systemd_private_bus = "unix:path=/run/systemd/private";

// Starts the scope `unit` holding `pid` (its subtree delegated, collected
// when it ends), asking systemd at the sd-bus `address` ("" for the system
// bus), and waits for the answer, at most `limit` in all; "" when systemd
// took it, else why not (systemd's own error among them).
[[nodiscard]] std::string start_transient_scope(const std::string& address, const std::string& unit,
                                                pid_t pid, const std::string& description,
                                                std::chrono::milliseconds limit);

// The service manager's view of the daemon: readiness once its first pass
// has run, a status line for `systemctl status`, and that it is alive (at
// most once a second however often asked: the push pool asks in its wait
// loop). Until it is ready, being alive also extends systemd's start
// timeout, so that a first pass with long pushes is not taken for a hang.
void tell_ready(const std::string& status);
void tell_status(const std::string& status);
void tell_alive();
// Whether systemd watches the daemon (WatchdogSec=), and at what interval.
[[nodiscard]] std::chrono::microseconds watchdog_interval();

}  // namespace nodefarm
