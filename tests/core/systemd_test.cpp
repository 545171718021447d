#include "systemd.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-id128.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "contain.hpp"
#include "support.hpp"
#include "sys.hpp"

namespace nodefarm {
namespace {

using namespace std::chrono_literals;

TEST(UnitName, KeepsWhatSystemdTakesAndEscapesTheRest) {
  EXPECT_EQ(unit_name("nodefarm-playbook-20261223T220647Z-exp_7", ".scope"),
            "nodefarm-playbook-20261223T220647Z-exp_7.scope");
  EXPECT_EQ(unit_name("a b/\xc3\xa9", ".scope"), "a\\x20b\\x2f\\xc3\\xa9.scope");
}

// systemd's side of its private socket, played by a thread: it takes one
// connection and answers as `answer` says.
class fake_systemd {
 public:
  explicit fake_systemd(std::function<void(int fd)> answer) : path_(scratch_.path() + "/private") {
    listener_ = unique_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path_.c_str());
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_.get(), 1), 0);
    server_ = std::thread([this, answer] {
      const unique_fd peer(::accept(listener_.get(), nullptr, nullptr));
      if (peer) answer(peer.get());
    });
  }
  ~fake_systemd() { server_.join(); }
  fake_systemd(const fake_systemd&) = delete;
  fake_systemd& operator=(const fake_systemd&) = delete;
  std::string address() const { return "unix:path=" + path_; }

 private:
  testing::scratch_dir scratch_;
  std::string path_;
  unique_fd listener_;
  std::thread server_;
};

// What the caller asked for, as systemd's bus library reads it.
struct scope_request {
  std::string member, unit, mode;
  std::vector<std::string> properties;
  std::uint32_t pid = 0;
  int delegate = -1;  // -1: not asked for
};

// Serves one call on `fd` with the real library in server mode, as
// systemd does on its private socket, and answers it with `reply`.
void serve_one_call(int fd, scope_request& seen,
                    const std::function<int(sd_bus_message* call)>& reply,
                    const std::function<void()>& after = {}) {
  sd_bus* bus = nullptr;
  ASSERT_GE(sd_bus_new(&bus), 0);
  sd_id128_t id{};
  ASSERT_GE(sd_id128_randomize(&id), 0);
  sd_bus_set_fd(bus, ::dup(fd), ::dup(fd));
  sd_bus_set_server(bus, 1, id);
  ASSERT_GE(sd_bus_start(bus), 0);
  sd_bus_message* call = nullptr;
  for (int i = 0; i < 500 && call == nullptr; ++i) {
    if (sd_bus_process(bus, &call) <= 0) sd_bus_wait(bus, 10000);
  }
  ASSERT_NE(call, nullptr) << "no call came";
  seen.member = sd_bus_message_get_member(call);
  const char* unit = nullptr;
  const char* mode = nullptr;
  sd_bus_message_read(call, "ss", &unit, &mode);
  seen.unit = unit;
  seen.mode = mode;
  sd_bus_message_enter_container(call, 'a', "(sv)");
  while (sd_bus_message_enter_container(call, 'r', "sv") > 0) {
    const char* name = nullptr;
    sd_bus_message_read(call, "s", &name);
    seen.properties.emplace_back(name);
    if (std::string_view(name) == "PIDs") {
      sd_bus_message_enter_container(call, 'v', "au");
      sd_bus_message_enter_container(call, 'a', "u");
      sd_bus_message_read(call, "u", &seen.pid);
      sd_bus_message_exit_container(call);
      sd_bus_message_exit_container(call);
    } else if (std::string_view(name) == "Delegate") {
      sd_bus_message_enter_container(call, 'v', "b");
      sd_bus_message_read(call, "b", &seen.delegate);
      sd_bus_message_exit_container(call);
    } else {
      sd_bus_message_skip(call, "v");
    }
    sd_bus_message_exit_container(call);
  }
  EXPECT_GE(reply(call), 0);
  sd_bus_flush(bus);
  if (after) after();
  sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus);
}

// The login as a client of sd-bus makes it, answered by hand: what
// follows it is the stand-in's to shape.
void accept_login(int fd) {
  std::string line;
  char c = 0;
  while (line != "BEGIN\r\n" && ::read(fd, &c, 1) == 1) {
    if (c == '\0' && line.empty()) continue;
    line += c;
    if (!line.ends_with("\r\n")) continue;
    if (line.starts_with("AUTH ")) write_all(fd, "OK 0123456789abcdef0123456789abcdef\r\n");
    if (line == "NEGOTIATE_UNIX_FD\r\n") write_all(fd, "AGREE_UNIX_FD\r\n");
    if (line != "BEGIN\r\n") line.clear();
  }
}

TEST(TransientScope, AsksForTheScopeAndGivesSystemdsAnswer) {
  struct row {
    const char* name;
    std::function<int(sd_bus_message*)> reply;
    std::string expected;
  };
  const std::vector<row> rows = {
      {"taken: the start job's path",
       [](sd_bus_message* call) {
         return sd_bus_reply_method_return(call, "o", "/org/freedesktop/systemd1/job/42");
       },
       ""},
      {"refused, with systemd's text",
       [](sd_bus_message* call) {
         return sd_bus_reply_method_errorf(call, "org.freedesktop.systemd1.UnitExists",
                                           "Unit nodefarm-x.scope already exists.");
       },
       "Unit nodefarm-x.scope already exists."},
      {"a return that is no job",
       [](sd_bus_message* call) { return sd_bus_reply_method_return(call, "s", "yes"); },
       "an answer that is not a job"},
  };
  for (const row& r : rows) {
    scope_request seen;
    std::string why;
    {
      fake_systemd peer([&](int fd) { serve_one_call(fd, seen, r.reply); });
      why = start_transient_scope(peer.address(), "nodefarm-x.scope", 4242, "x", 5s);
    }
    EXPECT_EQ(why, r.expected) << r.name;
    EXPECT_EQ(seen.member, "StartTransientUnit") << r.name;
    EXPECT_EQ(seen.unit, "nodefarm-x.scope") << r.name;
    EXPECT_EQ(seen.mode, "fail") << r.name;
    EXPECT_EQ(seen.pid, 4242u) << r.name;
    EXPECT_EQ(seen.properties,
              (std::vector<std::string>{"PIDs", "Delegate", "CollectMode", "Description"}))
        << r.name;
    // Its own cgroup tree, where the cage makes the playbook's cgroup.
    EXPECT_EQ(seen.delegate, 1) << r.name;
  }
}

// systemd moves the caller into the scope when the scope's start job runs,
// a moment after its answer: the playbook's place is the scope once the
// caller is there, never the cgroup it was in when the answer came.
TEST(TransientScope, ThePlaybookGoesWhereSystemdMovedItsCaller) {
  containment where = find_containment("nodefarm-test-" + std::to_string(::getpid()));
  if (!where.cgroups()) GTEST_SKIP() << "no writable cgroup v2 hierarchy here";
  where.scopes = true;  // as under systemd
  ASSERT_EQ(::mkdir(where.subtree.c_str(), 0755), 0);
  const std::string scope = where.subtree + "/nodefarm-x.scope";
  int told[2];
  ASSERT_EQ(::pipe(told), 0);
  scope_request seen;
  pid_t caller = 0;
  {
    fake_systemd peer([&](int fd) {
      serve_one_call(
          fd, seen,
          [](sd_bus_message* call) {
            return sd_bus_reply_method_return(call, "o", "/org/freedesktop/systemd1/job/7");
          },
          [&] {
            std::this_thread::sleep_for(300ms);
            ::mkdir(scope.c_str(), 0755);
            std::ofstream(scope + "/cgroup.procs") << seen.pid << "\n";
          });
    });
    caller = ::fork();
    if (caller == 0) {
      ::close(told[0]);
      std::string refused;
      const containment scoped = playbook_scope(where, "x", refused, peer.address());
      write_all(told[1], refused + "|" + scoped.subtree + "|" + scoped.home);
      ::_exit(0);
    }
    ::close(told[1]);
  }
  std::string got;
  char buffer[512];
  for (ssize_t n; (n = ::read(told[0], buffer, sizeof buffer)) > 0;) got.append(buffer, n);
  ::close(told[0]);
  ::waitpid(caller, nullptr, 0);
  EXPECT_EQ(seen.pid, static_cast<std::uint32_t>(caller));
  EXPECT_EQ(got, "|" + scope + "|" + scope + "/wait");
  ::rmdir((scope + "/wait").c_str());
  ::rmdir(scope.c_str());
  EXPECT_EQ(::rmdir(where.subtree.c_str()), 0) << "a cgroup was left";
}

// Whatever the peer does, the answer comes within the limit, and says why
// there is no scope.
TEST(TransientScope, SaysWhySystemdCouldNotBeAsked) {
  struct row {
    const char* name;
    std::function<void(int fd)> peer;
    // What the reason begins with, any one of them ("" any reason).
    std::vector<std::string> expected_starts;
  };
  const auto garbage_after_login = [](std::string bytes) {
    return [bytes](int fd) {
      accept_login(fd);
      write_all(fd, bytes);
      char c = 0;
      while (::read(fd, &c, 1) == 1) {
      }
    };
  };
  // A message header announcing a body far larger than D-Bus allows.
  std::string huge = {'l', 2, 0, 1, '\xff', '\xff', '\xff', '\x7f', 1, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<row> rows = {
      {"login refused",
       [](int fd) {
         char c = 0;
         std::string got;
         while (!got.ends_with("\r\n") && ::read(fd, &c, 1) == 1) got += c;
         write_all(fd, "REJECTED EXTERNAL\r\n");
         while (::read(fd, &c, 1) == 1) {
         }
       },
       {""}},
      {"silent after the login",
       [](int fd) {
         accept_login(fd);
         char c = 0;
         while (::read(fd, &c, 1) == 1) {
         }
       },
       {"no answer in time"}},
      {"silent from the start",
       [](int fd) {
         char c = 0;
         while (::read(fd, &c, 1) == 1) {
         }
       },
       {"no answer in time"}},
      // Refused or timed out, as the library sees fit: never a scope.
      {"garbage", garbage_after_login(std::string(64, 'x')), {""}},
      {"a huge length", garbage_after_login(huge), {""}},
      // Seen at the connection, at the login's read or at its write, as the
      // machine's load has it: each is the kernel's word for a peer gone.
      {"gone at once",
       [](int) {},
       {"Connection terminated", "Broken pipe", "Connection reset", "cannot reach "}},
  };
  for (const row& r : rows) {
    std::string why;
    const auto began = std::chrono::steady_clock::now();
    {
      fake_systemd peer(r.peer);
      why = start_transient_scope(peer.address(), "u.scope", 1, "u", 300ms);
      // The peer's reads end once the caller has closed its side.
    }
    EXPECT_FALSE(why.empty()) << r.name;
    EXPECT_TRUE(std::any_of(r.expected_starts.begin(), r.expected_starts.end(),
                            [&why](const std::string& start) { return why.starts_with(start); }))
        << r.name << ": " << why;
    std::cout << r.name << ": " << why << " ("
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - began)
                     .count()
              << " ms)\n";
  }
  EXPECT_EQ(start_transient_scope("unix:path=/nonexistent/private", "u.scope", 1, "u", 1s),
            "cannot reach /nonexistent/private: No such file or directory");
}

}  // namespace
}  // namespace nodefarm
