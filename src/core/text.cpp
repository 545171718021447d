/*
 * Rewrites byte strings for the place they will be shown (a terminal, JSON, HTML or a URL) and
 * compares two words for a near match. Each escaper walks its input once and builds a new string.
 * The display escapers share is_control and escape_control and let bytes from 0x80 up through
 * untouched, while json_string and html_escape hand those bytes to append_utf8, which copies whole
 * well-formed sequences and replaces the rest. Nothing is kept between calls, so their order
 * doesn't matter.
 */
#include "text.hpp"

#include <utility>

namespace nodefarm {

namespace {

void escape_control(std::string& shown, char c) {
  static const char hex[] = "0123456789abcdef";
  // Unsigned, since a negative char would shift to a negative index into the hex table.
  const auto byte = static_cast<unsigned char>(c);
  switch (c) {
    case '\n':
      shown += "\\n";
      break;
    case '\r':
      shown += "\\r";
      break;
    case '\t':
      shown += "\\t";
      break;
    default:
      shown += "\\x";
      shown += hex[byte >> 4];
      shown += hex[byte & 0xf];
  }
}

// Bytes from 0x80 up don't count, so UTF-8 letters pass; compared as a signed char they would be
// negative and fall below 0x20.
bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

}  // namespace

std::string escape_for_display(std::string_view text) {
  std::string shown;
  for (const char c : text) {
    // The backslash is escaped too, so that a typed backslash and n shows as \\n and a real
    // newline as \n.
    if (c == '\\' || c == '"') {
      shown += '\\';
      shown += c;
    } else if (is_control(c)) {
      escape_control(shown, c);
    } else {
      shown += c;
    }
  }
  return shown;
}

std::string escape_controls(std::string_view text) {
  std::string shown;
  for (const char c : text) {
    if (is_control(c)) {
      escape_control(shown, c);
    } else {
      shown += c;
    }
  }
  return shown;
}

std::string escape_for_terminal(std::string_view text) {
  std::string shown;
  for (const char c : text) {
    if (is_control(c) && c != '\n' && c != '\t') {
      escape_control(shown, c);
    } else {
      shown += c;
    }
  }
  return shown;
}

std::string quoted(std::string_view text) {
  return "\"" + escape_for_display(text) + "\"";
}

namespace {

// How many bytes of well-formed UTF-8 begin `text` (RFC 3629's table: no
// overlong forms, no surrogates, nothing past U+10FFFF); 0 when none do.
std::size_t utf8_sequence(std::string_view text) {
  const auto at = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(0);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  }
  // The size is checked before at(1) is read, so a sequence cut off by the end of the text gives
  // 0. C0 AF gives 0 as no branch takes C0 for a lead; E0 80 80 gives 0 because its second byte is
  // below A0.
  if (length == 0 || text.size() < length || at(1) < low || at(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (at(i) < 0x80 || at(i) > 0xbf) return 0;
  }
  return length;
}

// The character of UTF-8 that begins at text[at] (at least 0x80) appended to
// `out`, or `replacement` for a byte that begins none; `at` left on its
// last byte.
void append_utf8(std::string& out, std::string_view text, std::size_t& at,
                 std::string_view replacement) {
  const std::size_t length = utf8_sequence(text.substr(at));
  if (length == 0) {
    out += replacement;
  } else {
    out.append(text.substr(at, length));
    // One short of the sequence, because the caller's loop adds the last step: for the three bytes
    // E2 82 AC at 5, `at` becomes 7 and the loop goes on at 8.
    at += length - 1;
  }
}

}  // namespace

std::string json_string(std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  std::string json = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      // JSON is UTF-8: a byte that is not (a name or a title written in
      // another encoding) becomes the replacement character.
      append_utf8(json, text, i, "\\ufffd");
    } else if (c == '"' || c == '\\') {
      json += '\\';
      json += c;
    } else if (c == '\n') {
      json += "\\n";
    } else if (c == '\t') {
      json += "\\t";
    } else if (c == '\r') {
      json += "\\r";
    } else if (byte < 0x20 || byte == 0x7f) {
      json += "\\u00";
      json += hex[byte >> 4];
      json += hex[byte & 0xf];
    } else {
      json += c;
    }
  }
  return json + "\"";
}

std::string json_optional(const std::optional<std::string>& value) {
  return value ? json_string(*value) : "null";
}

std::string json_number(const std::optional<long long>& value) {
  return value ? std::to_string(*value) : "null";
}

std::string json_strings(const std::vector<std::string>& values) {
  std::string json = "[";
  for (std::size_t i = 0; i < values.size(); ++i) json += (i ? "," : "") + json_string(values[i]);
  return json + "]";
}

std::string html_escape(std::string_view text) {
  std::string html;
  html.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      append_utf8(html, text, i, "\uFFFD");
      continue;
    }
    switch (c) {
      case '&':
        html += "&amp;";
        break;
      case '<':
        html += "&lt;";
        break;
      case '>':
        html += "&gt;";
        break;
      case '"':
        html += "&quot;";
        break;
      case '\'':
        html += "&#39;";
        break;
      case '\n':
      case '\t':
        html += c;
        break;
      default:
        html += (byte < 0x20 || byte == 0x7f) ? std::string("\uFFFD") : std::string(1, c);
    }
  }
  return html;
}

std::string url_component(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string url;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // A slash is encoded as well (%2F), so a whole path must be passed piece by piece; the two
    // bytes C3 A9 become %C3%A9.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      url += c;
    } else {
      url += '%';
      url += hex[byte >> 4];
      url += hex[byte & 0xf];
    }
  }
  return url;
}

bool one_edit_apart(std::string_view a, std::string_view b) {
  if (a == b) return false;
  if (a.size() > b.size()) std::swap(a, b);
  if (b.size() - a.size() > 1) return false;
  std::size_t i = 0;
  while (i < a.size() && a[i] == b[i]) ++i;
  if (a.size() == b.size()) {
    // The texts differ and are equally long, so i is inside both and i + 1 is at most their size,
    // which substr accepts.
    if (a.substr(i + 1) == b.substr(i + 1)) return true;
    // Two swapped neighbours: for "form" and "from" i is 1, o and r cross over, and the rest, "m",
    // agrees.
    return i + 1 < a.size() && a[i] == b[i + 1] && a[i + 1] == b[i] &&
           a.substr(i + 2) == b.substr(i + 2);
  }
  // Skips the extra character of `b`: "nod" and "node" agree up to 3, and both rests are empty.
  return a.substr(i) == b.substr(i + 1);
}

}  // namespace nodefarm
