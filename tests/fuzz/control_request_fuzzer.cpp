// Fuzzes the reader of the control socket's requests, which anyone on the
// host may send. Whatever the bytes, a request taken is one line of a word
// of small letters and an argument with no control byte, and a record it
// names is a plain name of the records directory: never a path, a hidden
// file or another spelling of one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "control.hpp"
#include "property.hpp"
#include "state_dir.hpp"

namespace {

using fuzzing::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<nodefarm::control_request> request = nodefarm::read_control_request(text);
  if (!request) return 0;
  require(text.size() <= nodefarm::longest_control_request, "a request is bounded");
  require(
      text == request->word + (request->argument.empty() ? "" : " " + request->argument) + "\n" ||
          (request->argument.empty() && text == request->word + " \n"),
      "a request is its word and argument, read back");
  require(!request->word.empty(), "a request has a word");
  for (const char c : request->word) require(c >= 'a' && c <= 'z', "a word is small letters");
  for (const char c : request->argument) {
    require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, "no control byte in an argument");
  }
  if (const std::optional<std::string> named = nodefarm::record_named(*request)) {
    require(*named == request->argument, "a record is named as it was sent");
    require(named->find('/') == std::string::npos && !named->starts_with('.'),
            "a record's name is no path and no hidden file");
    require(nodefarm::is_record_file(*named), "a record's name is a record's");
  }
  return 0;
}
