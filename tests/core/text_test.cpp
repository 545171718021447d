#include "text.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace nodefarm {
namespace {

// Titles, lines and names are the experimenters': whatever they hold, the
// JSON stays valid.
TEST(JsonString, EscapesWhatWouldEndOrBreakTheString) {
  EXPECT_EQ(json_string("say \"hi\" C:\\ é\n\t\r\x01\x7f"),
            "\"say \\\"hi\\\" C:\\\\ é\\n\\t\\r\\u0001\\u007f\"");
  const std::pair<std::string, std::string> bytes[] = {
      {"\xf0\x9f\x98\x80 \xe2\x82\xac", "\"\xf0\x9f\x98\x80 \xe2\x82\xac\""},  // kept as they are
      {"caf\xe9", "\"caf\\ufffd\""},                                           // Latin-1
      {"\xc3", "\"\\ufffd\""},                                                 // cut short
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},                                      // overlong
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},                           // a surrogate
      {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},                // past U+10FFFF
  };
  for (const auto& [text, json] : bytes) EXPECT_EQ(json_string(text), json) << json;
}

// What the web view shows of a title, a node or a log line: never markup,
// in a text, an attribute or SVG alike; a link's part stays in its place.
TEST(HtmlEscape, NothingOfATextBecomesMarkup) {
  const std::pair<std::string, std::string> rows[] = {
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"\"><img src=x onerror=alert(1)>", "&quot;&gt;&lt;img src=x onerror=alert(1)&gt;"},
      {"' onmouseover='x", "&#39; onmouseover=&#39;x"},
      {"</svg></title>", "&lt;/svg&gt;&lt;/title&gt;"},
      {"&lt; stays text", "&amp;lt; stays text"},
      {"javascript:alert(1)", "javascript:alert(1)"},  // harmless as text; never a link's start
      {"line\n\tindented", "line\n\tindented"},
      {"bell\x07 nul", "bell\xef\xbf\xbd nul"},
      {"caf\xe9 \xc3", "caf\xef\xbf\xbd \xef\xbf\xbd"},
      {"\xe2\x82\xac \xf0\x9f\x98\x80", "\xe2\x82\xac \xf0\x9f\x98\x80"},
  };
  for (const auto& [text, html] : rows) EXPECT_EQ(html_escape(text), html) << text;
  const std::pair<std::string, std::string> components[] = {
      {"exp7.retry1", "exp7.retry1"},
      {"a/../b c", "a%2F..%2Fb%20c"},
      {"x?y#z&w=\"", "x%3Fy%23z%26w%3D%22"},
      {"javascript:alert(1)", "javascript%3Aalert%281%29"},
      {"\xc3\xa9", "%C3%A9"},
  };
  for (const auto& [text, url] : components) EXPECT_EQ(url_component(text), url) << text;
}

}  // namespace
}  // namespace nodefarm
