/*
 * Derives the daemon's paths from one base directory and fixes the remaining values.
 */
#include "settings.hpp"

namespace nodefarm {

// Paths are joined without a separator: "/t/" gives "/t/toflash/", but "/t" would give
// "/ttoflash/".
settings settings_under(const std::string& base, const std::string& inventory_dir) {
  return settings{
      .base_dir = base,
      .drop_dir = base + "toflash/",
      .sources_dir = base + "files/",
      .playbook_path = base + "ansible.yml",
      .inventory_dir = inventory_dir,
      .operator_account = "benchop",
      .node_account = "pi",
      .compiler_image = "arm_compiler",
      .poll_interval = std::chrono::seconds(10),
      .started_suffix = ".started",
  };
}

// Built during static initialization, so other files' static initializers must not rely on it.
const settings builtin_settings = settings_under("/home/benchop/NODEFARM/", "/etc/ansible/");

}  // namespace nodefarm
