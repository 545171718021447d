// Writing the daemon's lines so that the journal gets each one whole and at
// once, and so that one failed write costs that line only.
#pragma once

#include <cstdio>
#include <ostream>
#include <string_view>

namespace nodefarm {

// Writes `text` (whole lines) and flushes. A stream whose write failed (a
// full pipe, a journal that was restarted) would drop every later line
// too; its error state is cleared so that only this text is lost.
inline void emit(std::ostream& stream, std::string_view text) {
  stream.write(text.data(), static_cast<std::streamsize>(text.size()));
  stream.flush();
  if (!stream) {
    stream.clear();
    std::clearerr(stdout);
    std::clearerr(stderr);
  }
}

}  // namespace nodefarm
