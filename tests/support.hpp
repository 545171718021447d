// Small helpers shared by the tests: scratch directories, files, captured
// descriptors and the recording stand-ins.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <ctime>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runner.hpp"
#include "schedule.hpp"
#include "settings.hpp"

namespace nodefarm::testing {

// A fresh directory under TMPDIR, removed with everything in it.
class scratch_dir {
 public:
  scratch_dir();
  ~scratch_dir();
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_file(const std::string& path, const std::string& content);
std::string read_text(const std::string& path);
bool exists(const std::string& path);
void make_dirs(const std::string& path);

// Redirects one of the process's own descriptors (1 or 2) into a file until
// `text` is called or the object ends, so that what child processes write
// there can be read back.
class captured_fd {
 public:
  explicit captured_fd(int fd);
  ~captured_fd();
  captured_fd(const captured_fd&) = delete;
  captured_fd& operator=(const captured_fd&) = delete;
  std::string text();  // restores the descriptor and returns what it received

 private:
  int fd_;
  int saved_;
  std::string file_;
  bool restored_ = false;
};

// A local tree laid out like the daemon's, with the recording stand-ins for
// docker, runuser, ssh and ansible-playbook first on the search path. Every
// stand-in run leaves one record; `ssh` plays each node in its own home
// folder under nodes/ADDRESS.
class stand_in_tree {
 public:
  stand_in_tree();
  ~stand_in_tree();
  stand_in_tree(const stand_in_tree&) = delete;
  stand_in_tree& operator=(const stand_in_tree&) = delete;

  const settings& config() const { return config_; }
  std::string node_home(const std::string& address) const;
  // The stand-in runs so far, in the order they started.
  std::vector<command> records() const;
  // The inventory as the ansible-playbook stand-in found it when it started.
  std::vector<std::string> inventories_at_launch() const;
  std::string path(const std::string& relative) const { return scratch_ / relative; }

 private:
  scratch_dir scratch_;
  settings config_;
  std::string old_path_;
};

// Waits until every background job has ended, then collects them.
void wait_for_background(background_jobs& jobs, std::ostream& err);

// Environment variables set for the object's life, each given back its old
// value (or none) at its end.
class scoped_env {
 public:
  scoped_env() = default;
  ~scoped_env();
  scoped_env(const scoped_env&) = delete;
  scoped_env& operator=(const scoped_env&) = delete;
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
  void save(const std::string& name);
};

// Runs what follows in the time zone `zone`, and restores the one before.
class time_zone {
 public:
  explicit time_zone(const char* zone);
  ~time_zone();
  time_zone(const time_zone&) = delete;
  time_zone& operator=(const time_zone&) = delete;

 private:
  std::optional<std::string> old_;
};

// The one fixture for tests that run the daemon's pass: the stand-in tree,
// a context aimed at it with the clock fixed in 2030 (after every test's
// dates), the pass's two streams, and the stand-ins' knobs (`stand_in`),
// each unset again at the end.
// A daemon's control socket that answers "alive" and nothing else, in a
// thread of the test: what the companion sees when a daemon runs.
class answering_daemon {
 public:
  explicit answering_daemon(const settings& config);
  ~answering_daemon();
  answering_daemon(const answering_daemon&) = delete;
  answering_daemon& operator=(const answering_daemon&) = delete;

 private:
  int listening_ = -1;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

class pass_test : public ::testing::Test {
 protected:
  pass_test();
  std::string drop(const std::string& name) const { return ctx.config.drop_dir + name; }
  // One pass, then every playbook it started waited for.
  bool pass();
  void stand_in(const std::string& name, const std::string& value) { env_.set(name, value); }
  void no_stand_in(const std::string& name) { env_.unset(name); }

  stand_in_tree tree;
  context ctx;
  std::ostringstream out, err;

 private:
  scoped_env env_;

 protected:
  answering_daemon daemon_{tree.config()};
};

// The processes whose parent is `parent`, as /proc has them now.
std::vector<pid_t> children_of(pid_t parent);
std::vector<pid_t> children_of_this_process();

}  // namespace nodefarm::testing
