// Writing the daemon's lines so that the journal gets each one whole and at
// once, and so that one failed write costs that line only.
#pragma once

#include <cstdio>
#include <ostream>
#include <string_view>

#include "journal.hpp"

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

// The same, with what the journal keeps beside the text where the stream
// is the journal's.
inline void emit(std::ostream& stream, std::string_view text, const line_fields& fields) {
  if (auto* journal = dynamic_cast<journal_buf*>(stream.rdbuf())) {
    stream.flush();
    journal->send(text, fields);
    return;
  }
  emit(stream, text);
}

}  // namespace nodefarm
