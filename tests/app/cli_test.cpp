/*
 * Checks how parseCommandLine treats each option form: one or two dashes, a joined =value, the
 * help flags, an unknown flag and a flag with no value. Each case is checked against the exit
 * status and either the config path or the printed text.
 */
#include <gtest/gtest.h>

#include "app/cli.h"

TEST(CommandLine, OptionForms) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string path;  // expected path when the options are accepted
    std::string output;
  } cases[] = {
      {{}, 0, "services/lighter/config.yml", ""},
      {{"-config", "a.yml"}, 0, "a.yml", ""},
      {{"-config=b.yml"}, 0, "b.yml", ""},
      {{"--config", "c.yml"}, 0, "c.yml", ""},
      {{"-config", "d.yml", "extra", "-bogus"}, 0, "d.yml", ""},  // arguments after the options
      {{"-h"}, 0, "", "path to lighter config YAML"},
      {{"-help"}, 0, "", "path to lighter config YAML"},
      {{"-bogus"}, 2, "", "flag provided but not defined: -bogus"},
      {{"-config"}, 2, "", "flag needs an argument: -config"},
  };
  for (const auto& c : cases) {
    auto r = app::parseCommandLine(c.args);
    EXPECT_EQ(r.exitStatus, c.status) << testing::PrintToString(c.args);
    // An empty expected path marks the cases where no options come back and the output must
    // contain the expected text.
    if (!c.path.empty()) {
      ASSERT_TRUE(r.options);
      EXPECT_EQ(r.options->configPath, c.path);
    } else {
      EXPECT_FALSE(r.options);
      EXPECT_NE(r.output.find(c.output), std::string::npos) << r.output;
    }
  }
}
