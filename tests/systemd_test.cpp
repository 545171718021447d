/*
 * Plays systemd's end of a Unix stream socket in a thread and checks the text
 * start_transient_scope returns, be it the words of a D-Bus error or the reason the exchange broke
 * off. The client sends its AUTH line, waits for OK, then sends BEGIN and the binary call, so each
 * scripted answer reads one step before writing the next. The inner braces end the fake, and so
 * join its thread, before captured strings are examined.
 */
#include "systemd.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <functional>
#include <thread>

#include "support.hpp"
#include "sys.hpp"

namespace nodefarm {
namespace {

using namespace std::chrono_literals;

TEST(UnitName, KeepsWhatSystemdTakesAndEscapesTheRest) {
  EXPECT_EQ(unit_name("nodefarm-playbook-20261223T220647Z-exp_7", ".scope"),
            "nodefarm-playbook-20261223T220647Z-exp_7.scope");
  // Escaping goes byte by byte in lowercase hex, so the two-byte é becomes two escapes, while the
  // suffix is appended untouched.
  EXPECT_EQ(unit_name("a b/\xc3\xa9", ".scope"), "a\\x20b\\x2f\\xc3\\xa9.scope");
}

// systemd's side of the private socket, played by a thread: it takes one
// connection and answers as `answer` says, given what it has read so far.
class fake_systemd {
 public:
  explicit fake_systemd(std::function<void(int fd)> answer) : path_(scratch_.path() + "/private") {
    listener_ = unique_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path_.c_str());
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Listening starts before the thread does, so a client may connect as soon as the constructor
    // returns, even if accept has not run yet.
    EXPECT_EQ(::listen(listener_.get(), 1), 0);
    server_ = std::thread([this, answer] {
      const unique_fd peer(::accept(listener_.get(), nullptr, nullptr));
      if (peer) answer(peer.get());
    });
  }
  // The thread sits in accept until a client comes, so each fake needs one connection for this
  // join to return.
  ~fake_systemd() { server_.join(); }
  fake_systemd(const fake_systemd&) = delete;
  fake_systemd& operator=(const fake_systemd&) = delete;
  const std::string& path() const { return path_; }

 private:
  testing::scratch_dir scratch_;
  std::string path_;
  unique_fd listener_;
  std::thread server_;
};

// Reads until `text` has come (or the peer is gone): all that was read.
std::string read_until(int fd, std::string_view text) {
  std::string got;
  // Single-byte reads leave whatever follows `text` in the socket for the next call.
  char c = 0;
  while (got.find(text) == std::string::npos && ::read(fd, &c, 1) == 1) got += c;
  return got;
}

// A D-Bus error with no header fields: all the caller reads of one.
std::string error_message(const std::string& text) {
  std::string body(4, '\0');
  // The length is little-endian and leaves out the closing NUL: a 37-character text gives 25 00 00
  // 00 and a body of 42 bytes.
  for (int i = 0; i < 4; ++i) body[i] = static_cast<char>(text.size() >> (8 * i));
  body += text + '\0';
  std::string header = {'l', 3, 0, 1};
  for (int i = 0; i < 4; ++i) header += static_cast<char>(body.size() >> (8 * i));
  // The explicit 8 keeps the NULs, which would otherwise end the literal after one byte. The
  // header comes to 16 bytes, a multiple of 8, so the body follows without padding.
  header += std::string("\x02\0\0\0\0\0\0\0", 8);  // serial 2, no fields
  return header + body;
}

TEST(TransientScope, GivesSystemdsAnswer) {
  std::string call;
  std::string why;
  {
    fake_systemd peer([&](int fd) {
      std::string uid;
      // EXTERNAL carries the uid as hex of its ASCII digits: 1000 is sent as 31303030.
      for (const char digit : std::to_string(::geteuid())) uid += std::string("3") + digit;
      EXPECT_EQ(read_until(fd, "\r\n"), std::string(1, '\0') + "AUTH EXTERNAL " + uid + "\r\n");
      write_all(fd, "OK 0123456789abcdef0123456789abcdef\r\n");
      call = read_until(fd, "inactive-or-failed");
      write_all(fd, error_message("Unit nodefarm-x.scope already exists."));
    });
    why = start_transient_scope(peer.path(), "nodefarm-x.scope", 4242, "x", 5s);
  }
  EXPECT_EQ(why, "Unit nodefarm-x.scope already exists.");
  ASSERT_TRUE(call.starts_with("BEGIN\r\nl\x01"));
  for (const char* part : {"/org/freedesktop/systemd1", "StartTransientUnit", "ssa(sv)a(sa(sv))",
                           "nodefarm-x.scope", "PIDs", "Delegate"}) {
    EXPECT_NE(call.find(part), std::string::npos) << part;
  }
}

TEST(TransientScope, SaysWhySystemdCouldNotBeAsked) {
  {
    fake_systemd peer([](int fd) {
      read_until(fd, "\r\n");
      write_all(fd, "REJECTED EXTERNAL\r\n");
    });
    EXPECT_EQ(start_transient_scope(peer.path(), "u.scope", 1, "u", 5s), "login refused");
  }
  {
    // Bounded: a systemd that never answers costs the limit.
    fake_systemd peer([](int fd) {
      read_until(fd, "\r\n");
      write_all(fd, "OK 0123456789abcdef0123456789abcdef\r\n");
      // Waiting for text that never comes holds the connection open, so the client meets its time
      // limit and not an end of stream. Its closing the socket then ends this read.
      read_until(fd, "never sent");
    });
    EXPECT_EQ(start_transient_scope(peer.path(), "u.scope", 1, "u", 200ms), "no answer in time");
  }
  EXPECT_EQ(start_transient_scope("/nonexistent/private", "u.scope", 1, "u", 1s),
            "cannot reach /nonexistent/private: No such file or directory");
}

}  // namespace
}  // namespace nodefarm
