// The control flags of the test gateway: each value taken or refused with its reason.
#include "tools/gateway-control/control_script.h"

#include <gtest/gtest.h>

namespace gwcontrol {
namespace {

// One row of the table: a flag, the value given to it, and the exact error text expected. An empty
// text also means the call must return true.
struct CtlFlagCase {
  const char* name;
  const char* value;
  const char* err;  // empty: accepted
};

TEST(ControlScriptFlags, ValuesAndTheirErrors) {
  // A star is taken by --control-error but refused by --control-silent. An unknown method is
  // reported as it was typed, so "Nope" comes back without the "Control." prefix. An empty address
  // list passes, while an empty entry between two commas does not.
  const CtlFlagCase cases[] = {
      {"--control-error", "Heartbeat=down", ""},
      {"--control-error", "Control.LookupIP=no", ""},
      {"--control-error", "*=all down", ""},
      {"--control-error", "Heartbeat", "--control-error wants METHOD=TEXT"},
      {"--control-error", "Nope=x", "unknown control method Nope"},
      {"--control-error", "Other.Auth=x", "unknown control method Other.Auth"},
      {"--control-silent", "Auth", ""},
      {"--control-silent", "*", "unknown control method *"},
      {"--lookup", "a.test=192.0.2.1,2001:db8::1", ""},
      {"--lookup", "empty.test=", ""},
      {"--lookup", "=192.0.2.1", "--lookup wants NAME=IP,..."},
      {"--lookup", "a.test", "--lookup wants NAME=IP,..."},
      {"--lookup", "a.test=192.0.2", "--lookup: \"192.0.2\" is not an IP address"},
      {"--lookup", "a.test=192.0.2.1,,192.0.2.2", "--lookup: \"\" is not an IP address"},
      {"--lookup-ipv4-len", "4", ""},
      {"--lookup-ipv4-len", "8", "--lookup-ipv4-len must be 4 or 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.value);
    ControlOptions o;
    bool handled = false;
    std::string err;
    const bool ok = ParseControlFlag(c.name, c.value, o, handled, err);
    EXPECT_TRUE(handled);
    EXPECT_EQ(ok, std::string(c.err).empty());
    EXPECT_EQ(err, c.err);
  }
  // Here `handled` starts out true, so the check below proves that the parser clears it for a flag
  // that is not its own.
  ControlOptions o;
  bool handled = true;
  std::string err;
  EXPECT_FALSE(ParseControlFlag("--mode", "relay", o, handled, err));
  EXPECT_FALSE(handled);
  EXPECT_TRUE(err.empty());
}

TEST(ControlScriptFlags, ShortNamesBecomeFullOnes) {
  ControlOptions o;
  bool handled;
  std::string err;
  // The text is split at the first equals sign, so "Heartbeat=a=b" gives the method Heartbeat and
  // the text "a=b".
  ASSERT_TRUE(ParseControlFlag("--control-error", "Heartbeat=a=b", o, handled, err));
  ASSERT_TRUE(ParseControlFlag("--control-silent", "Control.Status", o, handled, err));
  ASSERT_TRUE(ParseControlFlag("--lookup", "a.test=192.0.2.1,2001:db8::1", o, handled, err));
  EXPECT_EQ(o.script.errors.at("Control.Heartbeat"), "a=b");
  EXPECT_EQ(o.script.silent.count("Control.Status"), 1u);
  // ASSERT stops the test if the list is short, since the next line indexes its second element.
  ASSERT_EQ(o.script.lookup.at("a.test").size(), 2u);
  EXPECT_EQ(o.script.lookup.at("a.test")[1].String(), "2001:db8::1");
}

}  // namespace
}  // namespace gwcontrol
