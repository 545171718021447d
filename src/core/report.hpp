// Writing the daemon's lines so that the journal gets each one whole and at
// once, and so that one failed write costs that line only.
#pragma once

#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "journal.hpp"

namespace nodefarm {

// Writes `text` (whole lines) and flushes. A stream whose write failed (a
// full pipe, a journal that was restarted) would drop every later line
// too; its error state is cleared so that only this text is lost.
inline void write_now(std::ostream& stream, std::string_view text) {
  stream.write(text.data(), static_cast<std::streamsize>(text.size()));
  stream.flush();
  if (!stream) {
    stream.clear();
    std::clearerr(stdout);
    std::clearerr(stderr);
  }
}

// The lines a listing holds back to write many in one go (its time-check
// lines, one per description): while `holding`, `emit_held` keeps them, and
// they go out, whole and in their order, before any other line is written,
// before a fork (so that a copy of the daemon never writes them too), once
// 32 KiB are held, and when the listing ends.
struct held_lines {
  bool holding = false;
  std::ostream* stream = nullptr;
  std::string text;
};
inline held_lines& lines_held() {
  static held_lines held;
  return held;
}
inline void release_held_lines() {
  held_lines& held = lines_held();
  if (held.stream == nullptr) return;
  std::ostream& stream = *std::exchange(held.stream, nullptr);
  if (!held.text.empty()) write_now(stream, held.text);
  held.text.clear();
}

inline void emit(std::ostream& stream, std::string_view text) {
  release_held_lines();
  write_now(stream, text);
}

// The same, with what the journal keeps beside the text where the stream
// is the journal's.
inline void emit(std::ostream& stream, std::string_view text, const line_fields& fields) {
  if (auto* journal = dynamic_cast<journal_buf*>(stream.rdbuf())) {
    release_held_lines();
    stream.flush();
    journal->send(text, fields);
    return;
  }
  emit(stream, text);
}

// `text` (whole lines) held while a listing holds lines, else written at
// once; the journal, which takes each line as an entry of its own, gets it
// at once.
inline void emit_held(std::ostream& stream, std::string_view text, const line_fields& fields) {
  held_lines& held = lines_held();
  if (!held.holding || dynamic_cast<journal_buf*>(stream.rdbuf()) != nullptr) {
    emit(stream, text, fields);
    return;
  }
  if (held.stream != &stream) release_held_lines();
  held.stream = &stream;
  held.text.append(text);
  if (held.text.size() >= 32 * 1024) release_held_lines();
}

// Holds lines for as long as it lives, and writes what is held at its end.
class holding_lines {
 public:
  holding_lines() { lines_held().holding = true; }
  holding_lines(const holding_lines&) = delete;
  holding_lines& operator=(const holding_lines&) = delete;
  ~holding_lines() {
    release_held_lines();
    lines_held().holding = false;
  }
};

}  // namespace nodefarm
