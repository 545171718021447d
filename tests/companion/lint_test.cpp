/*
 * Feeds experiment descriptions to description_warnings and compares the messages it returns,
 * whole and in order, with those written beside each text. Every text is first parsed by
 * parse_description, and the check receives both the raw text and the parsed record. The current
 * time, the time zone and the settings are pinned by the tests, because many messages depend on
 * whether a date is past, how local time maps to UTC, or which files exist. One test walks a table
 * of texts under Paris time; the other takes a single date in a zone whose clocks change across
 * midnight.
 */
#include "lint.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "support.hpp"

namespace nodefarm {
namespace {

// One description and the messages it must cause. An empty expected list is a real check: it
// demands that nothing at all is said.
struct lint_case {
  // Shown only when a comparison fails, so two rows may share a label, as the two about a day that
  // does not exist do.
  const char* label;
  // Messages count lines from 1, so adding or moving a line here changes the numbers in expected.
  // The byte-order mark row splits its literal after \xBF because a hex escape takes in every hex
  // digit that follows, and the e of exp_id is one.
  std::string text;
  std::vector<std::string> expected;
};

const std::string ok_lines =
    "exp_id: 7\ndate: 2026-12-24T10:00\ntime: 1:30\ndir: d\nnodes: [a@n1, b@n2]\n";

TEST(Warnings, SayWhatTheDaemonWillMakeOfWhatWasWritten) {
  // Set before any date is read, since dates are local time. Paris changes its clocks in both
  // directions: on 2027-03-28 02:30 is skipped, and counted at +01:00 it is 01:30 UTC, shown as
  // 03:30 CEST. On 2027-10-31 02:30 comes twice, first at 00:30 UTC (CEST) and again at 01:30 UTC
  // (CET), and the first is the one expected.
  const testing::time_zone paris("Europe/Paris");
  // This is 09:00 in Paris, the time the rows are written against. 08:56 is four minutes past and
  // draws no message; 08:54 is six minutes past, beyond the five allowed, and does. Moving this
  // value changes which of the fixed dates below count as past.
  const std::time_t now = 1798099200;  // 2026-12-24 08:00 UTC
  // Declared before config, whose paths lie below it, and kept until the test ends. No row puts a
  // file in it, which is why d/f.c and d/out.bin are reported as not there.
  testing::scratch_dir dir;
  // Both roots are passed with their closing slash. This has to come before the table, because the
  // arm source row builds its expected text from config.sources_dir.
  const settings config = settings_under(dir.path() + "/", dir.path() + "/ansible/");
  // Expected values follow from how the daemon reads a text. A value starts two characters after
  // its key, past the colon and a blank, so "exp_id:42" gives "2". "1:" is one hour and no
  // minutes, 3600 seconds; "0:02:30" is 2 * 60 = 120, with the last part dropped. February 2027
  // has 28 days, so the 30th runs on to March 2. Some bad input is meant to yield no message: a
  // time of 90 is left to be refused elsewhere, as its label says.
  const std::vector<lint_case> cases = {
      {"none for a plain description", ok_lines, {}},
      {"no final newline is fine",
       "exp_id: 7\ndate: 2026-12-24T10:00\ntime: 1:30\ndir: d\nnodes: [a@n1]",
       {}},
      {"a date in another form",
       "exp_id: 7\ndate: 24/12/2026\ntime: 1:30\ndir: d\nnodes: [a@n1]\n",
       {"mistake: line 2 (date): \"24/12/2026\" is not YYYY-MM-DDTHH:MM: unreadable, and the "
        "daemon starts it at once"}},
      {"a month that does not exist",
       "exp_id: 7\ndate: 2026-13-45T10:00\ntime: 1:30\ndir: d\nnodes: [a@n1]\n",
       {"mistake: line 2 (date): \"2026-13-45T10:00\": month 13 is no month of a year (01 to "
        "12); the daemon can't read it and starts it at once"}},
      {"a day that does not exist",
       "exp_id: 7\ndate: 2026-12-32T10:00\ntime: 1:30\ndir: d\nnodes: [a@n1]\n",
       {"mistake: line 2 (date): \"2026-12-32T10:00\": day 32 is no day of a month (01 to 31); "
        "the daemon can't read it and starts it at once"}},
      {"a blank for the T",
       "exp_id: 7\ndate: 2026-12-24 10:00\ntime: 1:30\ndir: d\nnodes: [a@n1]\n",
       {"mistake: line 2 (date): \"2026-12-24 10:00\" has a blank in place of the T; the daemon "
        "reads the day only and starts at midnight (Thu Dec 24 00:00:00 2026); write "
        "YYYY-MM-DDTHH:MM"}},
      {"seconds are fine, other characters after the minutes are not",
       "exp_id: 7\ndate: 2026-12-24T10:00:30\ndate: 2026-12-24T10:00 sharp\ntime: 1:30\ndir: d\n"
       "nodes: [a@n1]\n",
       {"warning: line 3 (date): characters after the minutes (\" sharp\") are ignored; the "
        "daemon starts at Thu Dec 24 10:00:00 2026"}},
      {"keep is yes or no",
       "exp_id: 7\ndate: 2026-12-24T10:00\ntime: 1:30\ndir: d\nnodes: [a@n1]\nkeep: always\n",
       {"mistake: line 6 (keep): \"always\" is neither yes nor no; the daemon removes the nodes' "
        "~/exp_7 once the playbook is over"}},
      {"keep: yes is no mistake",
       "exp_id: 7\ndate: 2026-12-24T10:00\ntime: 1:30\ndir: d\nnodes: [a@n1]\nkeep: yes\n",
       {}},
      {"characters after the seconds are ignored too",
       "exp_id: 7\ndate: 2026-12-24T10:00:00 x\ntime: 1:30\ndir: d\nnodes: [a@n1]\n",
       {"warning: line 2 (date): characters after the minutes (\":00 x\") are ignored; the "
        "daemon starts at Thu Dec 24 10:00:00 2026"}},
      {"a time zone or an offset changes the time: a mistake",
       "exp_id: 7\ndate: 2026-12-24T10:00:00Z\ntime: 1:30\ndir: d\nnodes: [a@n1]\n",
       {"mistake: line 2 (date): \"2026-12-24T10:00:00Z\": the daemon reads every date in the "
        "control host's local time, and no zone or offset; the daemon ignores it and starts at "
        "Thu Dec 24 10:00:00 2026"}},
      {"an offset too",
       "exp_id: 7\ndate: 2026-12-24T10:00+02:00\ntime: 1:30\ndir: d\nnodes: [a@n1]\n",
       {"mistake: line 2 (date): \"2026-12-24T10:00+02:00\": the daemon reads every date in the "
        "control host's local time, and no zone or offset; the daemon ignores it and starts at "
        "Thu Dec 24 10:00:00 2026"}},
      {"am or pm changes the time: a mistake",
       "exp_id: 7\ndate: 2026-12-24T10:00pm\ntime: 1:30\ndir: d\nnodes: [a@n1]\n",
       {"mistake: line 2 (date): \"2026-12-24T10:00pm\": the daemon reads no am or pm, only the "
        "hour from 00 to 23; the daemon ignores it and starts at Thu Dec 24 10:00:00 2026"}},
      {"a byte-order mark hides the first key",
       "\xEF\xBB\xBF"
       "exp_id: 7\ndate: 2026-12-24T10:00\ntime: 1:30\ndir: d\nnodes: [a@n1]\n",
       {"warning: line 1 (exp_id): the file begins with a byte-order mark (U+FEFF), which the "
        "daemon reads as part of the first line's key: it knows no key U+FEFF exp_id and ignores "
        "the line; save the file without it (UTF-8 without BOM)"}},
      {"a day without its time, in the future",
       "exp_id: 7\ndate: 2027-05-01\ntime: 1:30\ndir: d\nnodes: [a@n1]\n",
       {"mistake: line 2 (date): \"2027-05-01\" is not YYYY-MM-DDTHH:MM; the daemon reads it as "
        "Sat May  1 00:00:00 2027 and starts it then"}},
      {"a day that does not exist",
       "exp_id: 7\ndate: 2027-02-30T10:00\ntime: 1:30\ndir: d\nnodes: [a@n1]\n",
       {"mistake: line 2 (date): \"2027-02-30T10:00\" is a day that does not exist; the daemon "
        "starts at Tue Mar  2 10:00:00 2027"}},
      {"a summer date is fine",
       "exp_id: 7\ndate: 2027-07-01T10:00\ntime: 1:30\ndir: d\nnodes: [a@n1]\n",
       {}},
      {"past, within five minutes",
       "exp_id: 7\ndate: 2026-12-24T08:56\ntime: 1:30\ndir: d\nnodes: [a@n1]\n",
       {}},
      {"more than five minutes past",
       "exp_id: 7\ndate: 2026-12-24T08:54\ntime: 1:30\ndir: d\nnodes: [a@n1]\n",
       {"mistake: line 2 (date): \"2026-12-24T08:54\" lies more than 5 minutes in the past; the "
        "daemon deploys it at once"}},
      {"a local time the clocks skip",
       "exp_id: 7\ndate: 2027-03-28T02:30\ntime: 1:30\ndir: d\nnodes: [a@n1]\n",
       {"warning: line 2 (date): \"2027-03-28T02:30\" does not exist in local time (the clocks go "
        "forward); the daemon starts after the gap, at Sun Mar 28 03:30:00 2027 (CEST, +02:00)"}},
      {"a local time that happens twice",
       "exp_id: 7\ndate: 2027-10-31T02:30\ntime: 1:30\ndir: d\nnodes: [a@n1]\n",
       {"warning: line 2 (date): \"2027-10-31T02:30\" happens twice in local time (the clocks go "
        "back); the daemon starts at the first, Sun Oct 31 02:30:00 2027 (CEST, +02:00), not at "
        "the second (CET, +01:00)"}},
      {"minute 60",
       "exp_id: 7\ndate: 2027-06-10T23:60\ntime: 1:30\ndir: d\nnodes: [a@n1]\n",
       {"mistake: line 2 (date): \"2027-06-10T23:60\": minute 60 is no minute of an hour (00 to "
        "59); the daemon reads it as Thu Jun 10 23:06:00 2027 and starts it then"}},
      {"hour 24",
       "exp_id: 7\ndate: 2027-06-10T24:00\ntime: 1:30\ndir: d\nnodes: [a@n1]\n",
       {"mistake: line 2 (date): \"2027-06-10T24:00\": hour 24 is no hour of a day (00 to 23); "
        "the daemon reads it as Thu Jun 10 00:00:00 2027 and starts it then"}},
      {"Windows line ends, said once",
       "exp_id: 7\r\ndate: 2026-12-24T10:00\r\ntime: 1:30\r\ndir: d\r\nnodes: [a@n1]\r\n",
       {
           "warning: line 1 (exp_id): the file has carriage returns at its line ends; every value "
           "keeps one, so an arch of arm won't compile and the title shows a stray character",
       }},
      {"keys the daemon ignores, and no blank after the colon",
       ok_lines + "Date: 2026-12-25T10:00\nname : x\nexp_id:42\n",
       {"mistake: line 6 (Date): the daemon knows the key \"date\" only in lower case and with no "
        "blank before the colon; it ignores this line",
        "mistake: line 7 (name ): the daemon knows the key \"name\" only in lower case and with no "
        "blank before the colon; it ignores this line",
        "warning: line 8 (exp_id): no blank after the colon; the daemon drops the first "
        "character, so \"42\" reads as \"2\""}},
      {"exp_ids that are not plain decimal",
       "exp_id: 12abc\ndate: 2026-12-24T10:00\ntime: 1:30\ndir: d\nnodes: [a@n1]\n",
       {"warning: line 1 (exp_id): \"12abc\" is not a plain decimal number; the daemon reads it "
        "as 12"}},
      {"an empty exp_id",
       "exp_id:\ndate: 2026-12-24T10:00\ntime: 1:30\ndir: d\nnodes: [a@n1]\n",
       {"warning: line 1 (exp_id): is empty; the daemon reads it as 0 and deploys it as "
        "experiment 0"}},
      {"a sign alone is no number",
       "exp_id: -\ndate: 2026-12-24T10:00\ntime: 1:30\ndir: d\nnodes: [a@n1]\n",
       {"warning: line 1 (exp_id): \"-\" is not a plain decimal number; the daemon reads it "
        "as 0"}},
      {"a negative exp_id is plain decimal",
       "exp_id: -5\ndate: 2026-12-24T10:00\ntime: 1:30\ndir: d\nnodes: [a@n1]\n",
       {}},
      {"node lists the daemon reads otherwise",
       "exp_id: 7\ndate: 2026-12-24T10:00\ntime: 1:30\ndir: d\n"
       "nodes: [a@n1, b, c@, d@ n2, a@n1\n",
       {"warning: line 5 (nodes): the list has no closing ]; it runs to the end of the line",
        "warning: line 5 (nodes): the item \"b\" has no @ and no address",
        "warning: line 5 (nodes): the item \"c@\" has no address after its @",
        "warning: line 5 (nodes): the address \" n2\" has a blank at an end; the daemon takes it "
        "for another node than \"n2\"",
        "warning: line 5 (nodes): node \"n1\" gets the line \"a\" twice"}},
      {"no nodes",
       "exp_id: 7\ndate: 2026-12-24T10:00\ntime: 1:30\ndir: d\n",
       {"mistake: line 4 (nodes): no nodes at all; nothing is pushed and the playbook gets an "
        "empty group"}},
      {"a key one edit away from a known one",
       "exp_di: 13\ndate: 2026-12-24T10:00\ntime: 1:30\ndir: d\nnode: [a@n1]\n",
       {"mistake: line 1 (exp_di): the daemon knows no key \"exp_di\" and ignores this line; did "
        "you mean \"exp_id\"?",
        "mistake: line 5 (node): the daemon knows no key \"node\" and ignores this line; did you "
        "mean \"nodes\"?",
        "mistake: line 5 (nodes): no nodes at all; nothing is pushed and the playbook gets an "
        "empty group"}},
      {"a node list without its brackets",
       "exp_id: 7\ndate: 2026-12-24T10:00\ntime: 1:30\ndir: d\nnodes: alpha@nodeA, beta@nodeA\n",
       {"mistake: line 5 (nodes): the list does not begin with [; the daemon drops its first "
        "character, so \"alpha@nodeA\" reads as \"lpha@nodeA\" (write [alpha@nodeA, "
        "beta@nodeA])",
        "warning: line 5 (nodes): the list has no closing ]; it runs to the end of the line"}},
      {"a node list that begins with a comma",
       "exp_id: 7\ndate: 2026-12-24T10:00\ntime: 1:30\ndir: d\nnodes: ,a@n1]\n",
       {"mistake: line 5 (nodes): the list does not begin with [; the daemon drops its first "
        "character, so \",\" reads as \"\" (write [,a@n1])"}},
      {"an arm source that is not there",
       ok_lines + "arch: arm\nfile: f.c\n",
       {"mistake: line 7 (file): the compile needs \"d/f.c\" in " + config.sources_dir +
        ", which is not there"}},
      {"durations",
       "exp_id: 7\ndate: 2026-12-24T10:00\ntime: 0:02:30\ntime: 0:00\ndir: d\nnodes: [a@n1]\n",
       {"warning: line 4 (time): \"0:00\" gives a duration of 0 seconds: the playbook is told to "
        "run for no time at all"}},
      {"a duration without its colon is refused, not warned of",
       "exp_id: 7\ndate: 2026-12-24T10:00\ntime: 90\ndir: d\nnodes: [a@n1]\n",
       {}},
      {"a duration without its minutes",
       "exp_id: 7\ndate: 2026-12-24T10:00\ntime: 1:\ndir: d\nnodes: [a@n1]\n",
       {"warning: line 3 (time): \"1:\" does not read as HH:MM; the daemon takes 3600 "
        "seconds"}},
      {"a duration that is not HH:MM",
       "exp_id: 7\ndate: 2026-12-24T10:00\ntime: 0:02:30\ndir: d\nnodes: [a@n1]\n",
       {"warning: line 3 (time): \"0:02:30\" does not read as HH:MM; the daemon takes 120 "
        "seconds"}},
      {"the notices, as written and otherwise",
       ok_lines + "notify: start,end\nnotify: on failure\n",
       {"mistake: line 7 (notify): \"on failure\" is none of none, end and start, end; the "
        "daemon reads it as end"}},
      {"arch almost arm",
       ok_lines + "arch: ARM\n",
       {"warning: line 6 (arch): \"ARM\" is not exactly arm; the daemon compiles nothing for it"}},
      {"a source file that nothing compiles, and no program",
       ok_lines + "file: f.c\n",
       {"warning: line 6 (file): nothing compiles \"f.c\" (arch is not arm), and \"d/out.bin\" "
        "is not there for the playbook"}},
  };
  // All rows share the same now, zone and settings, so the order of the rows has no bearing on
  // what they expect.
  for (const lint_case& c : cases) {
    // The check is given the record as well as the text: the record holds what was understood,
    // while slips such as a misspelt key or a missing blank can be seen only in the text.
    const experiment exp = parse_description(c.text);
    // EXPECT and not ASSERT, so that a failing row is reported with its label and the rows after
    // it still run.
    EXPECT_EQ(description_warnings(c.text, exp, now, config), c.expected) << c.label;
    // Parses the text once more after the check has run and compares the two records. They would
    // differ if the check had altered the first one or left something behind that changes how a
    // text is parsed.
    EXPECT_EQ(parse_description(c.text), exp) << c.label << ": the record changed";
  }
}

// A gap across midnight moves the written time into the next day, which
// exists: it is the gap's warning, never the mistake of a day that doesn't.
TEST(Warnings, AGapAcrossMidnightIsAGapNotAMissingDay) {
  // Nuuk moves from -02:00 to -01:00 at 01:00 UTC on 2026-03-29, which is 23:00 on the 28th in
  // local time. The clocks jump straight to 00:00 on the 29th, so the hour from 23:00 is missing
  // and the gap ends on another day.
  const testing::time_zone nuuk("America/Nuuk");
  // Eight days before the date under test, so that the message for a date in the past can't join
  // the one expected.
  const std::time_t now = 1774000000;  // 2026-03-20
  testing::scratch_dir dir;
  const settings config = settings_under(dir.path() + "/", dir.path() + "/ansible/");
  // Apart from its date the text is a plain description with a node and a duration, so any further
  // message would come from the date too. 23:30 lies in the middle of the missing hour.
  const std::string text = "exp_id: 7\ndate: 2026-03-28T23:30\ntime: 1:30\ndir: d\nnodes: [a@n1]\n";
  // Counted at -02:00, 23:30 is 01:30 UTC, which at -01:00 is 00:30 on the 29th. The changed day
  // alone would look like February 30 turning into March 2, so the row insists on the one gap
  // warning. The zone has no lettered abbreviation, hence "-01" where the Paris rows show CEST.
  EXPECT_EQ(description_warnings(text, parse_description(text), now, config),
            (std::vector<std::string>{
                "warning: line 2 (date): \"2026-03-28T23:30\" does not exist in local time (the "
                "clocks go forward); the daemon starts after the gap, at Sun Mar 29 00:30:00 2026 "
                "(-01, -01:00)"}));
}

}  // namespace
}  // namespace nodefarm
