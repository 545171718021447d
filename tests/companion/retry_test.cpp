/*
 * Checks two pure string functions with tables of cases. Each retry text is compared twice: byte
 * for byte with the expected text, then parsed and compared with the parsed source once that is
 * narrowed to the retried nodes. Names are checked against a fixed set of taken ones.
 */
#include "retry.hpp"

#include <gtest/gtest.h>

#include <set>

#include "experiment.hpp"

namespace nodefarm {
namespace {

struct retry_case {
  const char* label;
  std::string text;
  std::vector<std::string> nodes;
  std::optional<std::string> expected;
};

TEST(Retry, TheTextKeepsEverythingButTheNodesTheDateAndWhatItRetries) {
  // Ends each expected text; its date and record name must match the arguments passed to
  // retry_text and the values set on `before`.
  const std::string tail = "date: 2026-03-01T12:00\nretries: first.record\n";
  const retry_case cases[] = {
      {"every line of a node, from several lists, in place of the first list",
       "exp_id: 7\nname: run\ndate: 2026-03-01T10:00\nnodes: [a@nodeA, b@nodeB]\n"
       "# a comment the daemon ignores\nnodes: [c@nodeC, d@nodeB]\ntime: 1:00\n",
       {"nodeB", "nodeC"},
       "exp_id: 7\nname: run\nnodes: [b@nodeB, d@nodeB, c@nodeC]\n"
       "# a comment the daemon ignores\ntime: 1:00\n" +
           tail},
      {"a first line with a blank keeps it, and so do the others",
       "exp_id: 7\nnodes: [ x@nodeA, y@nodeB,  z@nodeB]\n",
       {"nodeA", "nodeB"},
       "exp_id: 7\nnodes: [ x@nodeA, y@nodeB,  z@nodeB]\n" + tail},
      {"a retry of a retry names only the deployment it retries, and a last line without "
       "its newline stays whole",
       "retries: older.record\nnodes: [a@nodeA]\nexp_id: 7",
       {"nodeA"},
       "nodes: [a@nodeA]\nexp_id: 7\n" + tail},
      {"a date that a carriage return ends is replaced as well",
       "date: 2026-03-01T10:00\r\nnodes: [a@nodeA]\r\n",
       {"nodeA"},
       "nodes: [a@nodeA]\n" + tail},
  };
  for (const retry_case& c : cases) {
    const std::optional<std::string> text =
        retry_text(c.text, c.nodes, "2026-03-01T12:00", "first.record");
    EXPECT_EQ(text, c.expected) << c.label;
    // An empty result is already judged against `expected` above; dereferencing it below would be
    // undefined.
    if (!text) continue;
    // It reads as the deployed text would on those nodes, and nothing else.
    experiment before = parse_description(c.text), after = parse_description(*text);
    std::erase_if(before.nodes, [&](const node_entry& n) {
      return std::find(c.nodes.begin(), c.nodes.end(), n.address) == c.nodes.end();
    });
    // The two fields a retry replaces, set by hand so that whole-struct equality covers the rest.
    before.date = "2026-03-01T12:00";
    before.retries = "first.record";
    // A retry groups entries by node: the first case's b@nodeB, c@nodeC, d@nodeB becomes b, d, c.
    // Sorting by address keeps that regrouping from counting as a difference.
    std::sort(before.nodes.begin(), before.nodes.end(),
              [](const node_entry& a, const node_entry& b) { return a.address < b.address; });
    std::sort(after.nodes.begin(), after.nodes.end(),
              [](const node_entry& a, const node_entry& b) { return a.address < b.address; });
    EXPECT_EQ(after, before) << c.label;
  }
}

TEST(Retry, TheNameCountsOnFromItsBase) {
  const std::set<std::string> taken = {"exp7.retry1", "exp7.retry2", "b.retry1"};
  const auto is_taken = [&taken](const std::string& name) { return taken.count(name) > 0; };
  // A numbered suffix is dropped before counting, so exp7.retry2 gives exp7.retry3, not
  // exp7.retry2.retry1. Without digits, as in d.retryx or e.retry, the whole name is the base.
  const std::pair<std::string, std::string> cases[] = {
      {"exp7", "exp7.retry3"}, {"exp7.retry2", "exp7.retry3"},  {"b", "b.retry2"},
      {"c", "c.retry1"},       {"d.retryx", "d.retryx.retry1"}, {"e.retry", "e.retry.retry1"},
  };
  for (const auto& [name, expected] : cases)
    EXPECT_EQ(retry_name(name, is_taken), expected) << name;
}

}  // namespace
}  // namespace nodefarm
