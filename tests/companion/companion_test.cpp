/*
 * Runs the companion's commands inside the test process, through run_companion, and compares exit
 * status and text, often to the letter. The fixture gives each test a scratch tree, a set clock,
 * captured output and a daemon that answers; a test then writes descriptions into the drop
 * directory, or records into the state directory as the daemon would leave them, runs a command,
 * and looks at what it said and which files it changed. The tests without a daemon build their own
 * context. JSON and calendar output is also handed to Python, so that a parser other than the
 * program's own reads it.
 */
#include "companion.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <chrono>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "companion_output.hpp"
#include "companion_status.hpp"
#include "node_check.hpp"
#include "record.hpp"
#include "state_dir.hpp"
#include "support.hpp"
#include "sys.hpp"
#include "text.hpp"

#ifndef NODEFARM_COMPANION_CASES
#error "NODEFARM_COMPANION_CASES must name the directory of the companion's test descriptions"
#endif

namespace nodefarm {
namespace {

using testing::exists;
using testing::read_text;
using testing::write_file;

const std::string cases = NODEFARM_COMPANION_CASES;

// The search goes on behind the text just put in, so a `to` that contains `from` is not replaced
// again. `from` must not be empty: an empty one is found at every position, and the loop would not
// end.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The setting the command tests share. The exit statuses they expect follow one scheme: 0 when all
// went well, 1 when the answer is a refusal or a failure, 2 for misuse or something that can't be
// read, and 3 for a wait that timed out.
class Companion : public ::testing::Test {
 protected:
  // Runs after the members are built, so ctx can point at out and err here. The clock stands still
  // at 07:53:00, which makes waits exact: a start at 10:00 is 7620 s away and reads "in 2 h 7 min"
  // in test after test. A test that needs another time replaces ctx.now.
  Companion() {
    testing::make_dirs(ctx.config.drop_dir);
    testing::make_dirs(ctx.config.sources_dir);
    ctx.now = [] { return std::time_t{1772351580}; };  // 2026-03-01 07:53 UTC
    ctx.out = &out;
    ctx.err = &err;
  }
  // Clears both streams first, so what a test reads afterwards is from the last command alone. The
  // false says that the output is no terminal: tables come with tabs between their columns, which
  // the expected texts rely on.
  int run(std::vector<std::string> args) {
    out.str("");
    err.str("");
    return run_companion(args, ctx, false);
  }
  // The output with the scratch folder's path written as <tree>.
  std::string shown() const { return replaced(out.str(), scratch.path(), "<tree>"); }
  // Names are appended bare, so drop_dir has to end in a slash.
  std::string drop(const std::string& name) const { return ctx.config.drop_dir + name; }

  // The order of these members matters, as they are built from top to bottom: ctx takes its paths
  // from scratch, and the daemon takes its own from ctx.config. The zone comes first so that local
  // times are read as UTC from the start. A test may put another time_zone over it for a while.
  testing::time_zone utc{"UTC"};
  testing::scratch_dir scratch;
  context ctx{[this] {
    context made;
    made.config = settings_under(scratch.path() + "/NODEFARM/", "/etc/ansible/");
    // Never the host's node list: none, unless a test writes one.
    made.config.known_nodes_file = scratch.path() + "/hosts";
    return made;
  }()};
  // Without something that answers as the daemon, status, queue and submit would open with a line
  // saying that nodefarmd is not running, and the exact comparisons of err would fail.
  testing::answering_daemon daemon{ctx.config};
  std::ostringstream out, err;
};

TEST_F(Companion, CheckShowsTheRecordTheStartTheProblemsAndThePlan) {
  // The broken description makes it 1, and the others are shown all the same.
  EXPECT_EQ(run({"check", cases + "/deployable", cases + "/broken", cases + "/compiles"}), 1);
  // With the variable set, the expected file is written just before it is compared, so such a run
  // passes this comparison whatever the output is: the diff is then the only check. The scratch
  // path is written as <tree> because it differs from run to run.
  if (std::getenv("NODEFARM_WRITE_EXPECTED") != nullptr) {
    write_file(cases + "/check.expected", shown());  // to review with git diff
  }
  EXPECT_EQ(shown(), read_text(cases + "/check.expected"));
  EXPECT_EQ(err.str(), "");

  // The missing list of nodes is still warned of here; a warning leaves the exit at 0.
  EXPECT_EQ(run({"check", cases + "/deployable"}), 0);
  testing::make_dirs(ctx.config.sources_dir + "run8");
  write_file(ctx.config.sources_dir + "run8/out.bin", "built");
  // With out.bin in the sources directory there is nothing left to compile, and the plan says so
  // instead of giving a command.
  EXPECT_EQ(run({"check", cases + "/compiles"}), 0);
  EXPECT_NE(out.str().find("  compile: none (out.bin is there)\n"), std::string::npos);

  EXPECT_EQ(run({"check", cases + "/missing", cases + "/deployable"}), 2);
  EXPECT_EQ(err.str(), "nodefarm: cannot read " + cases + "/missing: No such file or directory\n");
  EXPECT_NE(out.str().find("description: deployable\n"), std::string::npos) << "went on";
  EXPECT_EQ(run({"check", cases + "/missing", cases + "/broken"}), 2) << "a read error outranks";

  // Each description is one object on a line of its own. The comparison is of text, not of parsed
  // values, so it also pins the order of the keys and the nulls for what is absent; a description
  // with problems has a null plan.
  EXPECT_EQ(run({"check", "--json", cases + "/deployable", cases + "/broken"}), 1);
  const std::string json = replaced(out.str(), scratch.path(), "<tree>");
  EXPECT_TRUE(json.starts_with(
      "{\"description\":\"deployable\",\"record\":{\"exp_id\":7,\"name\":\"first run\","
      "\"date\":\"2026-03-01T10:00\",\"time\":\"01:30\",\"arch\":\"x86\",\"dir\":\"run7\","
      "\"file\":null,\"nodes\":[{\"address\":\"nodeA\",\"lines\":[\"alpha\",\"it's $HOME\"]},"
      "{\"address\":\"nodeB\",\"lines\":[\"gamma\"]}]},\"start\":1772359200,\"problems\":[],"
      "\"warnings\":[{\"kind\":\"warning\",\"line\":null,\"key\":\"nodes\",\"node\":null,"
      "\"with\":null,\"from\":null,\"to\":null,\"message\":\"there is no <tree>/hosts: no node "
      "name is "
      "checked\"}],\"mistakes\":[],\"conflicts\":[],\"limits\":[],\"chose\":[],\"plan\":{"
      "\"compile\":null,"
      "\"pushes\":[{"
      "\"address\":"
      "\"nodeA\",\"file\":\"alpha\\nit's $HOME\\n\",\"command\":[\"runuser\",\"-l\",\"benchop\","))
      << json;
  EXPECT_NE(json.find("\n{\"description\":\"broken\","), std::string::npos) << json;
  EXPECT_NE(json.find("\"problems\":[\"broken: date: is missing\","), std::string::npos) << json;
  EXPECT_TRUE(json.ends_with("\"plan\":null}\n")) << json;

  // A node another pending description has then: a conflict, exit 1.
  write_file(drop("earlier"), read_text(cases + "/deployable"));
  EXPECT_EQ(run({"check", cases + "/deployable"}), 1);
  EXPECT_NE(out.str().find("conflict: node nodeA is booked by earlier (exp_id 7) from 2026-03-01 "
                           "10:00 to 11:30\n"),
            std::string::npos)
      << out.str();
  std::filesystem::remove(drop("earlier"));

  // What the daemon would skip for ever is no deployable description.
  write_file(scratch / "notes.started.txt", read_text(cases + "/deployable"));
  EXPECT_EQ(run({"check", scratch / "notes.started.txt"}), 1);
  EXPECT_NE(out.str().find("notes.started.txt: its name holds .started, so the daemon skips it\n"),
            std::string::npos)
      << out.str();
}

// Checks submit from two sides: a description appears in the drop directory whole or not at all,
// and what is refused changes nothing there.
TEST_F(Companion, SubmitPutsWholeDescriptionsInAndRefusesDuplicatesAndProblems) {
  // The long name makes the text some 200 KB, too long to slip past the reader below if it were
  // written in place bit by bit. Where a key is given twice the later line counts, so it still
  // parses.
  std::string big = read_text(cases + "/deployable") + "name: " + std::string(200000, 'x') + "\n";
  write_file(scratch / "big", big);
  std::atomic<bool> done{false};
  std::atomic<int> seen{0}, partial{0};
  // Lists and reads the directory without pause while the submits go on, and counts each text that
  // is not the whole of `big`. A file that was opened under its final name and then filled would
  // show up here as partial.
  std::thread reader([&] {
    while (!done) {
      for (const auto& entry : std::filesystem::directory_iterator(ctx.config.drop_dir)) {
        const std::string text = read_text(entry.path());
        ++seen;
        if (text != big) ++partial;
      }
    }
  });
  constexpr int submits = 100;
  for (int i = 0; i < submits; ++i) {
    // The same experiment a hundred times books its nodes a hundred times.
    ASSERT_EQ(run({"submit", "--force", scratch / "big", "exp" + std::to_string(i)}), 0)
        << err.str();
  }
  done = true;
  // The reader has to be joined before the count is read, or a last partial read could be missed.
  reader.join();
  EXPECT_EQ(partial, 0) << "of " << seen << " reads";
  EXPECT_TRUE(out.str().ends_with("submitted exp99: starts 2026-03-01 10:00, in 2 h 7 min\n"))
      << out.str();

  // A source to compile is put in place first, so that the refusal of the next submit is about the
  // name exp5, which the loop above left pending, and not about missing sources.
  testing::make_dirs(ctx.config.sources_dir + "run8");
  write_file(ctx.config.sources_dir + "run8/probe.c", "int main(void) { return 0; }\n");
  EXPECT_EQ(run({"submit", cases + "/compiles", "exp5"}), 1);
  EXPECT_TRUE(err.str().ends_with("nodefarm: exp5 is already pending; cancel it first\n"))
      << err.str();
  // The file that was there is untouched: a submit does not write over a pending description.
  EXPECT_EQ(read_text(drop("exp5")), big);
  EXPECT_EQ(run({"submit", cases + "/broken"}), 1);
  EXPECT_FALSE(exists(drop("broken")));
  EXPECT_TRUE(err.str().ends_with("nodefarm: broken not submitted\n")) << err.str();
  // A blank is not allowed in a name, and the suffix .started would make a new description look
  // like one already deployed.
  EXPECT_EQ(run({"submit", cases + "/compiles", "bad name"}), 1);
  EXPECT_EQ(run({"submit", cases + "/compiles", "x.started"}), 1);
  // Without a NAME the file's own name is taken. No --force is needed, because exp_id 8 and nodeC
  // clash with none of the hundred pending descriptions, which have exp_id 7 on nodeA and nodeB.
  EXPECT_EQ(run({"submit", cases + "/compiles"}), 0);
  EXPECT_EQ(read_text(drop("compiles")), read_text(cases + "/compiles"));
  EXPECT_EQ(out.str(), "submitted compiles: starts 2026-03-01 12:13, in 4 h 20 min\n");
  // The temporary files are looked for beside the drop directory, not in it, since the reader
  // above would have counted one in it as partial.
  for (const auto& entry : std::filesystem::directory_iterator(scratch.path() + "/NODEFARM")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".nodefarm-submit"))
        << "left behind: " << entry.path();
  }
}

// The order by start is due (07:00), early (10:00), late (12:13), with broken last as it has no
// start. The files are written in another order, so the listing has to sort them.
TEST_F(Companion, QueueListsPendingByStartThenStartedNewestFirst) {
  write_file(drop("late"), read_text(cases + "/compiles"));
  write_file(drop("early"), read_text(cases + "/deployable"));
  write_file(drop("broken"), read_text(cases + "/broken"));
  write_file(drop("notes.started.txt"), "ignored");
  // The appended date overrides the one in the text, so this start lies 53 minutes back and shows
  // as due now.
  write_file(drop("due"), read_text(cases + "/deployable") + "date: 2026-03-01T07:00\n");
  // Started a second apart: their status times tell which is newer.
  for (const char* name : {"new", "old"}) write_file(drop(name), "x");
  // Renaming changes a file's status time but not its modification time. As new was written before
  // old, modification times would not put it first; the renames do, with more than a second
  // between them so that times in whole seconds differ too.
  for (const char* name : {"old", "new"}) {
    ASSERT_EQ(::rename(drop(name).c_str(), (drop(name) + ".started").c_str()), 0);
    if (std::string(name) == "old") std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  }
  ASSERT_EQ(run({"queue"}), 0);
  const std::string table = out.str();
  const std::string me = account_name(::geteuid());  // who wrote the files
  // The blank line parts the two tables. The refused description still has a row with what could
  // be read of it, dashes for its times, and the reason as its status.
  EXPECT_EQ(table.substr(0, table.find("\n\n") + 2),
            "PENDING\tEXP\tTITLE\tNODES\tSTART\tEND\tDUE\tOWNER\tSTATUS\n"
            "due\t7\tfirst run\tnodeA,nodeB\t2026-03-01 07:00\t2026-03-01 08:30\tdue now\t" +
                me +
                "\t\n"
                "early\t7\tfirst run\tnodeA,nodeB\t2026-03-01 10:00\t2026-03-01 11:30\tin 2 h 7 "
                "min\t" +
                me +
                "\t\n"
                "late\t8\tarm build\tnodeC\t2026-03-01 12:13\t2026-03-01 12:18\tin 4 h 20 min\t" +
                me +
                "\t\n"
                "broken\t99999999999\tbroken\th1 ansible_connection=local,\t-\t-\t-\t" +
                me + "\trefused: date: is missing\n\n");
  const std::string started = table.substr(table.find("\n\n") + 2);
  EXPECT_TRUE(started.starts_with("STARTED\tAT\tOWNER\nnew\t")) << started;
  EXPECT_NE(started.find("\nold\t"), std::string::npos) << started;
  EXPECT_LT(started.find("\nnew\t"), started.find("\nold\t")) << "newest first";

  // run() passes false for the terminal, so this call is made directly and has to clear the output
  // itself.
  out.str("");
  ASSERT_EQ(run_companion({"queue"}, ctx, true), 0);  // on a terminal
  const std::string aligned = out.str();
  EXPECT_TRUE(
      aligned.starts_with("PENDING  EXP          TITLE      NODES                         "
                          "START             END               DUE            OWNER"))
      << aligned;
  EXPECT_NE(aligned.find("\ndue      7            first run  nodeA,nodeB                   "
                         "2026-03-01 07:00  2026-03-01 08:30  due now        " +
                         me),
            std::string::npos)
      << aligned;

  ASSERT_EQ(run({"queue", "--json"}), 0);
  std::istringstream lines(out.str());
  std::vector<std::string> objects;
  for (std::string line; std::getline(lines, line);) objects.push_back(line);
  // Four pending and two started; the file with .started inside its name is in neither group.
  ASSERT_EQ(objects.size(), 6u) << out.str();
  EXPECT_NE(objects[0].find("\"due_in_seconds\":0,"), std::string::npos) << objects[0];
  // With due taken off the front, early is at 0, late at 1, broken at 2, and the first of the
  // started ones, new, at 3.
  objects.erase(objects.begin());
  EXPECT_EQ(objects[0],
            "{\"name\":\"early\",\"state\":\"pending\",\"exp_id\":7,\"title\":\"first run\","
            "\"nodes\":[\"nodeA\",\"nodeB\"],\"start\":1772359200,\"end\":1772364600,"
            "\"due_in_seconds\":7620,\"owner\":\"" +
                me + "\",\"status\":null}");
  EXPECT_TRUE(objects[3].starts_with("{\"name\":\"new\",\"state\":\"started\",\"started_at\":"));

  // A drop directory that can't be listed is an error with exit 2, not an empty queue, which would
  // look as if nothing were pending.
  ctx.config.drop_dir = scratch / "none/";
  EXPECT_EQ(run({"queue"}), 2);
  EXPECT_EQ(err.str(),
            "nodefarm: cannot list " + scratch / "none/" + ": No such file or directory\n");
}

TEST_F(Companion, CancelRemovesOnlyPendingDescriptions) {
  write_file(drop("exp1"), "x");
  write_file(drop("exp2.started"), "x");
  EXPECT_EQ(run({"cancel", "exp1"}), 0);
  EXPECT_FALSE(exists(drop("exp1")));
  // The refusal names the command that does apply to a started one, instead of saying that there
  // is no such description.
  EXPECT_EQ(run({"cancel", "exp2"}), 1);
  EXPECT_EQ(err.str(),
            "nodefarm: exp2 has started already; only pending descriptions can be cancelled (use "
            "nodefarm stop to stop a running one)\n");
  // Giving the full file name does not get round it: the started file stays, as the next line
  // checks.
  EXPECT_EQ(run({"cancel", "exp2.started"}), 1);
  EXPECT_TRUE(exists(drop("exp2.started")));
  EXPECT_EQ(run({"cancel", "exp1"}), 1);
  EXPECT_EQ(err.str(),
            "nodefarm: no pending description named \"exp1\" in " + ctx.config.drop_dir + "\n");
  // An empty name appended to the drop directory is the directory itself, so it has to be refused
  // as a name and not tried as a path.
  EXPECT_EQ(run({"cancel", ""}), 1);
  EXPECT_EQ(err.str(),
            "nodefarm: no pending description named \"\" in " + ctx.config.drop_dir + "\n");
  // Several at once, as atrm takes them, each answered.
  write_file(drop("exp3"), "x");
  write_file(drop("exp4"), "x");
  // One name that is not there does not keep the others from being cancelled, but it does make the
  // exit 1.
  EXPECT_EQ(run({"cancel", "exp3", "nothere", "exp4"}), 1);
  EXPECT_EQ(out.str(), "cancelled exp3\ncancelled exp4\n");
  EXPECT_EQ(err.str(),
            "nodefarm: no pending description named \"nothere\" in " + ctx.config.drop_dir + "\n");
  EXPECT_FALSE(exists(drop("exp3")) || exists(drop("exp4")));
}

// Each misuse has to exit 2, give exactly one line on err and print nothing on out, so a script
// that reads the output gets no half answer. The table also holds options that are known but
// belong to another command: these are refused, not ignored.
TEST_F(Companion, UsageErrorsAreOneClearLine) {
  const std::pair<std::vector<std::string>, std::string> cases_of_misuse[] = {
      {{}, "nodefarm: a command is needed (see nodefarm --help)\n"},
      {{"frob"}, "nodefarm: unknown command frob (see nodefarm --help)\n"},
      {{"stauts"},
       "nodefarm: unknown command stauts; did you mean status? (see nodefarm --help)\n"},
      {{"check"}, "nodefarm: check needs at least one FILE\n"},
      {{"submit"}, "nodefarm: submit needs FILE and at most one NAME\n"},
      {{"submit", "a", "b", "c"}, "nodefarm: submit needs FILE and at most one NAME\n"},
      {{"queue", "extra"}, "nodefarm: queue takes no operand\n"},
      {{"cancel"}, "nodefarm: cancel needs at least one NAME\n"},
      {{"cancel", "../x"},
       "nodefarm: ../x is not a description name (a name in the drop directory)\n"},
      {{"cancel", "--json", "f"},
       "nodefarm: --json is for check, queue, status, doctor, nodes, when, results and usage "
       "only\n"},
      {{"status", "--listen", "127.0.0.1:1"}, "nodefarm: --listen is for web only\n"},
      {{"queue", "--reason", "x"}, "nodefarm: an option given is for drain only\n"},
      {{"when"}, "nodefarm: when needs a NODE or --nodes-of FILE\n"},
      {{"when", "--time", "90", "n1"}, "nodefarm: --time 90 is no duration (H:MM)\n"},
      {{"nodes", "--hours", "0"}, "nodefarm: --hours needs a whole number from 1 to 8784\n"},
      {{"nodes", "--hours", "1", "--days", "1"}, "nodefarm: --hours or --days, not both\n"},
      {{"drain", "n1"}, "nodefarm: --reason must say why the node is out of service\n"},
      {{"queue", "--log"}, "nodefarm: --log is for status only\n"},
      {{"nodes", "--log"}, "nodefarm: --log is for status only\n"},
      {{"status", "--raw", "exp7"}, "nodefarm: --raw is for status --log only\n"},
      {{"queue", "--at", "2026-03-01T10:00"}, "nodefarm: --at is for retry only\n"},
      {{"retry", "--timeout", "1h", "exp7"}, "nodefarm: --timeout is for wait only\n"},
      {{"check", "--dry-run", "f"}, "nodefarm: --dry-run and --older-than are for prune only\n"},
      {{"status", "--older-than", "1d"},
       "nodefarm: --dry-run and --older-than are for prune only\n"},
      {{"when", "--from", "2026-03-01T10:00", "n1"},
       "nodefarm: an option given is for nodes only\n"},
      {{"nodes", "--time", "1:00"}, "nodefarm: an option given is for when only\n"},
      {{"wait", "exp7", "--timeout"}, "nodefarm: --timeout needs a value\n"},
      {{"status", "--log"}, "nodefarm: status --log needs exactly one NAME\n"},
      {{"stop"}, "nodefarm: stop needs exactly one NAME\n"},
      {{"queue", "--drop-dir"}, "nodefarm: --drop-dir needs a directory\n"},
      {{"queue", "-x"}, "nodefarm: unknown option -x (see nodefarm --help)\n"},
  };
  for (const auto& [args, message] : cases_of_misuse) {
    EXPECT_EQ(run(args), 2) << message;
    EXPECT_EQ(err.str(), message);
    EXPECT_EQ(out.str(), "");
  }
  EXPECT_EQ(run({"--version"}), 0);
  EXPECT_EQ(out.str(), std::string("nodefarm ") + NODEFARM_VERSION + "\n");
  EXPECT_EQ(run({"--help"}), 0);
  EXPECT_TRUE(out.str().starts_with("Usage: nodefarm [--drop-dir DIR] COMMAND [ARG...]\n"));
  // A command's own help: its usage, its options and one example, only.
  EXPECT_EQ(run({"wait", "--help"}), 0);
  EXPECT_EQ(out.str(),
            "Usage: nodefarm [--drop-dir DIR] wait [--timeout DURATION] NAME\n"
            "                       wait until NAME's deployment ends: 0 ok, 1 failed, stopped or\n"
            "                       unknown, 3 on timeout (DURATION: 90s, 15m, 2h, 1d)\n"
            "\nExample:\n  nodefarm wait --timeout 2h exp7\n"
            "\nSee nodefarm --help for every command, and man nodefarm.\n");
  // An unknown command has no help of its own, so the general help is given, with exit 0.
  EXPECT_EQ(run({"frob", "--help"}), 0);
  EXPECT_TRUE(out.str().starts_with("Usage: nodefarm [--drop-dir DIR] COMMAND [ARG...]\n"));
  write_file(scratch / "elsewhere-exp", "x");
  testing::make_dirs(scratch / "other");
  write_file(scratch / "other/exp3", "x");
  // The option overrides the configured directory in both of its spellings, and DIR may come
  // without its final slash.
  EXPECT_EQ(run({"--drop-dir", scratch / "other", "cancel", "exp3"}), 0);
  EXPECT_FALSE(exists(scratch / "other/exp3"));
  write_file(scratch / "other/exp4", "x");
  EXPECT_EQ(run({"--drop-dir=" + scratch / "other", "cancel", "exp4"}), 0) << err.str();
  EXPECT_FALSE(exists(scratch / "other/exp4"));
}

// Whether `text` parses as JSON (one document, or one per line), by a JSON
// parser that takes nothing but UTF-8.
bool parses_as_json(const std::string& text, bool one_per_line, const testing::scratch_dir& dir) {
  // The text goes through a file, so its odd bytes need not survive a command line.
  write_file(dir / "parsed.json", text);
  // The decoding is strict and json.loads refuses bare control characters, so a stray \xff or \x01
  // in the output raises an exception. Python then exits with a status other than 0, which is what
  // the caller sees.
  const std::string program =
      "import json, sys\n"
      "text = open(sys.argv[1], 'rb').read().decode('utf-8')\n"
      "docs = text.splitlines() if sys.argv[2] == 'lines' else [text]\n"
      "for doc in docs: json.loads(doc)\n";
  const std::string line = "python3 -c " + shell_quote(program) + " " +
                           shell_quote(dir / "parsed.json") + " " +
                           (one_per_line ? "lines" : "whole");
  return std::system(line.c_str()) == 0;
}

TEST_F(Companion, EveryJsonFormStaysValidWhateverATitleHolds) {
  // Holds what JSON can't take as it is: quotes, a backslash, the control characters \x01 and ESC,
  // and the bytes \xe9 and \xff, which are not UTF-8 here. The node lines, the pending file's name
  // and the record's description each get a bad byte too.
  const std::string title = "say \"hi\" C:\\dir \x01\x1b[2J caf\xe9 \xff";
  const std::string text = "exp_id: 7\nname: " + title +
                           "\ndate: 2026-03-01T10:00\ntime: 1:30\ndir: run7\n"
                           "nodes: [x\xfe@n1, \"@n2]\n";
  write_file(scratch / "odd", text);
  write_file(drop("odd\xff"), text);
  std::ostringstream record_err;
  record_writer::begin(ctx.config, {"done\xfe", 7, title, 1772359200, "", 0, "", "", ""},
                       1772359200, record_err);
  // An empty err shows that the record was written; without it the status form below would have no
  // odd title to show.
  ASSERT_EQ(record_err.str(), "");
  const std::pair<std::vector<std::string>, bool> forms[] = {
      {{"check", "--json", scratch / "odd"}, false},
      {{"queue", "--json"}, true},
      {{"status", "--json"}, false},
  };
  // The exit status is left out here because the forms differ in it. The pending odd\xff makes
  // check exit 1, as the lines after the loop test.
  for (const auto& [args, one_per_line] : forms) {
    run(args);
    EXPECT_TRUE(parses_as_json(out.str(), one_per_line, scratch)) << args[0] << ":\n" << out.str();
  }
  // It exits as the text form does: deployable, but the pending odd\xff
  // books n2 then.
  EXPECT_EQ(run({"check", "--json", scratch / "odd"}), 1);
  EXPECT_NE(out.str().find("\"problems\":[],"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("{\"kind\":\"conflict\",\"line\":null,\"key\":\"nodes\",\"node\":\"n2\","
                           "\"with\":\"odd\\ufffd\",\"from\":1772359200,\"to\":1772364600,"
                           "\"message\":\"node n2 is booked by odd\\ufffd (exp_id 7)"),
            std::string::npos)
      << out.str();
  EXPECT_EQ(run({"check", scratch / "odd"}), 1);
}

// A huge file in the drop directory (sparse: no disk is used) is refused
// unread by every command that lists the directory, as by the daemon.
TEST_F(Companion, AHugeFileInTheDropDirectoryIsNeverRead) {
  {
    // The block closes the file before any command runs. The 100 is an off_t so that the shift is
    // done in its width: 100 << 30 is 107374182400, the size that queue reports below, and far
    // beyond a 32-bit int.
    const unique_fd huge(::open(drop("huge").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(huge);
    ASSERT_EQ(::ftruncate(huge.get(), off_t{100} << 30), 0) << std::strerror(errno);
  }
  write_file(scratch / "mine", read_text(cases + "/deployable"));
  // The huge file holds no nodes for anyone, and it does not turn the check of another description
  // into a failure.
  EXPECT_EQ(run({"check", scratch / "mine"}), 0) << err.str();
  EXPECT_EQ(run({"queue"}), 0) << err.str();
  EXPECT_NE(out.str().find("huge\t-\t-\t-\t-\t-\t-\t" + account_name(::geteuid()) +
                           "\tunreadable: is 107374182400 bytes"),
            std::string::npos)
      << out.str();
  EXPECT_EQ(run({"status"}), 0) << err.str();
  EXPECT_EQ(run({"submit", scratch / "mine"}), 0) << err.str();
}

// A deployment of exp7 on three nodes, as its record holds it: nodeA went
// well, nodeB's push failed, and the playbook failed on nodeC.
std::string failed_record(const std::string& identity, const std::string& results) {
  // `identity` is what file_identity gives for the started file, which retry compares. `results`
  // is none or more "node result:" lines, each with its newline, since "ended:" follows at once.
  // The deployment began at 07:00 and ended 100 s later.
  return "description: exp7\nexp_id: 7\ntitle: run\ndue: 1772348400\nbegan: 1772348400\n"
         "sequence: 1\ndescription file: " +
         identity +
         "\nnode: nodeA exit 0\nnode: nodeB exit 255\nnode: nodeC exit 0\n"
         "inventory: /etc/ansible/exp_7.hosts written\nplaybook pid: 1\n"
         "playbook process start: 1\nplaybook: exit 2\n" +
         results + "ended: 1772348500\n";
}

// What the testbed was used for, from records with known totals: a
// window cuts what lies across its edges, a running deployment counts to
// now, the account, node and group views add up the same deployments, a
// node that fails its pushes and playbooks is suggested for draining, and
// one outside the window counts for nothing.
TEST_F(Companion, UsageAddsUpTheRecordsByAccountNodeAndGroup) {
  const std::string records = ctx.config.state_dir + "records/";
  testing::make_dirs(records);
  const std::time_t at = 1893456000;  // 2030-01-01 00:00 UTC
  // Now is 10:00 on the first day, the time up to which a running deployment is counted.
  ctx.now = [at] { return at + 10 * 3600; };
  // The id serves as file name, exp_id and sequence, so that no two of these deployments share any
  // of them. `rest` holds the node lines and whatever is known of the playbook.
  const auto record = [&](int id, const char* owner, std::time_t started, const std::string& rest) {
    const std::string n = std::to_string(id);
    write_file(records + n + "-exp_" + n + ".record",
               "description: exp" + n + "\nexp_id: " + n + "\nowner: " + owner +
                   "\ndue: " + std::to_string(started) + "\nbegan: " + std::to_string(started) +
                   "\nsequence: " + n + "\n" + rest);
  };
  // What is booked comes from the duration, an hour here, and what is used comes from start and
  // end: a playbook that ends after 30 minutes on one node books 1 node-hour and uses 0.5.
  const auto played = [](std::time_t started, std::time_t ended, const char* exit) {
    return "playbook pid: 1\nplaybook process start: 1\nplaybook started: " +
           std::to_string(started) + "\nduration: 3600\nplaybook: " + exit +
           "\nended: " + std::to_string(ended) + "\n";
  };
  // alice: 2 nodes for an hour, ok; then 1 node, failed on it, half an hour.
  record(1, "alice", at,
         "node: n1 exit 0\nnode: n2 exit 0\n" + played(at, at + 3600, "exit 0") +
             "node result: n1 ok\nnode result: n2 ok\n");
  record(2, "alice", at + 7200,
         "node: n1 exit 0\n" + played(at + 7200, at + 9000, "exit 2") + "node result: n1 failed\n");
  // bob: n1's push failed twice; the second still runs (since 08:00).
  record(3, "bob", at + 3 * 3600,
         "node: n1 exit 255\nnode: n3 exit 0\n" + played(at + 3 * 3600, at + 4 * 3600, "exit 0") +
             "node result: n3 ok\n");
  // The playbook is this test's own process, given with its true start time, so the record is
  // taken for running. It has no end: 08:00 to now is 2 h on each of two nodes, which makes 4 of
  // bob's 6 hours.
  record(4, "bob", at + 8 * 3600,
         "node: n1 exit 255\nnode: n3 exit 0\nplaybook pid: " + std::to_string(::getpid()) +
             "\nplaybook process start: " + std::to_string(*process_start_time(::getpid())) +
             "\nplaybook started: " + std::to_string(at + 8 * 3600) + "\nduration: 7200\n");
  // Long before the window.
  record(5, "carol", at - 90 * 24 * 3600,
         "node: n9 exit 0\n" + played(at - 90 * 24 * 3600, at - 90 * 24 * 3600 + 60, "exit 0"));
  const auto usage = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "usage");
    EXPECT_EQ(run(args), 0) << err.str();
    return nlohmann::json::parse(out.str());
  };
  // Two rows, not three: carol's deployment of 90 days before lies outside the window.
  const nlohmann::json by_account = usage({"--json", "--since", "2030-01-01T00:00"});
  ASSERT_EQ(by_account["rows"].size(), 2u) << by_account.dump();
  const nlohmann::json& alice = by_account["rows"][0];
  EXPECT_EQ(alice["key"], "alice");
  EXPECT_EQ(alice["deployments"], 2);
  EXPECT_EQ(alice["outcomes"], (nlohmann::json{{"ok", 1}, {"failed", 1}}));
  EXPECT_EQ(alice["booked_node_hours"], 3.0);  // 2 x 1 h + 1 x 1 h
  EXPECT_EQ(alice["used_node_hours"], 2.5);    // 2 x 1 h + 1 x 0.5 h
  const nlohmann::json& bob = by_account["rows"][1];
  // A push that failed fails the deployment.
  EXPECT_EQ(bob["outcomes"], (nlohmann::json{{"failed", 1}, {"running", 1}}));
  EXPECT_EQ(bob["booked_node_hours"], 6.0);  // 2 x 1 h + 2 x 2 h
  EXPECT_EQ(bob["used_node_hours"], 6.0);    // 2 x 1 h + 2 x 2 h to now
  // The window's edge cuts: from 01:00 alice's first hour is gone.
  const nlohmann::json later = usage({"--json", "--since", "2030-01-01T01:00"});
  EXPECT_EQ(later["rows"][0]["booked_node_hours"], 1.0);

  const nlohmann::json by_node = usage({"--json", "--since", "2030-01-01T00:00", "--by", "node"});
  std::map<std::string, nlohmann::json> nodes;
  for (const nlohmann::json& row : by_node["rows"]) nodes[row["key"]] = row;
  ASSERT_EQ(nodes.size(), 3u) << by_node.dump();
  // n1: pushes 4 (2 failed), playbook results 2 (1 failed): 3 of 6.
  EXPECT_EQ(nodes["n1"]["push_failures"], 2);
  EXPECT_EQ(nodes["n1"]["play_failures"], 1);
  EXPECT_EQ(nodes["n1"]["drain_suggested"], true);
  EXPECT_EQ(nodes["n3"]["drain_suggested"], false);
  EXPECT_EQ(nodes["n1"]["deployments"], 4);
  // The same row as text. Of n1's four deployments 1 is ok, 2 failed and 1 runs; it is booked for
  // 1 + 1 + 1 + 2 = 5 hours and used for 1 + 0.5 + 1 + 2 = 4.5.
  EXPECT_EQ(run({"usage", "--since", "2030-01-01T00:00", "--by", "node"}), 0);
  EXPECT_NE(out.str().find("n1\t4\t1\t2\t0\t1\t5\t4.5\t3/6\tdrain?\n"), std::string::npos)
      << out.str();

  // A year on, retention prunes carol's older deployment of exp5: usage
  // still counts it, from what retention kept, once however often it is
  // pruned and even while a record it kept is still there.
  const std::time_t long_ago = at - 400 * 24 * 3600;
  for (const auto& [id, started] : {std::pair{6, long_ago}, std::pair{7, long_ago + 3600}}) {
    const std::string n = std::to_string(id);
    write_file(records + n + "-exp_5.record",
               "description: exp5\nexp_id: 5\nowner: carol\ndue: " + std::to_string(started) +
                   "\nbegan: " + std::to_string(started) + "\nsequence: " + n +
                   "\nnode: n9 exit 0\n" + played(started, started + 1800, "exit 0"));
  }
  // Anything but exactly one row gives a null, which is unequal to `before`: a deployment that got
  // lost or a second row for carol would both show.
  const auto carol = [&] {
    const nlohmann::json all =
        usage({"--json", "--since", "2028-01-01T00:00", "--until", "2029-01-01T00:00"});
    return all["rows"].size() == 1 ? all["rows"][0] : nlohmann::json();
  };
  const nlohmann::json before = carol();
  EXPECT_EQ(before["deployments"], 2) << before.dump();
  // The text is read before prune removes the file, so that the record can be put back beside the
  // line that prune kept of it.
  const std::string pruned = read_text(records + "6-exp_5.record");
  EXPECT_EQ(run({"prune"}), 0) << err.str();
  EXPECT_FALSE(std::filesystem::exists(records + "6-exp_5.record")) << out.str();
  EXPECT_EQ(carol(), before);
  // As a stop between keeping its line and removing it would leave it.
  write_file(records + "6-exp_5.record", pruned);
  EXPECT_EQ(carol(), before);
  // This time the record is pruned although its line was kept before; a second line for it would
  // raise the count to 3.
  EXPECT_EQ(run({"prune"}), 0) << err.str();
  EXPECT_EQ(carol(), before);

  // A wrong --by and a window that ends before it starts are misuse, so both exit 2 instead of
  // giving an empty table.
  EXPECT_EQ(run({"usage", "--by", "shelf"}), 2);
  EXPECT_EQ(err.str(), "nodefarm: --by shelf is none of account, node and group\n");
  EXPECT_EQ(run({"usage", "--since", "2030-01-02T00:00", "--until", "2030-01-01T00:00"}), 2);
}

// A busy testbed's year in a page: one owner's experiments, those that
// start at a date or later, both, and a date that is none.
TEST_F(Companion, StatusNarrowsToAnOwnerAndAStart) {
  const std::string records = ctx.config.state_dir + "records/";
  testing::make_dirs(records);
  const auto ended = [](int id, const char* owner, long due) {
    const std::string n = std::to_string(id);
    return "description: exp" + n + "\nexp_id: " + n + "\nowner: " + owner +
           "\ndue: " + std::to_string(due) + "\nbegan: " + std::to_string(due) +
           "\nsequence: " + n +
           "\nplaybook pid: 1\nplaybook: exit 0\nended: " + std::to_string(due + 60) + "\n";
  };
  write_file(records + "1-exp_1.record", ended(1, "alice", 1772186400));  // 2026-02-27 10:00
  write_file(records + "2-exp_2.record", ended(2, "bob", 1772344800));    // 2026-03-01 06:00
  write_file(records + "3-exp_3.record", ended(3, "alice", 1772348400));  // 2026-03-01 07:00
  // Gathers the names in the order of the output, so each expected text also says that the newest
  // comes first. The step of 15 is the length of the key with its colon and opening quote, which
  // leaves `at` on the first letter of the name.
  const auto shown_of = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"status", "--json"});
    EXPECT_EQ(run(args), 0) << err.str();
    std::string names;
    for (std::size_t at = 0;
         (at = out.str().find("\"description\":\"", at)) != std::string::npos;) {
      at += 15;
      names += out.str().substr(at, out.str().find('"', at) - at) + " ";
    }
    return names;
  };
  // The two filters narrow together: alice has exp3 and exp1, March has exp3 and exp2, and both
  // filters leave exp3.
  EXPECT_EQ(shown_of({"--owner", "alice"}), "exp3 exp1 ");
  EXPECT_EQ(shown_of({"--since", "2026-03-01T00:00"}), "exp3 exp2 ");
  EXPECT_EQ(shown_of({"--owner", "alice", "--since", "2026-03-01T00:00"}), "exp3 ");
  // An owner without deployments is an empty answer with exit 0, not an error.
  EXPECT_EQ(shown_of({"--owner", "carol"}), "");
  EXPECT_EQ(run({"status", "--since", "yesterday"}), 2);
  EXPECT_EQ(err.str(), "nodefarm: --since yesterday is no date (YYYY-MM-DDTHH:MM)\n");
}

// What the playbook brought back, node by node; never through a link
// planted in the operator's results directory, which root would follow.
TEST_F(Companion, ResultsListEachNodesFilesAndFollowNoLink) {
  const std::string records = ctx.config.state_dir + "records/";
  testing::make_dirs(records);
  write_file(records + "first.record", failed_record("1:2:3", ""));
  // A node's files are looked for under exp_<exp_id>/<node>, and listed with their path from there
  // on.
  testing::make_dirs(ctx.config.results_dir + "exp_7/nodeA/run");
  write_file(ctx.config.results_dir + "exp_7/nodeA/run/out.csv", "a,b\n");
  EXPECT_EQ(run({"results", "exp7"}), 1) << err.str();  // nodeB and nodeC brought nothing
  EXPECT_NE(out.str().find("  run/out.csv  4 bytes  "), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("nodeB: nothing returned\n"), std::string::npos) << out.str();
  // The tree is moved aside and a link put in its place, so out.csv can still be reached by anyone
  // who follows the link. That it is missing from the next listing shows that the link was not
  // followed.
  std::filesystem::rename(ctx.config.results_dir + "exp_7", scratch / "elsewhere");
  ASSERT_EQ(::symlink((scratch / "elsewhere").c_str(), (ctx.config.results_dir + "exp_7").c_str()),
            0);
  EXPECT_EQ(run({"results", "exp7"}), 1);
  EXPECT_EQ(out.str().find("out.csv"), std::string::npos) << "listed through a link: " << out.str();
  EXPECT_NE(out.str().find("nodeA: nothing returned\n"), std::string::npos) << out.str();
}

// Follows one deployment through its retries: which nodes are taken, what text is written for
// them, under which name, and when a retry is refused.
TEST_F(Companion, RetrySubmitsTheDeployedTextForTheNodesThatFailed) {
  const std::string text =
      "exp_id: 7\nname: run\ndate: 2026-03-01T07:00\ntime: 0:30\ndir: run7\n"
      "nodes: [a@nodeA, b@nodeB, c@nodeC]\n";
  write_file(drop("exp7.started"), text);
  // The record has to name the very file that lies in the drop directory, so its identity is taken
  // from the file after it was written.
  struct stat status {};
  ASSERT_EQ(::stat(drop("exp7.started").c_str(), &status), 0);
  const std::string records = ctx.config.state_dir + "records/";
  testing::make_dirs(records);
  // nodeB has a failed push and no answer to the playbook, nodeC a good push and a failed
  // playbook. Either is enough to be retried; nodeA had neither.
  write_file(records + "first.record",
             failed_record(file_identity(status),
                           "node result: nodeA ok\nnode result: nodeB unreachable\n"
                           "node result: nodeC failed\n"));

  // nodeB did not answer its last check: the retry goes ahead, and says so.
  testing::make_dirs(ctx.config.state_dir);
  // The check was made 580 s before now, so at 07:43:20, which the warning gives as 07:43.
  ASSERT_TRUE(write_kept(ctx.config, kept_file::node_checks,
                         node_checks_text({{"nodeB", 1772351000, "exit 255"}})));
  EXPECT_EQ(run({"retry", "exp7"}), 0) << err.str();
  EXPECT_EQ(out.str(),
            "retrying exp7 on nodeB, nodeC\nsubmitted exp7.retry1: starts 2026-03-01 07:53, "
            "due now\n");
  EXPECT_NE(err.str().find("warning: node nodeB did not answer its check at 2026-03-01 07:43 "
                           "(exit 255): the retry may fail there again\n"),
            std::string::npos)
      << err.str();
  EXPECT_EQ(err.str().find("node nodeC did not answer"), std::string::npos) << err.str();
  // The old date line is gone and the new one stands at the end, beside a line that names the
  // record retried. The nodes that went well are left out, and the others keep their configuration
  // lines.
  EXPECT_EQ(read_text(drop("exp7.retry1")),
            "exp_id: 7\nname: run\ntime: 0:30\ndir: run7\nnodes: [b@nodeB, c@nodeC]\n"
            "date: 2026-03-01T07:53\nretries: first.record\n");

  // The nodes named, and submit's own checks: the pending retry has nodeC
  // then. The exp_id it shares with what it retries is no conflict.
  EXPECT_EQ(run({"retry", "--at", "2026-03-01T08:00", "exp7", "nodeC"}), 1);
  EXPECT_NE(err.str().find("conflict: node nodeC is booked by exp7.retry1 (exp_id 7) from "
                           "2026-03-01 07:53 to 08:23\nnodefarm: exp7.retry2 not submitted"),
            std::string::npos)
      << err.str();
  // The refused attempt left no file, so the name exp7.retry2 is still free. nodeA went well but
  // is named here, and a node that is named is taken as asked. Without nodeB the warning about its
  // check is gone as well.
  EXPECT_EQ(run({"retry", "--at", "2026-03-01T09:00", "exp7", "nodeA", "nodeC"}), 0) << err.str();
  EXPECT_EQ(err.str(),
            "warning: there is no " + ctx.config.known_nodes_file + ": no node name is checked\n");
  EXPECT_NE(read_text(drop("exp7.retry2")).find("nodes: [a@nodeA, c@nodeC]\n"), std::string::npos);
  EXPECT_NE(read_text(drop("exp7.retry2")).find("date: 2026-03-01T09:00\n"), std::string::npos);

  const std::pair<std::vector<std::string>, std::string> refusals[] = {
      {{"retry", "exp7", "nodeX"}, "nodefarm: nodeX is no node of exp7\n"},
      {{"retry", "exp9"}, "nodefarm: no deployment of \"exp9\" is recorded\n"},
  };
  for (const auto& [args, said] : refusals) {
    EXPECT_EQ(run(args), 1) << "a name nothing is known of is refused, as everywhere";
    EXPECT_EQ(err.str(), said);
  }
  // The pending retries go first; their names and bookings would otherwise get in the way of the
  // next ones.
  ASSERT_EQ(run({"cancel", "exp7.retry1", "exp7.retry2"}), 0);
  // Each node result is now ok, so nodeB can be picked for its push alone, which exited 255. The
  // line put in front makes this deployment a retry itself, and that does not stop it from being
  // retried.
  write_file(records + "first.record",
             failed_record(file_identity(status),
                           "node result: nodeA ok\nnode result: nodeB ok\n"
                           "node result: nodeC ok\n")
                 .replace(0, 0, "retries: older.record\n"));
  EXPECT_EQ(run({"retry", "exp7"}), 0) << err.str();
  EXPECT_TRUE(out.str().starts_with("retrying exp7 on nodeB\n"))
      << "a push that exits 255 kept nothing";
  ASSERT_EQ(run({"cancel", "exp7.retry1"}), 0);
  // 14 is the length of "nodeB exit 255". With exit 1 and a good playbook result the node no
  // longer counts as failed, so nothing is left to retry.
  std::string all_ok = read_text(records + "first.record");
  all_ok.replace(all_ok.find("nodeB exit 255"), 14, "nodeB exit 1");
  write_file(records + "first.record", all_ok);
  EXPECT_EQ(run({"retry", "exp7"}), 1);
  EXPECT_EQ(err.str(),
            "nodefarm: nothing of exp7 failed: every node's push and playbook went well\n");

  // Not the file deployed: a new exp7.started of another inode.
  write_file(records + "first.record", failed_record(file_identity(status), ""));
  // The old file is moved, not deleted: it keeps its inode in use, so the new file can't be given
  // the same one. The text is the same to the letter, and retry refuses it nonetheless, since it
  // goes by the file's identity.
  ASSERT_EQ(::rename(drop("exp7.started").c_str(), (scratch / "old").c_str()), 0);
  write_file(drop("exp7.started"), text);
  EXPECT_EQ(run({"retry", "exp7"}), 1);
  EXPECT_EQ(err.str(),
            "nodefarm: exp7.started is no longer the text that deployment first.record deployed\n");
}

// wait's exits, and a pending NAME waited for through the deployment it
// gets: not through the one it had before.
TEST_F(Companion, WaitEndsWithTheDeploymentAndSaysHowItEnded) {
  const std::string records = ctx.config.state_dir + "records/";
  testing::make_dirs(records);
  // The description is the part of `name` before the dash, so good-1 and good-4 are two
  // deployments of good, and the sequence tells which is later. The playbook is this process with
  // its true start time: with an empty `end` the deployment is running.
  const auto record = [&](const std::string& name, int sequence, const std::string& end) {
    write_file(records + name + ".record",
               "description: " + name.substr(0, name.find('-')) +
                   "\nexp_id: 7\ntitle: \ndue: 1772348400\nbegan: 1772348400\nsequence: " +
                   std::to_string(sequence) +
                   "\ninventory: /etc/ansible/exp_7.hosts written\nplaybook pid: " +
                   std::to_string(::getpid()) + "\nplaybook process start: " +
                   std::to_string(process_start_time(::getpid()).value_or(0)) +
                   "\nplaybook started: 1772351500\nduration: 600\n" + end);
  };
  record("good-1", 1, "playbook: exit 0\nended: 1772351560\n");
  record("bad-2", 2, "playbook: exit 2\nended: 1772351560\n");
  record("runs-3", 3, "");
  // Calls wait_for directly, because run() has no way to give it the 20 ms between looks that
  // keeps this test short.
  const auto wait = [&](const std::string& name, std::chrono::milliseconds timeout) {
    out.str("");
    err.str("");
    return wait_for(name, timeout, std::chrono::milliseconds(20), ctx, false);
  };
  EXPECT_EQ(wait("good", std::chrono::seconds(5)), 0);
  EXPECT_EQ(out.str(), "good: ended, 60 s of 600 s (ok)\n");
  EXPECT_EQ(wait("bad", std::chrono::seconds(5)), 1);
  // The message counts in whole seconds, so the 100 ms asked for show as 0 s.
  EXPECT_EQ(wait("runs", std::chrono::milliseconds(100)), 3);
  EXPECT_EQ(err.str(), "nodefarm: \"runs\" did not end within the 0 s asked\n");
  EXPECT_EQ(wait("none", std::chrono::seconds(5)), 1) << "as status and stop exit";

  // good is pending again: its old deployment is not what is waited for.
  write_file(drop("good"), "exp_id: 7\ndate: 2026-03-01T07:00\ntime: 0:10\ndir: d\nnodes: [a@n]\n");
  // Plays the daemon's part: the record is written before the file is renamed. The other way
  // round, wait could find good no longer pending and no deployment of it yet, and would report
  // that it was not deployed.
  std::thread daemon([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    record("good-4", 4, "playbook: exit 4\nended: 1772351570\n");
    ::rename(drop("good").c_str(), drop("good.started").c_str());
  });
  EXPECT_EQ(wait("good", std::chrono::seconds(10)), 1);
  daemon.join();
  // Had the old deployment answered, the line would be the ok one with 60 s; the new one ended 70
  // s after its start, with exit 4.
  EXPECT_EQ(out.str(), "good: ended, 70 s of 600 s (failed: playbook (exit 4))\n");
  write_file(drop("bad"), "exp_id: 7\ndate: 2026-03-01T07:00\ntime: 0:10\ndir: d\nnodes: [a@n]\n");
  // The file goes away and no record comes. The older bad-2 still exists and must not be taken for
  // the answer.
  std::thread cancel([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::unlink(drop("bad").c_str());
  });
  EXPECT_EQ(wait("bad", std::chrono::seconds(10)), 1);
  cancel.join();
  EXPECT_EQ(err.str(), "nodefarm: \"bad\" is no longer pending, and was not deployed\n");
  EXPECT_EQ(run({"wait", "--timeout", "soon", "good"}), 2);
  EXPECT_EQ(err.str(), "nodefarm: --timeout soon is no duration (such as 90s, 15m, 2h or 1d)\n");
}

// Nodes asked for by count from a group of the inventory (as the real
// ansible-inventory reads it) and a start asap: check shows what it would
// choose, and submit writes it, each chosen node with the item's line, at
// the earliest start at which every node is free; a node out of service
// or one that did not answer its latest check is never chosen.
TEST_F(Companion, SubmitChoosesNodesByCountFromAGroupAndTheEarliestStart) {
  ctx.config.operator_account = account_name(::geteuid());  // who may mark nodes
  // All the times below count from this midnight, and the check of node4 is dated 1000 s before
  // it.
  ctx.now = [] { return std::time_t{1893456000}; };         // 2030-01-01 00:00 UTC
  testing::make_dirs(subdir_path(ctx.config, state_subdir::drains));
  write_file(ctx.config.known_nodes_file, "[rpis]\nnode[1:5]\n[others]\nx1\n");
  // node1 and node2 are held from 00:30 to 02:00. With node3 drained and node4 failing its check,
  // node5 is the one node of the group free before then. A full hour on two nodes can't start
  // before 02:00, even though node1 is idle until 00:30.
  write_file(drop("busy"),
             "exp_id: 3\ndate: 2030-01-01T00:30\ntime: 1:30\ndir: d\nnodes: [a@node1, a@node2]\n");
  ASSERT_EQ(run({"drain", "node3", "--reason", "broken"}), 0) << err.str();
  ASSERT_TRUE(write_kept(ctx.config, kept_file::node_checks,
                         node_checks_text({{"node4", 1893455000, "exit 255"}})));
  const std::string exp8 = scratch / "exp8";
  write_file(exp8,
             "exp_id: 8\nname: two\ndate: asap\ntime: 1:00\ndir: d\n"
             "nodes: [run fast@2 of rpis, lead@x1]\n");
  // Both check and submit open with these lines, so what check shows beforehand is what submit
  // goes on to write.
  const std::string chose =
      "chose 2 of rpis: node1, node2\nchose the start 2030-01-01 02:00 (asap), in 2 h 0 min\n";
  EXPECT_EQ(run({"check", exp8}), 0) << shown();
  EXPECT_TRUE(out.str().starts_with(chose + "description: exp8\n")) << shown();
  EXPECT_EQ(run({"submit", exp8}), 0) << err.str();
  EXPECT_TRUE(out.str().starts_with(chose + "submitted exp8: starts 2030-01-01 02:00"))
      << out.str();
  // The text that goes in has no choice left in it: asap is now a date, and the item is spread
  // over its nodes, each with the line "run fast". The node named by the writer stays as it was.
  EXPECT_EQ(read_text(drop("exp8")),
            "exp_id: 8\nname: two\ndate: 2030-01-01T02:00\ntime: 1:00\ndir: d\n"
            "nodes: [run fast@node1, run fast@node2, lead@x1]\n");
  // Checking the pending file itself finds no conflict with its own booking.
  EXPECT_EQ(run({"check", drop("exp8")}), 0) << shown();

  // At a date of its own: only node5 is free then.
  const std::string exp9 = scratch / "exp9";
  // From 01:00 to 02:00 node1 and node2 are still busy. A date that was given is kept, not moved,
  // so the answer is a refusal with a hint at asap.
  write_file(exp9, "exp_id: 9\ndate: 2030-01-01T01:00\ntime: 1:00\ndir: d\nnodes: [x@2 of rpis]\n");
  EXPECT_EQ(run({"submit", exp9}), 1);
  EXPECT_EQ(err.str(),
            "cannot choose: nodes: cannot choose them: too few of their group's nodes are free "
            "from 2030-01-01 01:00 for 60 min (date: asap takes the earliest start at which they "
            "are)\nnodefarm: exp9 not submitted\n");
  // A group that the inventory lacks is refused already by check, before any start is looked for.
  write_file(exp9, "exp_id: 9\ndate: asap\ntime: 1:00\ndir: d\nnodes: [x@2 of lab]\n");
  EXPECT_EQ(run({"check", exp9}), 1);
  EXPECT_EQ(shown(),
            "cannot choose: nodes: cannot choose \"2 of lab\": the testbed's inventory "
            "<tree>/hosts has no group \"lab\"\n");
  EXPECT_FALSE(std::filesystem::exists(drop("exp9")));
}

// The testbed's own list of nodes, its nodes out of service, and the
// earliest start at which nodes are free, as check then sees that start.
TEST_F(Companion, KnownNodesNodesOutOfServiceAndTheEarliestFreeStart) {
  ctx.config.operator_account = account_name(::geteuid());  // who may mark nodes
  testing::make_dirs(subdir_path(ctx.config, state_subdir::drains));
  const std::string exp7 = scratch / "exp7";
  write_file(exp7,
             "exp_id: 7\ndate: 2026-03-01T10:00\ntime: 1:00\ndir: d\nnodes: [a@nodeB, b@node2]\n");
  EXPECT_EQ(run({"check", exp7}), 0) << "no list, no node name refused: " << out.str();
  EXPECT_NE(shown().find("warning: there is no <tree>/hosts: no node name is checked\n"),
            std::string::npos)
      << out.str();
  // From here on names can be checked: node1 to node8 are known, and nodeB has become a mistake
  // that makes check exit 1.
  write_file(ctx.config.known_nodes_file, "[lab]\nnode[1:8]\n");
  EXPECT_EQ(run({"check", exp7}), 1);
  EXPECT_NE(shown().find("mistake: node \"nodeB\" is not one of the testbed's nodes "
                         "(<tree>/hosts lists node1, node2, node3, node4 and 4 more); did you "
                         "mean \"node8\"?\n"),
            std::string::npos)
      << out.str();
  EXPECT_EQ(run({"submit", exp7}), 1);
  // --force puts it in despite the mistake. From now on exp7 holds nodeB and node2 on March 1 from
  // 10:00 to 11:00.
  EXPECT_EQ(run({"submit", "--force", exp7}), 0) << err.str();
  // The path is the full one here, since err is compared without the <tree> rewriting. when and
  // drain refuse the unknown node with this text, while nodes gives it as a warning, shows its
  // chart and exits 0.
  const std::string unknown = "node \"nodeB\" is not one of the testbed's nodes (" +
                              ctx.config.known_nodes_file +
                              " lists node1, node2, node3, node4 and 4 more); did you mean "
                              "\"node8\"?\n";
  EXPECT_EQ(run({"when", "nodeB"}), 1);
  EXPECT_EQ(err.str(), "nodefarm: " + unknown);
  EXPECT_EQ(run({"drain", "nodeB", "--reason", "typo"}), 1);
  EXPECT_EQ(err.str(), "nodefarm: " + unknown);
  EXPECT_EQ(run({"nodes", "nodeB"}), 0);
  EXPECT_EQ(err.str(), "nodefarm: warning: " + unknown);
  // Many unknown nodes: five lines, then one for the rest.
  const std::string many = scratch / "many";
  write_file(many,
             "exp_id: 9\ndate: 2026-03-01T10:00\ntime: 1:00\ndir: d\nnodes: [a@x1, a@x2, "
             "a@x3, a@x4, a@x5, a@x6, a@x7, a@x8]\n");
  EXPECT_EQ(run({"check", many}), 1);
  const std::string listed = out.str();
  std::size_t lines = 0;
  // Counts the lines by their wording. The closing line for the rest is worded differently and is
  // not among the five: 8 nodes less 5 leaves the 3 it speaks of.
  for (std::size_t at = 0;
       (at = listed.find("is not one of the testbed's nodes", at)) != listed.npos; ++at) {
    ++lines;
  }
  EXPECT_EQ(lines, 5u) << listed;
  EXPECT_NE(listed.find("and 3 more nodes that are not the testbed's, from \"x6\" on"),
            std::string::npos)
      << listed;

  // No end is given, so the mark holds from now until someone takes it off. That is why a booking
  // for the next day is a conflict below.
  ASSERT_EQ(run({"drain", "node3", "--reason", "fan broken"}), 0) << err.str();
  EXPECT_EQ(out.str(), "drained node3 until undrained: fan broken\n");
  const std::string exp9 = scratch / "exp9";
  write_file(exp9, "exp_id: 9\ndate: 2026-03-02T10:00\ntime: 1:00\ndir: d\nnodes: [a@node3]\n");
  EXPECT_EQ(run({"check", exp9}), 1);
  EXPECT_NE(out.str().find("conflict: node node3 is out of service from 2026-03-01 07:53 until "
                           "further notice: fan broken (" +
                           account_name(::geteuid()) + ")\n"),
            std::string::npos)
      << out.str();
  // A node without an end to its mark has no free start to offer, so when exits 1.
  EXPECT_EQ(run({"when", "node3"}), 1);
  EXPECT_EQ(run({"nodes", "--json", "node3"}), 0);
  EXPECT_NE(out.str().find("\"state\":\"out of service\",\"reason\":\"fan broken\"}"),
            std::string::npos)
      << out.str();
  EXPECT_EQ(run({"undrain", "node3"}), 0);
  EXPECT_EQ(run({"check", exp9}), 0) << out.str();
  // There is no mark left to take off, and that is said by the exit, not passed over.
  EXPECT_EQ(run({"undrain", "node3"}), 1);

  // Across the change to summer time: node1 is booked from 01:30 for an
  // hour of real time, until 03:30 on the clock.
  testing::time_zone berlin{"Europe/Berlin"};
  write_file(drop("exp5"),
             "exp_id: 5\ndate: 2026-03-29T01:30\ntime: 1:00\ndir: d\nnodes: [a@node1]\n");
  // Both nodes have to be free for the whole hour. node2 is, but 01:00 to 02:00 on the clock would
  // run into node1's booking at 01:30, so the first start is the end of that booking.
  ASSERT_EQ(run({"when", "--after", "2026-03-29T01:00", "--time", "1:00", "node1", "node2"}), 0)
      << err.str();
  EXPECT_TRUE(out.str().starts_with("2026-03-29T03:30  (2026-03-29 03:30, in ")) << out.str();
  write_file(exp9, "exp_id: 9\ndate: 2026-03-29T03:30\ntime: 1:00\ndir: d\nnodes: [a@node1]\n");
  EXPECT_EQ(run({"check", exp9}), 0) << out.str();
  // One minute less overlaps by one minute, which shows that 03:30 is the earliest start and not
  // merely a free one.
  write_file(exp9, "exp_id: 9\ndate: 2026-03-29T03:29\ntime: 1:00\ndir: d\nnodes: [a@node1]\n");
  EXPECT_EQ(run({"check", exp9}), 1) << "a minute earlier";
}

// Where the clocks go back, `when` never proposes the second pass of the
// hour shown twice: written down, it reads as the first, which check then
// finds held.
TEST_F(Companion, WhenProposesOnlyAStartThatCheckReadsAsItsOwn) {
  testing::time_zone dublin{"Europe/Dublin"};
  // From the first 01:00 (00:00 UTC) for an hour: until the second 01:00.
  write_file(drop("exp3"),
             "exp_id: 3\ndate: 2027-10-31T01:00\ntime: 1:00\ndir: d\nnodes: [a@n1]\n");
  // 00:30 plus 45 minutes runs into the booking. The node is free again at the second 01:00, but
  // "01:00" written down would read as the first one, so the next start that reads as itself is
  // 02:00.
  ASSERT_EQ(run({"when", "--after", "2027-10-31T00:30", "--time", "0:45", "n1"}), 0) << err.str();
  EXPECT_TRUE(out.str().starts_with("2027-10-31T02:00  (2027-10-31 02:00, in ")) << out.str();
  const std::string exp4 = scratch / "exp4";
  write_file(exp4, "exp_id: 4\ndate: 2027-10-31T02:00\ntime: 0:30\ndir: d\nnodes: [a@n1]\n");
  EXPECT_EQ(run({"check", exp4}), 0) << out.str();
}

// A date the clocks show twice is the first instant, in the text and in
// JSON alike, whatever other descriptions were read before it.
TEST_F(Companion, AFoldIsTheFirstInstantWhateverIsPending) {
  testing::time_zone paris{"Europe/Paris"};
  const std::string fold = scratch / "fold";
  write_file(fold, "exp_id: 8\ndate: 2027-10-31T02:30\ntime: 0:10\ndir: d\nnodes: [a@n8]\n");
  // 19 characters are the key with its colon (8), the ten digits and the comma, so the text
  // compared holds the whole number.
  const auto start_said = [&] {
    EXPECT_EQ(run({"check", "--json", fold}), 0) << out.str();
    const std::string json = out.str();
    const std::size_t at = json.find("\"start\":");
    return at == std::string::npos ? std::string() : json.substr(at, 19);
  };
  // That is 00:30 UTC, the pass in summer time; the second 02:30 would be 3600 s later, at
  // 1824946200.
  EXPECT_EQ(start_said(), "\"start\":1824942600,");
  EXPECT_EQ(run({"check", fold}), 0);
  EXPECT_NE(out.str().find("start: Sun Oct 31 02:30:00 2027 (local time)"), std::string::npos)
      << out.str();
  // Others pending, read first by the booking index: summer, winter, the
  // other side of the fold.
  for (const char* date : {"2027-10-31T01:30", "2027-10-31T03:30", "2027-07-01T10:00",
                           "2027-10-31T02:45", "2027-01-15T10:00"}) {
    // The others use n9 and exp_id 9, so none of them conflicts with fold and the exit stays 0.
    // What could change is the reading of its date, if an offset from an earlier conversion were
    // carried over.
    write_file(drop(std::string("other-") + date),
               std::string("exp_id: 9\ndate: ") + date + "\ntime: 0:10\ndir: d\nnodes: [a@n9]\n");
  }
  EXPECT_EQ(start_said(), "\"start\":1824942600,");
}

// A start that is past or now is due now. Seconds are shown below a minute and dropped above it:
// 90061 s is a day, an hour, a minute and one second, and the last is left out.
TEST(DueIn, SaysHowFarAwayTheStartIs) {
  const std::pair<std::time_t, const char*> cases_of_delay[] = {
      {-5, "due now"},
      {0, "due now"},
      {40, "in 40 s"},
      {60, "in 1 min"},
      {7980, "in 2 h 13 min"},
      {3600, "in 1 h 0 min"},
      {90061, "in 1 d 1 h 1 min"},
  };
  for (const auto& [delay, text] : cases_of_delay) EXPECT_EQ(due_in(1000 + delay, 1000), text);
}

// Without a daemon, what an experimenter relies on says so first, at once;
// what only reads the files does not.
TEST(NoDaemon, StatusQueueSubmitAndDoctorSayThatNothingWillBeDeployed) {
  // Not on the fixture, whose daemon answers. No clock is set either, so the description is dated
  // 2099 to stay in the future.
  testing::scratch_dir scratch;
  runtime ctx;
  ctx.config = settings_under(scratch.path() + "/NODEFARM/", "/etc/ansible/");
  testing::make_dirs(ctx.config.drop_dir);
  testing::make_dirs(ctx.config.sources_dir + "d");
  // It names no nodes, hence the --force in the table below.
  write_file(scratch / "exp5", "exp_id: 5\ndate: 2099-03-01T10:00\ntime: 0:10\ndir: d\n");
  const std::string down =
      "nodefarm: nodefarmd is not running: nothing will be deployed until it is started "
      "(systemctl start nodefarmd)\n";
  const std::pair<std::vector<std::string>, bool> cases_of_reliance[] = {
      {{"status"}, true},
      {{"queue"}, true},
      {{"submit", "--force", scratch / "exp5", "exp5"}, true},
      {{"check", scratch / "exp5"}, false},
      {{"nodes"}, false},
  };
  for (const auto& [args, says] : cases_of_reliance) {
    // New streams for each command, so the line about the daemon is judged for that command alone.
    std::ostringstream out, err;
    ctx.out = &out;
    ctx.err = &err;
    const auto began = std::chrono::steady_clock::now();
    run_companion(args, ctx, false);
    // Finding out that nobody answers must not cost a long wait, which each status or queue would
    // then have.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5)) << args.front();
    EXPECT_EQ(err.str().starts_with(down), says) << args.front() << ": " << err.str();
    // Searches for a second mention behind the first. Where there is none at all, npos + 1 wraps
    // to 0 and the search from the start finds nothing either, so the test holds for the silent
    // commands too.
    EXPECT_EQ(err.str().find("not running", err.str().find("not running") + 1), std::string::npos)
        << "said twice: " << err.str();
  }
  // Before a daemon ever ran here (no state directory) the setup is not
  // wanting for it; once one has, none answering is a problem.
  std::ostringstream out;
  ctx.out = &out;
  run_companion({"doctor"}, ctx, false);
  EXPECT_NE(out.str().find("\nwarning daemon: not running yet: no nodefarmd has run here (fix: "
                           "systemctl start nodefarmd)\n"),
            std::string::npos)
      << out.str();
  // The state directory alone makes the difference: its presence is taken as the sign that a
  // daemon has run here, and the warning becomes a problem with exit 1.
  testing::make_dirs(state_path(ctx.config));
  out.str("");
  EXPECT_EQ(run_companion({"doctor"}, ctx, false), 1);
  EXPECT_NE(out.str().find("\nproblem daemon: no nodefarmd answers on " +
                           control_socket_path(ctx.config) + " (fix: systemctl start nodefarmd)\n"),
            std::string::npos)
      << out.str();
  {
    // Lives for this block and answers from within the test, which is why the pid shown is the
    // test's own.
    const testing::answering_daemon daemon(ctx.config);
    out.str("");
    run_companion({"doctor"}, ctx, false);
    EXPECT_NE(out.str().find("\nok      daemon: nodefarmd pid " + std::to_string(::getpid()) +
                             " answers, last pass "),
              std::string::npos)
        << out.str();
  }
}

}  // namespace
}  // namespace nodefarm

namespace nodefarm {
namespace {

// The bookings as a calendar, read by the field's own calendar library
// (Debian's python3-icalendar): each booking one event with all its nodes,
// as `nodes --json` has them; lines folded and ended as RFC 5545 says; the
// UID the same from one reading to the next; one owner's alone with
// --owner.
TEST_F(Companion, TheBookingsAreACalendarThatACalendarLibraryReadsAsNodesSaysThem) {
  using testing::scratch_dir;
  // Twelve long node names make a line of well over 75 characters, so the folding is put to use.
  std::string many;
  for (int i = 1; i <= 12; ++i)
    many += (i > 1 ? ", " : "") + std::string("x@rack-node-") + std::to_string(i);
  write_file(drop("exp7"),
             "exp_id: 7\ndate: 2026-03-01T10:00\ntime: 1:30\ndir: d\nnodes: [a@nodeA, b@nodeB]\n");
  write_file(drop("wide"),
             "exp_id: 8\ndate: 2026-03-02T09:00\ntime: 2:00\ndir: d\nnodes: [" + many + "]\n");
  ASSERT_EQ(run({"nodes", "--ics"}), 0) << err.str();
  const std::string calendar = out.str();
  std::size_t longest = 0;
  // Goes from one CRLF to the next, which also finds a last line without one. The length is
  // counted without the CRLF itself.
  for (std::size_t at = 0; at < calendar.size();) {
    const std::size_t end = calendar.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << "a line without its CRLF";
    longest = std::max(longest, end - at);
    at = end + 2;
  }
  EXPECT_LE(longest, 75u) << calendar;

  scratch_dir dir;
  write_file(dir / "bookings.ics", calendar);
  // Prints an event per line with its fields parted by blanks, the nodes sorted and joined by
  // commas, and of the summary the first word alone, which is the booking's name. Blanks inside a
  // field would shift those after it.
  write_file(dir / "read.py",
             "import icalendar, sys\n"
             "cal = icalendar.Calendar.from_ical(open(sys.argv[1], 'rb').read())\n"
             "for e in cal.walk('VEVENT'):\n"
             "    nodes = sorted(str(e['X-NODEFARM-NODES']).split(', '))\n"
             "    print(str(e['UID']), int(e.decoded('DTSTART').timestamp()),\n"
             "          int(e.decoded('DTEND').timestamp()), str(e['X-NODEFARM-OWNER']),\n"
             "          str(e['SUMMARY']).split(' ')[0], ','.join(nodes))\n");
  // Errors go to the same file as the output, so a failed import or parse shows up in the message
  // below.
  const std::string read = dir / "read";
  ASSERT_EQ(std::system(("/usr/bin/python3 " + shell_quote(dir / "read.py") + " " +
                         shell_quote(dir / "bookings.ics") + " >" + shell_quote(read) + " 2>&1")
                            .c_str()),
            0)
      << read_text(read) << calendar;
  std::set<std::string> events;
  std::set<std::string> uids;
  std::istringstream lines(read_text(read));
  for (std::string uid, from, to, owner, name, nodes;
       lines >> uid >> from >> to >> owner >> name >> nodes;) {
    // The UID stays out of the comparison, as the JSON form is not asked for one; it is kept aside
    // for the second reading.
    events.insert(name + " " + from + " " + to + " " + owner + " " + nodes);
    uids.insert(uid);
  }

  // What nodes --json says of the same bookings, a line per node.
  ASSERT_EQ(run({"nodes", "--json", "--from", "2026-02-28T07:53", "--days", "14"}), 0);
  std::map<std::string, std::set<std::string>> by_booking;
  std::istringstream json_lines(out.str());
  for (std::string line; std::getline(json_lines, line);) {
    const nlohmann::json bar = nlohmann::json::parse(line);
    // A bar without a description belongs to no booking and has no event to match.
    if (bar["description"].is_null()) continue;
    // The JSON gives a bar per node, the calendar an event per booking, so bars with the same
    // name, times and owner are gathered into one. The set sorts the nodes as the Python script
    // does: node-10 comes before node-2 in both.
    by_booking[bar["description"].get<std::string>() + " " +
               std::to_string(bar["from"].get<long long>()) + " " +
               std::to_string(bar["to"].get<long long>()) + " " + bar["owner"].get<std::string>()]
        .insert(bar["node"].get<std::string>());
  }
  std::set<std::string> from_json;
  for (const auto& [booking, nodes] : by_booking) {
    std::string joined;
    for (const std::string& node : nodes) joined += (joined.empty() ? "" : ",") + node;
    from_json.insert(booking + " " + joined);
  }
  EXPECT_EQ(events, from_json) << calendar;
  EXPECT_EQ(events.size(), 2u);

  // A later reading: the same events, a later revision.
  ctx.now = [] { return std::time_t{1772351580 + 600}; };
  ASSERT_EQ(run({"nodes", "--ics"}), 0);
  for (const std::string& uid : uids)
    EXPECT_NE(out.str().find("UID:" + uid + "\r\n"), std::string::npos) << uid;
  // The sequence is the time of reading in minutes: 1772352180 / 60 is 29539203, ten more than at
  // the first reading, so a calendar program takes the later one for the newer revision.
  EXPECT_NE(out.str().find("SEQUENCE:29539203\r\n"), std::string::npos) << out.str();

  // An owner without bookings still gets a calendar with exit 0, just without events in it.
  ASSERT_EQ(run({"nodes", "--ics", "--owner", "nobody-here"}), 0);
  EXPECT_EQ(out.str().find("BEGIN:VEVENT"), std::string::npos);
  EXPECT_EQ(run({"nodes", "--owner", "alice"}), 2);
  EXPECT_EQ(err.str(), "nodefarm: --owner is for status (not --log) and nodes --ics only\n");
}

}  // namespace
}  // namespace nodefarm
