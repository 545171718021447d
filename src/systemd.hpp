// Asking systemd, where it is the system's init, for a transient scope: a
// unit of its own for a process that must outlive the service that started
// it (a playbook and its waiting process), so that stopping the service
// neither ends it nor leaves systemd counting it as the service's. Spoken
// over systemd's private D-Bus socket, which needs no bus daemon and answers
// root alone: one method call, one reply.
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

// The method call StartTransientUnit(unit, "fail", properties, {}) as D-Bus
// wire bytes (little-endian, serial 1): a scope holding `pid`, its subtree
// delegated, collected when it ends.
std::string start_scope_message(const std::string& unit, pid_t pid, const std::string& description);

// Starts the scope `unit` holding `pid` through the socket at `socket_path`
// and waits for the answer, at most `limit`; "" when systemd took it, else
// why not (systemd's own error among them).
std::string start_transient_scope(const std::string& socket_path, const std::string& unit,
                                  pid_t pid, const std::string& description,
                                  std::chrono::milliseconds limit);

}  // namespace nodefarm
