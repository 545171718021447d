#include "support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "polling.hpp"
#include "state_dir.hpp"

#ifndef NODEFARM_STAND_INS
#error "NODEFARM_STAND_INS must name the directory of the recording stand-ins"
#endif

namespace nodefarm::testing {

namespace fs = std::filesystem;

scratch_dir::scratch_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/nodefarm-test-XXXXXX";
  // mkdtemp overwrites the six X characters in place, so pattern holds the real directory name
  // only after this call.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

scratch_dir::~scratch_dir() {
  std::error_code ignored;
  // The error_code overload reports failure without a filesystem exception, which must not escape
  // a destructor.
  fs::remove_all(path_, ignored);
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << content;
  if (!file) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened reads as an empty string, not an error; children_of relies on this.
std::string read_text(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

bool exists(const std::string& path) {
  struct stat status {};
  // lstat does not follow links, so a dangling symbolic link still counts as existing.
  return ::lstat(path.c_str(), &status) == 0;
}

void make_dirs(const std::string& path) {
  fs::create_directories(path);
}

// Flushes stdio before the switch, so text buffered earlier goes to the old target and stays out
// of the capture.
captured_fd::captured_fd(int fd) : fd_(fd), saved_(::dup(fd)) {
  char name[] = "/tmp/nodefarm-capture-XXXXXX";
  const int file = ::mkstemp(name);
  file_ = name;
  ::fflush(nullptr);
  ::dup2(file, fd_);
  ::close(file);
}

captured_fd::~captured_fd() {
  if (!restored_) text();
  ::unlink(file_.c_str());
}

// The first call ends the capture: it flushes pending output into the file, then points fd_ back
// at its old target. Later calls only reread the file, since saved_ is already closed.
std::string captured_fd::text() {
  if (!restored_) {
    ::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    restored_ = true;
  }
  return read_text(file_);
}

stand_in_tree::stand_in_tree()
    : config_(settings_under(scratch_.path() + "/NODEFARM/", scratch_.path() + "/ansible/")) {
  make_dirs(config_.drop_dir);
  make_dirs(config_.sources_dir);
  make_dirs(config_.inventory_dir);
  make_dirs(scratch_ / "records");
  make_dirs(scratch_ / "nodes");
  const char* path = std::getenv("PATH");
  old_path_ = path != nullptr ? path : "/usr/bin:/bin";
  ::setenv("PATH", (std::string(NODEFARM_STAND_INS) + ":" + old_path_).c_str(), 1);
  ::setenv("NODEFARM_TEST_RECORDS", (scratch_ / "records").c_str(), 1);
  ::setenv("NODEFARM_TEST_NODES", (scratch_ / "nodes").c_str(), 1);
}

stand_in_tree::~stand_in_tree() {
  ::setenv("PATH", old_path_.c_str(), 1);
  ::unsetenv("NODEFARM_TEST_RECORDS");
  ::unsetenv("NODEFARM_TEST_NODES");
}

std::string stand_in_tree::node_home(const std::string& address) const {
  return scratch_ / ("nodes/" + address);
}

namespace {

// Record files are named by the nanosecond clock at the stand-in's start, so
// their names sort in the order the runs started.
std::vector<std::string> record_files(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    if (name.ends_with(suffix)) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

std::vector<command> stand_in_tree::records() const {
  std::vector<command> commands;
  for (const std::string& file : record_files(scratch_ / "records", ".args")) {
    const std::string text = read_text(file);
    std::vector<std::string> words;
    // A NUL ends each word, so blanks survive: "a\0b c\0" yields "a" and "b c", that is, program
    // "a" with one argument.
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t end = text.find('\0', start);
      words.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    commands.push_back(command{words.front(), {words.begin() + 1, words.end()}});
  }
  return commands;
}

std::vector<std::string> stand_in_tree::inventories_at_launch() const {
  std::vector<std::string> inventories;
  for (const std::string& file : record_files(scratch_ / "records", ".inventory")) {
    inventories.push_back(read_text(file));
  }
  return inventories;
}

// WNOWAIT blocks until the child exits but leaves it waitable, so reap_background can still
// collect its status. The bound of 1000 rounds stops a job that never leaves the list from looping
// forever.
void wait_for_background(background_jobs& jobs, std::ostream& err) {
  for (int i = 0; i < 1000 && !jobs.empty(); ++i) {
    for (const auto& [pid, label] : jobs) {
      siginfo_t info{};
      ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    }
    reap_background(jobs, err);
  }
}

scoped_env::~scoped_env() {
  for (const auto& [name, old] : saved_) {
    if (old) {
      ::setenv(name.c_str(), old->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void scoped_env::save(const std::string& name) {
  // Only the value from before the first change is kept: with "A" set to "B" and then "C", the
  // destructor restores "A". An empty optional marks a variable that was unset.
  if (saved_.count(name) != 0) return;
  const char* old = std::getenv(name.c_str());
  saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
}

void scoped_env::set(const std::string& name, const std::string& value) {
  save(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void scoped_env::unset(const std::string& name) {
  save(name);
  ::unsetenv(name.c_str());
}

// tzset makes the C library reread TZ, so local time conversions follow the change here and again
// on restoring.
time_zone::time_zone(const char* zone) {
  if (const char* old = std::getenv("TZ")) old_ = old;
  ::setenv("TZ", zone, 1);
  ::tzset();
}

time_zone::~time_zone() {
  if (old_) {
    ::setenv("TZ", old_->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

pass_test::pass_test() {
  ctx.config = tree.config();
  ctx.now = [] { return std::time_t{1893456000}; };  // 2030-01-01
  // The context points at this fixture's own streams, so it must not outlive the fixture.
  ctx.out = &out;
  ctx.err = &err;
  make_dirs(ctx.config.sources_dir + "run7");
}

bool pass_test::pass() {
  const bool listed = check_files(ctx);
  // Draining the jobs first lets a test inspect their results as soon as this returns; the return
  // value is still that of check_files.
  wait_for_background(ctx.jobs, err);
  return listed;
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may vanish after being listed. Its text is then empty, rfind gives npos, adding 1
    // wraps to offset 0, and sscanf matches nothing, so it is skipped.
    const std::string stat = read_text(entry.path() / "stat");
    // pid (comm) state ppid ...: comm may hold blanks, so read after its ')'.
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + stat.rfind(')') + 1, " %c %d", &state, &ppid) == 2 &&
        ppid == parent) {
      children.push_back(std::stoi(name));
    }
  }
  return children;
}

std::vector<pid_t> children_of_this_process() {
  return children_of(::getpid());
}

answering_daemon::answering_daemon(const settings& config) {
  make_dirs(config.runtime_dir);
  const std::string path = control_socket_path(config);
  ::unlink(path.c_str());
  listening_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its closing NUL, hence >=: a 108-byte sun_path takes at most 107
  // characters.
  if (listening_ < 0 || path.size() >= sizeof address.sun_path) {
    throw std::runtime_error("no socket for the answering daemon");
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::bind(listening_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listening_, 16) != 0) {
    throw std::runtime_error("the answering daemon cannot listen on " + path);
  }
  // The thread starts once the socket is listening, so clients can connect as soon as the
  // constructor returns.
  thread_ = std::thread([this] {
    while (!done_) {
      pollfd ready{listening_, POLLIN, 0};
      // The 50 ms timeout brings the loop back to check done_; a bare accept could block forever
      // and hang the destructor's join.
      if (::poll(&ready, 1, 50) <= 0) continue;
      const int asker = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
      if (asker < 0) continue;
      char request[4096];
      if (::recv(asker, request, sizeof request, 0) > 0) {
        // MSG_NOSIGNAL keeps an asker that has already hung up from raising SIGPIPE in the test
        // process.
        const std::string alive = "alive " + std::to_string(::getpid()) + " " +
                                  std::to_string(std::time(nullptr)) + " 0\n";
        (void)::send(asker, alive.data(), alive.size(), MSG_NOSIGNAL);
      }
      ::close(asker);
    }
  });
}

answering_daemon::~answering_daemon() {
  done_ = true;
  // Joining before the close keeps the thread from polling a closed descriptor.
  thread_.join();
  ::close(listening_);
}

}  // namespace nodefarm::testing
