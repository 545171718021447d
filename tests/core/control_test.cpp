/*
 * Checks the text of the control protocol as plain strings, with no daemon or connection. Requests
 * are split into word and argument or refused whole, a stop request's argument is held to a bare
 * record name, and the alive answer is written and read back. Refusals show as an empty optional
 * throughout.
 */
#include "control.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace nodefarm {
namespace {

// An empty expected means that the text must be refused.
struct request_case {
  const char* label;
  std::string text;
  std::optional<control_request> expected;
};

TEST(ControlProtocol, ARequestIsOneLineOfAWordAndAnArgument) {
  const request_case cases[] = {
      {"a bare word", "alive\n", control_request{"alive", ""}},
      {"a word and its argument", "stop a.record\n", control_request{"stop", "a.record"}},
      {"no newline", "alive", std::nullopt},
      {"two lines", "alive\nalive\n", std::nullopt},
      {"a NUL in the argument", std::string("stop a.record\0.record\n", 23), std::nullopt},
      {"a capital", "Alive\n", std::nullopt},
      {"nothing but the newline", "\n", std::nullopt},
      {"a blank first", " alive\n", std::nullopt},
      {"too long", "stop " + std::string(longest_control_request, 'a') + "\n", std::nullopt},
  };
  for (const request_case& c : cases) {
    const std::optional<control_request> read = read_control_request(c.text);
    // Stops here on a mismatch, so that past the next line both optionals hold a value and may be
    // dereferenced.
    ASSERT_EQ(read.has_value(), c.expected.has_value()) << c.label;
    if (!read) continue;
    EXPECT_EQ(read->word, c.expected->word) << c.label;
    EXPECT_EQ(read->argument, c.expected->argument) << c.label;
  }
}

TEST(ControlProtocol, ARecordIsNamedByItsNameInTheRecordsDirectoryAlone) {
  const std::string name = "20270104T120000Z-exp_7.record";
  EXPECT_EQ(record_named({"stop", name}), name);
  // A path, a leading dot, another suffix and an empty argument are all refused, so an accepted
  // argument cannot lead out of the directory.
  for (const std::string& spelled : {"../records/" + name, "./" + name, "." + name,
                                     std::string("20270104T120000Z-exp_7.log"), std::string()}) {
    EXPECT_EQ(record_named({"stop", spelled}), std::nullopt) << spelled;
  }
}

TEST(ControlProtocol, AliveIsReadAsItIsWrittenAndAnOlderDaemonsToo) {
  // Five different values, so that two fields swapped in writing or reading would show.
  const daemon_life life{42, 1700000000, 1700000005, 30000000, 1};
  const std::optional<daemon_life> read = read_alive_answer(alive_answer(life));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->pid, 42);
  EXPECT_EQ(read->last_pass, 1700000000);
  EXPECT_EQ(read->held_since, 1700000005);
  EXPECT_EQ(read->watchdog_usec, 30000000);
  EXPECT_EQ(read->ready, 1);
  // An older answer ends after three numbers. The two it lacks read as -1, which keeps "not told"
  // apart from a real 0.
  const std::optional<daemon_life> older = read_alive_answer("alive 42 1700000000 0");
  ASSERT_TRUE(older);
  EXPECT_EQ(older->watchdog_usec, -1);
  EXPECT_EQ(older->ready, -1);
  EXPECT_EQ(read_alive_answer("refused: the daemon is busy: 64 connections at once"), std::nullopt);
}

}  // namespace
}  // namespace nodefarm
