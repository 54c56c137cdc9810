#include <gtest/gtest.h>

#include "net/lines.h"

namespace {

struct LinesCase {
  const char* name;
  std::string body;
  size_t maxLine;
  std::vector<std::string> lines;
  bool tooLong;
};

TEST(SplitLines, Table) {
  const std::string max9(9, 'x');  // 9 bytes + '\n' = 10
  const std::vector<LinesCase> cases = {
      {"empty body", "", 10, {}, false},
      {"lone line feed", "\n", 10, {""}, false},
      {"blank lines kept", "a\n\nb\n", 10, {"a", "", "b"}, false},
      {"crlf stripped", "a\r\nb\r\n", 10, {"a", "b"}, false},
      {"inner cr kept", "a\rb\n", 10, {"a\rb"}, false},
      {"last line without feed", "a\nb", 10, {"a", "b"}, false},
      {"last line cr stripped", "a\r", 10, {"a"}, false},
      {"line at the limit", max9 + "\n", 10, {max9}, false},
      {"line over the limit", "ok\n" + max9 + "x\nlater\n", 10, {"ok"}, true},
      {"unterminated line at the limit", "ok\n" + max9, 10, {"ok", max9}, false},
      {"unterminated line over the limit", "ok\n" + max9 + "x", 10, {"ok"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = net::splitLines(c.body, c.maxLine);
    EXPECT_EQ(got.lines, c.lines);
    ASSERT_EQ(got.error.has_value(), c.tooLong);
    if (c.tooLong) {
      EXPECT_TRUE(got.error->is(util::ErrorCode::line_too_long));
      EXPECT_EQ(got.error->message(), "bufio.Scanner: token too long");
    }
  }
}

TEST(SplitLines, DefaultLimitIs64KiBIncludingTheLineFeed) {
  std::string fits(65535, 'a');
  EXPECT_FALSE(net::splitLines(fits + "\n").error);
  EXPECT_TRUE(net::splitLines(fits + "a\n").error);
}

}  // namespace
