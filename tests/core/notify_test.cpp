#include "notify.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

#include "runner.hpp"
#include "support.hpp"
#include "text.hpp"

namespace nodefarm {
namespace {

using testing::read_text;
using testing::write_file;

// A description refused is told at once; one failing, once it failed for
// an hour; each once, whatever the passes and the daemons after it.
TEST(VerdictNotices, RefusedAtOnceFailingAfterAnHourEachOnceOneMailAnHourPerOwner) {
  testing::scratch_dir dir;
  settings config = settings_under(dir.path() + "/", dir.path() + "/ansible/");
  testing::make_dirs(config.state_dir);
  const std::string mails = dir.path() + "/mails";
  write_file(config.sendmail_program, "#!/bin/sh\ngrep -e '^Subject: ' -e '^  ' >>" + mails + "\n");
  ASSERT_EQ(::chmod(config.sendmail_program.c_str(), 0755), 0);
  const std::time_t now = 1800000000;
  std::vector<verdict> verdicts = {
      {"broken", "1 2 3", "refused", "exp_id: is missing", now - 10, now, 2, "alice"},
      {"young", "1 2 4", "failing", "cannot write the inventory", now - 3599, now, 360, "alice"},
      {"old", "1 2 5", "failing", "cannot write the inventory", now - 3600, now, 361, "alice"},
      {"nobody", "1 2 6", "refused", "time: is missing", now - 10, now, 2, "no\nbody"},
  };
  std::ostringstream err;
  for (int pass = 0; pass < 3; ++pass) {
    notice_state state;  // a daemon of its own each time
    background_jobs jobs;
    send_verdict_notices(state, verdicts, config, now, jobs, err);
    testing::wait_for_background(jobs, err);
  }
  EXPECT_EQ(read_text(mails),
            "Subject: nodefarm: 2 of your descriptions are not deployed\n"
            "  broken: refused: exp_id: is missing\n"
            "  old: keeps failing since " +
                local_time(now - 3600) + ": cannot write the inventory\n");
  EXPECT_EQ(err.str(), "");
  // Within the hour of a mail, alice's next refusal waits for the next one;
  // alone in it, it has a mail of its own kind.
  ASSERT_EQ(::unlink(mails.c_str()), 0);
  notice_state state;
  background_jobs jobs;
  verdicts = {{"later", "1 2 7", "refused", "dir: is missing", now, now, 1, "alice"}};
  send_verdict_notices(state, verdicts, config, now, jobs, err);
  testing::wait_for_background(jobs, err);
  EXPECT_EQ(read_text(mails), "Subject: nodefarm: later refused\n  dir: is missing\n");
  ASSERT_EQ(::unlink(mails.c_str()), 0);
  verdicts.push_back({"latest", "1 2 8", "refused", "nodes: none", now + 50, now + 60, 1, "alice"});
  send_verdict_notices(state, verdicts, config, now + 60, jobs, err);
  testing::wait_for_background(jobs, err);
  EXPECT_FALSE(testing::exists(mails));
  send_verdict_notices(state, verdicts, config, now + 3600, jobs, err);
  testing::wait_for_background(jobs, err);
  EXPECT_EQ(read_text(mails), "Subject: nodefarm: latest refused\n  nodes: none\n");
  // Once nothing is judged any more, nothing of it is kept.
  send_verdict_notices(state, {}, config, now, jobs, err);
  EXPECT_FALSE(testing::exists(config.state_dir + "verdict-notices"));
}

// The end's mail: the title only when there is one, each node that did not
// go well and how, and the last 20 lines of the output, the last one
// unended too.
TEST(EndMail, SaysWhatFailedAndTheLastTwentyLines) {
  const std::string run =
      "description: exp7\nexp_id: 7\ndue: 1772359200\nbegan: 1772359205\n"
      "node: nodeA exit 0\nnode: nodeB exit 255\nnode: nodeC exit 0\n"
      "playbook: exit 2\nnode result: nodeA ok\nnode result: nodeB unreachable\n"
      "node result: nodeC failed\nended: 1772359300\n";
  std::string output;
  for (int i = 1; i <= 25; ++i) output += "line " + std::to_string(i) + "\n";
  output += "cut short";
  const std::string mail = notice_mail(parse_record(run), "end", deployment_state::ended, output);
  EXPECT_NE(mail.find("\n\nexp7 (exp_id 7) failed.\n"
                      "outcome: failed: push to nodeB (exit 255), playbook (exit 2)\n"
                      "nodes that did not go well:\n"
                      "  nodeB: push failed (exit 255), playbook unreachable\n"
                      "  nodeC: pushed, playbook failed\n"
                      "last lines of the playbook's output:\n  | line 7\n"),
            std::string::npos)
      << mail;
  EXPECT_NE(mail.find("  | line 25\n  | cut short\nwhat it brought back: nodefarm results exp7\n"
                      "again on the nodes that did not go well: nodefarm retry exp7\n"
                      "all of it: nodefarm status exp7; "),
            std::string::npos)
      << mail;
  EXPECT_EQ(mail.find("line 6\n"), std::string::npos) << mail;
  // What the record says of the nodes before the start comes with it.
  const std::string warned = notice_mail(
      parse_record(run + "warning: nodeB did not answer its check; power-cycled, answered after "
                         "35 s\n"),
      "end", deployment_state::ended, output);
  EXPECT_NE(warned.find("  nodeC: pushed, playbook failed\nwarnings:\n"
                        "  nodeB did not answer its check; power-cycled, answered after 35 s\n"
                        "last lines of the playbook's output:\n"),
            std::string::npos)
      << warned;
  const std::string titled =
      notice_mail(parse_record("title: first run\n" + run), "end", deployment_state::ended, output);
  EXPECT_NE(titled.find("\nexp7 (exp_id 7, \"first run\") failed.\n"), std::string::npos) << titled;
  // A notice must fit the transport's input: a 100 kB title and 2000
  // failed nodes are cut short.
  std::string many = "description: exp7\nexp_id: 7\ntitle: " + std::string(100000, 't') + "\n";
  for (int i = 0; i < 2000; ++i) many += "node: node" + std::to_string(i) + " exit 255\n";
  const deployment_record big = parse_record(many + "playbook: exit 4\nended: 1772359300\n");
  const std::string big_mail = notice_mail(big, "end", deployment_state::ended, output);
  const std::string big_json = notice_json(big, "end", deployment_state::ended, output);
  EXPECT_LT(big_mail.size(), 16U * 1024);
  EXPECT_LT(big_json.size(), 16U * 1024);
  EXPECT_NE(big_mail.find("  node49: push failed (exit 255), playbook not known\n"
                          "  and 1950 more (nodefarm status exp7)\n"),
            std::string::npos)
      << big_mail;
  EXPECT_NE(big_json.find("\"failed_count\":2000,"), std::string::npos) << big_json;
}

// Every mail, whatever its description, title and output held, is a
// message a strict reader takes (Python's email with policy.strict): its
// subject encoded where it is not plain ASCII, no line over 998 octets, a
// body of valid UTF-8, no carriage return. Its To: is the owner's account
// name alone, which sendmail -t qualifies with the host's mail domain.
TEST(EndMail, EveryMailIsOneAStrictReaderTakes) {
  if (std::system("python3 -c 'import email.policy' 2>/dev/null") != 0)
    GTEST_SKIP() << "no python3";
  testing::scratch_dir dir;
  const std::string base =
      "description: exp7\nexp_id: 7\nowner: alice\nnotify: end\nplaybook: exit 2\nended: "
      "1772359300\n";
  struct mail_case {
    const char* label;
    std::string title;
    std::string log;
  };
  const mail_case cases[] = {
      {"a title that is not ASCII", "Messung \xc3\xbc\xc3\xa4 \xe2\x82\xac \xf0\x9f\x9a\x80",
       "ok\n"},
      {"a title that reads as an encoded word", "=?utf-8?B?SGFja2Vk?=", "ok\n"},
      {"a long title", std::string(1500, 'T'), "ok\n"},
      {"binary output, a very long line, bytes that are no UTF-8", "t",
       std::string(1204, 'x') + "\n\xff\xfe\xc3(\x80\n" + std::string(3000, '\xc3') + "\n"},
      {"ssh's line ends", "t", "PLAY RECAP\r\nnodeA : ok=1\r\n"},
  };
  std::vector<std::string> files;
  int n = 0;
  for (const mail_case& c : cases) {
    const deployment_record record =
        parse_record(base + "title: " + escape_controls(c.title) + "\n");
    deployment_record titled = record;
    titled.title = c.title;
    const std::string file = dir.path() + "/" + std::to_string(n++) + ".eml";
    write_file(file, notice_mail(titled, "end", deployment_state::ended, c.log));
    files.push_back(file);
  }
  const verdict odd{"exp\xc3\xa9", "1 2 3", "refused", "a reason \xff with \r\n lines", 0, 0, 1,
                    "alice"};
  write_file(dir.path() + "/verdict.eml", verdict_mail(odd, "refused"));
  files.push_back(dir.path() + "/verdict.eml");
  // Given to the writer whole: a Subject that reads as an encoded word (a
  // description's name may), and a body line far past the limit.
  write_file(dir.path() + "/whole.eml",
             well_formed_mail("Subject: nodefarm: =?utf-8?B?SGFja2Vk?= failed\n\n" +
                              std::string(1500, 'y') + "\n"));
  files.push_back(dir.path() + "/whole.eml");
  const std::string checker = dir.path() + "/check.py";
  write_file(checker,
             "import email, email.policy, sys\n"
             "for name in sys.argv[1:]:\n"
             "    data = open(name, 'rb').read()\n"
             "    message = email.message_from_bytes(data, policy=email.policy.strict)\n"
             "    assert not message.defects, (name, message.defects)\n"
             "    for header in message.keys():\n"
             "        defects = [d for d in message[header].defects\n"
             "                   if 'local part with no domain' not in str(d)]\n"
             "        assert not defects, (name, header, defects)\n"
             "    assert all(len(line) <= 998 for line in data.split(b'\\n')), name\n"
             "    assert b'\\r' not in data, name\n"
             "    message.get_payload(decode=True).decode('utf-8')\n"
             "    print(message['Subject'])\n");
  std::string command = "python3 " + shell_quote(checker);
  for (const std::string& file : files) command += " " + shell_quote(file);
  const std::string subjects = dir.path() + "/subjects";
  ASSERT_EQ(std::system((command + " >" + shell_quote(subjects) + " 2>&1").c_str()), 0)
      << read_text(subjects);
  EXPECT_NE(read_text(subjects).find("nodefarm: exp7 failed\n"), std::string::npos)
      << read_text(subjects);
  EXPECT_NE(read_text(subjects).find("nodefarm: =?utf-8?B?SGFja2Vk?= failed\n"), std::string::npos)
      << read_text(subjects);
}

// What a record owes, by its state, what it asked for, what was told, and
// a stop under way (its playbook ended before the stop was recorded).
TEST(OwedNotices, ByStateRequestTransportsAndStop) {
  testing::scratch_dir dir;
  const settings config = settings_under(dir.path() + "/", dir.path() + "/ansible/");
  const std::time_t now = 1800000000;
  const std::string base =
      "description: exp7\nexp_id: 7\nowner: alice\nplaybook started: 1799999000\n";
  const std::string ended = "playbook: signal 15\nended: 1799999990\n";
  const std::string soon = "stopping since: " + std::to_string(now - 5) + "\n";
  const std::string long_ago = "stopping since: " + std::to_string(now - 3600) + "\n";
  const transports mail{true, {}, {}, {}};
  const transports both{true, {"chat"}, {}, {}};
  // The hook put in place after the end, the mail before it.
  const transports hook_later{true, {"chat"}, {}, {{"hook chat", 1799999995}, {"mail", 1000}}};
  struct owed_case {
    const char* label;
    std::string text;
    deployment_state state;
    transports available;
    std::vector<owed_notice> owed;
  };
  const owed_case cases[] = {
      {"its end", "notify: end\n" + ended, deployment_state::ended, mail, {{"end", "mail"}}},
      {"nothing while it runs", "notify: end\n", deployment_state::running, mail, {}},
      {"none asked for", "notify: none\n" + ended, deployment_state::ended, both, {}},
      {"made before notices", ended, deployment_state::ended, both, {}},
      {"its start, asked for",
       "notify: start, end\n",
       deployment_state::running,
       mail,
       {{"start", "mail"}}},
      {"each transport once",
       "notify: end\n" + ended + "notified: end mail\n",
       deployment_state::ended,
       both,
       {{"end", "hook chat"}}},
      {"tried again after two failures",
       "notify: end\n" + ended +
           "notify failed: end mail: exit 1\nnotify failed: end mail: exit 1\n",
       deployment_state::ended,
       mail,
       {{"end", "mail"}}},
      {"not after three",
       "notify: end\n" + ended +
           "notify failed: end mail: exit 1\nnotify failed: end mail: exit 1\n"
           "notify failed: end mail: exit 75\n",
       deployment_state::ended,
       mail,
       {}},
      {"no mail to an owner who is no account name",
       "notify: end\nowner: no body\n" + ended,
       deployment_state::ended,
       both,
       {{"end", "hook chat"}}},
      {"a stop under way", "notify: end\n" + soon + ended, deployment_state::ended, both, {}},
      {"a stop done",
       "notify: end\n" + soon + ended + "stopped by: alice\n",
       deployment_state::stopped,
       mail,
       {{"end", "mail"}}},
      {"a stop that never ended",
       "notify: end\n" + long_ago + ended,
       deployment_state::ended,
       mail,
       {{"end", "mail"}}},
      {"nothing to a hook put in place after the end",
       "notify: start, end\n" + ended,
       deployment_state::ended,
       hook_later,
       {{"start", "mail"}, {"end", "mail"}}},
      {"an attempt the daemon's own stop cut short before its playbook: deployed again, no end",
       "notify: end\nstopped by: the daemon's own stop\nended: 1799999990\n",
       deployment_state::stopped,
       both,
       {}},
      {"a handing over begun that neither went through nor failed: at most once",
       "notify: end\n" + ended + "notifying: end mail\n",
       deployment_state::ended,
       both,
       {{"end", "hook chat"}}},
      {"one that failed after it began: tried again",
       "notify: end\n" + ended + "notifying: end mail\nnotify failed: end mail: exit 1\n",
       deployment_state::ended,
       mail,
       {{"end", "mail"}}},
      {"a stop's end is when it was stopped",
       "notify: end\n" + ended + "stopped by: alice\nstopped at: 1799999999\n",
       deployment_state::stopped,
       hook_later,
       {{"end", "mail"}, {"end", "hook chat"}}},
  };
  for (const owed_case& c : cases) {
    EXPECT_EQ(owed_notices(parse_record(base + c.text), c.state, c.available, config, now), c.owed)
        << c.label;
  }
  // A playbook that never started has an end to tell, and no start.
  const deployment_record never = parse_record(
      "description: exp7\nexp_id: 7\nowner: alice\nnotify: start, end\n"
      "playbook: not started\nended: 1799999990\n");
  EXPECT_EQ(owed_notices(never, deployment_state::ended, mail, config, now),
            (std::vector<owed_notice>{{"end", "mail"}}));
}

// When the daemon may let a record go (write back one it holds): not
// while its playbook's waiting process is still to write the end, which a
// stop's record, stopped already, does not show.
TEST(NothingOwed, NotWhileTheEndIsStillToBeWrittenNorAStopUnderWay) {
  testing::scratch_dir dir;
  const settings config = settings_under(dir.path() + "/", dir.path() + "/ansible/");
  const std::time_t now = 1800000000;
  const std::string base =
      "description: exp7\nexp_id: 7\nowner: alice\nnotify: none\nplaybook started: 1799999000\n"
      "playbook pid: 4242\nplaybook process start: 99\n";
  const std::string stopped = "stopping since: 1799999990\nstopped by: alice\n";
  const std::string ended = "playbook: signal 15\nended: 1799999995\n";
  const process_check lives = [](long pid, unsigned long long start) {
    return pid == 4242 && start == 99;
  };
  const process_check gone = [](long, unsigned long long) { return false; };
  struct case_row {
    const char* label;
    std::string text;
    const process_check& alive;
    bool done;
  };
  const case_row cases[] = {
      {"stopped, its playbook still to write the end", stopped, lives, false},
      {"stopped and its end written", stopped + ended, lives, true},
      {"stopped, its playbook gone without an end", stopped, gone, true},
      {"running", "", lives, false},
      {"ended", ended, gone, true},
      {"a stop under way", "stopping since: " + std::to_string(now - 1) + "\n" + ended, gone,
       false},
  };
  const notice_state state;
  const background_jobs jobs;
  for (const case_row& c : cases) {
    EXPECT_EQ(nothing_owed(state, parse_record(base + c.text), config, jobs, now, c.alive), c.done)
        << c.label;
  }
}

// A deployment long over when the daemon started is owed nothing: telling
// of it now tells nobody anything, and only how many were skipped is said.
TEST(OwedNotices, NoneOfWhatEndedADayBeforeTheDaemonStarted) {
  testing::scratch_dir dir;
  settings config = settings_under(dir.path() + "/", dir.path() + "/ansible/");
  const std::string mails = dir.path() + "/mails";
  write_file(config.sendmail_program, "#!/bin/sh\ngrep '^Subject: ' >>" + mails + "\n");
  ASSERT_EQ(::chmod(config.sendmail_program.c_str(), 0755), 0);
  testing::make_dirs(records_dir(config));
  // Ended after the mail transport was put in place, so that only the
  // daemon's start can make it too old.
  const std::time_t ended = std::time(nullptr) + 10;
  write_file(records_dir(config) + "/20260301T100000Z-exp_7.record",
             "description: exp7\nexp_id: 7\nowner: alice\nnotify: end\nplaybook: exit 0\n"
             "ended: " +
                 std::to_string(ended) + "\n");
  for (const bool long_after : {true, false}) {
    notice_state state;
    state.started = long_after ? ended + 2 * 86400 : ended + 3600;
    background_jobs jobs;
    std::ostringstream err;
    send_notices(
        state, config, held_records{}, jobs, [] { return std::time(nullptr); }, err);
    testing::wait_for_background(jobs, err);
    if (long_after) {
      EXPECT_EQ(err.str(),
                "nodefarmd: 1 notice(s) of deployments that ended more than a day before this "
                "start are not sent\n");
      EXPECT_FALSE(testing::exists(mails));
    } else {
      EXPECT_EQ(err.str(), "");
      EXPECT_EQ(read_text(mails), "Subject: nodefarm: exp7 ended ok\n");
    }
  }
}

// A hook is the operator's only while nobody else can write it or its
// directory; what it is handed keeps a title's quotes and lines inside
// their string.
TEST(Hooks, OnlyRootsAreRunAndTheirJsonHoldsTheTitleAsAString) {
  if (::geteuid() != 0) GTEST_SKIP() << "hooks must be root's: the test makes them as root";
  testing::scratch_dir dir;
  settings config = settings_under(dir.path() + "/", dir.path() + "/ansible/");
  testing::make_dirs(config.notify_dir);
  const std::string hooks = without_trailing_slash(config.notify_dir);
  ASSERT_EQ(::chmod(hooks.c_str(), 0755), 0);
  for (const auto& [name, mode] :
       {std::pair{"good", 0755}, std::pair{"group", 0775}, std::pair{"others", 0757}}) {
    testing::write_file(hooks + "/" + name, "#!/bin/sh\n");
    ASSERT_EQ(::chmod((hooks + "/" + name).c_str(), static_cast<mode_t>(mode)), 0);
  }
  const transports found = find_transports(config);
  EXPECT_EQ(found.hooks, std::vector<std::string>{"good"});
  EXPECT_EQ(found.refused,
            (std::vector<std::string>{
                "the hook " + hooks + "/group is writable by others than root: it is not run",
                "the hook " + hooks + "/others is writable by others than root: it is not run"}));
  ASSERT_EQ(::chmod(hooks.c_str(), 0775), 0);
  const transports none = find_transports(config);
  EXPECT_TRUE(none.hooks.empty());
  EXPECT_EQ(none.refused, std::vector<std::string>{"the hook directory " + hooks +
                                                   " is writable by others than root: none of "
                                                   "its hooks is run"});

  const deployment_record record = parse_record(
      "description: exp7\nexp_id: 7\ntitle: say \"hi\" \\ now\nowner: alice\n"
      "playbook: exit 0\nended: 1799999990\n");
  const std::string json = notice_json(record, "end", deployment_state::ended, "");
  EXPECT_NE(json.find(",\"title\":\"say \\\"hi\\\" \\\\ now\","), std::string::npos) << json;
}

}  // namespace
}  // namespace nodefarm
