/*
 * Runs read_recap over literal playbook outputs and compares the hosts and results it returns, or
 * the absence of a list, with what each row of a table expects. The rows go from whole summaries
 * through cut and coloured ones to text that merely resembles a summary. A mismatch is reported
 * with the row's label and the loop goes on, so one run shows which forms of output are misread.
 */
#include "recap.hpp"

#include <gtest/gtest.h>

namespace nodefarm {
namespace {

using hosts = std::vector<host_summary>;
constexpr auto ok = host_result::ok;
constexpr auto failed = host_result::failed;
constexpr auto unreachable = host_result::unreachable;

// What ansible-core prints at the end of a playbook.
const std::string three_hosts =
    "TASK [run] *****\n"
    "fatal: [node-2.lab]: FAILED! => {\"msg\": \"no\"}\n"
    "\n"
    "PLAY RECAP *********************************************************************\n"
    "node-1.lab                 : ok=3    changed=1    unreachable=0    failed=0    "
    "skipped=0    rescued=0    ignored=0   \n"
    "node-2.lab                 : ok=1    changed=0    unreachable=0    failed=1    "
    "skipped=0    rescued=0    ignored=0   \n"
    "node_3                     : ok=0    changed=0    unreachable=1    failed=0    "
    "skipped=0    rescued=0    ignored=0   \n"
    "\n";

struct recap_case {
  const char* label;
  std::string output;
  // nullopt and an empty list are different answers: nullopt means that no summary was found that
  // counts, an empty list that the heading was found but no readable host line after it.
  std::optional<hosts> expected;
};

TEST(Recap, ReadsEachHostsResultFromTheLastSummary) {
  // The cut row keeps 40 characters from node_3 on: 27 for the padded name, 2 for the colon and
  // space, 8 for ok=0 with its padding, then "cha" of changed. The other counts are missing, so
  // only the first two hosts remain. In the row on ignored failures failed=0 decides, whatever
  // rescued and ignored hold; in the one after it unreachable=2 outweighs failed=1.
  const recap_case cases[] = {
      {"ok, failed and unreachable hosts, names with dots, dashes and underscores", three_hosts,
       hosts{{"node-1.lab", ok}, {"node-2.lab", failed}, {"node_3", unreachable}}},
      {"no summary: the playbook was stopped", "PLAY [exp_7] ***\nTASK [run] ***\n", std::nullopt},
      {"no output at all", "", std::nullopt},
      {"cut in the middle of a host line: that host is not named",
       three_hosts.substr(0, three_hosts.find("node_3") + 40),
       hosts{{"node-1.lab", ok}, {"node-2.lab", failed}}},
      {"cut right after the heading", "PLAY RECAP ****\n", hosts{}},
      {"a failure that was ignored or rescued is ok",
       "PLAY RECAP ***\nnodeA : ok=2 changed=0 unreachable=0 failed=0 skipped=0 rescued=1 "
       "ignored=1\n",
       hosts{{"nodeA", ok}}},
      {"unreachable wins over failed",
       "PLAY RECAP ***\nnodeA : ok=0 changed=0 unreachable=2 failed=1\n",
       hosts{{"nodeA", unreachable}}},
      {"an older ansible without skipped, rescued and ignored",
       "PLAY RECAP ***\nnodeA : ok=1 changed=1 unreachable=0 failed=0\n", hosts{{"nodeA", ok}}},
      {"coloured by ANSIBLE_FORCE_COLOR",
       "\x1b[0;32mPLAY RECAP\x1b[0m ***\n\x1b[0;31mnodeA\x1b[0m : \x1b[0;32mok=1\x1b[0m    "
       "changed=0 unreachable=0 \x1b[0;31mfailed=1\x1b[0m\n",
       hosts{{"nodeA", failed}}},
      {"the last summary counts, and the words inside a line are no heading",
       "echo PLAY RECAP\nPLAY RECAP ***\nold : ok=1 changed=0 unreachable=0 failed=1\n\n"
       "PLAY RECAP ***\nnodeA : ok=1 changed=0 unreachable=0 failed=0\n\n"
       "msg: PLAY RECAP\n",
       hosts{{"nodeA", ok}}},
      {"a line of another form ends the summary",
       "PLAY RECAP ***\nnodeA : ok=1 changed=0 unreachable=0 failed=0\n"
       "Saturday 24 December 2026  10:00:00 +0000 (0:00:01.000)\n"
       "nodeB : ok=1 changed=0 unreachable=0 failed=0\n",
       hosts{{"nodeA", ok}}},
      {"a task's own summary under the minimal callback, which prints none of its own",
       "node1 | CHANGED | rc=0 >>\n\nPLAY RECAP ***\nnode1 : ok=1 changed=0 unreachable=0 "
       "failed=0\n\nnode2 | FAILED | rc=1 >>\n",
       std::nullopt},
      {"a summary a task printed without the blank line before ansible's own is none",
       "ok: [n1] => {\n    \"msg\": \"x\"\n}\nPLAY RECAP ***\nn1 : ok=9 changed=0 "
       "unreachable=0 failed=0\n",
       std::nullopt},
      {"a count that is no number is no host line",
       "PLAY RECAP ***\nnodeA : ok=x changed=0 unreachable=0 failed=0\n", hosts{}},
  };
  for (const recap_case& c : cases) {
    EXPECT_EQ(read_recap(c.output), c.expected) << c.label;
  }
}

}  // namespace
}  // namespace nodefarm
