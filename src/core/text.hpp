// Texts as they are shown to people and to programs: escaped for one line
// of a terminal or a journal, as JSON. Every text in the system is a plain
// byte string; these are the only places where one is rewritten for showing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nodefarm {

// Shows `text` with backslashes, double quotes and control characters
// escaped (a carriage return as \r), so that it stays on one line.
std::string escape_for_display(std::string_view text);

// Only the control characters escaped (\n, \r, \t, \xNN), the rest kept
// byte for byte: for values in the daemon's own lines, which must stay as
// they were for every ordinary text.
std::string escape_controls(std::string_view text);

// For a terminal: the control characters escaped as escape_controls does,
// but newlines and tabs, which lay text out and change nothing else. A
// program's output shown this way can't set a title, clear the screen or
// overwrite a line.
std::string escape_for_terminal(std::string_view text);

// `text` in double quotes, escaped for display, so that a blank at either
// end or a control character shows.
std::string quoted(std::string_view text);

// `text` as a JSON string, control characters written as \u00XX and bytes
// that are not UTF-8 as U+FFFD.
std::string json_string(std::string_view text);

// JSON for a value that may be unknown: null then.
std::string json_optional(const std::optional<std::string>& value);
std::string json_number(const std::optional<long long>& value);
std::string json_strings(const std::vector<std::string>& values);

// `text` for HTML and SVG, in a text or in a quoted attribute alike: & < >
// " ' as character references, bytes that are not UTF-8 and the control
// characters (but newlines and tabs) as U+FFFD.
std::string html_escape(std::string_view text);

// `text` as one component of a URL's path or query: every byte but the
// unreserved letters, digits and - . _ ~ percent-encoded.
std::string url_component(std::string_view text);

// Whether one edit (a character added, dropped, changed, or two side by
// side swapped) makes `a` into `b`: what "did you mean" offers.
bool one_edit_apart(std::string_view a, std::string_view b);

}  // namespace nodefarm
