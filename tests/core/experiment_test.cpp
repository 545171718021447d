/*
 * Checks the path of a description from text to verdict: parse_description turns text into an
 * experiment, read_file and read_description put file and size checks in front of it, print_exp
 * dumps the result, and deployment_problems lists what stops a deployment. The reader is lenient
 * and keeps odd values as they are, so that the later checks can name them. The description's own
 * name is not a key in the text, so the tests set exp_name after parsing and before dumping or
 * checking. Two large tables compare whole results, one of experiments and one of message lists.
 */
#include "experiment.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "deploy.hpp"
#include "support.hpp"
#include "sys.hpp"

namespace nodefarm {

// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of
// experiment itself. Inside the unnamed namespace below it would not be found, and a failed
// comparison would not show the readable dump.
void PrintTo(const experiment& exp, std::ostream* os) {
  print_exp(exp, *os);
}

namespace {

using testing::scratch_dir;

// The text is a std::string rather than a C string because one case holds a NUL byte. The expected
// value is a whole experiment, so a field set by mistake fails the case too.
struct reader_case {
  const char* label;
  std::string text;
  experiment expected;
};

// This helper and the next two start from a default experiment and set one field. The rest must
// then come out of the reader untouched.
experiment with_nodes(std::vector<node_entry> nodes) {
  experiment exp;
  exp.nodes = std::move(nodes);
  return exp;
}

experiment with_id(std::int64_t id) {
  experiment exp;
  exp.exp_id = id;
  return exp;
}

experiment with_name(std::string name) {
  experiment exp;
  exp.name = std::move(name);
  return exp;
}

TEST(Reader, ParsesEachLineAsTheFormatSays) {
  // Builds "nodes: [l0@host0, l1@host1, ...]" with 150 different addresses, enough to leave the
  // reader's search through a few rows behind.
  std::string long_list = "nodes: [";
  for (int i = 0; i < 150; ++i) {
    long_list += i > 0 ? ", l" : "l";
    long_list += std::to_string(i);
    long_list += "@host";
    long_list += std::to_string(i);
  }
  long_list += "]\n";
  experiment many;
  for (int i = 0; i < 150; ++i) {
    many.nodes.push_back({"host" + std::to_string(i), {"l" + std::to_string(i)}});
  }
  // Past the few rows looked for one by one, a repeated address still
  // finds its row: the first, the last, and one added after the switch.
  std::string merging = long_list + "nodes: [again@host0, again@host149, x@extra, y@extra]\n";
  // The second nodes line adds to existing rows: host0 becomes {"l0", "again"} and host149
  // {"l149", "again"}. The two items at extra share one new row, number 151, placed after the
  // others because rows keep the order in which their addresses first appear.
  experiment merged = many;
  merged.nodes.front().config_lines.push_back("again");
  merged.nodes[149].config_lines.push_back("again");
  merged.nodes.push_back({"extra", {"x", "y"}});
  experiment arm_cr;
  // Only the newline ends a line, so a file with CRLF endings leaves "\r" in its values. Such a
  // value is not equal to "arm", which the deployment checks below also show.
  arm_cr.arch = "arm\r";
  experiment all_scalars;
  all_scalars.date = "2026-01-02T03:04";
  all_scalars.name = "first run";
  all_scalars.dir = "run7";
  all_scalars.arch = "arm";
  all_scalars.time = "01:30";
  all_scalars.file = "probe.c";
  experiment nul_value;
  // The length is given because a plain literal would end at the NUL and leave only "a".
  nul_value.name = std::string("a\0b", 3);
  experiment nine_lines = with_nodes({{"h", {"1", "2", "3", "4", "5", "6", "7", "8", "9"}}});

  // The first character after the colon is dropped, whatever it is: "exp_id: 42" gives 42, but
  // "exp_id:42" loses the 4 and gives 2. An empty value is stored and differs from an absent key,
  // so "name:" is not equal to a default experiment. A huge exp_id stops at 1'000'000'000'000'000,
  // still far outside 32 bits, so the range check can refuse it later instead of seeing a wrapped
  // number that looks valid. For items, the address is what lies between the first at sign after
  // the line and the next one: "@@a@h1@x" gives line "a" at "h1".
  const std::vector<reader_case> cases = {
      {"empty text", "", experiment{}},
      {"exp_id with its blank", "exp_id: 42\n", with_id(42)},
      {"exp_id loses its first character", "exp_id:42\n", with_id(2)},
      {"exp_id without digits", "exp_id: x\n", with_id(0)},
      {"exp_id like atoi", "exp_id:   -17abc\n", with_id(-17)},
      {"exp_id huge is clamped, not wrapped", "exp_id: 99999999999999999999\n",
       with_id(1'000'000'000'000'000)},
      {"all scalars",
       "date: 2026-01-02T03:04\nname: first run\ndir: run7\narch: arm\n"
       "time: 01:30\nfile: probe.c",
       all_scalars},
      {"colons after the key belong to the value", "name: a:b:c\n", with_name("a:b:c")},
      {"leading colons are skipped", "::name: x\n", with_name("x")},
      {"one-character raw value stores empty text", "name: \n", with_name("")},
      {"nothing after the colon stores empty text", "name:", with_name("")},
      {"last scalar wins", "name: a\nname: b\n", with_name("b")},
      {"blank before the colon", "name : x\n", experiment{}},
      {"capitalised key", "Name: x\n", experiment{}},
      {"line without colon", "name\n", experiment{}},
      {"only colons", ":::", experiment{}},
      {"carriage return stays in the value", "arch: arm\r\n", arm_cr},
      {"a NUL byte stays in the value", std::string("name: a\0b\n", 10), nul_value},
      {"nodes merge by address", "nodes: [a@h1, b@h1, c@h2]\n",
       with_nodes({{"h1", {"a", "b"}}, {"h2", {"c"}}})},
      {"empty items are skipped", "nodes: [a@h1,,b@h2,]\n",
       with_nodes({{"h1", {"a"}}, {"h2", {"b"}}})},
      {"first item keeps its blank", "nodes: [ a@h1]\n", with_nodes({{"h1", {" a"}}})},
      {"blank before a comma belongs to the address", "nodes: [a@h1 , b@h2]\n",
       with_nodes({{"h1 ", {"a"}}, {"h2", {"b"}}})},
      {"leading at signs and a second at sign", "nodes: [@@a@h1@x]\n", with_nodes({{"h1", {"a"}}})},
      {"empty list", "nodes: []\n", experiment{}},
      {"list without closing bracket runs to the line end", "nodes: [a@h1, b@h2\n",
       with_nodes({{"h1", {"a"}}, {"h2", {"b"}}})},
      {"text after the bracket is ignored", "nodes: [a@h1] [b@h2]\n", with_nodes({{"h1", {"a"}}})},
      {"an item without address keeps its line", "nodes: [a@h1, b]\n",
       with_nodes({{"h1", {"a"}}, {"", {"b"}}})},
      {"a lone blank item is skipped", "nodes: [a@h1, ]\n", with_nodes({{"h1", {"a"}}})},
      {"too short a node value", "nodes: \n", experiment{}},
      {"several nodes lines add to one table", "nodes: [a@h1]\nnodes: [b@h1, c@h2]\n",
       with_nodes({{"h1", {"a", "b"}}, {"h2", {"c"}}})},
      {"a long nodes line is read whole", long_list, many},
      {"many rows merge by address", merging, merged},
      {"no limit on lines per node", "nodes: [1@h, 2@h, 3@h, 4@h, 5@h, 6@h, 7@h, 8@h, 9@h]",
       nine_lines},
  };
  for (const reader_case& c : cases) {
    EXPECT_EQ(parse_description(c.text), c.expected) << c.label;
  }
}

TEST(Reader, ReadsTheExampleDescriptionAndDumpsIt) {
  scratch_dir dir;
  testing::write_file(dir / "exp7",
                      "exp_id: 7\nname: first run\ntime: 01:30\nfile: probe\ndir: run7\n"
                      "arch: arm\nnodes: [alpha@nodeA, beta@nodeA, gamma@nodeB]\n"
                      "date: 2026-03-01T10:00\n");
  std::ostringstream err;
  // The limit of 1024 bytes is well above this file's size, and a successful read must leave the
  // error stream empty.
  std::optional<experiment> exp = read_file(AT_FDCWD, dir / "exp7", 1024, err);
  ASSERT_TRUE(exp);
  EXPECT_EQ(err.str(), "");
  // The header line of the dump prints this name, which no key in the text supplies.
  exp->exp_name = "exp7";
  std::ostringstream dump;
  print_exp(*exp, dump);
  EXPECT_EQ(dump.str(),
            "== EXP[7] : exp7 ==\n"
            "2026-03-01T10:00 during 01:30 with the file probe (arm) on the 2 nodes :\n"
            "* nodeA\n"
            "    - alpha\n"
            "    - beta\n"
            "* nodeB\n"
            "    - gamma\n");
}

TEST(Reader, ReportsWhatCannotBeReadAndNeverBlocksOrFollowsLinks) {
  scratch_dir dir;
  testing::write_file(dir / "real", "exp_id: 1\n");
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  // No process opens this fifo for writing, so a plain blocking open for reading would wait here
  // forever. The link case points to a readable file, so its error shows that the link itself was
  // refused, not its target.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::pair<const char*, const char*> cases[] = {
      {"missing", "No such file or directory"},
      {"link", "Too many levels of symbolic links"},
      {"fifo", "Not a regular file"},
  };
  for (const auto& [name, reason] : cases) {
    std::ostringstream err;
    EXPECT_FALSE(read_file(AT_FDCWD, dir / name, 1024, err)) << name;
    EXPECT_EQ(err.str(), std::string("Error while opening the file.\n: ") + reason + "\n");
  }
}

TEST(Reader, RefusesUnreadADescriptionLargerThanTheLimit) {
  scratch_dir dir;
  // Sparse: no disk used, and reading it whole would take 100 GiB.
  const unique_fd big(::open((dir / "big").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  // The LL matters: 100 << 30 is 107374182400, which does not fit a 32-bit int. The same number
  // appears in the message below.
  ASSERT_EQ(::ftruncate(big.get(), 100LL << 30), 0);
  testing::write_file(dir / "limit", std::string(1024, 'x'));
  std::ostringstream err;
  EXPECT_FALSE(read_file(AT_FDCWD, dir / "big", 1024 * 1024, err));
  EXPECT_EQ(err.str(), dir / "big" +
                           ": is 107374182400 bytes, more than the 1048576 a "
                           "description may hold; not read\n");
  err.str("");
  EXPECT_TRUE(read_file(AT_FDCWD, dir / "limit", 1024, err)) << "exactly the limit is read";
  // The file holds 1024 bytes, so a limit of 1023 is exceeded by one and the limit itself is
  // inclusive.
  EXPECT_FALSE(read_file(AT_FDCWD, dir / "limit", 1023, err));

  // A file that holds more than its size said when it was opened (one that
  // grows while it is read; a /proc file, whose size reads as 0, here) is
  // still read no further than the limit.
  const description_read grown = read_description(AT_FDCWD, "/proc/self/maps", 16);
  // The text is withheld altogether, so a caller cannot parse the first 16 bytes as if they were a
  // whole description. The reason also differs from the one given when the size is known
  // beforehand.
  EXPECT_TRUE(grown.too_large);
  EXPECT_FALSE(grown.text);
  EXPECT_EQ(grown.reason, "grew past the 16 bytes a description may hold while it was read");
}

// The expected lines are the full list in the order reported, so an extra, missing or reordered
// problem fails the case. An empty list means that the description can be deployed.
struct check_case {
  const char* label;
  std::string description_name;
  std::string text;
  std::vector<std::string> expected;
};

TEST(Checks, RefuseWhatCannotBeDeployedSafely) {
  // Has no dir, so that a case can supply its own. A case may also repeat a key, since the last
  // scalar wins: base followed by "time: 100" is checked with "100", not "1:00".
  const std::string base = "exp_id: 7\ndate: 2026-01-01T10:00\ntime: 1:00\n";
  const std::string ok = base + "dir: run7\n";
  const std::string path_rule =
      "must be a relative path of names made of ASCII letters, digits and . - _ separated by "
      "single /, with no . or .. name";
  // A blank in an address could add host variables to the inventory line, and a leading dash could
  // be read as an ssh option. The colon is allowed here for IPv6 only, so "nodeA:2222" passes this
  // rule and is refused by a separate one.
  const std::string address_rule =
      "a node address may hold only ASCII letters, digits and . - _ : and must not start with -";
  // Besides Ansible's own all and ungrouped, the group of the experiment counts: with exp_id 7 the
  // node "exp_7" is refused, while "exp_5" is accepted.
  const std::string group_rule =
      "a node may not be named as a group of its inventory (Ansible would take it for the group, "
      "and the node would lose its ansible_user)";
  // Several cases sit on a boundary. A name of 247 characters plus the 8 of ".started" makes 255,
  // the longest file name Linux file systems usually take, so 248 is refused. A time of 600000:00
  // is 2160000000 seconds, above 2147483647. The long dir and configuration line each push one
  // argument past 131072 bytes. "2 of rpis" is a request by count, but "10 of" lacks a group and
  // "0 of rpis" asks for none, so both fall to the address rule. The file is checked only when
  // arch is exactly "arm".
  const std::vector<check_case> cases = {
      {"deployable", "exp7", ok + "nodes: [a@node-1.lab_2, b@127.0.0.2, c@fe80::1]\n", {}},
      {"hidden name, nested dir, name absent", ".exp9", base + "dir: run7/sub-dir_1.2\n", {}},
      {"arm with its file", "exp7", ok + "arch: arm\nfile: src/probe.c\n", {}},
      {"negative duration and smallest id",
       "exp7",
       "exp_id: -2147483648\ndate: x\ntime: -1:00\ndir: d\n",
       {}},
      {"everything missing",
       "exp7",
       "",
       {"exp7: date: is missing", "exp7: exp_id: is missing", "exp7: time: is missing",
        "exp7: dir: is missing"}},
      {"arm without file",
       "exp7",
       ok + "arch: arm\n",
       {"exp7: file: is missing (arch arm compiles it)"}},
      {"arm with carriage return does not compile", "exp7", ok + "arch: arm\r\nfile: ../x\n", {}},
      {"file outside the sources",
       "exp7",
       ok + "arch: arm\nfile: ../x.c\n",
       {"exp7: file: " + path_rule + ": \"../x.c\""}},
      {"largest exp_id", "exp7", "exp_id: 2147483647\ndate: x\ntime: 1:00\ndir: d\n", {}},
      {"nodes by count and a start asap, left for submit to fix",
       "exp7",
       "exp_id: 7\ndate: asap\ntime: 1:00\ndir: d\nnodes: [a@2 of rpis, b@10 of, c@0 of rpis]\n",
       {"exp7: date: asap is for nodefarm submit to fix: submit the description, which writes the "
        "earliest start at which its nodes are free",
        "exp7: nodes: nodes asked for by count are for nodefarm submit to choose: submit the "
        "description, which writes the nodes it chose: \"2 of rpis\"",
        "exp7: nodes: " + address_rule + ": \"10 of\"",
        "exp7: nodes: " + address_rule + ": \"0 of rpis\""}},
      {"exp_id out of range",
       "exp7",
       "exp_id: 2147483648\ndate: x\ntime: 1:00\ndir: d\n",
       {"exp7: exp_id: is outside the signed 32-bit range: \"2147483648\""}},
      {"exp_id below the range",
       "exp7",
       "exp_id: -2147483649\ndate: x\ntime: 1:00\ndir: d\n",
       {"exp7: exp_id: is outside the signed 32-bit range: \"-2147483649\""}},
      {"longest name that takes the suffix", std::string(247, 'n'), ok, {}},
      {"name one too long for the suffix",
       std::string(248, 'n'),
       ok,
       {std::string(248, 'n') +
        ": description name: is too long to be marked started (at most 247 characters): \"" +
        std::string(248, 'n') + "\""}},
      {"durations",
       "exp7",
       base + "dir: d\ntime: 100\n",
       {"exp7: time: has no colon between hours and minutes: \"100\""}},
      {"duration without minutes",
       "exp7",
       base + "dir: d\ntime: 1:\n",
       {"exp7: time: has nothing after its colon: \"1:\""}},
      {"duration only a colon and digits",
       "exp7",
       base + "dir: d\ntime: :30\n",
       {"exp7: time: has no colon between hours and minutes: \":30\""}},
      {"duration too long",
       "exp7",
       base + "dir: d\ntime: 600000:00\n",
       {"exp7: time: gives a number of seconds outside the signed 32-bit range: \"600000:00\""}},
      {"dir that adds a variable",
       "exp7",
       base + "dir: x servernames=all\n",
       {"exp7: dir: " + path_rule + ": \"x servernames=all\""}},
      {"dirs that leave the sources",
       "exp7",
       base + "dir: ../etc\n",
       {"exp7: dir: " + path_rule + ": \"../etc\""}},
      {"absolute dir", "exp7", base + "dir: /etc\n", {"exp7: dir: " + path_rule + ": \"/etc\""}},
      {"empty names in dir",
       "exp7",
       base + "dir: a//b/\n",
       {"exp7: dir: " + path_rule + ": \"a//b/\""}},
      {"dot name in dir",
       "exp7",
       base + "dir: a/./b\n",
       {"exp7: dir: " + path_rule + ": \"a/./b\""}},
      {"empty dir", "exp7", base + "dir:\n", {"exp7: dir: " + path_rule + ": \"\""}},
      {"control characters are shown escaped",
       "exp7",
       base + "dir: run7\r\n",
       {"exp7: dir: " + path_rule + ": \"run7\\r\""}},
      {"addresses that add host settings or options",
       "exp7",
       ok + "nodes: [a@h1 ansible_connection=local, b@-oProxyCommand=x, c@h#2]\n",
       {"exp7: nodes: " + address_rule + ": \"h1 ansible_connection=local\"",
        "exp7: nodes: " + address_rule + ": \"-oProxyCommand=x\"",
        "exp7: nodes: " + address_rule + ": \"h#2\""}},
      {"an address that would be an ssh option",
       "exp7",
       ok + "nodes: [a@-n1]\n",
       {"exp7: nodes: " + address_rule + ": \"-n1\""}},
      {"host:port, read by Ansible as a port",
       "exp7",
       ok + "nodes: [a@nodeA:2222]\n",
       {"exp7: nodes: a node address may hold a colon only as an IPv6 address (Ansible would "
        "read host:port): \"nodeA:2222\""}},
      {"nodes Ansible would not read back from the inventory as they are",
       "exp7",
       ok + "nodes: [a@2001:db8::, b@all, c@ungrouped, d@exp_7, e@exp_5, f@2001:db8::0]\n",
       {"exp7: nodes: an IPv6 address must not end in \"::\" (Ansible reads the last colon as the "
        "start of a port and cannot read the inventory); write its last group, as in "
        "2001:db8::0: \"2001:db8::\"",
        "exp7: nodes: " + group_rule + ": \"all\"",
        "exp7: nodes: " + group_rule + ": \"ungrouped\"",
        "exp7: nodes: " + group_rule + ": \"exp_7\""}},
      {"commands too long for the kernel",
       "exp7",
       base + "dir: " + std::string(140000, 'd') + "\nnodes: [" + std::string(200000, 'c') +
           "@h1]\n",
       {"exp7: command: the push to h1 would pass an argument of 200091 bytes; the kernel "
        "takes 131072 at most",
        "exp7: command: the playbook command would pass an argument of 140151 bytes; the "
        "kernel takes 131072 at most"}},
      {"item without address",
       "exp7",
       ok + "nodes: [a@h1, b]\n",
       {"exp7: nodes: an item has no address after its @: \"b\""}},
      {"NUL byte in a configuration line",
       "exp7",
       ok + std::string("nodes: [a\0b@h1]\n", 16),
       {"exp7: nodes: a configuration line holds a NUL byte: \"a\\x00b\""}},
      {"description name with a blank and a newline",
       "my exp\n",
       ok,
       {"my exp\\n: description name: may hold only ASCII letters, digits and . - _: "
        "\"my exp\\n\""}},
  };
  for (const check_case& c : cases) {
    experiment exp = parse_description(c.text);
    SCOPED_TRACE(c.label);
    // Has to come before the checks, which judge the name as well: its characters and its length.
    exp.exp_name = c.description_name;
    std::vector<std::string> lines;
    for (const problem& p : deployment_problems(exp, builtin_settings)) {
      // Formatting escapes control characters in both the name and the quoted value, so a name
      // ending in a newline still gives a one-line message.
      lines.push_back(format_problem(c.description_name, p));
    }
    // Compared even when the list is expected to be empty, so a new check that refuses a
    // deployable description shows up here.
    EXPECT_EQ(lines, c.expected) << c.label;
  }
}

}  // namespace
}  // namespace nodefarm
