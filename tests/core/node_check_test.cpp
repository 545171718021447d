#include "node_check.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace nodefarm {
namespace {

// The checks' file as the background check writes it and the daemon and
// the companion read it: a file in the state directory, so every line of
// another form is skipped, never trusted.
TEST(NodeChecks, FileRoundTripAndMerge) {
  // A revive's word beside the check, in a field of its own, both ways.
  const std::vector<node_check> checks = {
      {"n1", 100, std::nullopt},
      {"n2", 200, "Connection refused"},
      {"n3", 300, std::nullopt, "power-cycled, answered after 35 s"},
      {"n4", 400, "exit status 255", "power-cycled, no answer within 45 s"}};
  EXPECT_EQ(parse_node_checks(node_checks_text(checks)), checks);
  EXPECT_EQ(parse_node_checks("bad\nn1\t100\t\nn2\t1e3\tx\n\tno node\t\nn3\t\tx\nn4"),
            (std::vector<node_check>{{"n1", 100, std::nullopt}}));

  // The newest answer of each node; what is older than a day goes.
  const std::time_t now = 200000;
  const std::vector<node_check> kept = {{"n1", now - 50, "timed out"},
                                        {"n2", now - 90000, std::nullopt},
                                        {"n3", now - 10, std::nullopt}};
  const std::vector<node_check> found = {{"n1", now, std::nullopt}, {"n3", now - 20, "late"}};
  EXPECT_EQ(merged_checks(kept, found, now),
            (std::vector<node_check>{{"n1", now, std::nullopt}, {"n3", now - 10, std::nullopt}}));
}

TEST(NodeChecks, OnlyACheckInTheLeadBeforeTheStartCounts) {
  const settings config = settings_under("/nowhere/", "/nowhere/inventory/");
  const std::time_t start = 1893456000;
  const check_index checks = index_checks({{"early", start - 61, "refused"},
                                           {"lead", start - 60, "refused"},
                                           {"late", start + 1, "refused"},
                                           {"fine", start - 5, std::nullopt},
                                           {"twice", start - 40, "refused"},
                                           {"twice", start - 30, std::nullopt}});
  std::vector<node_entry> nodes;
  for (const char* node : {"early", "lead", "late", "fine", "twice", "never"}) {
    nodes.push_back(node_entry{node, {}});
  }
  EXPECT_EQ(unreachable_lines(nodes, checks, start, config),
            std::vector<std::string>{"lead unreachable: refused (checked 60 s before the start)"});
  EXPECT_EQ(unreachable_nodes(nodes, checks, start, config), std::set<std::string>{"lead"});
  EXPECT_EQ(unreachable_summary({"a", "b", "c"}), "a (and 2 more)");
  EXPECT_EQ(unreachable_summary({}), "");
}

// Through the stand-ins: what a node that refuses, hangs or answers leaves.
TEST(NodeChecks, WhyANodeDidNotAnswer) {
  testing::stand_in_tree tree;
  settings config = tree.config();
  config.node_check_time_limit = std::chrono::seconds(1);
  config.kill_grace = std::chrono::milliseconds(100);
  testing::scoped_env env;
  env.set("NODEFARM_TEST_SSH_HOOK",
          "case $1 in *@down) echo 'a banner' ; echo 'ssh: connect to host down port 22: "
          "Connection refused' >&2; exit 255;; *@hung) sleep 5;; *@mute) exit 3;; esac");
  const std::vector<node_check> found =
      check_nodes({"up", "down", "hung", "mute"}, config, containment{}, 42);
  EXPECT_EQ(found, (std::vector<node_check>{
                       {"up", 42, std::nullopt},
                       {"down", 42, "ssh: connect to host down port 22: Connection refused"},
                       {"hung", 42, "no answer within 1 s"},
                       {"mute", 42, "exit status 3"}}));
}

}  // namespace
}  // namespace nodefarm
