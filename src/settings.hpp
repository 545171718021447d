// The daemon's fixed values. They are constants of the program: nodefarmd
// reads no option, file or environment variable to change them. Every
// function that uses them takes a `settings` so that tests can aim the very
// same code at a scratch tree; only main is tied to `builtin_settings`.
#pragma once

#include <chrono>
#include <string>

namespace nodefarm {

struct settings {
  std::string base_dir;
  std::string drop_dir;     // ends in '/'
  std::string sources_dir;  // ends in '/'
  std::string playbook_path;
  std::string inventory_dir;  // ends in '/'
  std::string operator_account;
  std::string node_account;
  std::string compiler_image;
  std::chrono::seconds poll_interval;
  std::string started_suffix;
};

// Settings rooted at `base` (which ends in '/') with every other value built in.
settings settings_under(const std::string& base, const std::string& inventory_dir);

extern const settings builtin_settings;

}  // namespace nodefarm
