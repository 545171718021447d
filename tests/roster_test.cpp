/*
 * Checks how the operator's list of nodes is read, how a mistyped node name is matched to a known
 * one, and how marks that take a node out of use are stored and looked up by period. Most checks
 * work on literal text; only the test of a missing inventory touches the disk.
 */
#include "roster.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace nodefarm {
namespace {

// What the operator's inventory lists, as Ansible reads the INI form.
TEST(KnownNodes, EveryHostOfEveryGroupOnce) {
  struct hosts_case {
    const char* label;
    const char* text;
    std::vector<std::string> hosts;
  };
  // Ports, variables and comments are cut off, and lines under [lab:vars] and [all:children] name
  // no hosts. Ranges include both ends: node[08:10] gives 08, 09 and 10, and rack[1:5:2] gives 1,
  // 3 and 5.
  const hosts_case cases[] = {
      {"ungrouped, grouped, comments and variables",
       "# the testbed\nnode1\n[lab]\nnode2 ansible_port=2222  # a comment\n; another\n"
       "node3:2200\n\n[lab:vars]\nansible_user=pi\n[all:children]\nlab\n",
       {"node1", "node2", "node3"}},
      {"a host in two groups, once", "[a]\nnode1\n[b]\nnode1\nnode2\n", {"node1", "node2"}},
      {"numeric ranges keep their width, with a step",
       "node[08:10]\nrack[1:5:2].lab\n",
       {"node08", "node09", "node10", "rack1.lab", "rack3.lab", "rack5.lab"}},
      {"letter ranges and two ranges in one name",
       "db-[a:b][1:2]\n",
       {"db-a1", "db-a2", "db-b1", "db-b2"}},
      {"an IPv6 address keeps its colons", "fe80::1\n", {"fe80::1"}},
      {"what is no range stays as it is", "odd[x]\n", {"odd[x]"}},
  };
  for (const hosts_case& c : cases) {
    std::string problem;
    EXPECT_EQ(inventory_hosts(c.text, problem), c.hosts) << c.label;
    EXPECT_EQ(problem, "") << c.label;
  }
  std::string problem;
  EXPECT_TRUE(inventory_hosts("all:\n  hosts:\n    node1:\n", problem).empty());
  EXPECT_EQ(problem, "is in YAML form, which nodefarm does not read");
}

TEST(KnownNodes, TheNodeMeant) {
  const std::vector<std::string> known = {"node1", "node8", "Gateway"};
  // nodeB is one edit from both node1 and node8; the tie goes to node8, since B looks like 8.
  EXPECT_EQ(nearest_node("nodeB", known), "node8");
  EXPECT_EQ(nearest_node("gateway", known), "Gateway");
  EXPECT_EQ(nearest_node("node11", known), "node1");
  EXPECT_EQ(nearest_node("node18", known), std::nullopt) << "one edit from node1 and node8";
  EXPECT_EQ(nearest_node("router", known), std::nullopt);
  EXPECT_EQ(nearest_node("node", known), std::nullopt) << "one edit from two, like neither";
}

TEST(KnownNodes, NoInventoryIsNoList) {
  testing::scratch_dir dir;
  settings config = settings_under(dir.path() + "/", dir.path() + "/ansible/");
  std::string problem;
  // A missing file gives no list and no problem, unlike an empty list, which would make every node
  // unknown.
  EXPECT_EQ(read_known_nodes(config, problem), std::nullopt);
  EXPECT_EQ(problem, "");
  testing::make_dirs(config.inventory_dir);
  testing::write_file(config.known_nodes_file, "[lab]\nnode1\n");
  EXPECT_EQ(read_known_nodes(config, problem), std::vector<std::string>{"node1"});
}

// The marks' file: what is written reads back, and what holds a period.
TEST(DrainMarks, RoundTripAndPeriods) {
  const std::vector<drain_mark> marks = {
      {"node3", 1000, 5000, "benchop", "fan broken"},
      {"node4", 2000, std::nullopt, "root", "gone for repair"},
  };
  // Lines with too few fields are skipped without spoiling the marks before them.
  EXPECT_EQ(parse_drains(drains_text(marks) + "junk line\nnode5\t1\t2\n"), marks);
  EXPECT_EQ(drained_during(marks, "node3", 0, 1000), nullptr);  // before it
  // Both periods leave out their end: 0 to 1000 misses a mark from 1000, and 0 to 1001 meets it.
  // The result points into marks, so it must not outlive them.
  EXPECT_EQ(drained_during(marks, "node3", 0, 1001), &marks[0]);
  EXPECT_EQ(drained_during(marks, "node3", 5000, 6000), nullptr);  // after --until
  // A mark without an end holds for good.
  EXPECT_EQ(drained_during(marks, "node4", 1999999999, 2000000000), &marks[1]);
  EXPECT_EQ(drained_during(marks, "node9", 0, 9000), nullptr);
  EXPECT_NE(unfit_mark("node3", ""), std::nullopt);
  // Tabs separate the fields in the file, so one inside a reason would split it in two.
  EXPECT_NE(unfit_mark("node3", "tab\there"), std::nullopt);
  EXPECT_NE(unfit_mark("two words", "why"), std::nullopt);
  EXPECT_EQ(unfit_mark("node3", "fan broken"), std::nullopt);
}

}  // namespace
}  // namespace nodefarm
