#include "control_server.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace nodefarm {
namespace {

// Each request the socket answers, and the kinds of asker it answers: a
// request added to the table must say here who may ask it.
TEST(ControlRequests, EachIsAnsweredOnlyToTheAskersItsRuleNames) {
  const settings config = builtin_settings;
  deployment_record record;
  record.file = "20270104T120000Z-exp_7.record";
  record.owner = "alice";
  const std::map<std::string, control_asker> askers = {
      {"root", {0, "root"}},
      {"the operator", {1000, config.operator_account}},
      {"the owner", {1001, "alice"}},
      {"another account", {1002, "mallory"}},
  };
  const std::set<std::string> everyone = {"root", "the operator", "the owner", "another account"};
  const std::map<std::string, std::set<std::string>> answered = {
      {"alive", everyone},
      {"held", everyone},
      {"stop", {"root", "the operator", "the owner"}},
      // The owner of the deployment it names; root and the operator name none.
      {"power", {"root", "the operator", "the owner"}},
  };
  std::set<std::string> seen;
  for (const control_request_rule& rule : control_server::requests()) {
    const std::string word(rule.word);
    ASSERT_TRUE(seen.insert(word).second) << word << " is in the table twice";
    const auto expected = answered.find(word);
    ASSERT_NE(expected, answered.end()) << word << ": a request this test does not know";
    ASSERT_NE(rule.serve, nullptr) << word;
    for (const auto& [kind, asker] : askers) {
      EXPECT_EQ(may_ask(rule.right, asker, &record, config), expected->second.count(kind) == 1)
          << word << " asked by " << kind;
    }
  }
  EXPECT_EQ(seen.size(), answered.size()) << "a request the daemon no longer answers";
}

// A right over a deployment is over one: without a record, or of a record
// with no owner, only root and the operator have it.
TEST(ControlRequests, ARightOverADeploymentNeedsItsRecordAndItsOwner) {
  const settings config = builtin_settings;
  const control_asker root{0, "root"}, operator_account{1000, config.operator_account},
      alice{1001, "alice"};
  EXPECT_FALSE(may_ask(control_right::deployment_owner, root, nullptr, config));
  deployment_record unowned;
  EXPECT_TRUE(may_ask(control_right::deployment_owner, root, &unowned, config));
  EXPECT_TRUE(may_ask(control_right::deployment_owner, operator_account, &unowned, config));
  EXPECT_FALSE(may_ask(control_right::deployment_owner, alice, &unowned, config));
  // The kernel's uid decides root, never a name an account may take.
  deployment_record owned;
  owned.owner = "alice";
  EXPECT_FALSE(may_ask(control_right::deployment_owner, {1002, "root"}, &owned, config));
}

}  // namespace
}  // namespace nodefarm
