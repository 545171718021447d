#include "systemd.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstdint>
#include <cstring>
#include <optional>

#include "sys.hpp"

namespace nodefarm {
namespace {

using clock_type = std::chrono::steady_clock;

// D-Bus's marshalling, little-endian, for the few types this call needs.
// Alignment counts from the start of the buffer: the header and the body
// each start at a multiple of 8.
class wire {
 public:
  void align(std::size_t to) {
    while (bytes_.size() % to != 0) bytes_.push_back('\0');
  }
  void byte(char b) { bytes_.push_back(b); }
  void u32(std::uint32_t value) {
    align(4);
    for (int shift = 0; shift < 32; shift += 8) bytes_.push_back(static_cast<char>(value >> shift));
  }
  void string(std::string_view text) {  // also an object path
    u32(static_cast<std::uint32_t>(text.size()));
    bytes_.append(text);
    bytes_.push_back('\0');
  }
  void signature(std::string_view text) {
    byte(static_cast<char>(text.size()));
    bytes_.append(text);
    bytes_.push_back('\0');
  }
  // An array of elements aligned to `element_alignment`: its length is
  // filled in once `elements` has written them.
  template <typename Elements>
  void array(std::size_t element_alignment, Elements elements) {
    u32(0);
    const std::size_t length_at = bytes_.size() - 4;
    align(element_alignment);
    const std::size_t start = bytes_.size();
    elements();
    const auto length = static_cast<std::uint32_t>(bytes_.size() - start);
    for (int i = 0; i < 4; ++i) bytes_[length_at + i] = static_cast<char>(length >> (8 * i));
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

std::uint32_t read_u32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

std::size_t aligned(std::size_t at, std::size_t to) {
  return (at + to - 1) / to * to;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Reads more into `got` before `deadline`; false at its end, on an error or
// when the time is up.
bool read_more(int fd, std::string& got, clock_type::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
  if (left.count() <= 0) return false;
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
  char buffer[4096];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  got.append(buffer, static_cast<std::size_t>(n));
  return true;
}

// One whole message from the start of `got`, reading on as needed; nullopt
// when none came in time. Its size is bounded: systemd's answer to this
// call is small.
std::optional<std::string> read_message(int fd, std::string& got, clock_type::time_point deadline) {
  constexpr std::size_t most = 1 << 20;
  while (got.size() < 16) {
    if (!read_more(fd, got, deadline)) return std::nullopt;
  }
  if (got[0] != 'l') return std::nullopt;  // systemd speaks little-endian here
  const std::size_t total =
      aligned(16 + read_u32(got, 12), 8) + static_cast<std::size_t>(read_u32(got, 4));
  if (total > most) return std::nullopt;
  while (got.size() < total) {
    if (!read_more(fd, got, deadline)) return std::nullopt;
  }
  std::string message = got.substr(0, total);
  got.erase(0, total);
  return message;
}

// An error's text: its body's first string, when it has one.
std::string error_text(const std::string& message) {
  const std::size_t body = aligned(16 + read_u32(message, 12), 8);
  if (message.size() < body + 4) return "an error with no text";
  const std::uint32_t length = read_u32(message, body);
  if (message.size() < body + 4 + length) return "an error with no text";
  return message.substr(body + 4, length);
}

}  // namespace

bool systemd_is_init() {
  // lstat, so a symbolic link at this path does not count.
  struct stat info {};
  return ::lstat("/run/systemd/system", &info) == 0 && S_ISDIR(info.st_mode);
}

// The backslash is itself escaped, so different names stay different: "a b" with the suffix
// ".scope" gives a\x20b.scope.
std::string unit_name(std::string_view name, std::string_view suffix) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string unit;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == ':' || c == '_' || c == '.' || c == '-';
    if (plain) {
      unit += c;
    } else {
      unit += "\\x";
      unit += hex[u >> 4];
      unit += hex[u & 15];
    }
  }
  return unit + std::string(suffix);
}

std::string start_scope_message(const std::string& unit, pid_t pid,
                                const std::string& description) {
  wire body;
  body.string(unit);
  body.string("fail");
  body.array(8, [&] {
    const auto property = [&](std::string_view name, std::string_view type, auto value) {
      body.align(8);
      body.string(name);
      body.signature(type);
      value();
    };
    property("PIDs", "au",
             [&] { body.array(4, [&] { body.u32(static_cast<std::uint32_t>(pid)); }); });
    property("Delegate", "b", [&] { body.u32(1); });
    property("CollectMode", "s", [&] { body.string("inactive-or-failed"); });
    property("Description", "s", [&] { body.string(description); });
  });
  body.array(8, [] {});  // no auxiliary units

  wire message;
  message.byte('l');
  message.byte(1);  // a method call
  message.byte(0);
  message.byte(1);  // protocol version
  message.u32(static_cast<std::uint32_t>(body.bytes().size()));
  message.u32(1);  // serial
  message.array(8, [&] {
    const auto field = [&](char code, std::string_view type, std::string_view value) {
      message.align(8);
      message.byte(code);
      message.signature(type);
      if (type == "g") {
        message.signature(value);
      } else {
        message.string(value);
      }
    };
    field(1, "o", "/org/freedesktop/systemd1");
    field(2, "s", "org.freedesktop.systemd1.Manager");
    field(3, "s", "StartTransientUnit");
    field(6, "s", "org.freedesktop.systemd1");
    field(8, "g", "ssa(sv)a(sa(sv))");
  });
  message.align(8);
  return message.bytes() + body.bytes();
}

std::string start_transient_scope(const std::string& socket_path, const std::string& unit,
                                  pid_t pid, const std::string& description,
                                  std::chrono::milliseconds limit) {
  const auto deadline = clock_type::now() + limit;
  const unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (!fd || socket_path.size() >= sizeof address.sun_path) return "no socket";
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return "cannot reach " + socket_path + ": " + std::strerror(errno);
  }
  // The EXTERNAL login: the kernel tells systemd who is calling.
  std::string uid_hex;
  for (const char c : std::to_string(::geteuid())) {
    uid_hex += "3";
    uid_hex += c;
  }
  std::string got;
  if (!send_all(fd.get(), std::string(1, '\0') + "AUTH EXTERNAL " + uid_hex + "\r\n")) {
    return std::string("cannot write to systemd: ") + std::strerror(errno);
  }
  while (got.find("\r\n") == std::string::npos) {
    if (!read_more(fd.get(), got, deadline) || got.size() > 4096) return "no answer to the login";
  }
  if (!got.starts_with("OK ")) return "login refused";
  got.clear();
  if (!send_all(fd.get(), "BEGIN\r\n" + start_scope_message(unit, pid, description))) {
    return std::string("cannot write to systemd: ") + std::strerror(errno);
  }
  // The reply to serial 1: a return, or an error with its text; signals,
  // which a direct connection that subscribed to none should not get, are
  // passed over.
  while (true) {
    const std::optional<std::string> message = read_message(fd.get(), got, deadline);
    if (!message) return "no answer in time";
    if ((*message)[1] == 2) return "";
    if ((*message)[1] == 3) return error_text(*message);
  }
}

}  // namespace nodefarm
