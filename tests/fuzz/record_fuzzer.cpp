// Fuzzes the record reader and what the companion shows of a record. A
// record is written by the daemon, its waiting processes and its stops, and
// may be cut anywhere by a crash or a full disk: whatever its text, the
// reader must survive it, and `status --json` must stay JSON and `status`
// one line per deployment.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "companion.hpp"
#include "property.hpp"
#include "record.hpp"
#include "settings.hpp"
#include "state_dir.hpp"

namespace {

using fuzzing::require;
using fuzzing::violated;

// A state directory of this process's own, its records directory made.
const nodefarm::settings& scratch() {
  static const nodefarm::settings config = [] {
    char pattern[] = "/tmp/nodefarm-record-fuzz-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) violated("a scratch directory");
    nodefarm::settings made = nodefarm::settings_under(std::string(pattern) + "/", "/nonexistent/");
    if (!nodefarm::make_state_dir(made) ||
        !nodefarm::make_subdir(made, nodefarm::state_subdir::records, 0755)) {
      violated("a records directory");
    }
    return made;
  }();
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const nodefarm::deployment_record record = nodefarm::parse_record(text);
  const auto gone = [](long, unsigned long long) { return false; };
  const nodefarm::deployment_state state = nodefarm::state_of(record, gone);
  (void)nodefarm::outcome_of(record, state);
  (void)nodefarm::failed_nodes(record);

  const std::string name = "20270104T120000Z-exp_1.record";
  const std::string path = nodefarm::records_file_path(scratch(), name);
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) violated("the record written");
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);

  nodefarm::runtime rt;
  rt.config = scratch();
  std::ostringstream out, err;
  rt.out = &out;
  rt.err = &err;
  const int json_status = nodefarm::run_companion({"status", "--json"}, rt, false);
  // No daemon runs here: status says so, and exits 2, after its answer.
  require(json_status == 2, "status --json reads every record");
  require(nlohmann::json::accept(out.str()), "status --json is JSON");
  out.str("");
  (void)nodefarm::run_companion({"status"}, rt, false);
  std::size_t lines = 0;
  for (const char c : out.str()) lines += c == '\n' ? 1 : 0;
  require(lines <= 2, "status shows a record in one row under its header");
  std::remove(path.c_str());
  return 0;
}
