// Small helpers shared by the tests: scratch directories, files, captured
// descriptors and the recording stand-ins.
#pragma once

#include <string>
#include <vector>

#include "runner.hpp"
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

}  // namespace nodefarm::testing
