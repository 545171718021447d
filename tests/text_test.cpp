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

}  // namespace
}  // namespace nodefarm
