/*
 * Checks how a tally of deployment records becomes metrics text, a status line and a file on disk.
 * A tally lives over several passes: each pass begins it, feeds it the records one by one and ends
 * it with node checks, log size and time. The tests build records from text, run passes over them,
 * and compare either the tally's own counts or the text made from it. The metrics text goes
 * through a real Prometheus parser, so python3 with that client must be installed.
 */
#include "metrics.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "runner.hpp"
#include "support.hpp"
#include "sys.hpp"

namespace nodefarm {
namespace {

// The daemon's tally, over records held.
void tally_records(deployment_tally& tally, const std::vector<deployment_record>& records,
                   const std::vector<node_check>& checks, std::uint64_t log_bytes,
                   std::time_t now) {
  // The same tally comes back pass after pass. What is under way is counted anew each time, while
  // outcomes and pushes carry over from earlier passes.
  begin_tally(tally);
  for (const deployment_record& record : records) tally_record(tally, record);
  end_tally(tally, checks, log_bytes, now);
}

using testing::read_text;
using testing::scratch_dir;
using testing::write_file;

deployment_record record_of(const std::string& file, const std::string& text) {
  deployment_record record = parse_record(text);
  // The record's text does not hold its file name, so it is set here. The name matters:
  // tally_begun is given one to announce a deployment.
  record.file = file;
  return record;
}

// In order: one that went well, one failed by its push (exit 255) although its playbook ended with
// 0, one stopped, an empty one whose outcome is unknown, and one still running. The first node's
// quote and backslash, and those in the last description, are there to test label escaping.
std::vector<deployment_record> some_records() {
  const std::string self = std::to_string(::getpid());
  // Pid and start time together name one process, so the last record counts as running for as long
  // as this test does.
  const std::string start = std::to_string(process_start_time(::getpid()).value_or(0));
  return {
      record_of("1-exp_1.record",
                "description: exp1\nexp_id: 1\nnode: pi@node\"1\\x exit 0\nnode: nodeB exit 0\n"
                "playbook pid: 1\nplaybook: exit 0\nended: 100\n"),
      record_of("2-exp_2.record",
                "description: exp2\nexp_id: 2\nnode: nodeB exit 255\nplaybook pid: 1\n"
                "playbook: exit 0\nended: 100\n"),
      record_of("3-exp_3.record",
                "description: exp3\nexp_id: 3\nnode: nodeB exit 0\nplaybook pid: 1\n"
                "stopped by: alice\nplaybook: signal 15\nended: 100\n"),
      record_of("4-unknown.record", ""),
      // Under way: its playbook is this very process.
      record_of("5-exp_5.record",
                "description: a \"b\"\\c\nexp_id: 5\nowner: alice\nbegan: 1799041231\n"
                "node: nodeB exit 0\nplaybook pid: " +
                    self + "\nplaybook process start: " + start + "\n"),
  };
}

// The text format as Prometheus' own Python client parses it, one line per
// sample: NAME LABELS-AS-JSON VALUE.
std::string parsed(const std::string& text) {
  scratch_dir dir;
  write_file(dir / "nodefarmd.prom", text);
  // The asserts make the script exit non-zero on a family without help text or of another type.
  // Sorted keys give labels a fixed order, so whole lines can be compared as strings.
  write_file(dir / "parse.py",
             "import json, sys\n"
             "from prometheus_client.parser import text_string_to_metric_families\n"
             "for family in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
             "    assert family.documentation, family.name\n"
             "    assert family.type in ('counter', 'gauge'), family\n"
             "    for s in family.samples:\n"
             "        print(s.name, json.dumps(s.labels, sort_keys=True), s.value)\n");
  const std::string out = dir / "out";
  // Debian's own python3, which scripts/install-deps gives the parser.
  const std::string command = "/usr/bin/python3 " + shell_quote(dir / "parse.py") + " " +
                              shell_quote(dir / "nodefarmd.prom") + " >" + shell_quote(out) +
                              " 2>&1";
  const int status = std::system(command.c_str());
  // An EXPECT, since gtest's ASSERT macros cannot be used in a function that returns a value. The
  // output file also holds stderr, so a failure shows the parser's traceback.
  EXPECT_EQ(status, 0) << read_text(out) << "\n" << text;
  return read_text(out);
}

TEST(Metrics, AStrictParserReadsEveryFamilyAndEveryLabelAsWritten) {
  deployment_tally tally;
  tally_records(tally, some_records(),
                {{"nodeB", 50, std::nullopt}, {"pi@node\"1\\x", 50, "timed out"}}, 12345, 200);
  // Times of 2027, to the second: ten digits.
  pass_figures pass{1799041237, 0.25, 4, 1, 2};
  const std::string samples = parsed(metrics_text(tally, pass));
  // nodeB has 3 pushes, from the first three records; the running one's push is not in it yet.
  // Values are printed as Python floats, hence 1.0. A time written with six significant digits,
  // 1.79904e+09, would come back as 1799040000.0 and fail.
  for (const char* expected : {
           "nodefarm_deployments_total {\"outcome\": \"ok\"} 1.0\n",
           "nodefarm_deployments_total {\"outcome\": \"failed\"} 1.0\n",
           "nodefarm_deployments_total {\"outcome\": \"stopped\"} 1.0\n",
           "nodefarm_deployments_total {\"outcome\": \"unknown\"} 1.0\n",
           "nodefarm_deployments {\"state\": \"running\"} 1.0\n",
           "nodefarm_deployment_start_timestamp_seconds {\"description\": \"a \\\"b\\\"\\\\c\", "
           "\"exp_id\": \"5\", \"owner\": \"alice\"} 1799041231.0\n",
           "nodefarm_descriptions {\"state\": \"pending\"} 4.0\n",
           "nodefarm_descriptions {\"state\": \"failing\"} 2.0\n",
           "nodefarm_node_pushes_total {\"node\": \"nodeB\"} 3.0\n",
           "nodefarm_node_push_failures_total {\"node\": \"nodeB\"} 1.0\n",
           "nodefarm_node_pushes_total {\"node\": \"pi@node\\\"1\\\\x\"} 1.0\n",
           "nodefarm_nodes_unreachable {} 1.0\n",
           "nodefarm_pass_duration_seconds {} 0.25\n",
           "nodefarm_last_pass_timestamp_seconds {} 1799041237.0\n",
           "nodefarm_log_bytes {} 12345.0\n",
       }) {
    EXPECT_NE(samples.find(expected), std::string::npos) << expected << "\n" << samples;
  }
}

TEST(Metrics, EachDeploymentIsCountedOnceAndStaysCountedWhenPruned) {
  deployment_tally tally;
  std::vector<deployment_record> records = some_records();
  // The first count reads them all; after it, whatever is read again of
  // what was over counts nothing twice.
  tally_records(tally, records, {}, 0, 1);
  // Set only after the first full pass: from here on, finished records read again must leave the
  // counters as they are.
  tally.counted_all = true;
  tally_records(tally, records, {}, 0, 2);
  EXPECT_EQ(tally.outcomes["ok"], 1u);
  EXPECT_EQ(tally.pushes["nodeB"].pushes, 3u);
  // Pruned, then one the daemon began since ended: counters only grow.
  records.erase(records.begin());
  // Announced under the same file name the record has below, so its end is counted although
  // counted_all is set.
  tally_begun(tally, "6-exp_6.record");
  records.push_back(record_of("6-exp_6.record",
                              "description: exp6\nexp_id: 6\nnode: nodeB exit 0\n"
                              "playbook pid: 1\nplaybook: exit 0\nended: 100\n"));
  tally_records(tally, records, {}, 0, 3);
  EXPECT_EQ(tally.outcomes["ok"], 2u);
  // 3 from before plus 1 from the new record. Recounting only the records still held would give 3,
  // as the pruned one took its push with it.
  EXPECT_EQ(tally.pushes["nodeB"].pushes, 4u);
  // Still 1 after three passes over the same running record; adding up would give 3.
  EXPECT_EQ(tally.running, 1u);

  pass_figures pass{1766664250, 0.1, 5, 1, 1};
  // Only the shape of the clock time is checked, so the result does not hang on the machine's time
  // zone.
  EXPECT_TRUE(std::regex_match(status_text(tally, pass),
                               std::regex("last pass \\d\\d:\\d\\d:\\d\\d; 1 running, 5 pending, "
                                          "1 failing, 1 refused")))
      << status_text(tally, pass);
  // With no pass made yet there is no time to show, and a refused count of zero is left out
  // altogether.
  EXPECT_EQ(status_text(tally, pass_figures{}),
            "last pass not yet; 1 running, 0 pending, 0 failing");
}

TEST(Metrics, GoToTheNodeExportersDirectoryWhenThereIsOne) {
  scratch_dir dir;
  settings config = settings_under(dir.path() + "/", dir.path() + "/ansible/");
  EXPECT_EQ(metrics_path(config), config.state_dir + "nodefarmd.prom");
  ASSERT_TRUE(write_metrics(config, "a 1\n"));
  EXPECT_EQ(read_text(config.state_dir + "nodefarmd.prom"), "a 1\n");
  // Creating the directory is all that changes the path: it is looked for at each call, not fixed
  // when the settings are made.
  testing::make_dirs(config.metrics_textfile_dir);
  EXPECT_EQ(metrics_path(config), config.metrics_textfile_dir + "nodefarmd.prom");
  ASSERT_TRUE(write_metrics(config, "a 2\n"));
  EXPECT_EQ(read_text(config.metrics_textfile_dir + "nodefarmd.prom"), "a 2\n");
}

}  // namespace
}  // namespace nodefarm
