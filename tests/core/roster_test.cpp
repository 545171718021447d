/*
 * Checks how host names are got from Ansible and what is then done with them. A JSON list is
 * flattened to names, Ansible's standard error is boiled down to one reason, and read_known_nodes
 * joins both behind an answer kept for one identity of the inventory file. The pure functions run
 * on literal text; the reading tests write an inventory under a scratch directory and skip where
 * Ansible or root is lacking. The last two tests match mistyped node names and ask drain marks
 * about periods.
 */
#include "roster.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "state_dir.hpp"
#include "sys.hpp"

#include "support.hpp"

namespace nodefarm {
namespace {

// What `ansible-inventory --list` says, as the hosts it names.
TEST(KnownNodes, TheHostsOfAnsiblesList) {
  struct list_case {
    const char* label;
    const char* json;
    std::optional<std::vector<std::string>> hosts;
  };
  // Hosts must come in the order the walk from all first meets them. In the first case ungrouped
  // gives n0, lab gives 2001:db8::3 and n2, top leads back to lab and then to rack, where n2 is a
  // repeat and only r1 is new.
  const list_case cases[] = {
      {"groups and children from all down, a host in two groups once",
       R"({"_meta":{"hostvars":{"n2":{"ansible_port":22}}},
           "all":{"children":["ungrouped","lab","top"]},
           "ungrouped":{"hosts":["n0"]},
           "lab":{"hosts":["2001:db8::3","n2"]},
           "top":{"children":["lab","rack"]},
           "rack":{"hosts":["n2","r1"]}})",
       std::vector<std::string>{"n0", "2001:db8::3", "n2", "r1"}},
      {"a host only _meta names, empty groups, a loop of children",
       R"({"_meta":{"hostvars":{"lone":{}}},"all":{"children":["a"]},
           "a":{"children":["b"],"hosts":[]},"b":{"children":["a"]}})",
       std::vector<std::string>{"lone"}},
      {"nothing at all", R"({"_meta":{"hostvars":{}},"all":{"children":["ungrouped"]}})",
       std::vector<std::string>{}},
      {"values of the wrong kind are passed over",
       R"({"all":{"hosts":["n1",7,null],"children":"lab"}})", std::vector<std::string>{"n1"}},
      {"no JSON", "[WARNING]: nothing", std::nullopt},
      {"no object", "[1,2]", std::nullopt},
  };
  for (const list_case& c : cases) {
    std::string problem;
    EXPECT_EQ(inventory_list_hosts(c.json, problem), c.hosts) << c.label;
    // A reason is given exactly when there is no list, so a valid list that names nobody must
    // leave problem empty.
    EXPECT_EQ(problem.empty(), c.hosts.has_value()) << c.label;
  }
}

// Ansible's reason, out of what it wrote on standard error, wrapped.
TEST(KnownNodes, AnsiblesOwnReason) {
  // Two plugins failed here and the ini plugin's reason is the one wanted, without its prefix; the
  // line break after "host range" becomes a space.
  EXPECT_EQ(inventory_complaint(
                "[WARNING]:  * Failed to parse /etc/ansible/hosts with yaml plugin: YAML\n"
                "inventory has invalid structure, it should be a dictionary, got: <class\n"
                "'ansible.parsing.yaml.objects.AnsibleUnicode'>\n"
                "[WARNING]:  * Failed to parse /etc/ansible/hosts with ini plugin: host range\n"
                "must specify equal-length begin and end formats\n"
                "[WARNING]: Unable to parse /etc/ansible/hosts as an inventory source\n"
                "[WARNING]: No inventory was parsed, only implicit localhost is available\n"),
            "host range must specify equal-length begin and end formats");
  EXPECT_EQ(inventory_complaint("[WARNING]: Found both group and host with same name: all\n"), "")
      << "read, with a warning, is read";
  EXPECT_EQ(inventory_complaint(""), "");
}

// The real ansible-inventory, on the forms the operator may keep, and what
// the daemon keeps of its answer.
TEST(KnownNodes, AsTheRealAnsibleReadsThem) {
  if (std::system("command -v ansible-inventory >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no ansible-inventory";
  }
  testing::scratch_dir dir;
  settings config = settings_under(dir.path() + "/", dir.path() + "/ansible/");
  // Root asks as the operator account: here, whoever runs the test.
  config.operator_account = account_name(::geteuid());
  std::string problem;
  // A missing inventory is no error: there is no list and no problem either, unlike the unreadable
  // range further down.
  EXPECT_EQ(read_known_nodes(config, problem), std::nullopt) << "no inventory, no list";
  EXPECT_EQ(problem, "");
  testing::make_dirs(config.inventory_dir);
  struct form_case {
    const char* label;
    const char* text;
    std::optional<std::vector<std::string>> hosts;
    const char* problem;
  };
  const form_case cases[] = {
      {"IPv6 in brackets with a port, a port range",
       "[lab]\n[2001:db8::3]:22\nn5\nn6\nnode[1:3]:2222\n",
       std::vector<std::string>{"2001:db8::3", "n5", "n6", "node1", "node2", "node3"}, ""},
      {"YAML with its --- line",
       "---\nall:\n  hosts:\n    y1:\n  children:\n    g:\n      hosts:\n        y2:\n",
       std::vector<std::string>{"y1", "y2"}, ""},
      {"a range of unequal widths, which Ansible cannot read", "box[01:100]\n", std::nullopt,
       "cannot be read by Ansible: host range must specify equal-length begin and end formats"},
  };
  for (const form_case& c : cases) {
    testing::write_file(config.known_nodes_file, c.text);
    problem.clear();
    EXPECT_EQ(read_known_nodes(config, problem), c.hosts) << c.label;
    EXPECT_EQ(problem, c.problem) << c.label;
  }
  // The daemon's answer is read for the very file it was asked of, and
  // only for it.
  testing::write_file(config.known_nodes_file, "[lab]\nn1\n");
  ASSERT_TRUE(known_nodes_stale(config));
  ASSERT_TRUE(keep_known_nodes(config, nullptr));
  EXPECT_FALSE(known_nodes_stale(config));
  struct stat status {};
  ASSERT_EQ(::stat(config.known_nodes_file.c_str(), &status), 0);
  // kept1 stands in no inventory, so getting it back below proves that the kept answer was used
  // and Ansible was not asked. It is filed under the identity the file has now.
  ASSERT_TRUE(write_kept(config, kept_file::known_nodes,
                         known_nodes_text(file_identity(status), {{{"kept1"}}, ""})));
  EXPECT_EQ(read_known_nodes(config, problem), std::vector<std::string>{"kept1"});
  // The rewrite changes the file's identity, which makes the kept answer stale; n2 can then come
  // only from a fresh reading.
  testing::write_file(config.known_nodes_file, "[lab]\nn2\n");
  EXPECT_TRUE(known_nodes_stale(config));
  EXPECT_EQ(read_known_nodes(config, problem), std::vector<std::string>{"n2"});
}

// Root never runs Ansible itself: as root it would obey an ansible.cfg in
// whatever directory root's companion was started in.
TEST(KnownNodes, RootWithoutAnOperatorAccountAsksNobody) {
  if (::geteuid() != 0) GTEST_SKIP() << "what root does";
  testing::scratch_dir dir;
  settings config = settings_under(dir.path() + "/", dir.path() + "/");
  config.operator_account = "nodefarm-no-such-account";
  testing::write_file(config.known_nodes_file, "[lab]\nn1\n");
  const inventory_answer answer = ask_ansible_inventory(config, nullptr);
  EXPECT_FALSE(answer.hosts);
  EXPECT_EQ(answer.problem,
            "cannot be listed: there is no operator account nodefarm-no-such-account to ask "
            "Ansible as (root does not run it itself)");
}

TEST(KnownNodes, TheNodeMeant) {
  const std::vector<std::string> known = {"node1", "node8", "Gateway"};
  // nodeB is one edit from both node1 and node8, and the tie goes to the 8 that looks like a B.
  // node11 is one edit from node1 but two from node8, so no tie arises there.
  EXPECT_EQ(nearest_node("nodeB", known), "node8");
  EXPECT_EQ(nearest_node("gateway", known), "Gateway");
  EXPECT_EQ(nearest_node("node11", known), "node1");
  EXPECT_EQ(nearest_node("node18", known), std::nullopt) << "one edit from node1 and node8";
  EXPECT_EQ(nearest_node("router", known), std::nullopt);
  EXPECT_EQ(nearest_node("node", known), std::nullopt) << "one edit from two, like neither";
}

// The marks' file: what is written reads back, and what holds a period.
TEST(DrainMarks, RoundTripAndPeriods) {
  const std::vector<drain_mark> marks = {
      {"node3", 1000, 5000, "benchop", "fan broken"},
      {"node4", 2000, std::nullopt, "root", "gone for repair"},
  };
  // The junk line and the line with only three fields must be skipped without spoiling the marks
  // before them.
  EXPECT_EQ(parse_drains(drains_text(marks) + "junk line\nnode5\t1\t2\n"), marks);
  // The end of a period is not part of it: 0 to 1000 stops short of a mark set at 1000, while 0 to
  // 1001 touches it. The mark's own end works alike, so 5000 is already free. A mark without an
  // end stays in force, here still at 1999999999.
  EXPECT_EQ(drained_during(marks, "node3", 0, 1000), nullptr);  // before it
  EXPECT_EQ(drained_during(marks, "node3", 0, 1001), &marks[0]);
  EXPECT_EQ(drained_during(marks, "node3", 5000, 6000), nullptr);  // after --until
  EXPECT_EQ(drained_during(marks, "node4", 1999999999, 2000000000), &marks[1]);
  EXPECT_EQ(drained_during(marks, "node9", 0, 9000), nullptr);
  // An answer here is the reason for a refusal; no value means the mark is fit to be made.
  EXPECT_NE(unfit_mark("node3", ""), std::nullopt);
  EXPECT_NE(unfit_mark("node3", "tab\there"), std::nullopt);
  EXPECT_NE(unfit_mark("two words", "why"), std::nullopt);
  EXPECT_EQ(unfit_mark("node3", "fan broken"), std::nullopt);
}

}  // namespace
}  // namespace nodefarm
